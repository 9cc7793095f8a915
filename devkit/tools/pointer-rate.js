#!/usr/bin/env node
// How the technician's console follows the customer's pointer on X11: the
// pointer is moved on a still Xvfb desktop at a steady rate, and the tool
// prints how often the console's drawn pointer moved, how many video frames
// it decoded meanwhile and what the agent's statistics said it sent. The
// console draws the pointer from "cur", which the grab loop sends once a tick
// when the pointer has moved: it should move as often as the pointer does, up
// to the grab rate, while the frames stay the still screen's.
//
// Usage: node devkit/tools/pointer-rate.js [--seconds N] [--rate HZ]
import { execFileSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { launchBrowser, liveSession, startXvfb, stopStarted } from '../e2e/harness.js';

const { values: opts } = parseArgs({ options: { seconds: { type: 'string', default: '5' }, rate: { type: 'string', default: '60' } } });
const seconds = Number(opts.seconds);
const rate = Number(opts.rate);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Counts the drawn pointer's moves and the decoded frames, and keeps each
// statistics line, from the moment it is installed.
function watch() {
  const seen = { moves: 0, frames: 0, stats: [] };
  new MutationObserver(() => seen.moves++).observe(document.getElementById('cursor'), { attributeFilter: ['style'] });
  new MutationObserver(() => seen.stats.push(document.getElementById('stats').textContent)).observe(document.getElementById('stats'), {
    childList: true,
    characterData: true,
    subtree: true,
  });
  const video = document.getElementById('video');
  const count = () => {
    seen.frames++;
    video.requestVideoFrameCallback(count);
  };
  video.requestVideoFrameCallback(count);
  window.pointerFigures = seen;
}

const xvfb = await startXvfb('1280x800');
const browser = await launchBrowser();
try {
  const { page } = await liveSession(browser, { source: 'x11', env: { DISPLAY: xvfb.display } });
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30_000 });
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
  xdotool('mousemove', '100', '100');
  await sleep(3000); // the first picture and its refinements are sent
  await page.evaluate(watch);
  await sleep(2000);
  const still = await page.evaluate(() => ({ ...window.pointerFigures, stats: [...window.pointerFigures.stats] }));
  await page.evaluate(watch);
  const start = Date.now();
  let moved = 0;
  while (Date.now() - start < seconds * 1000) {
    const step = moved % 400;
    xdotool('mousemove', String(200 + step * 2), String(200 + (step % 100) * 3));
    moved++;
    await sleep(Math.max(0, start + (moved * 1000) / rate - Date.now()));
  }
  const took = (Date.now() - start) / 1000;
  await sleep(300); // the last moves arrive
  const moving = await page.evaluate(() => window.pointerFigures);
  const fps = (lines) => lines.map((l) => Number(/ (\d+) fps/.exec(l)?.[1])).filter((n) => !Number.isNaN(n));
  console.log(`still desktop, 2 s: ${still.frames} frames decoded, ${still.moves} pointer moves drawn; agent fps ${fps(still.stats).join(' ') || '-'}`);
  console.log(`pointer moved ${moved} times in ${took.toFixed(1)} s (${(moved / took).toFixed(1)}/s)`);
  console.log(`console drew the pointer ${moving.moves} times (${(moving.moves / took).toFixed(1)}/s) and decoded ${moving.frames} frames (${(moving.frames / took).toFixed(1)}/s)`);
  console.log(`agent's statistics each second while moving: fps ${fps(moving.stats).join(' ') || '-'}`);
  console.log(`last statistics: ${moving.stats.at(-1) ?? '-'}`);
} finally {
  await stopStarted();
  await browser.close();
  xvfb.stop();
}
