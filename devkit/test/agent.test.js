// The agent itself judges what the broker mints and the broker what the
// agent signs.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { CodeBook } from '../broker/codes.js';
import { generateSigningKey } from '../broker/keys.js';
import { CONSENT_PROMPT, startAgent } from './agent.js';
import { FakeConsole, agentBinary, createSession, liveSession, testBroker } from './peers.js';

const binary = agentBinary();

describe('with the development agent', { skip: !binary && 'no agent built (build/yvolink or $YVOLINK)' }, () => {
  let server;
  before(async () => (server = await testBroker()));
  after(() => server.close());

  it('the grant is accepted and the signed consent verified', async () => {
    const session = await createSession(server, 'Kim Tech');
    const console = await FakeConsole.attach(server, session);
    const agent = startAgent({ binary, agentUrl: server.agentUrl, trust: server.broker.key.trustEntry, code: session.code });
    await agent.waitFor(CONSENT_PROMPT);
    assert.match(agent.output, /Kim Tech from Halvorn is asking to connect/);
    agent.answer('yes');
    const live = await console.next('session.info', (m) => m.state === 'live');
    assert.ok(live.perms.includes('view'));
    assert.equal(live.agent.os, 'linux');
    await agent.stop();
    assert.equal((await console.next('session.end')).reason, 'ended_by_customer');
  });

  it('a grant signed by another key is refused', async () => {
    const session = await createSession(server);
    const impostor = generateSigningKey('devkit-1').trustEntry;
    const agent = startAgent({ binary, agentUrl: server.agentUrl, trust: impostor, code: session.code });
    assert.deepEqual(await agent.exited, { status: 0, signal: null });
    assert.match(agent.output, /Halvorn's reply could not be verified \(grant: bad_signature\) — session refused/);
  });

  it('join errors reach the customer as their texts', async () => {
    const refused = async (what, broker = server) => {
      const agent = startAgent({ binary, agentUrl: broker.agentUrl, trust: broker.broker.key.trustEntry, ...what });
      assert.deepEqual(await agent.exited, { status: 0, signal: null });
      return agent.output.trimEnd().split('\n').pop();
    };
    const cancelled = await createSession(server);
    const console = await FakeConsole.attach(server, cancelled);
    console.send({ t: 'session.end' });
    await console.closed;
    const strict = await testBroker({ key: server.broker.key, codes: new CodeBook({ maxFailures: 0 }) });
    const live = await liveSession(server);
    live.agent.send({ t: 'agent.resume', purpose: 'reboot' });
    const { ticket } = await live.agent.next('resume.ticket');

    assert.equal(await refused({ code: '000000' }), "That code wasn't recognised. Please check it with your technician.");
    assert.equal(await refused({ code: cancelled.code }), 'That code has expired or was already used. Ask your technician for a new one.');
    assert.equal(await refused({ code: (await createSession(strict)).code }, strict), 'Too many attempts. Please wait a few minutes and try again.');
    assert.equal(await refused({ resume: ticket }), 'This session is already connected on another computer.');
    await strict.close();
  });
});
