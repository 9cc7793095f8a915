// The time code of bench/glass_clock, from both ends: the program that draws
// it on an X display, and the page function that reads it back from what a
// viewer shows (a <video> or a canvas). glass.js and versus.js share them.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

function clockBinary() {
  if (process.env.GLASS_CLOCK) return process.env.GLASS_CLOCK;
  const built = ['build-release', 'build'].map((dir) => fileURLToPath(new URL(`../../${dir}/bench/glass_clock`, import.meta.url)));
  const found = built.find((path) => existsSync(path));
  if (!found) throw new Error('no glass_clock: build bench/glass_clock (cmake --build --preset release) or set $GLASS_CLOCK');
  return found;
}

// Runs the time code to its end: its geometry once it has printed it, and
// every code's drawing time (wall-clock ms) once it has exited.
export function runClock(display, args) {
  const proc = spawn(clockBinary(), args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  const drawn = new Map();
  let geometry, failed;
  const ready = new Promise((resolve, reject) => ((geometry = resolve), (failed = reject)));
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const f = line.split(' ');
    if (f[0] === 'glass_clock') geometry({ w: +f[1], h: +f[2], block: +f[3], x0: +f[4], y0: +f[5] });
    else drawn.set(Number(f[0]), Number(f[1]) / 1000);
  });
  const done = new Promise((resolve, reject) => {
    proc.on('exit', (code) => {
      failed(new Error('glass_clock ended before it drew'));
      code === 0 ? resolve(drawn) : reject(new Error(`glass_clock exited with ${code}`));
    });
    proc.on('error', (err) => (failed(err), reject(err)));
  });
  return { ready, done, stop: () => proc.exitCode === null && proc.kill() };
}

// Page arguments of startReading for the console's <video>, read at every
// decoded frame (requestVideoFrameCallback), or for any viewer at every
// animation frame (what the page paints, the same reader for every viewer).
export const VIDEO_FRAMES = { source: '#video', tick: 'video-frame' };
export const animationFrames = (source) => ({ source, tick: 'animation-frame' });

// In the page: reads the code of every frame of `source` and keeps what it
// read and when (wall-clock ms) in window.glassSeen, with the agent's
// statistics lines where the page has them.
export function startReading({ geometry: { w, block, x0, y0 }, source, tick }) {
  const BITS = 20, BLOCKS = 2 + 2 * BITS, LEVEL = 64; // two blocks of a pair differ by at least LEVEL
  const view = document.querySelector(source);
  const scale = (view.videoWidth ?? view.width) / w, b = block * scale;
  const canvas = Object.assign(document.createElement('canvas'), { width: Math.ceil(BLOCKS * b), height: Math.ceil(b) });
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  // The middle half of block i, as mean luma.
  const level = (px, i) => {
    let sum = 0, n = 0;
    for (let y = Math.floor(b / 4); y < Math.ceil((3 * b) / 4); y++)
      for (let x = Math.floor(i * b + b / 4); x < Math.ceil(i * b + (3 * b) / 4); x++, n++) {
        const o = (y * canvas.width + x) * 4;
        sum += 0.299 * px[o] + 0.587 * px[o + 1] + 0.114 * px[o + 2];
      }
    return sum / n;
  };
  const decode = () => {
    ctx.drawImage(view, x0 * scale, y0 * scale, BLOCKS * b, b, 0, 0, BLOCKS * b, b);
    const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const pair = (k) => level(px, 2 * k) - level(px, 2 * k + 1);
    if (pair(0) < LEVEL) return -1;
    let bits = 0;
    for (let k = 1; k <= BITS; k++) {
      const d = pair(k);
      if (Math.abs(d) < LEVEL) return -1;
      bits = (bits << 1) | (d > 0 ? 1 : 0);
    }
    const counter = bits >> 4;
    return ((counter ^ (counter >> 4) ^ (counter >> 8) ^ (counter >> 12)) & 0xf) === (bits & 0xf) ? counter : -1;
  };
  // performance's clock against the wall clock: at the moment Date.now()
  // steps to a new millisecond, it is exact.
  const offsets = [];
  for (let i = 0; i < 5; i++) {
    const t0 = Date.now();
    let t;
    while ((t = Date.now()) === t0);
    offsets.push(t - (performance.timeOrigin + performance.now()));
  }
  const base = performance.timeOrigin + offsets.sort((x, y) => x - y)[2];
  const seen = { frames: [], stats: [], running: true, offset: base - performance.timeOrigin };
  const onVideoFrame = (now, meta) => {
    if (!seen.running) return;
    seen.frames.push({
      code: decode(),
      shown: base + meta.expectedDisplayTime,
      presented: base + meta.presentationTime,
      received: meta.receiveTime === undefined ? null : base + meta.receiveTime,
      count: meta.presentedFrames,
    });
    view.requestVideoFrameCallback(onVideoFrame);
  };
  // An animation frame shows what the viewer holds at that moment: a code
  // counts from the first one that shows it.
  let painted = 0;
  const onAnimationFrame = (now) => {
    if (!seen.running) return;
    const code = decode();
    if (code !== seen.frames.at(-1)?.code) seen.frames.push({ code, shown: base + now, presented: null, received: null, count: ++painted });
    requestAnimationFrame(onAnimationFrame);
  };
  if (tick === 'video-frame') view.requestVideoFrameCallback(onVideoFrame);
  else requestAnimationFrame(onAnimationFrame);
  const stats = document.getElementById('stats');
  if (stats)
    new MutationObserver(() => seen.stats.push({ at: Date.now(), text: stats.textContent })).observe(stats, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  window.glassSeen = seen;
}

// Stops the page's reader: what it saw.
export const stopReading = (page) =>
  page.evaluate(() => {
    window.glassSeen.running = false;
    return window.glassSeen;
  });

export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}
export const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
export const p50 = (values) => percentile([...values].sort((x, y) => x - y), 0.5);

// Each code's first showing, matched with its drawing; a frame shown before
// its code was drawn is a stale one, from an earlier run.
export function firstShowings(drawn, frames) {
  const first = new Map();
  for (const f of frames) if (drawn.get(f.code) <= f.shown && !first.has(f.code)) first.set(f.code, f);
  return [...first].map(([code, f]) => ({ f, at: drawn.get(code) }));
}
