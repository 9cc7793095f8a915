// Sessions: pairing one agent with one technician console, the grant and
// consent checks, and relaying between the two. Transport-free: peers are
// objects with send(message) and close(); the server feeds in their messages.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { CodeBook } from './codes.js';
import { verifyConsent } from './consent.js';
import { agentClaims, mintGrant, newJti } from './grant.js';
import { b64url, fromB64url } from './keys.js';

const DEFAULT_TIMEOUTS = {
  consentMs: 120_000, // the customer's time to answer
  consoleGraceMs: 30_000, // a console may reload its page within this
  resumeMs: 10 * 60_000, // a restarting agent must come back within this
};

// After a "session.end" the agent closes the connection itself; closing it
// at once could fail a message it is still writing (its offer, say).
const AGENT_CLOSE_MS = 5_000;

// Messages passed on unchanged once the session is live.
const AGENT_TO_CONSOLE = new Set(['rtc.offer', 'rtc.candidate', 'perm.answer']);
const CONSOLE_TO_AGENT = new Set(['rtc.answer', 'rtc.candidate', 'rtc.reset', 'perm.request', 'shot.taken']);

const sameSecret = (a, b) => {
  const x = Buffer.from(a), y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
};

export class Broker {
  constructor({ key, now = Date.now, codes, iceServers = [], timeouts = {}, log = () => {} }) {
    this.key = key;
    this.now = now;
    this.codes = codes ?? new CodeBook({ now });
    this.iceServers = iceServers;
    this.timeouts = { ...DEFAULT_TIMEOUTS, ...timeouts };
    this.log = log;
    this.sessions = new Map(); // sid -> Session
    this.tickets = new Map(); // resume ticket -> { sid, expires }
  }

  createSession({ techName = 'Dev Technician' } = {}) {
    const sid = b64url(randomBytes(12));
    const secret = b64url(randomBytes(24));
    const { code, expires } = this.codes.issue(sid);
    this.sessions.set(sid, new Session(this, { sid, secret, techName, code, codeExpires: expires }));
    this.log(`[${sid}] created, code ${code}`);
    return { sid, secret, code, expires };
  }

  // The session the console may attach to, or null without the right secret.
  attachConsole(peer, { sid, secret }) {
    const session = this.sessions.get(sid);
    if (!session || !sameSecret(secret, session.secret)) return null;
    session.consoleAttached(peer);
    return session;
  }

  // One message from an agent connection `conn` ({ peer, client }): first
  // "agent.hello", then "agent.join", then the session's messages.
  agentMessage(conn, msg) {
    if (!conn.hello) {
      if (msg.t === 'agent.hello') conn.hello = msg;
    } else if (!conn.session) {
      if (msg.t === 'agent.join') this.#join(conn, msg);
    } else {
      conn.session.fromAgent(conn, msg);
    }
  }

  agentClosed(conn) {
    conn.session?.agentLeft(conn);
  }

  shutdown() {
    for (const session of this.sessions.values()) session.end('broker_shutdown');
  }

  #join(conn, msg) {
    const found = this.#find(msg, conn.client);
    if (found.error) {
      this.log(`agent from ${conn.client}: join refused (${found.error})`);
      conn.peer.send({ t: 'join.error', code: found.error });
      conn.peer.close();
      return;
    }
    found.session.agentJoined(conn);
  }

  // { session } to join, or { error } with the join error code.
  #find(msg, client) {
    if ((msg.code === undefined) === (msg.ticket === undefined)) return { error: 'invalid' };
    return msg.code !== undefined ? this.#byCode(msg.code, client) : this.#byTicket(msg.ticket);
  }

  #byCode(code, client) {
    const claimed = this.codes.claim(code, client);
    if (claimed.error) return claimed;
    const session = this.sessions.get(claimed.sid);
    return session?.state === 'waiting' ? { session } : { error: 'expired' };
  }

  #byTicket(ticket) {
    const entry = this.tickets.get(ticket);
    if (!entry) return { error: 'invalid' };
    const session = this.sessions.get(entry.sid);
    if (session?.agent) return { error: 'in_use' };
    if (!session || session.state !== 'resuming' || this.now() >= entry.expires) return { error: 'expired' };
    this.tickets.delete(ticket);
    return { session };
  }
}

class Session {
  constructor(broker, { sid, secret, techName, code, codeExpires }) {
    Object.assign(this, { broker, sid, secret, techName, code, codeExpires });
    this.state = 'waiting'; // -> consent -> live (<-> resuming) -> ended
    this.agent = null; // the agent connection
    this.console = null; // the console peer
    this.claims = null;
    this.perms = [];
    this.iceSent = false;
    this.recording = false;
    this.timers = {};
    // A code nobody used ends its session.
    this.#timer('code', codeExpires - broker.now(), () => this.end('cancelled'));
  }

  info() {
    const { sid, state, techName, perms, recording } = this;
    const code = state === 'waiting' ? { code: this.code, codeExpires: this.codeExpires } : {};
    const agent = this.agentInfo ?? null;
    const { iceServers } = this.broker;
    return { t: 'session.info', sid, state, techName, perms, recording, agent, iceServers, ...code };
  }

  agentJoined(conn) {
    this.#clearTimer('code');
    this.agent = conn;
    conn.session = this;
    const nowS = Math.floor(this.broker.now() / 1000);
    const { version, os, osVersion } = conn.hello;
    this.agentKey = fromB64url(conn.hello.key, 32);
    this.agentInfo = { version, os, osVersion };
    this.claims = agentClaims({ sid: this.sid, jti: newJti(), nowS, techName: this.techName, agentKey: this.agentKey });
    conn.peer.send({ t: 'join.ok', grant: mintGrant(this.broker.key, this.claims), now: nowS });
    this.#setState('consent');
    this.#timer('consent', this.broker.timeouts.consentMs, () => this.end('consent_timeout'));
  }

  fromAgent(conn, msg) {
    if (conn !== this.agent) return;
    switch (msg.t) {
      case 'agent.consent':
        if (this.state === 'consent') this.#consent(msg);
        return;
      case 'session.end':
        if (msg.reason === 'rebooting' || msg.reason === 'elevating') this.#suspend(msg.reason);
        else this.end(msg.reason, { agentEnded: true });
        return;
      case 'agent.resume':
        if (this.state === 'live') this.#resumeTicket();
        return;
      case 'agent.audit':
        if (this.state === 'live') this.#toConsole({ ...msg, at: this.broker.now() });
        return;
      default:
        if (this.state === 'live' && AGENT_TO_CONSOLE.has(msg.t)) this.#toConsole(msg);
    }
  }

  fromConsole(peer, msg) {
    if (peer !== this.console) return;
    if (msg.t === 'session.end') {
      this.end(this.state === 'waiting' ? 'cancelled' : 'ended_by_tech');
    } else if (msg.t === 'rec.state') {
      this.recording = msg.on;
      if (this.state === 'live') this.#toAgent(msg);
      this.#toConsole(this.info());
    } else if (this.state === 'live' && CONSOLE_TO_AGENT.has(msg.t)) {
      this.#toAgent(msg);
    }
  }

  consoleAttached(peer) {
    if (this.console) {
      this.console.send({ t: 'console.replaced' });
      this.console.close();
    }
    this.console = peer;
    this.#clearTimer('console');
    peer.send(this.info());
    if (this.state === 'live') {
      // A new console needs a fresh offer.
      if (this.iceSent) this.#toAgent({ t: 'rtc.reset' });
      else this.#startMedia();
    }
  }

  consoleLeft(peer) {
    if (peer !== this.console) return;
    this.console = null;
    if (this.state === 'ended') return;
    this.#timer('console', this.broker.timeouts.consoleGraceMs, () => this.end('console_disconnected'));
  }

  agentLeft(conn) {
    if (conn !== this.agent) return;
    this.agent = null;
    if (this.state === 'consent' || this.state === 'live') this.end('agent_disconnected', { agentEnded: true });
  }

  // Ends the session for both sides with one reason.
  end(reason, { agentEnded = false } = {}) {
    if (this.state === 'ended') return;
    this.broker.log(`[${this.sid}] ended: ${reason}`);
    this.state = 'ended';
    for (const name of Object.keys(this.timers)) this.#clearTimer(name);
    this.broker.codes.revoke(this.sid);
    for (const [ticket, entry] of this.broker.tickets) if (entry.sid === this.sid) this.broker.tickets.delete(ticket);
    this.broker.sessions.delete(this.sid);
    if (this.agent) {
      const { peer } = this.agent;
      if (!agentEnded) peer.send({ t: 'session.end', reason });
      setTimeout(() => peer.close(), AGENT_CLOSE_MS).unref();
      this.agent = null;
    }
    if (this.console) {
      this.console.send(this.info());
      this.console.send({ t: 'session.end', reason });
      this.console.close();
      this.console = null;
    }
  }

  #consent(msg) {
    this.#clearTimer('consent');
    const answer = verifyConsent(msg, { agentKey: this.agentKey, sid: this.claims.sid, jti: this.claims.jti });
    if (!answer) return this.end('consent_rejected');
    if (answer.decision === 'decline') return this.end('declined');
    this.perms = answer.perms;
    this.#setState('live');
    this.#startMedia();
  }

  // The first "ice" after consent makes the agent offer; it waits for a console.
  #startMedia() {
    if (!this.console || this.iceSent) return;
    this.iceSent = true;
    this.#toAgent({ t: 'ice', iceServers: this.broker.iceServers });
    if (this.recording) this.#toAgent({ t: 'rec.state', on: true });
  }

  #resumeTicket() {
    const ticket = b64url(randomBytes(32));
    this.broker.tickets.set(ticket, { sid: this.sid, expires: this.broker.now() + this.broker.timeouts.resumeMs });
    this.#toAgent({ t: 'resume.ticket', ticket });
  }

  // The agent hands over to a restarted or elevated copy that joins again
  // with its ticket.
  #suspend(reason) {
    this.agent.peer.close();
    this.agent = null;
    this.iceSent = false;
    this.broker.log(`[${this.sid}] agent ${reason}, waiting for it to resume`);
    this.#setState('resuming');
    this.#timer('resume', this.broker.timeouts.resumeMs, () => this.end('resume_timeout'));
  }

  #setState(state) {
    if (this.state === 'resuming') this.#clearTimer('resume');
    this.state = state;
    this.broker.log(`[${this.sid}] ${state}`);
    this.#toConsole(this.info());
  }

  #toAgent(msg) {
    this.agent?.peer.send(msg);
  }

  #toConsole(msg) {
    this.console?.send(msg);
  }

  #timer(name, ms, fire) {
    this.#clearTimer(name);
    // Timers never keep the process alive on their own.
    this.timers[name] = setTimeout(fire, ms).unref();
  }

  #clearTimer(name) {
    clearTimeout(this.timers[name]);
    delete this.timers[name];
  }
}
