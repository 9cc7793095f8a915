// What each peer may send the broker. A message is one JSON object of at
// most MAX_MESSAGE bytes whose "t" is listed for its sender; every member the
// table names must pass its check, and only those members are kept, so the
// broker never passes on anything it has not looked at.
import { fromB64url } from './keys.js';

export const MAX_MESSAGE = 64 * 1024;

const PERMS = ['view', 'control', 'clipboard', 'chat', 'files', 'terminal', 'elevate', 'record'];

const text = (max) => (v) => typeof v === 'string' && v.length <= max;
const nonEmpty = (max) => (v) => typeof v === 'string' && v.length > 0 && v.length <= max;
const oneOf = (...values) => (v) => values.includes(v);
const bool = (v) => typeof v === 'boolean';
const optional = (check) => Object.assign((v) => check(v), { optional: true });
const sdp = nonEmpty(32 * 1024);

const candidate = (v) =>
  v === null ||
  (typeof v === 'object' &&
    !Array.isArray(v) &&
    Object.keys(v).every((k) => ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment'].includes(k)) &&
    text(1024)(v.candidate) &&
    (v.sdpMid == null || text(64)(v.sdpMid)) &&
    (v.sdpMLineIndex == null || (Number.isInteger(v.sdpMLineIndex) && v.sdpMLineIndex >= 0 && v.sdpMLineIndex < 65536)) &&
    (v.usernameFragment == null || text(256)(v.usernameFragment)));

const auditDetail = (v) =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && JSON.stringify(v).length <= 8192;

const sortedPerms = (v) => Array.isArray(v) && v.length <= PERMS.length && v.every((p) => PERMS.includes(p));

const AGENT_END_REASONS = ['ended_by_customer', 'peer_failed', 'rebooting', 'elevating'];

export const fromAgent = {
  'agent.hello': {
    proto: (v) => v === 1,
    version: text(64),
    os: text(32),
    key: (v) => fromB64url(v, 32) !== null,
    osVersion: optional(text(128)),
  },
  'agent.join': { code: optional(text(16)), ticket: optional(text(64)) },
  'agent.consent': {
    decision: oneOf('allow', 'decline'),
    perms: optional(sortedPerms),
    ts: Number.isSafeInteger,
    sig: (v) => fromB64url(v, 64) !== null,
  },
  'rtc.offer': { sdp },
  'rtc.candidate': { candidate },
  'perm.answer': { perm: oneOf(...PERMS), allow: bool },
  'agent.resume': { purpose: oneOf('reboot', 'safe_mode', 'elevate') },
  'agent.audit': { event: (v) => typeof v === 'string' && /^[a-z_]{1,32}$/.test(v), detail: auditDetail },
  'session.end': { reason: oneOf(...AGENT_END_REASONS) },
};

export const fromConsole = {
  'console.attach': { sid: nonEmpty(64), secret: nonEmpty(128) },
  'rtc.answer': { sdp },
  'rtc.candidate': { candidate },
  'rtc.reset': {},
  'perm.request': { perm: oneOf(...PERMS) },
  'rec.state': { on: bool },
  'shot.taken': {},
  'session.end': {},
};

// The checked message with only its listed members, or null.
export function parseMessage(data, table) {
  if (data.length > MAX_MESSAGE) return null;
  let obj;
  try {
    obj = JSON.parse(data.toString());
  } catch {
    return null;
  }
  if (typeof obj !== 'object' || obj === null || Array.isArray(obj)) return null;
  const members = Object.hasOwn(table, obj.t) ? table[obj.t] : null;
  if (!members) return null;
  const out = { t: obj.t };
  for (const [name, check] of Object.entries(members)) {
    if (!Object.hasOwn(obj, name)) {
      if (check.optional) continue;
      return null;
    }
    if (!check(obj[name])) return null;
    out[name] = obj[name];
  }
  return out;
}
