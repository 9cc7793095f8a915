// Grant tokens: "yvoc1.<kid>.<payload>.<signature>", the payload being the
// base64url JSON claims and the signature Ed25519 over everything before it.
import { randomBytes, sign } from 'node:crypto';
import { b64url } from './keys.js';

// Everything the console may ask for; the agent offers the customer the
// screen permissions among them and asks again for "terminal" and "elevate".
const GRANT_PERMS = ['view', 'control', 'clipboard', 'chat', 'files', 'terminal', 'elevate'];

const GRANT_LIFETIME_S = 600;

export const newJti = () => b64url(randomBytes(16));

export function agentClaims({ sid, jti, nowS, techName, agentKey }) {
  return {
    v: 1,
    aud: 'agent',
    typ: 'agent-grant',
    sid,
    tid: 'yvo',
    jti,
    iat: nowS,
    nbf: nowS,
    exp: nowS + GRANT_LIFETIME_S,
    perms: GRANT_PERMS,
    tech: { name: techName },
    cnf: { k: b64url(agentKey) },
  };
}

export function mintGrant(key, claims) {
  const signed = `yvoc1.${key.kid}.${b64url(JSON.stringify(claims))}`;
  return `${signed}.${b64url(sign(null, Buffer.from(signed), key.privateKey))}`;
}
