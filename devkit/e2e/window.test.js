// The customer's side in the agent's own window (GTK and WebKitGTK on an
// Xvfb display), worked with the keyboard as a customer would: the
// questions only the window asks during a session, and chat from the
// customer.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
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

// The attack the administrator copy must withstand: malware of the
// customer's (here a display client of yet another user) owns the display's
// XSETTINGS and names a GTK module there, which every GTK program on the
// display loads. The customer's copy runs as an ordinary user; a
// set-user-ID stand-in plays pkexec. The copy run as root must never load
// the module, while its window, shown by the customer's copy, works.
const helpers = ['YVO_XSETTINGS_OWNER', 'YVO_EUID_PROBE', 'YVO_EUID_LOG', 'YVO_PKEXEC_STAND_IN'];
const notRoot = process.getuid() !== 0 && 'running the customer as another user and pkexec\'s stand-in needs root';
const noHelpers = helpers.some((h) => !process.env[h]) && `the test helpers aren't named (${helpers.join(', ')})`;
const customer = { uid: 65534, gid: 65534 }; // nobody
const malware = { uid: 12345, gid: 12345 };
// Both other users run programs of the build tree, which a tree in a
// private folder (mktemp -d's mode 0700) keeps from them.
const reaches = (user, test, path) => spawnSync('test', [test, path], user).status === 0;
const unreachable =
  !notRoot && !noHelpers && binary &&
  !(reaches(customer, '-x', binary) && reaches(customer, '-r', process.env.YVO_EUID_PROBE) && reaches(malware, '-x', process.env.YVO_XSETTINGS_OWNER)) &&
  `the build tree can't be reached by other users (a folder on its path is private): its customer runs as nobody`;
// What a process of root's must never map.
const toolkit = /gtk|webkit|libgdk-3|javascriptcore|libatk|gio\/modules|euid_probe/;

describe('administrator copy', { skip: skip || notRoot || noHelpers || unreachable }, () => {
  let browser, xvfb, home, bin, attacker;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb();
    home = mkdtempSync(join(tmpdir(), 'yvo-customer-'));
    chownSync(home, customer.uid, customer.gid);
    // Root's own folder: nobody else may swap the set-user-ID program.
    bin = mkdtempSync(join(tmpdir(), 'yvo-pkexec-'));
    chmodSync(bin, 0o755);
    copyFileSync(process.env.YVO_PKEXEC_STAND_IN, join(bin, 'pkexec'));
    chmodSync(join(bin, 'pkexec'), 0o4755);
    // Whoever loads the module writes there, the customer's processes too.
    writeFileSync(process.env.YVO_EUID_LOG, '');
    chmodSync(process.env.YVO_EUID_LOG, 0o666);
    attacker = spawn(process.env.YVO_XSETTINGS_OWNER, [process.env.YVO_EUID_PROBE], { env: { DISPLAY: xvfb.display }, ...malware });
    let said = '';
    attacker.stdout.on('data', (d) => (said += d));
    attacker.stderr.on('data', (d) => (said += d));
    await waitUntil(() => said.includes('ready') || attacker.exitCode !== null);
    assert.ok(said.includes('ready'), `the display's settings could not be taken: ${said}`);
  });
  after(async () => {
    await stopStarted();
    attacker?.kill();
    await browser?.close();
    xvfb?.stop();
    for (const d of [home, bin]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it('hands the session to a copy run as root that loads no toolkit, its window shown by the customer\'s own process', { timeout: 120_000 }, async (t) => {
    const { server, page, code } = await consoleWithSession(browser);
    const fromAgent = [];
    const broker = server.broker;
    const onAgent = broker.agentMessage.bind(broker);
    broker.agentMessage = (conn, msg) => {
      fromAgent.push(msg);
      onAgent(conn, msg);
    };
    const rootLog = join(bin, 'root.log');
    const rootPid = join(bin, 'root.pid');
    const env = { DISPLAY: xvfb.display, HOME: home, XDG_RUNTIME_DIR: undefined, XDG_CACHE_HOME: undefined, XDG_CONFIG_HOME: undefined, YVO_STAND_IN_LOG: rootLog, YVO_STAND_IN_PID: rootPid };
    const agent = agentFor(server, code, { window: true, user: customer, env, more: ['-elevate-stand-in', join(bin, 'pkexec')] });
    t.after(() => t.diagnostic(`customer's copy:\n${agent.output}\ncopy run as root:\n${existsSync(rootLog) ? readFileSync(rootLog, 'utf8') : '(not started)'}`));
    const win = customerWindow(agent, xvfb.display);
    await win.open();
    await win.pressUntil('Return', 'consent', 1);
    await page.waitForSelector('#state[data-state=live]');

    // The same window asks again, now for the copy run as root (a key the
    // first question's screen took twice counts once more).
    const answered = win.count('consent');
    await win.allow(page, 'elevate');
    await win.pressUntil('Return', 'consent', answered + 1);
    await page.waitForSelector('#state[data-state=live]');
    await page.waitForFunction(() => document.getElementById('info').textContent.includes('as administrator'));
    const types = fromAgent.filter((m) => m.t !== 'rtc.candidate').map((m) => m.t + (m.purpose ? ` ${m.purpose}` : '') + (m.reason ? ` ${m.reason}` : '') + (m.event ? ` ${m.event}` : '') + (m.ticket ? ' (ticket)' : ''));
    const order = ['agent.resume elevate', 'agent.audit elevated', 'session.end elevating', 'agent.hello', 'agent.join (ticket)', 'agent.consent'];
    let at = -1;
    for (const want of order) {
      at = types.indexOf(want, at + 1);
      assert.ok(at >= 0, `${want} missing or out of order: ${types.join(', ')}`);
    }

    const pid = Number(readFileSync(rootPid, 'utf8'));
    assert.match(readFileSync(`/proc/${pid}/status`, 'utf8'), /^Uid:\s+0\s+0\s+0\s+0$/m, 'the copy runs as root');
    const maps = [...new Set(readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').map((l) => l.split(/\s+/)[5]).filter((f) => f && f.includes('.so')))].sort();
    t.diagnostic(`the copy run as root maps:\n${maps.join('\n')}`);
    assert.deepEqual(maps.filter((f) => toolkit.test(f)), [], 'a toolkit in the copy run as root');

    // A file the technician sends lands in the customer's folder, the customer's.
    await win.allow(page, 'files');
    await page.setInputFiles('[data-files=pick]', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('for the customer') });
    await page.click('[data-files=send]');
    await page.waitForSelector('[data-files=transfers] li:has-text("saved as notes.txt")');
    const saved = statSync(join(home, 'Downloads', 'Varnelle', 'notes.txt'));
    assert.deepEqual([saved.uid, saved.gid], [customer.uid, customer.gid]);

    // A file of the customer's goes the other way: picked in the window run
    // as the customer, and read by the copy run as root only through the
    // descriptor that window opened. (The keyboard is in the message box:
    // past its send button to "Send a file".)
    const report = join(home, 'report.txt');
    writeFileSync(report, 'from the customer');
    chownSync(report, customer.uid, customer.gid);
    chmodSync(report, 0o600);
    const picks = win.count('file');
    win.key('Tab');
    win.key('Tab');
    await win.pressUntil('Return', 'file', picks + 1);
    const chooser = '^Choose a file to send to Halvorn$';
    win.focus(chooser);
    win.key('ctrl+l'); // the chooser's location entry
    win.type(report);
    await win.pressUntilClosed('Return', chooser);
    const sent = page.locator('[data-files=transfers] li', { hasText: 'report.txt (17 B), from the customer' }).locator('a[data-intact]');
    await sent.waitFor({ timeout: 30_000 });
    assert.equal(await sent.getAttribute('data-intact'), 'true');

    const loads = readFileSync(process.env.YVO_EUID_LOG, 'utf8').trim().split('\n').filter(Boolean);
    t.diagnostic(`the planted module was loaded: ${loads.join('; ')}`);
    assert.ok(loads.some((l) => l.startsWith(`euid=${customer.uid} `)), 'the attack never reached the customer\'s window: the test proves nothing');
    assert.deepEqual(loads.filter((l) => l.startsWith('euid=0 ')), [], 'loaded as root');

    // Ending the session ends the copy run as root; the customer's window stays on its end screen.
    await page.click('#end');
    assert.ok(await waitUntil(() => !existsSync(`/proc/${pid}`), 30_000), `the copy run as root stayed after its session:\n${readFileSync(rootLog, 'utf8')}`);
  });
});
