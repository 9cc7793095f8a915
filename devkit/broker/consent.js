// Checks the agent's signed answer: the signature must be made with the key
// the agent introduced itself with, over this grant's sid and jti.
import { verify } from 'node:crypto';
import { fromB64url, publicKeyFromRaw } from './keys.js';

export function consentText({ sid, jti, decision, perms, ts }) {
  return ['yvoc1-consent', sid, jti, decision, perms.join(','), String(ts)].join('\n');
}

// The answer as { decision, perms } when the signature holds, else null.
// `msg` has passed the message checks: decision, ts and sig have their types.
export function verifyConsent(msg, { agentKey, sid, jti }) {
  const perms = msg.decision === 'allow' ? (msg.perms ?? []) : [];
  if (msg.decision === 'decline' && msg.perms !== undefined) return null;
  const sorted = [...perms].sort();
  if (perms.some((p, i) => p !== sorted[i] || p === perms[i - 1])) return null;
  const sig = fromB64url(msg.sig, 64);
  if (!sig) return null;
  const text = consentText({ sid, jti, decision: msg.decision, perms, ts: msg.ts });
  if (!verify(null, Buffer.from(text), publicKeyFromRaw(agentKey), sig)) return null;
  return { decision: msg.decision, perms };
}
