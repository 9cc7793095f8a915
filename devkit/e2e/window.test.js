// The customer's side in the agent's own window (GTK and WebKitGTK on an
// Xvfb display), worked with the keyboard as a customer would: the
// questions only the window asks during a session, and chat from the
// customer.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { hasWindow } from '../test/peers.js';
import { agentBinary, agentFor, consoleWithSession, customerWindow, launchBrowser, startXvfb, stopStarted } from './harness.js';

// Each step waits for the page, the window or the agent; this bounds a
// wait that would never end.
const step = { timeout: 60_000 };
const binary = agentBinary();
const skip = (!binary && 'no agent built (build/yvolink or $YVOLINK)') || (!hasWindow(binary) && 'the agent was built without its window (YVOLINK_GUI)');

describe('customer window', { skip }, () => {
  let browser, xvfb, home, page, win;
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
    await win.allow(page, 'terminal');
    await page.click('#term-open');
    await page.fill('#term-in', 'echo sum=$((6*7))');
    await page.click('#term-form button');
    await page.waitForFunction(() => document.getElementById('term-out').textContent.includes('sum=42'));
  });

  it('carries chat from the customer to the technician', step, async () => {
    // Once the question has gone, the keyboard is in the message box.
    await win.allow(page, 'chat');
    win.type('hello from the window');
    win.key('Return');
    await page.waitForSelector('#chat-log li:has-text("Customer: hello from the window")');
  });
});
