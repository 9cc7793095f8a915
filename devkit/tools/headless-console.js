#!/usr/bin/env node
// A technician console in headless Chromium: opens the console address,
// waits until the session is live and the customer's picture is there, and
// watches it for a few seconds. Meanwhile it can work as a technician
// would: move the pointer to a point of the customer's screen, click there
// and type a line. At the end it saves what the technician sees as a PNG
// and, with --webm, the picture of the whole time as a WebM video, recorded
// by the page's MediaRecorder from the video element's stream.
//
// Usage: node devkit/tools/headless-console.js URL OUT.png [--seconds N]
//          [--at X,Y] [--type TEXT] [--webm OUT.webm]
// X and Y are fractions of the customer's screen (0.5,0.5 is its centre).
// TEXT is typed key by key as on a US keyboard without Shift (letters come
// out lower-case) and ended with Enter.
import { writeFile } from 'node:fs/promises';
import { parseArgs } from 'node:util';
import { launchBrowser } from '../e2e/harness.js';

const { values: opts, positionals: [url, out] } = parseArgs({
  allowPositionals: true,
  options: {
    seconds: { type: 'string', default: '8' },
    at: { type: 'string' },
    type: { type: 'string' },
    webm: { type: 'string' },
  },
});
const seconds = Number(opts.seconds);
const log = (text) => console.log(`headless console: ${text}`);

// Where a point of the customer's screen is on the page: the picture (the
// video, or the canvas of still frames) is drawn in #stage with
// object-fit: contain.
async function pagePoint(page, [fx, fy]) {
  const stage = await page.locator('#stage').boundingBox();
  const [width, height] = await page.evaluate(() => {
    const v = document.getElementById('video'), c = document.getElementById('stills');
    return document.getElementById('stage').dataset.mode === 'video' ? [v.videoWidth, v.videoHeight] : [c.width, c.height];
  });
  const scale = Math.min(stage.width / width, stage.height / height);
  const left = stage.x + (stage.width - width * scale) / 2;
  const top = stage.y + (stage.height - height * scale) / 2;
  return { x: left + fx * width * scale, y: top + fy * height * scale };
}

// What the technician does: the pointer glides there (the agent moves the
// customer's pointer along), clicks, and the keys follow at typing speed.
async function work(page) {
  if (opts.at) {
    const at = await pagePoint(page, opts.at.split(',').map(Number));
    await page.mouse.move(at.x, at.y, { steps: 30 });
    await page.mouse.click(at.x, at.y);
    log(`clicked at ${opts.at} of the customer's screen`);
  }
  if (opts.type !== undefined) {
    await page.focus('#stage');
    await page.keyboard.type(opts.type, { delay: 80 });
    await page.keyboard.press('Enter');
    log(`typed "${opts.type}"`);
  }
}

function startRecording(page) {
  return page.evaluate(() => {
    const recorder = new MediaRecorder(document.getElementById('video').srcObject, { mimeType: 'video/webm;codecs=vp8' });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    window.demoRecording = { recorder, chunks };
    recorder.start(1000);
  });
}

// The recording as bytes, through a data: URL (evaluate passes strings).
async function stopRecording(page) {
  const dataUrl = await page.evaluate(async () => {
    const { recorder, chunks } = window.demoRecording;
    await new Promise((resolve) => {
      recorder.onstop = resolve;
      recorder.stop();
    });
    const reader = new FileReader();
    await new Promise((resolve) => {
      reader.onload = resolve;
      reader.readAsDataURL(new Blob(chunks, { type: 'video/webm' }));
    });
    return reader.result;
  });
  return Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
}

const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForSelector('#state[data-state=live]', { timeout: 120_000 });
  log('the session is live');
  await page.waitForSelector('#stage:not([data-mode=none])', { timeout: 30_000 });
  const end = Date.now() + seconds * 1000;
  if (opts.webm) await startRecording(page);
  // Let the technician see the screen a moment before working on it.
  await page.waitForTimeout(Math.min(1500, seconds * 250));
  await work(page);
  await page.waitForTimeout(Math.max(1000, end - Date.now()));
  await page.screenshot({ path: out });
  log(`saved ${out}`);
  if (opts.webm) {
    const video = await stopRecording(page);
    await writeFile(opts.webm, video);
    log(`saved ${opts.webm} (${video.length} bytes)`);
  }
} finally {
  await browser.close();
}
