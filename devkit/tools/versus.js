#!/usr/bin/env node
// yvolink side by side with a VNC server, on one Xvfb desktop, in one run:
// the agent with its console, and x0vncserver (TigerVNC's server for an
// existing display) served by websockify to noVNC, each shown in the same
// headless Chromium and measured by the same reader. At every animation
// frame the page reads bench/glass_clock's code from what the viewer holds
// (the console's <video>; noVNC's canvas): a code's latency is its first
// showing minus its drawing.
//
// Figures, for each side and their ratio (yvolink / VNC):
// - a change after a still second, p50 / p95 (and the max);
// - continuous change at 59 Hz, p50 / p95, and the codes shown per second;
// - the luma PSNR of 10 px text against the screen, 2 s after it changed;
// - the bytes the browser received during office-desk.js's office work;
// - the CPU of the browser's processes and of the server (the agent;
//   x0vncserver and websockify) during that work.
//
// With --before, an earlier build of the agent is measured first, the same
// way in the same run, and each row gives it too, with today's / its ratio.
//
// Usage: node devkit/tools/versus.js [--size 1920x1080] [--seconds N]
//          [--changes N] [--office 0|1] [--before PATH_TO_YVOLINK]
// The VNC side needs Debian's tigervnc-scraping-server, websockify and novnc.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { parseArgs } from 'node:util';
import { launchBrowser, liveSession, startXvfb, stopStarted } from '../e2e/harness.js';
import { animationFrames, firstShowings, ms, percentile, runClock, startReading, stopReading } from './glass-code.js';
import { officeWork, openDesk, xdotool } from './office-desk.js';

const { values: opts } = parseArgs({
  options: {
    size: { type: 'string', default: '1920x1080' },
    seconds: { type: 'string', default: '10' },
    changes: { type: 'string', default: '15' },
    office: { type: 'string', default: '1' },
    before: { type: 'string' },
  },
});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const NOVNC = '/usr/share/novnc';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The processes of a tree, by /proc: the root and all its descendants.
function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = +readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1];
      children.set(ppid, [...(children.get(ppid) ?? []), +entry]);
    } catch {} // gone meanwhile
  }
  const tree = [];
  for (const queue = [root]; queue.length; ) {
    const pid = queue.pop();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

// User and system CPU seconds of the given process trees, as now.
function cpuSeconds(roots) {
  const tick = +execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' });
  let ticks = 0;
  for (const pid of roots.flatMap(processTree)) {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += +f[11] + +f[12]; // utime, stime
    } catch {}
  }
  return ticks / tick;
}

// The browser's first process: the one started with our profile.
function browserPid(profile) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (args.includes(`--user-data-dir=${profile}`) && !args.some((a) => a.startsWith('--type='))) return +entry;
    } catch {}
  }
  throw new Error('the browser process was not found');
}

// In every page: each RTCPeerConnection kept, so that its bytes can be read.
function keepPeerConnections() {
  const Native = window.RTCPeerConnection;
  window.peerConnections = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.peerConnections.push(this);
    }
  };
}

// The agent (the development build, or `binary`) and its console: the
// viewer is the console's <video>, the bytes are what the peer
// connection's transports received.
const agentSide = (name, binary) => async (browser, display) => {
  const { page, agent } = await liveSession(browser, { source: 'x11', env: { DISPLAY: display }, ...(binary && { binary }) });
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30_000 });
  return {
    name,
    page,
    source: '#video',
    servers: [agent.proc.pid],
    bytes: () =>
      page.evaluate(async () => {
        let sum = 0;
        for (const pc of window.peerConnections)
          (await pc.getStats()).forEach((s) => s.type === 'transport' && (sum += s.bytesReceived));
        return sum;
      }),
    stop: () => page.close(),
  };
};

// x0vncserver on the display, websockify serving noVNC's page and bridging
// its WebSocket to the server; the viewer is noVNC's canvas, the bytes are
// the WebSocket's frames as the browser received them.
async function vncSide(browser, display) {
  const [rfb, web] = [await freePort(), await freePort()];
  // X0tigervnc is x0vncserver without its wrapper, which would stand between
  // the server and our kill.
  const server = spawn('X0tigervnc', ['-display', display, '-rfbport', `${rfb}`, '-SecurityTypes', 'None', '-localhost'], { stdio: 'ignore' });
  const bridge = spawn('websockify', ['--web', NOVNC, `127.0.0.1:${web}`, `127.0.0.1:${rfb}`], { stdio: 'ignore' });
  const stopServers = () => [server, bridge].forEach((proc) => proc.exitCode === null && proc.kill());
  try {
    await sleep(1000); // both listen
    const page = await browser.context.newPage();
    const cdp = await page.context().newCDPSession(page);
    let received = 0;
    await cdp.send('Network.enable');
    // Binary frames come base64-encoded: three bytes for every four characters.
    cdp.on('Network.webSocketFrameReceived', ({ response }) => (received += response.opcode === 2 ? (response.payloadData.length * 3) / 4 : response.payloadData.length));
    await page.goto(`http://127.0.0.1:${web}/vnc_lite.html?host=127.0.0.1&port=${web}`);
    await page.waitForFunction(() => document.querySelector('#screen canvas')?.width > 1, null, { timeout: 30_000 });
    return {
      name: 'x0vncserver + noVNC',
      page,
      source: '#screen canvas',
      servers: [server.pid, bridge.pid],
      bytes: async () => received,
      stop: async () => (await page.close(), stopServers()),
    };
  } catch (err) {
    stopServers();
    throw err;
  }
}

// One glass_clock run read by the side's page: each code's latency, sorted,
// and the run's length in seconds.
async function clockRun(side, display, args) {
  const clock = runClock(display, args);
  try {
    await side.page.evaluate(startReading, { geometry: await clock.ready, ...animationFrames(side.source) });
    const started = Date.now();
    const drawn = await clock.done;
    const seconds = (Date.now() - started) / 1000;
    await sleep(500); // the last codes arrive
    const seen = await stopReading(side.page);
    if (args.includes('still')) drawn.delete(1); // the first paint, not a change after a still second
    const lat = firstShowings(drawn, seen.frames).map(({ f, at }) => f.shown - at).sort((x, y) => x - y);
    return { lat, seconds, drawn: drawn.size };
  } finally {
    clock.stop();
  }
}

// The screen as the X server has it (xwd), as luma, and a window's
// rectangle on it.
function screenLuma(display) {
  const xwd = execFileSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 1 << 26 });
  const word = (i) => xwd.readUInt32BE(4 * i);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] = [word(0), word(4), word(5), word(7), word(11), word(12), word(19)];
  if (bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits a pixel`);
  const data = headerSize + 12 * ncolors;
  const luma = new Uint8Array(width * height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const o = data + y * bytesPerLine + 4 * x;
      const [r, g, b] = byteOrder === 0 ? [xwd[o + 2], xwd[o + 1], xwd[o]] : [xwd[o + 1], xwd[o + 2], xwd[o + 3]];
      luma[y * width + x] = Math.round(0.299 * r + 0.587 * g + 0.114 * b);
    }
  return { width, height, luma };
}

// The part of a window that is on the screen.
function windowRect(display, win, screen) {
  const geo = Object.fromEntries(
    xdotool(display, 'getwindowgeometry', '--shell', win)
      .split('\n')
      .map((line) => line.split('=')),
  );
  const [x, y] = [Math.max(0, +geo.X), Math.max(0, +geo.Y)];
  return { x, y, w: Math.min(screen.width, +geo.X + +geo.WIDTH) - x, h: Math.min(screen.height, +geo.Y + +geo.HEIGHT) - y };
}

// In the page: the viewer's picture drawn at the screen's size, as luma of
// one rectangle, base64.
function viewerLuma({ source, width, height, rect }) {
  const view = document.querySelector(source);
  const canvas = Object.assign(document.createElement('canvas'), { width, height });
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(view, 0, 0, width, height);
  const px = ctx.getImageData(rect.x, rect.y, rect.w, rect.h).data;
  const luma = new Uint8Array(rect.w * rect.h);
  for (let i = 0; i < luma.length; i++) luma[i] = Math.round(0.299 * px[4 * i] + 0.587 * px[4 * i + 1] + 0.114 * px[4 * i + 2]);
  let text = '';
  for (let i = 0; i < luma.length; i += 0x8000) text += String.fromCharCode(...luma.subarray(i, i + 0x8000));
  return btoa(text);
}

// Luma PSNR of a window's text, 2 s after its page turned.
async function textPsnr(side, display, win) {
  xdotool(display, 'windowraise', win);
  xdotool(display, 'windowfocus', win);
  xdotool(display, 'key', 'Next');
  await sleep(2000);
  const screen = screenLuma(display);
  const rect = windowRect(display, win, screen);
  const seen = Buffer.from(await side.page.evaluate(viewerLuma, { source: side.source, width: screen.width, height: screen.height, rect }), 'base64');
  let sum = 0;
  for (let y = 0; y < rect.h; y++)
    for (let x = 0; x < rect.w; x++) {
      const d = seen[y * rect.w + x] - screen.luma[(rect.y + y) * screen.width + rect.x + x];
      sum += d * d;
    }
  const mse = sum / (rect.w * rect.h);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

// Office work: bytes received and CPU seconds of the browser and the server.
async function officeRun(side, display, desk, browserRoot) {
  const [bytes0, browser0, server0, t0] = [await side.bytes(), cpuSeconds([browserRoot]), cpuSeconds(side.servers), Date.now()];
  await officeWork(display, desk.win, () => {});
  await sleep(2000);
  const seconds = (Date.now() - t0) / 1000;
  return {
    kBps: ((await side.bytes()) - bytes0) / 1000 / seconds,
    browserCpu: (100 * (cpuSeconds([browserRoot]) - browser0)) / seconds,
    serverCpu: (100 * (cpuSeconds(side.servers) - server0)) / seconds,
  };
}

async function measureSide(makeSide, browser, display) {
  const side = await makeSide(browser, display);
  try {
    await sleep(2000); // the first picture and its refinements
    const still = await clockRun(side, display, ['--mode', 'still', '--changes', opts.changes]);
    const busy = await clockRun(side, display, ['--mode', 'continuous', '--seconds', opts.seconds, '--rate', '59']);
    const desk = openDesk(display);
    try {
      const psnr = await textPsnr(side, display, desk.win.page);
      const office = +opts.office ? await officeRun(side, display, desk, browserPid(browser.profile)) : {};
      return { name: side.name, still, busy, psnr, ...office };
    } finally {
      desk.stop();
    }
  } finally {
    await side.stop();
    await stopStarted();
  }
}

// Each row for each side, then today's / the peer's and, with an earlier
// build, today's / its.
function table(sides, before) {
  const [ours, peer] = sides;
  const at = (r, p) => percentile(r.lat, p);
  const rows = [
    ['a change after a still second, p50 ms', (s) => at(s.still, 0.5)],
    ['a change after a still second, p95 ms', (s) => at(s.still, 0.95)],
    ['a change after a still second, max ms', (s) => s.still.lat.at(-1)],
    ['continuous change at 59 Hz, p50 ms', (s) => at(s.busy, 0.5)],
    ['continuous change at 59 Hz, p95 ms', (s) => at(s.busy, 0.95)],
    ['codes shown per second, of 59 drawn', (s) => s.busy.lat.length / s.busy.seconds],
    ['10 px text, luma PSNR dB, 2 s after a change', (s) => s.psnr],
    ['office work, received kB/s', (s) => s.kBps],
    ['browser CPU in office work, % of a core', (s) => s.browserCpu],
    ['server CPU in office work, % of a core', (s) => s.serverCpu],
  ];
  const width = Math.max(...rows.map(([label]) => label.length));
  const ratio = (a, b) => (Number.isFinite(a / b) ? (a / b).toFixed(2) : '-');
  const head = [before && before.name.padStart(18), ours.name.padStart(10), peer.name.padStart(20), 'ratio', before && 'to before'];
  console.log(`${''.padEnd(width)}  ${head.filter(Boolean).join('  ')}`);
  for (const [label, value] of rows) {
    const [a, b] = [value(ours), value(peer)];
    const cells = [before && ms(value(before)).padStart(18), ms(a).padStart(10), ms(b).padStart(20), ratio(a, b).padStart(5), before && ratio(a, value(before)).padStart(9)];
    console.log(`${label.padEnd(width)}  ${cells.filter(Boolean).join('  ')}`);
  }
}

const xvfb = await startXvfb(opts.size);
const browser = await launchBrowser();
const stopAll = async () => {
  await browser.close().catch(() => {});
  await stopStarted();
  xvfb.stop();
};
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stopAll().finally(() => process.exit(130)));
try {
  await browser.context.addInitScript(keepPeerConnections);
  const before = opts.before && (await measureSide(agentSide('yvolink (before)', opts.before), browser, xvfb.display));
  const sides = [];
  for (const makeSide of [agentSide('yvolink'), vncSide]) sides.push(await measureSide(makeSide, browser, xvfb.display));
  console.log(`side by side at ${opts.size} on loopback (the same reader, at every animation frame):`);
  table(sides, before);
} finally {
  await stopAll();
}
