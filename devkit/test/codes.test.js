import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { CodeBook } from '../broker/codes.js';

function book(options) {
  const clock = { t: 1_000_000 };
  return { clock, codes: new CodeBook({ now: () => clock.t, ...options }) };
}

describe('support codes', () => {
  it('are six digits and unique among live codes', () => {
    const { codes } = book();
    const issued = Array.from({ length: 500 }, (_, i) => codes.issue(`s${i}`).code);
    assert.ok(issued.every((c) => /^\d{6}$/.test(c)));
    assert.equal(new Set(issued).size, issued.length);
  });

  it('can be used once', () => {
    const { codes } = book();
    const { code } = codes.issue('s1');
    assert.deepEqual(codes.claim(code, 'a'), { sid: 's1' });
    assert.deepEqual(codes.claim(code, 'a'), { error: 'expired' });
  });

  it('expire after ten minutes', () => {
    const { clock, codes } = book();
    const { code, expires } = codes.issue('s1');
    assert.equal(expires, clock.t + 600_000);
    clock.t = expires - 1;
    const other = codes.issue('s2').code;
    clock.t = expires;
    assert.deepEqual(codes.claim(code, 'a'), { error: 'expired' });
    assert.deepEqual(codes.claim(other, 'a'), { sid: 's2' });
  });

  it('stop working when their session is revoked', () => {
    const { codes } = book();
    const { code } = codes.issue('s1');
    codes.revoke('s1');
    assert.deepEqual(codes.claim(code, 'a'), { error: 'expired' });
  });

  it('refuse a client after too many wrong tries, for a while, and only that client', () => {
    const { clock, codes } = book({ maxFailures: 3, failureWindowMs: 60_000 });
    const { code } = codes.issue('s1');
    const wrong = code === '000000' ? '000001' : '000000';
    for (let i = 0; i < 3; i++) assert.deepEqual(codes.claim(wrong, 'mallory'), { error: 'invalid' });
    assert.deepEqual(codes.claim(code, 'mallory'), { error: 'rate_limited' });
    assert.deepEqual(codes.claim('not a code', 'mallory'), { error: 'rate_limited' });
    clock.t += 60_000;
    assert.deepEqual(codes.claim(wrong, 'mallory'), { error: 'invalid' });
    assert.deepEqual(codes.claim(code, 'alice'), { sid: 's1' });
  });
});
