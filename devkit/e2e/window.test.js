// The customer's side in the agent's own window (GTK and WebKitGTK on an
// Xvfb display), worked with the keyboard as a customer would: the
// questions only the window asks during a session, and chat from the
// customer.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { hasWindow } from '../test/peers.js';
import { agentBinary, agentFor, consoleWithSession, launchBrowser, startXvfb, stopStarted, waitUntil } from './harness.js';

// Each step waits for the page, the window or the agent; this bounds a
// wait that would never end.
const step = { timeout: 60_000 };
const binary = agentBinary();
const skip = (!binary && 'no agent built (build/yvolink or $YVOLINK)') || (!hasWindow(binary) && 'the agent was built without its window (YVOLINK_GUI)');

// The window, found by its title. A development build notes every message
// its page sends ("page: TYPE" lines): they tell when the page has acted on
// a key.
function customerWindow(agent, display) {
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10_000 });
  const count = (type) => agent.output.match(new RegExp(`^page: ${type}$`, 'gm'))?.length ?? 0;
  return {
    async open() {
      await agent.waitFor(/^page: ready$/m);
      const id = xdotool('search', '--sync', '--name', '^Varnelle — Halvorn').split('\n')[0];
      xdotool('windowfocus', '--sync', id);
    },
    key: (name) => xdotool('key', name),
    type: (text) => xdotool('type', '--delay', '20', text),
    // Until the page has sent its `n`th message of `type`.
    sent: (type, n) => waitUntil(() => count(type) >= n),
    // Presses `key` until the page has sent its `n`th message of `type`. A
    // key that comes before the page shows what it answers does nothing, as
    // does one within half a second of a question (against double clicks).
    async pressUntil(key, type, n) {
      do xdotool('key', key);
      while (!(await waitUntil(() => count(type) >= n, 1000)));
    },
  };
}

describe('customer window', { skip }, () => {
  let browser, xvfb, home, page, win;
  let asked = 0; // questions the window has asked so far

  // The technician asks for `perm`; the customer moves from "No", which a
  // question focuses, to "Allow" and presses it.
  async function allowInWindow(perm) {
    await page.selectOption('#perm-name', perm);
    await page.click('#perm-form button');
    await win.sent('confirm', ++asked);
    win.key('Tab');
    await win.pressUntil('Return', 'ask', asked);
    await page.waitForSelector(`#notices li:has-text("allowed \\"${perm}\\"")`);
  }

  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb();
    home = mkdtempSync(join(tmpdir(), 'yvo-home-'));
    const session = await consoleWithSession(browser);
    page = session.page;
    const agent = agentFor(session.server, session.code, { window: true, env: { DISPLAY: xvfb.display, HOME: home } });
    win = customerWindow(agent, xvfb.display);
    await win.open();
    // "See my screen" has the focus on the consent screen.
    await win.pressUntil('Return', 'consent', 1);
    await page.waitForSelector('#state[data-state=live]');
  }, step);
  after(async () => {
    await stopStarted();
    await browser?.close();
    xvfb?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('runs a terminal command once the customer allows it in the window', step, async () => {
    await allowInWindow('terminal');
    await page.click('#term-open');
    await page.fill('#term-in', 'echo sum=$((6*7))');
    await page.click('#term-form button');
    await page.waitForFunction(() => document.getElementById('term-out').textContent.includes('sum=42'));
  });

  it('carries chat from the customer to the technician', step, async () => {
    // Once the question has gone, the keyboard is in the message box.
    await allowInWindow('chat');
    win.type('hello from the window');
    win.key('Return');
    await page.waitForSelector('#chat-log li:has-text("Customer: hello from the window")');
  });
});
