// HTTP and WebSocket front of the broker: the console page and its API, the
// console endpoint and the agent endpoint "/v1/agent".
import { createServer } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { Broker } from './broker.js';
import { fromAgent, fromConsole, parseMessage } from './messages.js';

const CONSOLE_DIR = fileURLToPath(new URL('../console/', import.meta.url));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const FIRST_MESSAGE_MS = 10_000;
const HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Content-Security-Policy':
    "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self' ws:; frame-ancestors 'none'",
};

// The page's files, read once: nothing outside this list is ever served.
function consoleFiles() {
  const files = new Map();
  for (const name of readdirSync(CONSOLE_DIR)) {
    const type = TYPES[extname(name)];
    if (type) files.set(`/${name}`, { type: `${type}; charset=utf-8`, body: readFileSync(join(CONSOLE_DIR, name)) });
  }
  files.set('/', files.get('/index.html'));
  return files;
}

// The agent refuses a grant whose technician name is not safe to show: 1 to
// 80 UTF-16 units, no space around it, no control, format or line
// separator characters.
function safeName(name) {
  return typeof name === 'string' && name.length >= 1 && name.length <= 80 && name.trim() === name && !/[\p{C}\u2028\u2029]/u.test(name);
}

// Peers as the broker sees them.
function peerOf(ws) {
  return {
    send: (msg) => ws.readyState === ws.OPEN && ws.send(JSON.stringify(msg)),
    close: () => ws.close(1000, 'bye'),
  };
}

// Requests from other sites must not drive the broker through the
// technician's browser.
const sameOrigin = (req) => req.headers.origin === undefined || req.headers.origin === `http://${req.headers.host}`;

// A broker on the loopback interface answers only requests addressed to a
// loopback name, so that a web page cannot reach it by rebinding its own
// host name to 127.0.0.1.
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const addressedToLoopback = (req) => LOOPBACK.has((req.headers.host ?? '').replace(/:\d+$/, ''));

export async function startBroker({ host = '127.0.0.1', port = 0, pingMs = 20_000, log = () => {}, ...options }) {
  const broker = new Broker({ log, ...options });
  const files = consoleFiles();
  const agents = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
  const consoles = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });

  const guarded = LOOPBACK.has(host);
  const http = createServer((req, res) => {
    if (guarded && !addressedToLoopback(req)) {
      res.writeHead(421, HEADERS).end('wrong host');
      return;
    }
    const path = new URL(req.url, 'http://x').pathname;
    if (req.method === 'POST' && path === '/api/sessions') return createSession(req, res);
    const file = req.method === 'GET' ? files.get(path) : undefined;
    if (!file) {
      res.writeHead(404, HEADERS).end('not found');
      return;
    }
    res.writeHead(200, { ...HEADERS, 'Content-Type': file.type }).end(file.body);
  });

  function createSession(req, res) {
    // A JSON content type forces a preflight on cross-site requests, which
    // are never answered.
    if (!sameOrigin(req) || !req.headers['content-type']?.startsWith('application/json')) {
      res.writeHead(403, HEADERS).end('forbidden');
      return;
    }
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk).length > 4096 && req.destroy());
    req.on('end', () => {
      let techName;
      try {
        techName = body ? JSON.parse(body).techName : undefined;
      } catch {}
      if (techName !== undefined && !safeName(techName)) {
        res.writeHead(400, HEADERS).end('bad technician name');
        return;
      }
      const session = broker.createSession({ techName });
      res.writeHead(201, { ...HEADERS, 'Content-Type': 'application/json' }).end(JSON.stringify(session));
    });
  }

  http.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (guarded && !addressedToLoopback(req)) {
      socket.destroy();
    } else if (path === '/v1/agent') {
      agents.handleUpgrade(req, socket, head, (ws) => onAgent(ws, req));
    } else if (path === '/v1/console' && sameOrigin(req)) {
      consoles.handleUpgrade(req, socket, head, (ws) => onConsole(ws));
    } else {
      socket.destroy();
    }
  });

  function onAgent(ws, req) {
    const conn = { peer: peerOf(ws), client: req.socket.remoteAddress, hello: null, session: null };
    keepAlive(ws);
    ws.on('message', (data, binary) => {
      const msg = binary ? null : parseMessage(data, fromAgent);
      if (msg) broker.agentMessage(conn, msg);
      else log(`agent from ${conn.client}: dropped a bad message`);
    });
    ws.on('close', () => broker.agentClosed(conn));
  }

  function onConsole(ws) {
    const peer = peerOf(ws);
    let session = null;
    keepAlive(ws);
    const unattached = setTimeout(() => ws.close(4401, 'attach first'), FIRST_MESSAGE_MS);
    ws.on('message', (data, binary) => {
      const msg = binary ? null : parseMessage(data, fromConsole);
      if (session) {
        if (msg && msg.t !== 'console.attach') session.fromConsole(peer, msg);
        else log(`[${session.sid}] console: dropped a bad message`);
        return;
      }
      clearTimeout(unattached);
      session = msg?.t === 'console.attach' ? broker.attachConsole(peer, msg) : null;
      if (!session) ws.close(4401, 'unknown session or wrong secret');
    });
    ws.on('close', () => {
      clearTimeout(unattached);
      session?.consoleLeft(peer);
    });
  }

  // Idle connections are pinged so that neither side's read times out;
  // a peer that has not answered the last ping is cut off.
  function keepAlive(ws) {
    ws.alive = true;
    ws.on('pong', () => (ws.alive = true));
    ws.on('message', () => (ws.alive = true));
  }
  const pinger = setInterval(() => {
    for (const ws of [...agents.clients, ...consoles.clients]) {
      if (!ws.alive) ws.terminate();
      ws.alive = false;
      ws.ping();
    }
  }, pingMs);

  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(port, host, resolve);
  });
  const { port: bound } = http.address();
  const base = `${host.includes(':') ? `[${host}]` : host}:${bound}`;

  return {
    broker,
    port: bound,
    url: `http://${base}/`,
    agentUrl: `ws://${base}/v1/agent`,
    async close() {
      clearInterval(pinger);
      broker.shutdown();
      for (const ws of [...agents.clients, ...consoles.clients]) ws.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
