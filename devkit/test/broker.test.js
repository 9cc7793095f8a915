import assert from 'node:assert/strict';
import { verify } from 'node:crypto';
import { request } from 'node:http';
import { after, before, describe, it } from 'node:test';
import WebSocket from 'ws';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { loadSigningKey, publicKeyFromRaw } from '../broker/keys.js';
import { FakeAgent, FakeConsole, claimsOf, createSession, liveSession, testBroker } from './peers.js';

let server;
before(async () => (server = await testBroker({ timeouts: { consentMs: 2_000, consoleGraceMs: 500 } })));
after(() => server.close());

describe('signing key', () => {
  it('is made once, kept private in the state folder and trusted as kid:key', () => {
    const dir = mkdtempSync(join(tmpdir(), 'yvo-state-'));
    const first = loadSigningKey(join(dir, 'state'), 'devkit-1');
    assert.equal(loadSigningKey(join(dir, 'state'), 'devkit-1').trustEntry, first.trustEntry);
    assert.match(first.trustEntry, /^devkit-1:[A-Za-z0-9_-]{43}$/);
    assert.equal(statSync(join(dir, 'state', 'devkit-1.pem')).mode & 0o777, 0o600);
    assert.notEqual(loadSigningKey(join(dir, 'state'), 'devkit-2').trustEntry.split(':')[1], first.trustEntry.split(':')[1]);
    rmSync(dir, { recursive: true });
  });
});

describe('grant', () => {
  it('is a yvoc1 token signed by the broker key and bound to the hello key', async () => {
    const session = await createSession(server, 'Kim Tech');
    const agent = await FakeAgent.join(server, { code: session.code });
    const ok = await agent.next('join.ok');
    const parts = ok.grant.split('.');
    assert.equal(parts.length, 4);
    assert.deepEqual(parts.slice(0, 2), ['yvoc1', 'devkit-1']);
    const signed = Buffer.from(parts.slice(0, 3).join('.'));
    assert.ok(verify(null, signed, publicKeyFromRaw(server.broker.key.publicRaw), Buffer.from(parts[3], 'base64url')));
    assert.ok(parts.every((p) => /^[A-Za-z0-9_-]+$/.test(p)));

    const claims = claimsOf(ok.grant);
    assert.deepEqual(Object.keys(claims).sort(), ['aud', 'cnf', 'exp', 'iat', 'jti', 'nbf', 'perms', 'sid', 'tech', 'tid', 'typ', 'v']);
    assert.deepEqual(
      { v: claims.v, aud: claims.aud, typ: claims.typ, tid: claims.tid, sid: claims.sid, tech: claims.tech, cnf: claims.cnf },
      { v: 1, aud: 'agent', typ: 'agent-grant', tid: 'yvo', sid: session.sid, tech: { name: 'Kim Tech' }, cnf: { k: agent.publicKey.toString('base64url') } },
    );
    assert.deepEqual(claims.perms, ['view', 'control', 'clipboard', 'chat', 'files', 'terminal', 'elevate']);
    assert.match(claims.jti, /^[A-Za-z0-9_-]{16,64}$/);
    assert.ok(claims.iat === ok.now && claims.nbf === ok.now && claims.exp > ok.now && claims.exp - claims.iat <= 900);
    await agent.close();
  });
});

describe('joining', () => {
  const join = async (what) => (await FakeAgent.join(server, what)).next('join.error');

  it('answers bad codes and tickets with their join errors', async () => {
    const used = await createSession(server);
    const first = await FakeAgent.join(server, { code: used.code });
    await first.next('join.ok');
    const cases = [
      { name: 'unknown code', join: { code: '1234567' }, code: 'invalid' },
      { name: 'code used before', join: { code: used.code }, code: 'expired' },
      { name: 'unknown ticket', join: { ticket: 'x'.repeat(43) }, code: 'invalid' },
      { name: 'code and ticket', join: { code: used.code, ticket: 'x'.repeat(43) }, code: 'invalid' },
      { name: 'neither', join: {}, code: 'invalid' },
    ];
    for (const c of cases) assert.equal((await join(c.join))?.code, c.code, c.name);
    await first.close();
  });

  it('limits wrong codes per client', async () => {
    const limited = await testBroker({ key: server.broker.key });
    const session = await createSession(limited);
    const agentOf = (what) => FakeAgent.join(limited, what);
    for (let i = 0; i < 5; i++) await (await agentOf({ code: 'wrong' })).next('join.error');
    assert.equal((await (await agentOf({ code: session.code })).next('join.error')).code, 'rate_limited');
    await limited.close();
  });

  it('gives a resume ticket that rejoins the same session once, and not while the agent is there', async () => {
    const { agent, console, session } = await liveSession(server);
    agent.send({ t: 'agent.resume', purpose: 'reboot' });
    const { ticket } = await agent.next('resume.ticket');
    assert.match(ticket, /^[A-Za-z0-9_-]{43}$/);
    assert.equal((await join({ ticket })).code, 'in_use');

    agent.send({ t: 'session.end', reason: 'rebooting' });
    assert.ok(await console.next('session.info', (m) => m.state === 'resuming'));
    const again = await FakeAgent.join(server, { ticket });
    assert.equal(claimsOf((await again.next('join.ok')).grant).sid, session.sid);
    assert.equal((await join({ ticket })).code, 'invalid');
    await again.close();
    await console.close();
  });
});

describe('consent', () => {
  const cases = [
    { name: 'a good allow', change: {}, consoleSees: 'live' },
    { name: 'signed by another key', change: { key: 'other' }, ends: 'consent_rejected' },
    { name: 'signed over another jti', change: { signed: { jti: 'x'.repeat(22) } }, ends: 'consent_rejected' },
    { name: 'signed over other permissions', change: { signed: { perms: ['view'] } }, ends: 'consent_rejected' },
    { name: 'signed at another time', change: { signed: { ts: 1 } }, ends: 'consent_rejected' },
    { name: 'permissions out of order', change: { perms: ['view', 'chat'] }, ends: 'consent_rejected' },
    { name: 'a good decline', change: { decision: 'decline', perms: [] }, ends: 'declined' },
  ];
  for (const c of cases) {
    it(`with ${c.name}`, async () => {
      const session = await createSession(server);
      const console = await FakeConsole.attach(server, session);
      const agent = await FakeAgent.join(server, { code: session.code });
      const claims = claimsOf((await agent.next('join.ok')).grant);
      const change = { ...c.change };
      if (change.key) change.key = new FakeAgent(server).privateKey;
      agent.send(agent.consent(claims, change));
      if (c.ends) {
        assert.equal((await console.next('session.end')).reason, c.ends);
        if (c.ends !== 'declined') assert.equal((await agent.next('session.end')).reason, c.ends);
        assert.ok(!console.seen.some((m) => m.state === 'live'));
        assert.ok(!agent.seen.some((m) => m.t === 'ice'));
      } else {
        await agent.next('ice');
        const info = console.received.filter((m) => m.t === 'session.info').pop();
        assert.deepEqual([info.state, info.perms], ['live', ['chat', 'view']]);
      }
      await agent.close();
      await console.close();
    });
  }

  it('ends the session when the customer does not answer in time', async () => {
    const session = await createSession(server);
    const console = await FakeConsole.attach(server, session);
    const agent = await FakeAgent.join(server, { code: session.code });
    assert.equal((await agent.next('session.end')).reason, 'consent_timeout');
    assert.equal((await console.next('session.end')).reason, 'consent_timeout');
  });
});

describe('relaying', () => {
  it('passes the live messages both ways, within their session only', async () => {
    const a = await liveSession(server);
    const b = await liveSession(server);
    const offer = { t: 'rtc.offer', sdp: 'v=0 offer-a' };
    a.agent.send(offer);
    a.agent.send({ t: 'rtc.candidate', candidate: null });
    a.agent.send({ t: 'perm.answer', perm: 'terminal', allow: false });
    a.agent.send({ t: 'agent.audit', event: 'monitor', detail: { monitor: 1 } });
    a.console.send({ t: 'rtc.answer', sdp: 'v=0 answer-a' });
    a.console.send({ t: 'rtc.candidate', candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0', sdpMLineIndex: 0 } });
    a.console.send({ t: 'perm.request', perm: 'terminal' });
    a.console.send({ t: 'rec.state', on: true });
    a.console.send({ t: 'shot.taken' });

    assert.deepEqual(await a.console.next('rtc.offer'), offer);
    assert.deepEqual(await a.console.next('rtc.candidate'), { t: 'rtc.candidate', candidate: null });
    assert.deepEqual(await a.console.next('perm.answer'), { t: 'perm.answer', perm: 'terminal', allow: false });
    const audit = await a.console.next('agent.audit');
    assert.deepEqual([audit.event, audit.detail], ['monitor', { monitor: 1 }]);
    assert.equal((await a.agent.next('rtc.answer')).sdp, 'v=0 answer-a');
    assert.equal((await a.agent.next('rtc.candidate')).candidate.sdpMid, '0');
    assert.equal((await a.agent.next('perm.request')).perm, 'terminal');
    assert.equal((await a.agent.next('rec.state')).on, true);
    assert.ok(await a.agent.next('shot.taken'));

    // b's peers saw nothing of a's traffic.
    b.agent.send({ t: 'agent.audit', event: 'marker', detail: {} });
    b.console.send({ t: 'shot.taken' });
    await b.console.next('agent.audit');
    await b.agent.next('shot.taken');
    const seen = [...b.console.seen, ...b.agent.seen].map((m) => m.t);
    assert.deepEqual(seen.filter((t) => /^(rtc|perm|rec)\./.test(t)), []);
    for (const p of [a, b]) await Promise.all([p.agent.close(), p.console.close()]);
  });

  it('drops messages of the wrong size, type or shape and keeps only known members', async () => {
    const { agent, console } = await liveSession(server);
    const bad = [
      'not json',
      '[1,2]',
      JSON.stringify({ t: 'rtc.offer', sdp: 'x'.repeat(40_000) }),
      JSON.stringify({ t: 'rtc.offer', sdp: 5 }),
      JSON.stringify({ t: 'rtc.candidate', candidate: { candidate: 'c', extra: 1 } }),
      JSON.stringify({ t: 'perm.answer', perm: 'root', allow: true }),
      JSON.stringify({ t: 'agent.audit', event: 'Bad Event', detail: {} }),
      JSON.stringify({ t: 'join.ok', grant: 'forged' }),
      JSON.stringify({ t: 'session.end', reason: 'ended_by_tech' }),
      JSON.stringify({ t: 'x'.repeat(70_000) }),
    ];
    for (const text of bad) agent.send(text);
    agent.ws.send(Buffer.from('binary'), { binary: true });
    agent.send({ t: 'rtc.offer', sdp: 'v=0 good', secret: 'smuggled' });
    await console.next('rtc.offer');
    assert.deepEqual(console.seen.filter((m) => m.t !== 'session.info'), [{ t: 'rtc.offer', sdp: 'v=0 good' }]);

    console.send({ t: 'rtc.answer', sdp: 'v=0 a', to: 'elsewhere' });
    console.send({ t: 'join.ok', grant: 'forged' });
    console.send({ t: 'rec.state', on: 'yes' });
    console.send({ t: 'shot.taken' });
    await agent.next('shot.taken');
    assert.deepEqual(agent.seen.slice(2), [{ t: 'rtc.answer', sdp: 'v=0 a' }, { t: 'shot.taken' }]); // after join.ok and ice
    await Promise.all([agent.close(), console.close()]);
  });

  it('relays nothing before the session is live', async () => {
    const session = await createSession(server);
    const console = await FakeConsole.attach(server, session);
    const agent = await FakeAgent.join(server, { code: session.code });
    await agent.next('join.ok');
    agent.send({ t: 'rtc.offer', sdp: 'v=0 early' });
    console.send({ t: 'perm.request', perm: 'terminal' });
    console.send({ t: 'session.end' });
    assert.equal((await agent.next('session.end')).reason, 'ended_by_tech');
    assert.deepEqual(agent.seen.map((m) => m.t), ['join.ok', 'session.end']);
    assert.ok(!console.seen.some((m) => m.t === 'rtc.offer'));
  });
});

describe('consoles', () => {
  it('need their session secret and a same-origin page', async () => {
    const session = await createSession(server);
    const wrong = await FakeConsole.attach(server, { sid: session.sid, secret: 'guess' });
    assert.equal(await wrong.closed, 4401);
    const foreign = new WebSocket(server.url.replace('http', 'ws') + 'v1/console', { headers: { Origin: 'http://evil.example' } });
    await new Promise((resolve) => foreign.on('error', resolve));
    const res = await fetch(new URL('/api/sessions', server.url), { method: 'POST', headers: { 'Content-Type': 'text/plain' } });
    assert.equal(res.status, 403);
  });

  it('may name the technician only with text the agent can show', async () => {
    const names = [['Kim Tech', 201], ['K'.repeat(80), 201], ['K'.repeat(81), 400], [' Kim', 400], ['Kim\n', 400], ['Kim\u202eTech', 400], ['', 400], [7, 400]];
    for (const [techName, status] of names) {
      const res = await fetch(new URL('/api/sessions', server.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ techName }) });
      assert.equal(res.status, status, JSON.stringify(techName));
    }
  });

  it('are refused when the request names another host', async () => {
    const status = await new Promise((resolve) =>
      request(server.url, { headers: { Host: 'rebound.example:80' } }, (res) => resolve(res.statusCode)).end(),
    );
    assert.equal(status, 421);
    assert.equal((await fetch(server.url.replace('127.0.0.1', 'localhost'))).status, 200);
  });

  it('get the page files and nothing else', async () => {
    for (const [path, status] of [['/', 200], ['/index.html', 200], ['/../broker/keys.js', 404], ['/%2e%2e/package.json', 404]]) {
      assert.equal((await fetch(new URL(path, server.url))).status, status, path);
    }
  });

  it('may come back within the grace time; otherwise the session ends', async () => {
    const { session, console, agent } = await liveSession(server);
    await console.close();
    const back = await FakeConsole.attach(server, session);
    assert.equal((await back.next('session.info')).state, 'live');
    await agent.next('rtc.reset');
    await back.close();
    assert.equal((await agent.next('session.end')).reason, 'console_disconnected');
  });
});

describe('keeping connections alive', () => {
  it('pings idle peers and cuts off one that stops answering', async () => {
    const fast = await testBroker({ key: server.broker.key, pingMs: 50 });
    const quiet = await liveSession(fast);
    let pings = 0;
    quiet.agent.ws.on('ping', () => pings++);
    const silent = await liveSession(fast, { autoPong: false });
    assert.equal((await silent.console.next('session.end')).reason, 'agent_disconnected');
    assert.ok(pings >= 2);
    assert.equal(quiet.console.received.find((m) => m.t === 'session.end'), undefined);
    await fast.close();
  });
});

describe('ending', () => {
  const cases = [
    { name: 'technician ends', by: 'console', agentGets: 'ended_by_tech', consoleGets: 'ended_by_tech' },
    { name: 'customer ends', by: 'agent', reason: 'ended_by_customer', consoleGets: 'ended_by_customer' },
    { name: 'console gone for good', by: 'agent', reason: 'peer_failed', consoleGets: 'peer_failed' },
    { name: 'agent connection lost', by: 'drop', consoleGets: 'agent_disconnected' },
    { name: 'broker shuts down', by: 'broker', agentGets: 'broker_shutdown', consoleGets: 'broker_shutdown' },
  ];
  for (const c of cases) {
    it(`tells both sides the reason: ${c.name}`, async () => {
      const target = c.by === 'broker' ? await testBroker({ key: server.broker.key }) : server;
      const { agent, console } = await liveSession(target);
      if (c.by === 'console') console.send({ t: 'session.end' });
      if (c.by === 'agent') agent.send({ t: 'session.end', reason: c.reason });
      if (c.by === 'drop') agent.ws.terminate();
      if (c.by === 'broker') target.close();
      assert.equal((await console.next('session.end')).reason, c.consoleGets);
      if (c.agentGets) assert.equal((await agent.next('session.end')).reason, c.agentGets);
      else assert.equal(agent.received.find((m) => m.t === 'session.end'), undefined);
      await console.closed;
    });
  }

  it('cancels a session before the agent came and kills its code', async () => {
    const session = await createSession(server);
    const console = await FakeConsole.attach(server, session);
    console.send({ t: 'session.end' });
    assert.equal((await console.next('session.end')).reason, 'cancelled');
    const agent = await FakeAgent.join(server, { code: session.code });
    assert.equal((await agent.next('join.error')).code, 'expired');
  });
});
