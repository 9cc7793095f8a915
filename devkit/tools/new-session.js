#!/usr/bin/env node
// Creates a session on a running broker and prints "sid secret code".
// Usage: node devkit/tools/new-session.js http://127.0.0.1:8700/ [technician name]
const [base, techName] = process.argv.slice(2);
const res = await fetch(new URL('/api/sessions', base), {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(techName ? { techName } : {}),
});
if (!res.ok) {
  console.error(`new-session: ${res.status} ${await res.text()}`);
  process.exit(1);
}
const { sid, secret, code } = await res.json();
console.log(sid, secret, code);
