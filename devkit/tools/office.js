#!/usr/bin/env node
// Office work at 1080p: the bits the agent sends for a scripted two minutes
// of typing, scrolling, switching windows and a video-like window, on an
// Xvfb desktop of xterms (10-11 px text) shared with a Chromium console.
// The bit rate is the agent's own statistics line (video payload, one
// line a second), read from the console's page.
// The desk and the sequence are office-desk.js's.
//
// Usage: node devkit/tools/office.js [--size 1920x1080]
import { parseArgs } from 'node:util';
import { launchBrowser, liveSession, startXvfb, stopStarted } from '../e2e/harness.js';
import { officeWork, openDesk } from './office-desk.js';

const { values: opts } = parseArgs({ options: { size: { type: 'string', default: '1920x1080' } } });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The console's statistics lines, in the page.
function watchStats() {
  window.officeStats = [];
  new MutationObserver(() => window.officeStats.push({ at: Date.now(), text: document.getElementById('stats').textContent })).observe(document.getElementById('stats'), {
    childList: true,
    characterData: true,
    subtree: true,
  });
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
const desk = openDesk(xvfb.display);
const stopAll = async () => {
  desk.stop();
  await browser.close().catch(() => {});
  await stopStarted();
  xvfb.stop();
};
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stopAll().finally(() => process.exit(130)));
try {
  const d = xvfb.display;
  const broker = process.env.GLASS_BROKER_HOST ? { host: process.env.GLASS_BROKER_HOST } : {};
  const { page } = await liveSession(browser, { source: 'x11', env: { DISPLAY: d } }, broker);
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30_000 });
  await page.evaluate(watchStats);
  await sleep(3000); // the first picture and its refinements
  const marks = [];
  const mark = (name) => marks.push({ name, at: Date.now() });
  await officeWork(d, desk.win, mark);
  await sleep(2000);
  mark('end');
  report(await page.evaluate(() => window.officeStats), marks);
} finally {
  await stopAll();
}
