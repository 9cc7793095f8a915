// The customer's side in the agent's own window (GTK and WebKitGTK on an
// Xvfb display), worked with the keyboard as a customer would: the
// questions only the window asks during a session, and chat from the
// customer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { hasWindow } from '../test/peers.js';
import { CONSENT_PROMPT, agentBinary, agentFor, consoleWithSession, customerWindow, launchBrowser, startXvfb, stopStarted, waitUntil } from './harness.js';

// Each step waits for the page, the window or the agent; this bounds a
// wait that would never end.
const step = { timeout: 60_000 };
const binary = agentBinary();
// The arguments of a desktop entry's Exec line: the escapes of every value
// undone, then each quoted argument's.
function execArgs(entry) {
  const value = entry.split('\n').find((l) => l.startsWith('Exec=')).slice(5).replace(/\\\\/g, '\\').replace(/%%/g, '%');
  return [...value.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1].replace(/\\(.)/g, '$1'));
}

const skip = (!binary && 'no agent built (build/yvolink or $YVOLINK)') || (!hasWindow(binary) && 'the agent was built without its window (YVOLINK_GUI)');

describe('customer window', { skip }, () => {
  let browser, xvfb, home, server, page, win;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb();
    home = mkdtempSync(join(tmpdir(), 'yvo-home-'));
    const session = await consoleWithSession(browser);
    page = session.page;
    server = session.server;
    // The restart is played by a program that does nothing.
    const agent = agentFor(session.server, session.code, { window: true, env: { DISPLAY: xvfb.display, HOME: home }, more: ['-restart-stand-in', '/bin/true'] });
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

  // Last: the session ends with the restart.
  it('comes back after a restart: the autostart entry starts an agent that resumes the session', step, async () => {
    await win.allow(page, 'control');
    await page.waitForSelector('#restart:not([disabled])');
    await page.click('#restart');
    await win.yes();
    await page.waitForSelector('#state[data-state=resuming]');
    const entry = join(home, '.config', 'autostart', 'varnelle-resume.desktop');
    const argv = execArgs(readFileSync(entry, 'utf8'));
    const ticketFile = argv[argv.indexOf('-resume-file') + 1];
    assert.ok(existsSync(ticketFile));
    // What the desktop does once the customer has signed in again.
    const again = agentFor(server, null, { args: [...argv.slice(1), '-console'], env: { DISPLAY: xvfb.display, HOME: home } });
    await again.waitFor(CONSENT_PROMPT);
    again.answer('yes');
    await page.waitForSelector('#state[data-state=live]');
    assert.equal(existsSync(entry), false, 'the entry stayed');
    assert.equal(existsSync(ticketFile), false, 'the ticket file stayed');
  });
});

// The copy that pkexec would start runs as this test's user, so it counts as
// administrator only where the tests run as root (as CI does).
const notRoot = process.getuid() !== 0 && 'the copy counts as administrator only when run as root';

describe('administrator copy', { skip: skip || notRoot }, () => {
  let browser, xvfb, dir;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb();
    dir = mkdtempSync(join(tmpdir(), 'yvo-elevate-'));
  });
  after(async () => {
    await stopStarted();
    const pidFile = join(dir, 'copy.pid');
    if (existsSync(pidFile)) {
      try {
        process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL');
      } catch {}
    }
    await browser?.close();
    xvfb?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('hands the session over to a copy run as administrator, which resumes it', step, async (t) => {
    const { server, page, code } = await consoleWithSession(browser);
    const fromAgent = [];
    const broker = server.broker;
    const onAgent = broker.agentMessage.bind(broker);
    broker.agentMessage = (conn, msg) => {
      fromAgent.push(msg);
      onAgent(conn, msg);
    };
    // pkexec's part: run the copy, with its terminal on a pipe of this test
    // (opened for reading and writing, so neither end waits for the other).
    const input = join(dir, 'copy.in');
    const log = join(dir, 'copy.log');
    execFileSync('mkfifo', [input]);
    const copyInput = openSync(input, 'r+');
    const standIn = join(dir, 'pkexec');
    writeFileSync(standIn, `#!/bin/sh\necho $$ > '${dir}/copy.pid'\nexec "$@" -console < '${input}' > '${log}' 2>&1\n`, { mode: 0o755 });
    const agent = agentFor(server, code, { window: true, env: { DISPLAY: xvfb.display, HOME: dir }, more: ['-elevate-stand-in', standIn] });
    const win = customerWindow(agent, xvfb.display);
    await win.open();
    await win.pressUntil('Return', 'consent', 1);
    await page.waitForSelector('#state[data-state=live]');

    await win.allow(page, 'elevate');
    const first = await agent.exited;
    assert.equal(first.status, 0, agent.output);
    await waitUntil(() => CONSENT_PROMPT.test(readFileSync(log, 'utf8')));
    writeSync(copyInput, 'yes\n');
    await page.waitForSelector('#state[data-state=live]');
    await page.waitForFunction(() => document.getElementById('info').textContent.includes('as administrator'));

    const types = fromAgent.filter((m) => m.t !== 'rtc.candidate').map((m) => m.t + (m.purpose ? ` ${m.purpose}` : '') + (m.reason ? ` ${m.reason}` : '') + (m.event ? ` ${m.event}` : '') + (m.ticket ? ' (ticket)' : ''));
    t.diagnostic(types.join(' → '));
    const order = ['agent.resume elevate', 'agent.audit elevated', 'session.end elevating', 'agent.hello', 'agent.join (ticket)', 'agent.consent'];
    let at = -1;
    for (const want of order) {
      at = types.indexOf(want, at + 1);
      assert.ok(at >= 0, `${want} missing or out of order: ${types.join(', ')}`);
    }
    await page.click('#end');
    await waitUntil(() => /ended/i.test(readFileSync(log, 'utf8')));
    closeSync(copyInput);
  });
});
