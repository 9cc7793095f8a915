#!/usr/bin/env node
// The development broker: node devkit/broker/main.js [options]
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { loadSigningKey } from './keys.js';
import { startBroker } from './server.js';

const { values: opts } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '8700' },
    state: { type: 'string', default: fileURLToPath(new URL('../state/', import.meta.url)) },
    kid: { type: 'string', default: 'devkit-1' },
    ice: { type: 'string', multiple: true, default: [] },
    quiet: { type: 'boolean', default: false },
  },
});

const key = loadSigningKey(opts.state, opts.kid);
const server = await startBroker({
  host: opts.host,
  port: Number(opts.port),
  key,
  iceServers: opts.ice.map((url) => ({ urls: [url] })),
  log: opts.quiet ? () => {} : (line) => console.log(`${new Date().toISOString().slice(11, 19)} ${line}`),
});

// The demo and the tests read these three lines.
console.log(`console ${server.url}`);
console.log(`agent ${server.agentUrl}`);
console.log(`trust ${key.trustEntry}`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    await server.close();
    process.exit(0);
  });
}
