// A long session against a headless Chromium console, with the customer's
// window on an Xvfb display: every `every` seconds the technician or the
// customer does one more thing from a fixed round (a console drop and
// reconnect, a file each way, terminal commands, the clipboard both ways, a
// quality preset, a pause and resume). Prints the agent's memory,
// descriptors and threads as it goes, and fails on any transfer whose
// digest does not match. With --flood SECONDS it instead runs `yes` in the
// terminal for that long and prints the agent's memory every 5 s: output
// faster than the link must wait in the shell's pipe, not in the agent.
// --front console runs the agent's terminal front end instead of its
// window (no web view in the process), the customer answering on its
// standard input; that front end cannot allow permissions or pause, so it
// does only the drops and presets. --actions NAME,... does only those
// actions of the round (the others' turns pass idle, so the round keeps its
// phase). --samples DIR keeps, after every action, the agent's
// mappings (smaps) and glibc's malloc_info (through gdb), so that equal
// phases of the round can be compared mapping by mapping. --desktop wayland
// runs the agent on the headless Wayland desktop of devkit/wayland (mutter
// through the real portal, its share question answered by the rig's hand)
// with the terminal front end, which allows what the screen needs (view,
// control, clipboard, files): its round is a drop, a file each way, the
// technician's typing and click into a window, the clipboard both ways
// (GNOME mirrors Xwayland's) and a preset.
//   node devkit/tools/soak.js [--minutes 60] [--every 120] [--source synthetic|x11] [--front window|console]
//                             [--desktop x11|wayland] [--actions drop,preset,...] [--file-mb 20]
//                             [--flood SECONDS] [--samples DIR]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { CONSENT_PROMPT, agentBinary, agentFor, customerWindow, launchBrowser, startXvfb, stopStarted, waitUntil } from '../e2e/harness.js';
import { createSession, testBroker } from '../test/peers.js';
import { RIG, events as windowEvents, startRig } from '../wayland/rig.js';

const { values: opts } = parseArgs({
  options: {
    minutes: { type: 'string', default: '60' },
    every: { type: 'string', default: '120' },
    source: { type: 'string', default: 'synthetic' },
    front: { type: 'string', default: 'window' },
    desktop: { type: 'string', default: 'x11' },
    samples: { type: 'string' },
    actions: { type: 'string' },
    'file-mb': { type: 'string', default: '20' },
    flood: { type: 'string', default: '0' },
  },
});
const minutes = Number(opts.minutes), every = Number(opts.every) * 1000, fileBytes = Number(opts['file-mb']) << 20;
const WIDTH = 1920, HEIGHT = 1080;
const started = Date.now();
const clock = () => `${((Date.now() - started) / 60_000).toFixed(1).padStart(5)} min`;
const log = (text) => console.log(`[${clock()}] ${text}`);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
let failures = 0;

// The agent's resident memory (KiB), open descriptors and threads.
function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { rssKiB: field('VmRSS'), fds: readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads') };
}
// How many of the agent's threads have each name, numbers left out.
function threadNames(pid) {
  const counts = {};
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      // GStreamer numbers its elements anew for every transport.
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim().replace(/\d+/g, 'N');
      counts[name] = (counts[name] ?? 0) + 1;
    } catch {} // ended meanwhile
  }
  return counts;
}
// What differs between two counts by name: "+name", "-name×2".
function namesChanged(before, after) {
  const out = [];
  for (const name of new Set([...Object.keys(before), ...Object.keys(after)])) {
    const d = (after[name] ?? 0) - (before[name] ?? 0);
    if (d) out.push(`${d > 0 ? '+' : '-'}${name}${Math.abs(d) > 1 ? `×${Math.abs(d)}` : ''}`);
  }
  return out.join(' ');
}
const show = ({ rssKiB, fds, threads }) => `RSS ${(rssKiB / 1024).toFixed(1)} MiB, ${fds} descriptors, ${threads} threads`;

// What a sample keeps of the agent after an action, as NNN-action.*:
// its mappings, its status, and glibc's own account of its heap (gdb
// stops the agent for about a second; only glibc's symbols are read).
function keepSample(dir, pid, name) {
  const at = join(dir, name);
  writeFileSync(`${at}.smaps`, readFileSync(`/proc/${pid}/smaps`));
  writeFileSync(`${at}.status`, readFileSync(`/proc/${pid}/status`));
  const xml = `${at}.malloc.xml`;
  const gdb = spawnSync('gdb', ['-batch', '-nx', '-p', String(pid), '-iex', 'set auto-solib-add off', '-ex', 'sharedlibrary libc.so',
    '-ex', `call (void*)fopen("${xml}", "w")`, '-ex', 'call (int)malloc_info(0, $1)', '-ex', 'call (int)fclose($1)'],
  { encoding: 'utf8', timeout: 60_000 });
  if (gdb.status !== 0) log(`malloc_info not kept: ${gdb.error?.message ?? gdb.stderr.trim().split('\n').pop()}`);
}

// The customer's side of the session: the window, answered with keys on
// the X display, or the terminal front end, answered on its input.
function windowCustomer(agent, display) {
  const win = customerWindow(agent, display);
  return {
    async consent() {
      await win.open();
      await win.pressUntil('Return', 'consent', 1);
    },
    allow: (page, perm) => win.allow(page, perm),
    // From the message box, where the questions left the keyboard, to Pause.
    ready: () => [0, 1, 2].forEach(() => win.key('Tab')),
    async pauseResume() {
      const pauses = win.count('pause'), resumes = win.count('resume');
      win.key('Return');
      const paused = await waitUntil(() => win.count('pause') > pauses, 5000);
      await sleep(3000);
      win.key('Return');
      const resumed = await waitUntil(() => win.count('resume') > resumes, 5000);
      check('pause and resume in the window', paused && resumed);
    },
  };
}

// The terminal front end asks only for consent: it refuses permissions
// and offers no pause.
function terminalCustomer(agent) {
  return {
    async consent() {
      await agent.waitFor(CONSENT_PROMPT);
      agent.answer('yes');
    },
    ready() {},
  };
}

// A desktop that shows work: a terminal with a scrolling log and a clock.
function busyDesktop(display, run) {
  const env = { ...process.env, DISPLAY: display };
  const root = new URL('../..', import.meta.url).pathname;
  const procs = [
    spawn('xterm', ['-geometry', '140x45+40+40', '-fa', 'Monospace', '-fs', '11', '-e', 'bash', join(root, 'devkit/tools/busy-terminal.sh'), join(run, 'typed')], { env, stdio: 'ignore' }),
    spawn('xclock', ['-geometry', '300x300+1500+60', '-update', '1'], { env, stdio: 'ignore' }),
  ];
  return () => procs.forEach((p) => p.kill());
}

// Where the agent runs, the customer's side of it, and its clipboard: an
// Xvfb display (with a busy terminal and a clock for the X11 source).
async function x11Desktop(run) {
  const home = join(run, 'home');
  const xvfb = await startXvfb(`${WIDTH}x${HEIGHT}`);
  const stopBusy = opts.source === 'x11' ? busyDesktop(xvfb.display, run) : () => {};
  const env = { ...process.env, DISPLAY: xvfb.display };
  return {
    home,
    agent: (server, code, inWindow) => agentFor(server, code, { window: inWindow, source: opts.source, env: { DISPLAY: xvfb.display, HOME: home } }),
    customer: (agent, inWindow) => (inWindow ? windowCustomer(agent, xvfb.display) : terminalCustomer(agent)),
    shared: async () => {},
    clipboard: () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env, encoding: 'utf8', timeout: 5000 }),
    copy: (text) => execFileSync('xclip', ['-i', '-selection', 'clipboard'], { input: text, env, stdio: ['pipe', 'ignore', 'ignore'] }),
    stop() {
      stopBusy();
      xvfb.stop();
    },
  };
}

// The headless Wayland desktop: a window that changes colour every second,
// the agent (terminal front end) inside, the system's share question
// answered by the rig's hand; the clipboard through Xwayland.
async function waylandDesktop() {
  const rig = startRig([WIDTH, HEIGHT]);
  const log = join(rig.dir, 'tmp', 'events.jsonl');
  const window = rig.spawn(['python3', rig.kit('test_window.py'), log]);
  if (!(await waitUntil(() => windowEvents(log).some((e) => e.event === 'ready'), 30_000))) throw new Error('the test window did not come up');
  const ticker = setInterval(() => window.kill('SIGUSR1'), 1000);
  let hand;
  return {
    home: rig.home,
    events: () => windowEvents(log),
    agent(server, code) {
      hand = rig.spawn(['python3', rig.kit('hand.py'), 'accept', '--wait', '120']);
      hand.done = new Promise((resolve) => hand.on('exit', resolve));
      return agentFor(server, code, {
        binary: RIG,
        args: ['run', rig.stage(agentBinary()), '-console', '-broker', server.agentUrl, '-trust', server.broker.key.trustEntry, '-code', code],
        env: rig.env,
      });
    },
    customer: (agent) => terminalCustomer(agent),
    async shared() {
      if ((await hand.done) !== 0) throw new Error('the hand could not answer the share question');
    },
    clipboard: () => rig.run(['xclip', '-o', '-selection', 'clipboard'], { timeout: 5000 }),
    copy: (text) => rig.run(['xclip', '-i', '-selection', 'clipboard'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] }),
    stop() {
      clearInterval(ticker);
      window.kill();
      rig.stop();
    },
  };
}

// The console page attached to the session, its picture live.
async function openConsole(browser, address, origin) {
  const page = await browser.context.newPage();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await page.goto(address);
  await page.waitForSelector('#state[data-state=live]', { timeout: 90_000 });
  await page.click('summary:has-text("Clipboard")');
  await page.waitForFunction(() => document.getElementById('video').getVideoPlaybackQuality?.().totalVideoFrames > 5 ||
    document.getElementById('stage').dataset.mode === 'stills', null, { timeout: 90_000 });
  return page;
}

// The round's actions in order, what each needs allowed, and those the
// terminal front end can do.
const ACTIONS = ['drop', 'filesBothWays', 'terminal', 'clipboard', 'preset', 'pauseResume'];
const NEEDS = { filesBothWays: 'files', terminal: 'terminal', clipboard: 'clipboard' };
const CONSOLE_ACTIONS = ['drop', 'preset'];
const WAYLAND_ACTIONS = ['drop', 'filesBothWays', 'input', 'clipboard', 'preset'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function flood(page, pid, seconds) {
  await page.click('#term-open');
  await page.fill('#term-in', `timeout ${seconds} yes; echo flood-"done"`);
  await page.click('#term-form button');
  const begun = Date.now();
  const done = page.waitForFunction(() => document.getElementById('term-out').textContent.includes('flood-done'), null, { timeout: (seconds + 120) * 1000 }).then(() => true, () => false);
  let finished = false;
  done.then(() => (finished = true));
  while (!finished) {
    await Promise.race([sleep(5000), done]);
    log(`flood, ${((Date.now() - begun) / 1000).toFixed(0)} s: ${show(usage(pid))}`);
  }
  check('the flooded terminal drained', await done, `${((Date.now() - begun) / 1000).toFixed(1)} s for ${seconds} s of output`);
}

function check(what, ok, detail) {
  if (!ok) failures++;
  log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? `: ${detail}` : ''}`);
}

async function main() {
  const binary = agentBinary();
  if (!binary) throw new Error('no agent built (build/yvolink or $YVOLINK)');
  const run = mkdtempSync(join(tmpdir(), 'yvo-soak-'));
  const wayland = opts.desktop === 'wayland';
  const desktop = wayland ? await waylandDesktop() : await x11Desktop(run);
  const home = desktop.home;
  const outgoing = join(home, 'outgoing');
  mkdirSync(outgoing, { recursive: true });
  const browser = await launchBrowser();
  const server = await testBroker();
  const { sid, secret, code } = await createSession(server, 'Soak Technician');
  const origin = new URL(server.url).origin;
  const address = `${server.url}#sid=${sid}&secret=${secret}`;
  const pageP = openConsole(browser, address, origin);
  const inWindow = opts.front === 'window' && !wayland;
  const roundNames = wayland ? WAYLAND_ACTIONS : ACTIONS;
  const chosen = (opts.actions ?? (inWindow || wayland ? roundNames : CONSOLE_ACTIONS).join(',')).split(',');
  const unknown = chosen.filter((name) => !roundNames.includes(name) || (!inWindow && !wayland && !CONSOLE_ACTIONS.includes(name)));
  if (unknown.length) throw new Error(`not an action of the ${opts.front} front end on ${opts.desktop}: ${unknown.join(', ')}`);
  const agent = desktop.agent(server, code, inWindow);
  const customer = desktop.customer(agent, inWindow);
  await customer.consent();
  await desktop.shared();
  let page = await pageP;
  for (const perm of chosen.map((name) => NEEDS[name]).filter(Boolean)) {
    const allowed = await page.evaluate(() => [...document.querySelectorAll('#info dt')].find((dt) => dt.textContent === 'Allowed')?.nextElementSibling.textContent ?? '');
    if (!allowed.split(', ').includes(perm)) await customer.allow(page, perm);
  }
  customer.ready();
  const pid = agent.proc.pid;
  const base = { ...usage(pid), names: threadNames(pid) };
  log(`start (${wayland ? 'wayland, portal' : opts.source}, ${inWindow ? 'window' : 'console'}, ${WIDTH}x${HEIGHT}, ${minutes} min): ${show(base)}`);
  if (opts.samples) {
    mkdirSync(opts.samples, { recursive: true });
    keepSample(opts.samples, pid, '000-start');
  }

  if (Number(opts.flood) > 0) {
    await flood(page, pid, Number(opts.flood));
    return finish(browser, desktop, run);
  }
  let round = 0, termOpen = false;
  let afterDrop = base; // what the last drop left: the terminal adds its own
  const presets = ['sharp', 'smooth', 'low', 'auto'];
  const byName = [
    async function drop() {
      await page.close();
      page = await openConsole(browser, address, origin);
      await new Promise((r) => setTimeout(r, 5000)); // the old transport's teardown settles
      const now = { ...usage(pid), names: threadNames(pid) };
      const same = now.fds === afterDrop.fds && now.threads === afterDrop.threads;
      const before = `${afterDrop.fds} descriptors, ${afterDrop.threads} threads ${afterDrop === base ? 'at the start' : 'after the last drop'}`;
      log(`console dropped and reconnected: ${show(now)} (${before})${same ? '' : ` CHANGED: ${namesChanged(afterDrop.names, now.names)}`}`);
      afterDrop = now;
    },
    async function filesBothWays() {
      const content = randomBytes(fileBytes);
      const name = `soak-${round}.bin`;
      await page.setInputFiles('[data-files=pick]', { name, mimeType: 'application/octet-stream', buffer: content });
      await page.click('[data-files=send]');
      await page.waitForSelector(`[data-files=transfers] li:has-text("saved as ${name}")`, { timeout: 600_000 });
      const stored = readFileSync(join(home, 'Downloads', 'Varnelle', name));
      check(`file to the customer (${opts['file-mb']} MB)`, sha256(stored) === sha256(content), `sha256 ${sha256(stored).slice(0, 16)}…`);
      rmSync(join(home, 'Downloads', 'Varnelle', name));

      const back = randomBytes(fileBytes);
      const path = join(outgoing, `back-${round}.bin`);
      writeFileSync(path, back);
      await page.fill('[data-files=path]', outgoing);
      await page.click('[data-files=list]');
      await page.click(`[data-files=listing] li[data-path="${path}"] button`);
      const link = page.locator(`[data-files=transfers] a[download="back-${round}.bin"]`);
      await link.waitFor({ timeout: 600_000 });
      const digest = await link.getAttribute('data-sha256');
      check(`file from the customer (${opts['file-mb']} MB)`, digest === sha256(back) && (await link.getAttribute('data-intact')) === 'true', `sha256 ${digest?.slice(0, 16)}…`);
      rmSync(path);
      // The page keeps what it fetched: drop it, as a technician saving it would.
      await page.evaluate(() => document.querySelectorAll('[data-files=transfers] li').forEach((li) => li.remove()));
    },
    async function terminal() {
      if (!termOpen) await page.click('#term-open');
      termOpen = true;
      await page.fill('#term-in', `echo soak-${round}=$((${round}*7)); ls / | wc -l`);
      await page.click('#term-form button');
      const want = `soak-${round}=${round * 7}`;
      check('terminal command', await page.waitForFunction((w) => document.getElementById('term-out').textContent.includes(w), want).then(() => true, () => false));
      await page.evaluate(() => (document.getElementById('term-out').textContent = ''));
    },
    async function clipboard() {
      const there = `to the customer ${round}`, back = `to the technician ${round}`;
      await page.fill('#clip-out', there);
      await page.click('#clip-send');
      const arrived = await waitUntil(() => desktop.clipboard() === there, 10_000);
      desktop.copy(back);
      const returned = await page.waitForFunction((b) => document.getElementById('clip-in').value === b, back, { timeout: 10_000 }).then(() => true, () => false);
      check('clipboard both ways', arrived && returned);
    },
    async function preset() {
      const name = presets[round % presets.length];
      await page.selectOption('#quality', name);
      const shown = await page.waitForFunction((n) => document.getElementById('stats').textContent.endsWith(`preset ${n}`), name, { timeout: 15_000 }).then(() => true, () => false);
      check(`preset ${name}`, shown);
    },
    async function pauseResume() {
      await customer.pauseResume();
    },
    // Wayland: a click into the window and a word typed there, through the portal.
    async function input() {
      const before = desktop.events().length;
      const box = await page.locator('#stage').boundingBox();
      await page.mouse.click(box.x + box.width * 0.3, box.y + box.height * 0.4);
      await page.focus('#stage');
      const word = `soak${round}`;
      await page.keyboard.type(word, { delay: 30 });
      const since = () => desktop.events().slice(before);
      const typed = () => since().filter((e) => e.event === 'key-press').map((e) => e.text).join('');
      const clicks = () => since().filter((e) => e.event.startsWith('button-')).map((e) => e.event);
      await waitUntil(() => typed().includes(word) && clicks().length >= 2, 20_000);
      check('a click and typing through the portal', typed().includes(word) && clicks().join() === 'button-press,button-release', `"${typed()}", ${clicks().join(', ')}`);
    },
  ];
  const actions = roundNames.map((name) => byName.find((a) => a.name === name));

  const end = started + minutes * 60_000;
  let nextSample = Date.now() + 10 * 60_000, warm = null;
  // RSS after every turn. The presets take turns too, so the agent is in
  // the same state only whole rounds and whole preset cycles apart.
  const afterTurn = [];
  let cycle = actions.length;
  while (cycle % presets.length) cycle += actions.length;
  for (let next = Date.now() + every; next < end; next += every) {
    await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
    const action = actions[round % actions.length];
    const doing = chosen.includes(action.name);
    try {
      if (doing) await action();
    } catch (err) {
      check(action.name, false, err.message.split('\n')[0]);
      console.log(`  the agent's last lines:\n${agent.output.trim().split('\n').slice(-8).join('\n')}`);
      console.log(`  the console's transfers: ${await page.textContent('[data-files=transfers]').catch(() => '?')}`);
    }
    round++;
    afterTurn.push({ at: Date.now(), ...usage(pid) });
    if (opts.samples) keepSample(opts.samples, pid, `${String(round).padStart(3, '0')}-${doing ? action.name : 'idle'}`);
    if (Date.now() >= nextSample) {
      const now = usage(pid);
      warm ??= { at: Date.now(), ...now };
      log(show(now));
      nextSample += 10 * 60_000;
    }
  }
  await new Promise((r) => setTimeout(r, Math.max(0, end - Date.now())));
  const last = usage(pid);
  log(`end: ${show(last)}`);
  if (warm && Date.now() > warm.at) {
    const perHour = ((last.rssKiB - warm.rssKiB) / 1024) * (3_600_000 / (Date.now() - warm.at));
    log(`RSS growth after warm-up (first 10 min): ${perHour.toFixed(2)} MiB per hour`);
  }
  logEqualPhases(afterTurn, actions.length, cycle);
  log(`${round} actions, ${failures} failed`);
  return finish(browser, desktop, run);
}

// The growth per hour between turns `cycle` apart, from the second round
// on: the first leaves the starting preset, and the drop that begins the
// second builds the transport anew.
function logEqualPhases(afterTurn, from, cycle) {
  const rates = [];
  for (let i = from; i + cycle < afterTurn.length; i++) {
    const [a, b] = [afterTurn[i], afterTurn[i + cycle]];
    rates.push(((b.rssKiB - a.rssKiB) / 1024) * (3_600_000 / (b.at - a.at)));
  }
  if (!rates.length) return;
  rates.sort((x, y) => x - y);
  const median = rates[Math.floor(rates.length / 2)];
  log(`RSS growth between turns ${cycle} apart (the same point of the round), ${rates.length} pairs: median ${median.toFixed(1)}, ${rates[0].toFixed(1)} to ${rates.at(-1).toFixed(1)} MiB per hour`);
}

async function finish(browser, desktop, run) {
  await stopStarted();
  await browser.close();
  desktop.stop();
  rmSync(run, { recursive: true, force: true });
  process.exit(failures ? 1 : 0);
}

main().catch(async (err) => {
  console.error(err);
  await stopStarted();
  process.exit(1);
});
