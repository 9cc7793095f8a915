// Test peers for the broker: a scripted agent and console over real
// WebSockets, and a broker on a free port.
import { generateKeyPairSync, sign } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { basename, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { consentText } from '../broker/consent.js';
import { b64url, generateSigningKey, loadSigningKey } from '../broker/keys.js';
import { startBroker } from '../broker/server.js';

// An agent built with its broker and key (a release build, the installed
// package): YVO_BROKER_KEY names the key's PEM file (KID.pem), YVO_BROKER_PORT
// the port of the URL built in. Its tests' brokers take both, and its
// options name neither.
export const builtInBroker = process.env.YVO_BROKER_KEY
  ? { key: process.env.YVO_BROKER_KEY, port: Number(process.env.YVO_BROKER_PORT) }
  : null;

export async function testBroker(options = {}) {
  if (builtInBroker) {
    const { key, port } = builtInBroker;
    return startBroker({ key: loadSigningKey(dirname(key), basename(key, '.pem')), port, ...options });
  }
  return startBroker({ key: generateSigningKey('devkit-1'), ...options });
}

export async function createSession(server, techName) {
  const res = await fetch(new URL('/api/sessions', server.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(techName ? { techName } : {}),
  });
  return res.json();
}

// A WebSocket whose incoming messages can be awaited by type.
class Client {
  constructor(url, options) {
    this.ws = new WebSocket(url, options);
    this.received = []; // not yet taken by next()
    this.seen = []; // everything that came
    this.waiters = [];
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data);
      this.received.push(msg);
      this.seen.push(msg);
      this.#wake();
    });
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => resolve(code)));
    this.closed.then(() => this.#wake());
    this.ws.on('error', () => {});
  }

  opened() {
    return new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  send(msg) {
    this.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  // The next message of type `t` that `match` accepts (earlier ones are
  // skipped); null when the connection closes first.
  next(t, match = () => true) {
    return new Promise((resolve) => {
      const check = () => {
        const i = this.received.findIndex((m) => m.t === t && match(m));
        if (i >= 0) return resolve(this.received.splice(0, i + 1).pop()), true;
        if (this.ws.readyState === WebSocket.CLOSED) return resolve(null), true;
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  close() {
    this.ws.close();
    return this.closed;
  }

  #wake() {
    this.waiters = this.waiters.filter((check) => !check());
  }
}

export class FakeAgent extends Client {
  // `options` go to the WebSocket (autoPong: false makes a silent peer).
  constructor(server, options) {
    super(server.agentUrl, options);
    const { publicKey, privateKey } = generateKeyPairSync('ed25519');
    this.privateKey = privateKey;
    this.publicKey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  }

  static async join(server, join, options) {
    const agent = new FakeAgent(server, options);
    await agent.opened();
    agent.send({ t: 'agent.hello', proto: 1, version: 'test', os: 'linux', key: b64url(agent.publicKey) });
    agent.send({ t: 'agent.join', ...join });
    return agent;
  }

  // The signed consent for the grant's claims; `change` may alter what is
  // signed or sent.
  consent(claims, { decision = 'allow', perms = ['chat', 'view'], ts = Math.floor(Date.now() / 1000), key = this.privateKey, signed = {} } = {}) {
    const text = consentText({ sid: claims.sid, jti: claims.jti, decision, perms, ts, ...signed });
    const msg = { t: 'agent.consent', decision, ts, sig: b64url(sign(null, Buffer.from(text), key)) };
    if (decision === 'allow') msg.perms = perms;
    return msg;
  }
}

export class FakeConsole extends Client {
  static async attach(server, { sid, secret }) {
    const console = new FakeConsole(server.url.replace(/^http/, 'ws') + 'v1/console', { headers: { Origin: server.url.slice(0, -1) } });
    await console.opened();
    console.send({ t: 'console.attach', sid, secret });
    return console;
  }
}

export const claimsOf = (grant) => JSON.parse(Buffer.from(grant.split('.')[2], 'base64url'));

// A session carried to the live stage: { session, console, agent, claims }.
export async function liveSession(server, agentOptions) {
  const session = await createSession(server);
  const console = await FakeConsole.attach(server, session);
  const agent = await FakeAgent.join(server, { code: session.code }, agentOptions);
  const claims = claimsOf((await agent.next('join.ok')).grant);
  agent.send(agent.consent(claims));
  await agent.next('ice');
  return { session, console, agent, claims };
}

// The development agent: $YVOLINK (CTest sets it), else build/yvolink.
export function agentBinary() {
  if (process.env.YVOLINK) return process.env.YVOLINK;
  const built = fileURLToPath(new URL('../../build/yvolink', import.meta.url));
  return existsSync(built) ? built : undefined;
}

// Whether the agent was built with its window front end, which links
// WebKitGTK.
export function hasWindow(binary) {
  return readFileSync(binary).includes('libwebkit2gtk');
}
