// A session between the console page in Chromium and the development agent
// with its console front end.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { CONSENT_PROMPT, agentBinary, agentFor, consoleWithSession, launchBrowser, launchKillableBrowser, liveSession, stopStarted } from './harness.js';

// Each step waits for the page or the agent; this bounds a wait that would
// never end.
const step = { timeout: 60_000 };
const ENDED = 'Session ended. Halvorn can no longer see your screen.';
const DROPPED = 'The connection to your technician dropped. Nothing is being shared while they reconnect…';

describe('console and agent', { skip: !agentBinary() && 'no agent built (build/yvolink or $YVOLINK)' }, () => {
  let browser;
  before(async () => (browser = await launchBrowser()));
  afterEach(stopStarted);
  after(() => browser?.close());

  it('join with the code shown, ask the customer and go live', step, async () => {
    const { server, page, code } = await consoleWithSession(browser);
    assert.match(code, /^\d{6}$/);
    const agent = agentFor(server, code);
    await agent.waitFor(CONSENT_PROMPT);
    assert.equal(await page.getAttribute('#state', 'data-state'), 'consent');
    agent.answer('yes');
    await page.waitForSelector('#state[data-state=live]');
    assert.match(await page.textContent('#info'), /Allowed[a-z, ]*view/);
  });

  const endings = [
    {
      name: 'the technician ends',
      end: ({ page }) => page.click('#end'),
      reason: 'ended_by_tech',
      agentSays: /Session ended: your technician ended the session\./,
    },
    {
      name: 'the customer ends with Ctrl+C',
      end: ({ agent }) => agent.stop('SIGINT'),
      reason: 'ended_by_customer',
      agentSays: /\] Session ended\.\n/,
    },
    {
      name: 'the agent is terminated',
      end: ({ agent }) => agent.stop('SIGTERM'),
      reason: 'ended_by_customer',
      agentSays: /\] Session ended\.\n/,
    },
  ];
  for (const c of endings) {
    it(`end when ${c.name}`, step, async () => {
      const live = await liveSession(browser);
      await c.end(live);
      await live.page.waitForSelector(`#reason[data-reason=${c.reason}]`);
      assert.equal(await live.page.getAttribute('#state', 'data-state'), 'ended');
      assert.deepEqual(await live.agent.exited, { status: 0, signal: null });
      assert.match(live.agent.output, c.agentSays);
      assert.ok(live.agent.output.trimEnd().endsWith(ENDED));
    });
  }

  // Its browser killed, the console sends no goodbye over WebRTC: the agent
  // notices from the silence, and the console opened again picks it up.
  it('a console that vanishes is noticed and a new console continues', { timeout: 120_000 }, async () => {
    const doomed = await launchKillableBrowser();
    try {
      const live = await liveSession(doomed);
      await live.page.waitForSelector('#stage:not([data-mode=none])');
      const url = live.page.url();
      doomed.kill();
      await live.agent.waitFor(DROPPED);

      const page = await browser.context.newPage();
      await page.goto(url);
      await page.waitForSelector('#state[data-state=live]');
      await page.waitForFunction(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames > 10);
      await page.click('#end');
      assert.deepEqual(await live.agent.exited, { status: 0, signal: null });
      assert.match(live.agent.output, /Session ended: your technician ended the session\./);
      await page.close();
    } finally {
      await doomed.close();
    }
  });

  // A technician's browser that refuses video the standard's way, in its
  // own description too: its transport is the data section's, and the
  // session runs on still frames.
  it('a console that rejects the video gets still frames', step, async () => {
    const { page } = await liveSession(browser, {}, {}, '?video=reject');
    await page.waitForSelector('#stage[data-mode=stills]');
    await page.waitForFunction(() => document.getElementById('stats').textContent.includes('JPEG (basic mode)'));
    assert.match(await page.textContent('#stats'), /\(max 10\)/);
  });

  it('a declined question ends the session on both sides', step, async () => {
    const { server, page, code } = await consoleWithSession(browser);
    const agent = agentFor(server, code);
    await agent.waitFor(CONSENT_PROMPT);
    agent.answer('no');
    await page.waitForSelector('#reason[data-reason=declined]');
    assert.deepEqual(await agent.exited, { status: 0, signal: null });
    assert.match(agent.output, /You declined\. Nothing was shared\.\n$/);
  });

  it('a wrong code is refused and the session waits on', step, async () => {
    const { server, page, code } = await consoleWithSession(browser);
    const wrong = code === '000000' ? '000001' : '000000';
    const agent = agentFor(server, wrong);
    assert.deepEqual(await agent.exited, { status: 0, signal: null });
    assert.match(agent.output, /That code wasn't recognised\. Please check it with your technician\.\n$/);
    assert.equal(await page.getAttribute('#state', 'data-state'), 'waiting');
  });

  it('a permission request reaches the customer and the answer the console', step, async () => {
    const { page } = await liveSession(browser);
    await page.selectOption('#perm-name', 'terminal');
    await page.click('#perm-form button');
    // The console front end cannot ask yet, so the customer's side refuses.
    await page.waitForSelector('#notices li:has-text("refused \\"terminal\\"")');
  });
});
