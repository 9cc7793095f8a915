#!/usr/bin/env node
// Office work at 1080p: the bits the agent sends for a scripted two minutes
// of typing, scrolling, switching windows and a video-like window, on an
// Xvfb desktop of xterms (10-11 px text) shared with a Chromium console.
// The bit rate is the agent's own statistics line (video payload, one
// line a second), read from the console's page.
//
// The sequence, in seconds:
//   0-20 typing in a terminal (8 characters a second)
//   20-40 scrolling a long page, a line at a time and a page at a time
//   40-55 switching between the three windows every 3 s
//   55-85 a 480x270 video-like window (a moving zone plate) while typing
//   85-100 a command's output scrolling in the terminal
//   100-120 typing again
//
// Usage: node devkit/tools/office.js [--size 1920x1080]
import { execFileSync, spawn } from 'node:child_process';
import { parseArgs } from 'node:util';
import { launchBrowser, liveSession, startXvfb, stopStarted } from '../e2e/harness.js';

const { values: opts } = parseArgs({ options: { size: { type: 'string', default: '1920x1080' } } });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const started = [];
function run(display, cmd, args) {
  const proc = spawn(cmd, args, { stdio: 'ignore', env: { ...process.env, DISPLAY: display } });
  started.push(proc);
  return proc;
}
const xdotool = (display, ...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();

// An xterm with a title to find it by; its window id once mapped.
function terminal(display, title, geometry, px, script) {
  run(display, 'xterm', ['-title', title, '-geometry', geometry, '-fa', `DejaVu Sans Mono:pixelsize=${px}`, '-bg', 'white', '-fg', 'black', '+sb', '-e', 'sh', '-c', script]);
  return xdotool(display, 'search', '--sync', '--name', `^${title}$`).split('\n')[0];
}

// The console's statistics lines, in the page.
function watchStats() {
  window.officeStats = [];
  new MutationObserver(() => window.officeStats.push({ at: Date.now(), text: document.getElementById('stats').textContent })).observe(document.getElementById('stats'), {
    childList: true,
    characterData: true,
    subtree: true,
  });
}

const TEXT = 'The quarterly figures are attached; please check the totals in column F before Friday. ';

async function sequence(display, win, mark) {
  const focus = (w) => (xdotool(display, 'windowraise', w), xdotool(display, 'windowfocus', w));
  // xdotool waits half the delay after each press and each release: 8 a second.
  const type = (text) => xdotool(display, 'type', '--delay', '250', text);
  mark('typing');
  focus(win.shell);
  type(TEXT.repeat(2).slice(0, 160));
  mark('scrolling');
  focus(win.page);
  for (let i = 0; i < 20; i++) {
    xdotool(display, 'key', '--delay', '100', ...Array(5).fill('Down'));
    xdotool(display, 'key', 'Next');
    await sleep(400);
  }
  mark('switching');
  for (let i = 0; i < 5; i++) {
    for (const w of [win.shell, win.notes, win.page]) {
      focus(w);
      await sleep(1000);
    }
  }
  mark('video');
  const video = run(display, 'gst-launch-1.0', ['-q', 'videotestsrc', 'pattern=zone-plate', 'kx2=20', 'ky2=20', 'kt=1', '!', 'video/x-raw,width=480,height=270,framerate=30/1', '!', 'ximagesink']);
  focus(win.shell);
  type(TEXT.repeat(3).slice(0, 240));
  video.kill();
  mark('output');
  type(' ; ls -lR /usr/share/doc | head -4000 | perl -pe "select(undef,undef,undef,0.003)"\n');
  await sleep(15_000);
  mark('typing again');
  type(TEXT.repeat(2).slice(0, 160));
}

// Each second's kbit/s from the agent's lines, tagged with the phase then.
function report(stats, marks) {
  const seconds = stats
    .map(({ at, text }) => ({ at, kbps: +(/, (\d+) kbit\/s of/.exec(text)?.[1] ?? NaN) }))
    .filter(({ kbps, at }) => Number.isFinite(kbps) && at >= marks[0].at && at <= marks.at(-1).at + 1000);
  const phaseOf = (at) => marks.filter((m) => m.at <= at).at(-1)?.name ?? '-';
  // Each line's rate over the time since the line before (about a second).
  const total = seconds.slice(1).reduce((sum, s, i) => sum + (s.kbps * (s.at - seconds[i].at)) / 1e6, 0); // Mbit
  const peak = Math.max(...seconds.map((s) => s.kbps)) / 1000;
  const span = (marks.at(-1).at - marks[0].at) / 1000;
  const covered = (seconds.at(-1).at - seconds[0].at) / 1000;
  console.log(`office work ${opts.size}: ${span.toFixed(0)} s, ${total.toFixed(1)} Mbit sent, mean ${(total / covered).toFixed(2)} Mbit/s, peak ${peak.toFixed(2)} Mbit/s (1 s)`);
  const phases = [...new Set(marks.slice(0, -1).map((m) => m.name))];
  const each = phases.map((name) => {
    const own = seconds.filter((s) => phaseOf(s.at - 1000) === name).map((s) => s.kbps);
    return `${name} ${(own.reduce((a, b) => a + b, 0) / Math.max(1, own.length) / 1000).toFixed(2)} (peak ${(Math.max(0, ...own) / 1000).toFixed(2)})`;
  });
  console.log(`  mean Mbit/s by phase: ${each.join(', ')}`);
}

const xvfb = await startXvfb(opts.size);
const browser = await launchBrowser();
const stopAll = async () => {
  for (const proc of started) proc.kill();
  await browser.close().catch(() => {});
  await stopStarted();
  xvfb.stop();
};
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stopAll().finally(() => process.exit(130)));
try {
  const d = xvfb.display;
  const win = {
    notes: terminal(d, 'office-notes', '130x40+1000+60', 11, 'fmt -w 120 /usr/share/common-licenses/GPL-3 | head -38; exec sleep 600'),
    page: terminal(d, 'office-page', '150x70+500+200', 10, 'exec less /usr/share/common-licenses/GPL-3'),
    shell: terminal(d, 'office-shell', '160x60+20+20', 10, 'exec bash --norc -i'),
  };
  const broker = process.env.GLASS_BROKER_HOST ? { host: process.env.GLASS_BROKER_HOST } : {};
  const { page } = await liveSession(browser, { source: 'x11', env: { DISPLAY: d } }, broker);
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30_000 });
  await page.evaluate(watchStats);
  await sleep(3000); // the first picture and its refinements
  const marks = [];
  const mark = (name) => marks.push({ name, at: Date.now() });
  await sequence(d, win, mark);
  await sleep(2000);
  mark('end');
  report(await page.evaluate(() => window.officeStats), marks);
} finally {
  await stopAll();
}
