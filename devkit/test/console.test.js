// The console page's own logic that runs without a browser.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fractionOf, keyMessage, pointOf, wheelMessage } from '../console/input.js';
import { StillAssembler, chunkStill } from '../console/stills.js';

const file = (n, seed = 1) => Uint8Array.from({ length: n }, (_, i) => (i * seed + 3) & 0xff);

describe('still frames', () => {
  it('are put together from their chunks in any order', () => {
    for (const size of [1, 16384, 16385, 50_000]) {
      const jpeg = file(size);
      const chunks = chunkStill(7, jpeg).reverse();
      const assembler = new StillAssembler();
      const results = chunks.map((c) => assembler.push(c));
      assert.deepEqual(results.slice(0, -1).filter(Boolean), [], `size ${size}`);
      assert.deepEqual(results.at(-1), { id: 7, jpeg }, `size ${size}`);
    }
  });

  it('give up an unfinished frame when a newer one starts, and skip bad chunks', () => {
    const assembler = new StillAssembler();
    const old = chunkStill(1, file(40_000));
    const next = chunkStill(2, file(20_000, 5));
    assert.equal(assembler.push(old[0]), null);
    assert.equal(assembler.push(next[0]), null);
    assert.equal(assembler.push(old[1]), null);
    const bad = new Uint8Array(next[1].slice(0));
    bad[0] = 0x51;
    assert.equal(assembler.push(bad.buffer), null);
    assert.equal(assembler.push(new ArrayBuffer(12)), null);
    assert.equal(assembler.push(next[1]).id, 2);
    // Ids wrap: frame 0 follows frame 2^32 - 1.
    assert.equal(assembler.push(chunkStill(0xffffffff, file(20_000))[0]), null);
    assert.equal(assembler.push(chunkStill(0, file(10))[0]).id, 0);
  });
});

describe('input mapping', () => {
  it('gives positions as fractions of the picture, not of the letterboxed view', () => {
    const view = { left: 10, top: 20, width: 1000, height: 500 };
    const frame = { width: 1600, height: 1000 }; // 800 × 500 inside the view, 100 px bars
    const cases = [
      { point: { x: 10 + 500, y: 20 + 250 }, want: { x: 0.5, y: 0.5 } },
      { point: { x: 10 + 100, y: 20 }, want: { x: 0, y: 0 } },
      { point: { x: 10 + 900, y: 520 }, want: { x: 1, y: 1 } },
      { point: { x: 10 + 300, y: 20 + 100 }, want: { x: 0.25, y: 0.2 } },
      { point: { x: 10 + 50, y: 270 }, want: null }, // on the bar
    ];
    for (const c of cases) assert.deepEqual(fractionOf(c.point, view, frame), c.want, JSON.stringify(c.point));
    assert.equal(fractionOf({ x: 50, y: 50 }, view, { width: 0, height: 0 }), null);
  });

  it('places the customer\'s pointer back on the letterboxed picture', () => {
    const view = { left: 10, top: 20, width: 1000, height: 500 };
    const frame = { width: 1600, height: 1000 }; // drawn at half size, 100 px bars left and right
    const cases = [
      { at: { x: 0.5, y: 0.5 }, want: { x: 500, y: 250, scale: 0.5 } },
      { at: { x: 0, y: 0 }, want: { x: 100, y: 0, scale: 0.5 } },
      { at: { x: 1, y: 1 }, want: { x: 900, y: 500, scale: 0.5 } },
      { at: { x: 1.5, y: 0.5 }, want: null },
      { at: { x: '0.5', y: 0.5 }, want: null },
      { at: { y: 0.5 }, want: null },
    ];
    for (const c of cases) assert.deepEqual(pointOf(c.at, view, frame), c.want, JSON.stringify(c.at));
    assert.equal(pointOf({ x: 0.5, y: 0.5 }, view, { width: 0, height: 0 }), null);
  });

  it('sends wheel amounts in pixels, a notch being 120', () => {
    const cases = [
      { event: { deltaMode: 0, deltaX: 0, deltaY: 120 }, want: { t: 'wheel', dx: 0, dy: 120 } },
      { event: { deltaMode: 1, deltaX: -1, deltaY: 3 }, want: { t: 'wheel', dx: -40, dy: 120 } },
      { event: { deltaMode: 0, deltaX: 0.2, deltaY: 0 }, want: null },
    ];
    for (const c of cases) assert.deepEqual(wheelMessage(c.event), c.want);
  });

  it('sends known key names and leaves out repeats', () => {
    assert.deepEqual(keyMessage({ code: 'KeyA', repeat: false }, true), { t: 'key', code: 'KeyA', down: true });
    assert.deepEqual(keyMessage({ code: 'KeyA', repeat: true }, false), { t: 'key', code: 'KeyA', down: false });
    assert.equal(keyMessage({ code: 'KeyA', repeat: true }, true), null);
    assert.equal(keyMessage({ code: 'AudioVolumeUp', repeat: false }, true), null);
    assert.equal(keyMessage({ code: 'keya', repeat: false }, true), null);
  });
});
