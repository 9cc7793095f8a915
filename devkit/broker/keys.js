// The broker's grant-signing key. It lives in the state folder so that an
// agent started with `-trust kid:key` keeps trusting it across restarts.
import { createPrivateKey, createPublicKey, generateKeyPairSync } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

// Strict base64url without padding: the text must re-encode to itself, so
// stray padding or non-zero leftover bits are refused. Null when it fails
// or the length differs from `size`.
export function fromB64url(text, size) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]+$/.test(text)) return null;
  const bytes = Buffer.from(text, 'base64url');
  if (b64url(bytes) !== text) return null;
  if (size !== undefined && bytes.length !== size) return null;
  return bytes;
}

function signingKey(kid, privateKey) {
  const publicRaw = fromB64url(createPublicKey(privateKey).export({ format: 'jwk' }).x, 32);
  return { kid, privateKey, publicRaw, trustEntry: `${kid}:${b64url(publicRaw)}` };
}

export function generateSigningKey(kid) {
  return signingKey(kid, generateKeyPairSync('ed25519').privateKey);
}

// Reads <dir>/<kid>.pem, or makes and stores a new key when there is none.
export function loadSigningKey(dir, kid) {
  const file = join(dir, `${kid}.pem`);
  try {
    return signingKey(kid, createPrivateKey(readFileSync(file)));
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  const key = generateSigningKey(kid);
  mkdirSync(dir, { recursive: true });
  writeFileSync(file, key.privateKey.export({ format: 'pem', type: 'pkcs8' }), { mode: 0o600 });
  return key;
}

export function publicKeyFromRaw(raw) {
  return createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: b64url(raw) }, format: 'jwk' });
}
