// The console page against a stand-in for the agent's peer connection: it
// answers the offer, shows the picture and turns the technician's actions
// into the agent's channel messages.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { chunkStill } from '../console/stills.js';
import { consoleWithSession, launchBrowser, stopStarted } from './harness.js';
import { standIn } from './stand-in.js';

// Each step waits for the page or the stand-in; this bounds a wait that
// would never end.
const step = { timeout: 30_000 };

describe('console with a stand-in agent', () => {
  let browser, server, page, peer;
  before(async () => {
    browser = await launchBrowser();
    ({ server, page } = await consoleWithSession(browser));
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
    const code = (await page.textContent('#code')).trim();
    peer = await standIn(browser, server, code);
    // A page in the background gets few animation frames, and the console's
    // pointer moves and the test's clicks wait for them.
    await page.bringToFront();
    await page.waitForSelector('#state[data-state=live]');
  });
  after(async () => {
    await peer?.close();
    await stopStarted();
    await browser?.close();
  });

  it('answers the offer without channels of its own and says hello on "ctl"', step, async () => {
    // What the agent needs to use video: a receiving video section with H.264.
    const video = peer.answer.split(/^(?=m=)/m).find((section) => section.startsWith('m=video'));
    assert.match(video, /^m=video [1-9]/);
    assert.match(video, /^a=recvonly\r$/m);
    assert.match(video, /^a=rtpmap:\d+ H264\/90000\r$/m);
    assert.match(peer.answer, /^m=application /m);
    assert.deepEqual(await peer.waitFor('ctl', (m) => m.t === 'hello'), { t: 'hello', features: ['pointer'] });
    assert.equal(await peer.page.evaluate(() => window.peer.foreignChannels), 0);
    const candidates = peer.agent.seen.filter((m) => m.t === 'rtc.candidate' && m.candidate).map((m) => m.candidate.candidate);
    assert.ok(candidates.length > 0);
    assert.ok(candidates.every((c) => !c.includes('.local')), candidates.join('\n'));
  });

  it('shows the video', step, async () => {
    await page.waitForSelector('#stage[data-mode=video]');
    assert.equal(await page.evaluate(() => document.getElementById('video').videoWidth), 640);
  });

  it('shows still frames put together from "screen" chunks', step, async () => {
    // A noisy picture makes a JPEG file of several chunks.
    const jpeg = await peer.page.evaluate(async () => {
      const c = Object.assign(document.createElement('canvas'), { width: 400, height: 300 });
      const g = c.getContext('2d');
      const img = g.createImageData(400, 300);
      for (let i = 0; i < img.data.length; i++) img.data[i] = (i * 2654435761) % 251;
      g.putImageData(img, 0, 0);
      const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.9));
      return new Promise((resolve) => Object.assign(new FileReader(), { onload: (e) => resolve(e.target.result.split(',')[1]) }).readAsDataURL(blob));
    });
    const chunks = chunkStill(1, Buffer.from(jpeg, 'base64'));
    assert.ok(chunks.length > 1);
    for (const chunk of chunks) await peer.send('screen', new Uint8Array(chunk));
    await page.waitForSelector('#stage[data-mode=stills]');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('stills').width, document.getElementById('stills').height]), [400, 300]);
  });

  it('draws the customer\'s pointer where "cur" puts it, in the shape "curshape" gave', step, async () => {
    const png = await peer.page.evaluate(() => {
      const c = Object.assign(document.createElement('canvas'), { width: 4, height: 4 });
      c.getContext('2d').fillRect(0, 0, 4, 4);
      return c.toDataURL('image/png').split(',')[1];
    });
    await peer.send('ctl', { t: 'curshape', id: '7', png, hx: 3, hy: 1 });
    // In order, so that each step changes what is drawn; a shape never sent
    // is drawn as a 12 × 19 arrow pointing at its top left corner.
    const cases = [
      { cur: { x: 0.5, y: 0.25, v: true, s: '7', f: false }, drawn: { hx: 3, hy: 1, w: 4 } },
      { cur: { x: 0.5, y: 0.25, v: false, s: '7', f: false }, drawn: null },
      { cur: { x: 0.1, y: 0.9, v: true, s: '0', f: false }, drawn: { hx: 0, hy: 0, w: 12 } },
      // Drawn into the frames already, as while recording.
      { cur: { x: 0.1, y: 0.9, v: true, s: '7', f: true }, drawn: null },
    ];
    for (const { cur, drawn } of cases) {
      await peer.send('ptr', { t: 'cur', ...cur });
      if (!drawn) {
        await page.waitForSelector('#cursor', { state: 'hidden' });
        continue;
      }
      // The hot spot on the point of the picture, the image at the picture's scale.
      await page.waitForFunction(([{ x, y }, { hx, hy, w }]) => {
        const stage = document.getElementById('stage').getBoundingClientRect();
        const frame = document.getElementById('stills');
        const img = document.getElementById('cursor');
        const r = img.getBoundingClientRect();
        const scale = Math.min(stage.width / frame.width, stage.height / frame.height);
        const left = stage.left + (stage.width - frame.width * scale) / 2 + x * frame.width * scale - hx * scale;
        const top = stage.top + (stage.height - frame.height * scale) / 2 + y * frame.height * scale - hy * scale;
        return !img.hidden && Math.abs(r.left - left) < 1 && Math.abs(r.top - top) < 1 && Math.abs(r.width - w * scale) < 1;
      }, [cur, drawn]);
    }
  });

  it('turns mouse, wheel and keys into control messages once "control" is allowed', step, async () => {
    await peer.send('ctl', { t: 'info', perms: ['chat', 'control', 'view'], features: ['control'], monitors: [{ i: 0, x: 0, y: 0, w: 400, h: 300, primary: true }], monitor: 0 });
    await page.waitForSelector('#info dd:has-text("chat, control, view")');
    const box = await page.locator('#stage').boundingBox();
    // The 400 × 300 still frame is drawn as large as fits, centred.
    const scale = Math.min(box.width / 400, box.height / 300);
    const at = (fx, fy) => [box.x + (box.width - 400 * scale) / 2 + fx * 400 * scale, box.y + (box.height - 300 * scale) / 2 + fy * 300 * scale];
    await page.mouse.move(...at(0.25, 0.5));
    await page.mouse.click(...at(0.5, 0.75), { button: 'right' });
    await page.mouse.wheel(0, 120);
    await page.keyboard.press('a');
    await page.keyboard.press('ArrowLeft');

    const move = await peer.waitFor('ptr', (m) => Math.abs(m.x - 0.25) < 0.01);
    assert.ok(Math.abs(move.y - 0.5) < 0.01);
    await peer.waitFor('ctl', (m) => m.t === 'key' && m.code === 'ArrowLeft' && m.down === false);
    const ctl = (await peer.received('ctl')).filter((m) => ['btn', 'wheel', 'key'].includes(m.t));
    assert.deepEqual(ctl.map(({ x, y, ...m }) => m), [
      { t: 'btn', b: 2, down: true },
      { t: 'btn', b: 2, down: false },
      { t: 'wheel', dx: 0, dy: 120 },
      { t: 'key', code: 'KeyA', down: true },
      { t: 'key', code: 'KeyA', down: false },
      { t: 'key', code: 'ArrowLeft', down: true },
      { t: 'key', code: 'ArrowLeft', down: false },
    ]);
    assert.ok(Math.abs(ctl[0].x - 0.5) < 0.01 && Math.abs(ctl[0].y - 0.75) < 0.01);
  });

  it('chats both ways', step, async () => {
    await page.fill('#chat-text', 'hello customer');
    await page.click('#chat-form button');
    await peer.waitFor('ctl', (m) => m.t === 'chat' && m.text === 'hello customer');
    await peer.send('ctl', { t: 'chat', text: 'hello technician' });
    await page.waitForSelector('#chat-log li:has-text("Customer: hello technician")');
  });

  it('sends a file as "put", chunks and "end" with its SHA-256, and shows it saved', step, async () => {
    const content = Buffer.alloc(40_000, 7);
    await page.setInputFiles('[data-files=pick]', { name: 'notes.txt', mimeType: 'text/plain', buffer: content });
    await page.click('[data-files=send]');
    const end = await peer.waitFor('file', (m) => m.t === 'end');
    const file = await peer.received('file');
    const put = file.find((m) => m.t === 'put');
    assert.deepEqual(put, { t: 'put', id: put.id, name: 'notes.txt', size: 40_000 });
    assert.deepEqual(file.filter((m) => m.bytes).map((m) => m.bytes), [16384, 16384, 7232]);
    assert.deepEqual(end, { t: 'end', id: put.id, sha256: createHash('sha256').update(content).digest('hex') });
    await peer.send('file', { t: 'saved', id: put.id, name: 'notes (2).txt' });
    await page.waitForSelector('[data-files=transfers] li:has-text("saved as notes (2).txt")');
  });

  it('fetches a file from a folder listing and checks its SHA-256', step, async () => {
    await page.click('[data-files=list]');
    assert.deepEqual(await peer.waitFor('file', (m) => m.t === 'list'), { t: 'list', path: '' });
    await peer.send('file', { t: 'listing', path: '/home/c', parent: '/home', entries: [
      { name: 'Documents', path: '/home/c/Documents', dir: true, size: 0, mtime: 1 },
      { name: 'report.pdf', path: '/home/c/report.pdf', dir: false, size: 5, mtime: 1 },
    ] });
    await page.click('[data-files=listing] li[data-path="/home/c/report.pdf"] button');
    const get = await peer.waitFor('file', (m) => m.t === 'get');
    assert.equal(get.path, '/home/c/report.pdf');
    const bytes = Buffer.from('hello');
    await peer.send('file', { t: 'begin', id: get.id, name: 'report.pdf', size: 5, byCustomer: false });
    await peer.send('file', new Uint8Array(bytes));
    await peer.send('file', { t: 'end', id: get.id, sha256: createHash('sha256').update(bytes).digest('hex'), size: 5 });
    const link = page.locator(`[data-files=transfers] li[data-id="${get.id}"] a`);
    assert.equal(await link.getAttribute('data-intact'), 'true');
    assert.equal(await link.getAttribute('download'), 'report.pdf');
  });

  it('drives the terminal and shows its output', step, async () => {
    await page.click('#term-open');
    await page.fill('#term-in', 'uname -a');
    await page.click('#term-form button');
    await peer.waitFor('term', (m) => m.t === 'in');
    assert.deepEqual((await peer.received('term')), [{ t: 'open' }, { t: 'in', data: 'uname -a' }]);
    await peer.send('term', { t: 'out', data: 'Linux box\n' });
    await peer.send('term', { t: 'exit', code: 0 });
    await page.waitForFunction(() => /Linux box\n[^]*code 0/.test(document.getElementById('term-out').textContent));
  });

  it('syncs the clipboard and runs tools', step, async () => {
    await page.click('summary:has-text("Clipboard")');
    await page.fill('#clip-out', 'copied text');
    await page.click('#clip-send');
    await peer.waitFor('ctl', (m) => m.t === 'clip' && m.text === 'copied text');
    // Once "clipboard" is allowed, text copied in the page goes on its own,
    // and so does the technician's clipboard when the page gains the focus,
    // but not the text that came from the customer.
    await peer.send('ctl', { t: 'info', perms: ['chat', 'clipboard', 'control', 'view'], features: ['clipboard', 'control'], monitors: [{ i: 0, x: 0, y: 0, w: 400, h: 300, primary: true }], monitor: 0 });
    await page.waitForSelector('#info dd:has-text("chat, clipboard, control, view")');
    await peer.send('ctl', { t: 'clip', text: 'from the customer' });
    await page.waitForFunction(() => document.getElementById('clip-in').value === 'from the customer');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.fill('#chat-text', 'copied in the console');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+C');
    await peer.waitFor('ctl', (m) => m.t === 'clip' && m.text === 'copied in the console');
    await page.evaluate(() => navigator.clipboard.writeText('copied elsewhere'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await peer.waitFor('ctl', (m) => m.t === 'clip' && m.text === 'copied elsewhere');
    const clips = (await peer.received('ctl')).filter((m) => m.t === 'clip').map((m) => m.text);
    assert.deepEqual(clips, ['copied text', 'copied in the console', 'copied elsewhere']);
    await page.fill('#chat-text', '');

    await page.click('summary:has-text("Tools")');
    await page.click('#tool-processes');
    const req = await peer.waitFor('ctl', (m) => m.t === 'tool');
    assert.equal(req.op, 'processes');
    await peer.send('ctl', { t: 'tool.result', op: 'processes', seq: req.seq, data: [{ pid: 4321, name: 'editor', memMB: 50, cpuS: 2, user: true }] });
    await page.click('#tool-out tr:has-text("editor") button');
    assert.deepEqual(await peer.waitFor('ctl', (m) => m.t === 'tool' && m.op === 'kill'), { t: 'tool', op: 'kill', pid: 4321, name: 'editor', seq: req.seq + 1 });
  });
});
