#!/usr/bin/env node
// Glass-to-glass latency on loopback: bench/glass_clock draws a time code on
// an Xvfb desktop and notes when each code was drawn; the agent shares that
// desktop with a console in headless Chromium, which reads the code back
// from every decoded frame (requestVideoFrameCallback) and notes when the
// frame was to be shown. Both run on this machine's clock, so the latency
// of a code is its first showing minus its drawing.
//
// Two modes: "continuous" (a new code and a moving square at 59 Hz: the
// latency of a busy screen) and "still" (a second of still screen, then one
// change: the latency of the first change after a pause). The breakdown
// uses the frame's receive time in the console (draw→received: the agent
// and the network; received→shown: Chromium's jitter buffer, decoding and
// compositing) and the agent's own statistics (capture and encode ms).
//
// A continuous run also prints its freezes: gaps of over 200 ms between two
// frames shown while the screen kept changing (count, and the longest).
//
// Through an impaired link (scripts/lib/impaired-link sets $YVO_LINK_MGMT,
// $GLASS_BROKER_HOST and $YVOLINK): --label names the link in the figures;
// --outage MS cuts the link (all packets lost) for MS in the middle of a
// continuous run and prints the time from its return to the first frame
// shown that was drawn after it (a clean picture: Chromium shows no frame
// whose references it lacks, and a damaged code does not read).
//
// Usage: node devkit/tools/glass.js [--sizes 1920x1080,3840x2160]
//          [--modes continuous,still] [--seconds N] [--rate HZ] [--changes N]
//          [--label TEXT] [--outage MS]
// The time code program is $GLASS_CLOCK, else build-release/bench/glass_clock
// or build/bench/glass_clock; the agent as for the tests.
import { createConnection } from 'node:net';
import { parseArgs } from 'node:util';
import { launchBrowser, liveSession, startXvfb, stopStarted } from '../e2e/harness.js';
import { VIDEO_FRAMES, firstShowings, ms, p50, percentile, runClock, startReading, stopReading } from './glass-code.js';

const { values: opts } = parseArgs({
  options: {
    sizes: { type: 'string', default: '1920x1080' },
    modes: { type: 'string', default: 'continuous,still' },
    seconds: { type: 'string', default: '10' },
    rate: { type: 'string', default: '59' }, // not 60: see bench/glass_clock.cpp
    changes: { type: 'string', default: '15' },
    label: { type: 'string', default: '' },
    outage: { type: 'string', default: '0' },
  },
});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The encoders the statistics named, with the seconds each was in use.
function encoders(stats) {
  const seconds = new Map();
  for (const s of stats) seconds.set(s[6], (seconds.get(s[6]) ?? 0) + 1);
  return [...seconds].map(([name, n]) => `${name} ${n} s`).join(', ');
}

// Gaps of over 200 ms between frames shown: how many, and the longest.
function freezes(frames) {
  const gaps = frames.slice(1).map((f, i) => f.shown - frames[i].shown).filter((gap) => gap > 200);
  return `${gaps.length} freezes over 200 ms (${gaps.filter((gap) => gap > 500).length} over 500 ms), longest ${ms(Math.max(0, ...gaps))} ms`;
}

// From the link's return to the first frame shown that was drawn after it.
function cleanAfter(drawn, seen, up) {
  const clean = seen.frames.find((f) => drawn.get(f.code) >= up && f.shown >= up);
  return clean ? `picture clean ${ms(clean.shown - up)} ms after the link returned` : 'no clean picture after the link returned';
}

// wirefilter's management socket: one command, e.g. "loss 100".
function linkCommand(command) {
  return new Promise((resolve, reject) => {
    const sock = createConnection(process.env.YVO_LINK_MGMT, () => sock.end(`${command}\nlogout\n`, resolve));
    sock.on('error', reject);
    sock.resume();
  });
}

// The figures of one run: each code's first showing against its drawing.
function figures(label, drawn, seen, seconds, continuous, outage) {
  const matched = firstShowings(drawn, seen.frames);
  const lat = matched.map(({ f, at }) => f.shown - at).sort((x, y) => x - y);
  const unreadable = seen.frames.filter((f) => f.code < 0).length;
  const span = seen.frames.length > 1 ? (seen.frames.at(-1).shown - seen.frames[0].shown) / 1000 : 0;
  const decoded = span > 0 ? (seen.frames.at(-1).count - seen.frames[0].count) / span : NaN;
  const received = matched.filter(({ f }) => f.received !== null);
  // The agent's statistics while the code was drawn (each covers the second before it).
  const times = [...drawn.values()];
  const stats = seen.stats
    .filter(({ at }) => at > Math.min(...times) + 1000 && at <= Math.max(...times) + 500)
    .map(({ text }) => /(\d+) fps .*, (\d+) kbit\/s of (\d+), capture ([\d.]+) ms, encode ([\d.]+) ms, ([^,]+),/.exec(text))
    .filter(Boolean);
  console.log(
    `${label}: latency min ${ms(lat[0])} p50 ${ms(percentile(lat, 0.5))} p95 ${ms(percentile(lat, 0.95))} max ${ms(lat.at(-1))} ms;` +
      ` ${lat.length} of ${drawn.size} codes matched (${ms(lat.length / seconds)}/s), ${unreadable} of ${seen.frames.length} frames unreadable;` +
      ` decoded ${ms(decoded)} fps${continuous ? `; ${freezes(seen.frames)}` : ''}${outage ? `; ${cleanAfter(drawn, seen, outage.up)}` : ''}`,
  );
  console.log(
    `${' '.repeat(label.length)}  p50 draw→received ${ms(p50(received.map(({ f, at }) => f.received - at)))}` +
      `, received→presented ${ms(p50(received.map(({ f }) => f.presented - f.received)))}` +
      `, presented→shown ${ms(p50(matched.map(({ f }) => f.shown - f.presented)))} ms;` +
      ` agent ${stats.length ? `${p50(stats.map((s) => +s[1]))} fps, ${p50(stats.map((s) => +s[2]))} kbit/s of ${p50(stats.map((s) => +s[3]))}, capture ${p50(stats.map((s) => +s[4]))} ms, encode ${p50(stats.map((s) => +s[5]))} ms, ${encoders(stats)}` : '-'}` +
      ` (page clock ${ms(seen.offset)} ms off timeOrigin)`,
  );
  if (lat.length <= 30) {
    const each = matched.map(({ f, at }) => `${ms(f.shown - at)}${f.received === null ? '' : `/${ms(f.received - at)}`}`);
    console.log(`${' '.repeat(label.length)}  each (shown/received): ${each.join(' ')} ms`);
  }
}

// What runs now, stopped last first when a size is done, and on a signal.
const running = [];
async function stopAll() {
  while (running.length) await Promise.resolve().then(running.pop()).catch(() => {});
}
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stopAll().finally(() => process.exit(130)));

async function measure(page, display, size, mode) {
  const args = mode === 'still' ? ['--mode', 'still', '--changes', opts.changes] : ['--mode', 'continuous', '--seconds', opts.seconds, '--rate', opts.rate];
  const clock = runClock(display, args);
  running.push(clock.stop);
  await page.evaluate(startReading, { geometry: await clock.ready, ...VIDEO_FRAMES });
  const started = Date.now();
  const outage = mode === 'continuous' && +opts.outage > 0 ? cutLink(+opts.seconds * 500 - +opts.outage / 2, +opts.outage) : null;
  const drawn = await clock.done;
  const cut = await outage;
  running.pop();
  const seconds = (Date.now() - started) / 1000;
  await sleep(500); // the last codes arrive
  const seen = await stopReading(page);
  // The first code of a still run comes with the whole screen's first
  // paint: a change, but not the one measured.
  if (mode === 'still') drawn.delete(1);
  figures(`${opts.label ? `${opts.label} ` : ''}${size} ${mode}`, drawn, seen, seconds, mode === 'continuous', cut);
}

// Cuts the link `after` ms from now for `length` ms: when it came back.
async function cutLink(after, length) {
  if (!process.env.YVO_LINK_MGMT) throw new Error('--outage needs a link to cut: run through scripts/lib/impaired-link');
  await sleep(after);
  await linkCommand('loss 100');
  await sleep(length);
  await linkCommand('loss 0');
  return { up: Date.now() };
}

for (const size of opts.sizes.split(',')) {
  const xvfb = await startXvfb(size);
  running.push(xvfb.stop);
  const browser = await launchBrowser();
  running.push(() => browser.close(), stopStarted);
  try {
    const broker = process.env.GLASS_BROKER_HOST ? { host: process.env.GLASS_BROKER_HOST } : {};
    const { page } = await liveSession(browser, { source: 'x11', env: { DISPLAY: xvfb.display } }, broker);
    await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30_000 });
    await sleep(2000); // the first picture and its refinements are sent
    for (const mode of opts.modes.split(',')) await measure(page, xvfb.display, size, mode);
  } finally {
    await stopAll();
  }
}
