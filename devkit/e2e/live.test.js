// What the technician does in a live session with the agent on an X
// display. What needs the customer's window (in-session questions, chat
// from the customer) is in window.test.js.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { agentBinary, launchBrowser, liveSession, startXvfb, stopStarted, waitUntil } from './harness.js';

// Each step waits for the page, the agent or the X display; this bounds a
// wait that would never end.
const step = { timeout: 60_000 };
const WIDTH = 1280, HEIGHT = 800; // the Xvfb screen

const x = (display, program, ...args) => execFileSync(program, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 5000 });
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('live session on an X display', { skip: !agentBinary() && 'no agent built (build/yvolink or $YVOLINK)' }, () => {
  let browser, xvfb, home, live;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb();
    home = mkdtempSync(join(tmpdir(), 'yvo-home-'));
    live = await liveSession(browser, { source: 'x11', env: { DISPLAY: xvfb.display, HOME: home } });
    await live.page.waitForSelector('#stage:not([data-mode=none])');
  });
  after(async () => {
    await stopStarted();
    await browser?.close();
    xvfb?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('shows decoded video frames and the statistics', step, async () => {
    await live.page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.videoWidth > 0 && v.getVideoPlaybackQuality().totalVideoFrames > 10;
    });
    assert.equal(await live.page.getAttribute('#stage', 'data-mode'), 'video');
    assert.equal(await live.page.evaluate(() => document.getElementById('video').videoWidth), WIDTH);
    await live.page.waitForFunction(() => document.getElementById('stats').textContent.includes('fps'));
  });

  it('moves the pointer of the X display', step, async () => {
    const stage = await live.page.locator('#stage').boundingBox();
    // The picture fills the stage's height or width; aim at its centre line.
    const scale = Math.min(stage.width / WIDTH, stage.height / HEIGHT);
    const left = stage.x + (stage.width - WIDTH * scale) / 2, top = stage.y + (stage.height - HEIGHT * scale) / 2;
    await live.page.mouse.move(left + 0.25 * WIDTH * scale, top + 0.75 * HEIGHT * scale);
    await waitUntil(() => {
      const [, px, py] = x(xvfb.display, 'xdotool', 'getmouselocation').match(/x:(\d+) y:(\d+)/).map(Number);
      return Math.abs(px - WIDTH / 4) <= 2 && Math.abs(py - (HEIGHT * 3) / 4) <= 2;
    });
  });

  it('draws the customer\'s pointer where it is, moving it without new frames', step, async (t) => {
    const decoded = () => live.page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames);
    await live.page.evaluate(() => {
      window.pointerMoves = 0;
      new MutationObserver(() => window.pointerMoves++).observe(document.getElementById('cursor'), { attributeFilter: ['style'] });
    });
    const framesBefore = await decoded();
    // 40 motions 50 ms apart across the screen's middle, ending at (1000, 400).
    const path = Array.from({ length: 40 }, (_, i) => ['mousemove', String(220 + i * 20), '400', 'sleep', '0.05']).flat();
    const started = Date.now();
    x(xvfb.display, 'xdotool', ...path);
    const seconds = (Date.now() - started) / 1000;
    await live.page.waitForFunction(([w, h]) => {
      const stage = document.getElementById('stage').getBoundingClientRect();
      const r = document.getElementById('cursor').getBoundingClientRect();
      const scale = Math.min(stage.width / w, stage.height / h);
      const left = stage.left + (stage.width - w * scale) / 2, top = stage.top + (stage.height - h * scale) / 2;
      // The hot spot of Xvfb's pointer is inside its image: the image covers the point.
      const px = left + 1000 * scale, py = top + 400 * scale;
      return !document.getElementById('cursor').hidden && r.left <= px && px <= r.right && r.top <= py && py <= r.bottom;
    }, [WIDTH, HEIGHT]);
    const moves = await live.page.evaluate(() => window.pointerMoves);
    const frames = (await decoded()) - framesBefore;
    t.diagnostic(`pointer: 40 motions in ${seconds.toFixed(1)} s, drawn at ${moves} places; ${frames} frames decoded meanwhile`);
    assert.ok(moves >= 20, `the console drew the pointer at only ${moves} places`);
    // An unchanged screen still sends one frame a second.
    assert.ok(frames <= seconds + 3, `${frames} frames for a pointer that moved alone`);
  });

  it('shows the technician\'s marks on the customer\'s screen, inside a frame', step, async () => {
    // What the customer's screen shows comes back in the video.
    const pixel = (fx, fy) => live.page.evaluate(([fx, fy]) => {
      const v = document.getElementById('video');
      const c = Object.assign(document.createElement('canvas'), { width: v.videoWidth, height: v.videoHeight });
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      return Array.from(g.getImageData(Math.round(fx * (v.videoWidth - 1)), Math.round(fy * (v.videoHeight - 1)), 1, 1).data.slice(0, 3));
    }, [fx, fy]);
    const red = ([r, g, b]) => r > 170 && g < 120 && b < 120;
    const amber = ([r, g, b]) => r > 200 && g > 130 && b < 90;
    await waitUntil(async () => amber(await pixel(1 / WIDTH, 1 / HEIGHT)));
    assert.ok(await live.agent.waitFor(/Your screen is being shared with .* Or press Ctrl\+Alt\+Shift\+E\./));

    await live.page.check('#laser');
    const stage = await live.page.locator('#stage').boundingBox();
    const scale = Math.min(stage.width / WIDTH, stage.height / HEIGHT);
    const at = (fx, fy) => [stage.x + (stage.width - WIDTH * scale) / 2 + fx * WIDTH * scale, stage.y + (stage.height - HEIGHT * scale) / 2 + fy * HEIGHT * scale];
    await live.page.mouse.move(...at(0.3, 0.4));
    await live.page.mouse.down();
    for (let i = 1; i <= 10; i++) await live.page.mouse.move(...at(0.3 + i * 0.04, 0.4));
    await live.page.mouse.up();
    await waitUntil(async () => red(await pixel(0.5, 0.4)));
    await live.page.click('#clear-marks');
    await waitUntil(async () => !red(await pixel(0.5, 0.4)));
    await live.page.uncheck('#laser');
  });

  it('presses keys on the X display', step, async () => {
    await live.page.focus('#stage');
    await live.page.keyboard.press('CapsLock');
    await waitUntil(() => /Caps Lock:\s+on/.test(x(xvfb.display, 'xset', 'q')));
  });

  // The other way needs the window front end (window.test.js): the console
  // one has no chat input.
  it('carries chat from the technician to the customer', step, async () => {
    await live.page.fill('#chat-text', 'hello from the console');
    await live.page.click('#chat-form button');
    await live.agent.waitFor(/Dev Technician: hello from the console/);
  });

  it('sends a file and fetches it back intact', step, async () => {
    const content = Buffer.from(Array.from({ length: 100_000 }, (_, i) => (i * 7) & 0xff));
    await live.page.setInputFiles('[data-files=pick]', { name: 'sample.bin', mimeType: 'application/octet-stream', buffer: content });
    await live.page.click('[data-files=send]');
    await live.page.waitForSelector('[data-files=transfers] li:has-text("saved as sample.bin")');
    const stored = join(home, 'Downloads', 'Varnelle', 'sample.bin');
    assert.equal(sha256(readFileSync(stored)), sha256(content));

    await live.page.fill('[data-files=path]', join(home, 'Downloads', 'Varnelle'));
    await live.page.click('[data-files=list]');
    await live.page.click(`[data-files=listing] li[data-path="${stored}"] button`);
    const link = live.page.locator('[data-files=transfers] a[data-intact]').first();
    await link.waitFor();
    assert.equal(await link.getAttribute('data-sha256'), sha256(content));
    assert.equal(await link.getAttribute('data-intact'), 'true');
  });

  it('syncs the clipboard both ways', step, async () => {
    await live.page.click('summary:has-text("Clipboard")');
    await live.page.fill('#clip-out', 'to the customer');
    await live.page.click('#clip-send');
    await waitUntil(() => x(xvfb.display, 'xclip', '-o', '-selection', 'clipboard') === 'to the customer');
    execFileSync('xclip', ['-i', '-selection', 'clipboard'], { input: 'to the technician', env: { ...process.env, DISPLAY: xvfb.display }, stdio: ['pipe', 'ignore', 'ignore'] });
    await live.page.waitForFunction(() => document.getElementById('clip-in').value === 'to the technician');
  });

  // One message carries at most 64 KiB: what is larger comes partial, and
  // the console says so.
  it('lists a folder of long names as partial', step, async () => {
    const folder = join(home, 'long-names');
    mkdirSync(folder);
    for (let i = 0; i < 350; i++) writeFileSync(join(folder, String(i).padStart(4, '0') + 'n'.repeat(46)), '');
    await live.page.fill('[data-files=path]', folder);
    await live.page.click('[data-files=list]');
    await live.page.waitForSelector('[data-files=listing] li:has-text("of the names in this folder are shown")');
    const shown = await live.page.locator('[data-files=listing] li[data-path]').count();
    assert.ok(shown > 100 && shown < 350, `${shown} of 350 names shown`);
  });

  it('carries a copy too long for one message cut, with a note', step, async () => {
    const text = Array.from({ length: 7000 }, (_, i) => `line ${String(i).padStart(4, '0')}\n`).join(''); // 70,000 bytes
    execFileSync('xclip', ['-i', '-selection', 'clipboard'], { input: text, env: { ...process.env, DISPLAY: xvfb.display }, stdio: ['pipe', 'ignore', 'ignore'] });
    await live.page.waitForSelector('#notices li:has-text("more than one message carries")');
    const got = await live.page.inputValue('#clip-in');
    assert.ok(got.length > 50_000 && got.length < text.length && text.startsWith(got), `${got.length} characters arrived`);
  });

  it('tells the customer about recording and screenshots', step, async () => {
    await live.page.check('#recording');
    await live.agent.waitFor(/\*\*\* This session is being recorded\. \*\*\*/);
    await live.page.click('#screenshot');
    await live.agent.waitFor(/Your technician saved a screenshot of your screen for your job record\./);
  });

  // Last: it ends the session.
  it('ends when the customer presses Ctrl+Alt+Shift+E', step, async () => {
    x(xvfb.display, 'xdotool', 'key', 'ctrl+alt+shift+e');
    await live.page.waitForSelector('#state[data-state=ended]');
    await live.agent.waitFor(/Session ended\./);
  });
});
