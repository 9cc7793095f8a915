// Six-digit support codes: random, single use, valid for ten minutes. Wrong
// codes count against the client that tried them.
import { randomInt } from 'node:crypto';

const CODE_TTL_MS = 10 * 60_000;

export class CodeBook {
  constructor({ now = Date.now, ttlMs = CODE_TTL_MS, maxFailures = 5, failureWindowMs = 10 * 60_000 } = {}) {
    Object.assign(this, { now, ttlMs, maxFailures, failureWindowMs });
    this.codes = new Map(); // code -> { sid, expires, used }
    this.failures = new Map(); // client -> times of wrong attempts
  }

  issue(sid) {
    this.#prune();
    let code;
    do code = String(randomInt(1_000_000)).padStart(6, '0');
    while (this.codes.has(code));
    const expires = this.now() + this.ttlMs;
    this.codes.set(code, { sid, expires, used: false });
    return { code, expires };
  }

  // { sid } for a good code, else { error } with the join error code.
  claim(code, client) {
    if (this.#recentFailures(client).length >= this.maxFailures) return { error: 'rate_limited' };
    const entry = this.codes.get(code);
    if (!entry) return this.#fail(client, 'invalid');
    if (entry.used || this.now() >= entry.expires) return this.#fail(client, 'expired');
    entry.used = true;
    return { sid: entry.sid };
  }

  // The session ended before its code was used.
  revoke(sid) {
    for (const entry of this.codes.values()) if (entry.sid === sid) entry.used = true;
  }

  #fail(client, error) {
    this.failures.set(client, [...this.#recentFailures(client), this.now()]);
    return { error };
  }

  #recentFailures(client) {
    const since = this.now() - this.failureWindowMs;
    return (this.failures.get(client) ?? []).filter((t) => t > since);
  }

  // Used and expired codes are kept for one more lifetime so that a late
  // attempt reads "expired" rather than "invalid".
  #prune() {
    const cutoff = this.now() - this.ttlMs;
    for (const [code, entry] of this.codes) if (entry.expires < cutoff) this.codes.delete(code);
  }
}
