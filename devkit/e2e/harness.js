// What the browser tests share: the broker, headless Chromium with the
// console page, the development agent and, when needed, an X display.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CONSENT_PROMPT, startAgent } from '../test/agent.js';
import { agentBinary, testBroker } from '../test/peers.js';

export { CONSENT_PROMPT, agentBinary };

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection',
  // The agent drops multicast DNS (".local") candidates: the console must
  // show its plain addresses.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'yvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    profile,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A browser of its own that a test may kill as a crash would: `kill()`
// ends its whole process group at once, with no goodbye to anyone.
export async function launchKillableBrowser() {
  const server = await chromium.launchServer({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const pid = server.process().pid; // leads a process group of its own
  const browser = await chromium.connect(server.wsEndpoint());
  return {
    context: await browser.newContext({ viewport: { width: 1280, height: 800 } }),
    kill() {
      process.kill(-pid, 'SIGKILL');
    },
    async close() {
      await browser.close().catch(() => {});
      await server.close().catch(() => {});
    },
  };
}

// An Xvfb display; `displayfd` reports the number it chose. Without
// -noreset the server would reset (pointer, key locks, clipboard) whenever
// its last client leaves, as a test's short-lived xdotool or xclip does.
export function startXvfb(size = '1280x800') {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, stop: () => proc.kill() });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

// Brokers and agents the tests started, so that a failed test does not
// leave them running.
const started = { servers: new Set(), agents: new Set() };

export async function stopStarted() {
  await Promise.all([...started.agents].map((agent) => agent.stop('SIGKILL')));
  await Promise.all([...started.servers].map((server) => server.close()));
  started.agents.clear();
  started.servers.clear();
}

// A broker and a console page on it, with a fresh session whose code the
// page shows. `brokerOptions` as for startBroker (host); `query` the page's
// own options ("?video=reject").
export async function consoleWithSession(browser, brokerOptions = {}, query = '') {
  const server = await testBroker(brokerOptions);
  started.servers.add(server);
  const page = await browser.context.newPage();
  await page.goto(server.url + query);
  await page.click('#new-session');
  await page.waitForSelector('#state[data-state=waiting]');
  const code = (await page.textContent('#code')).trim();
  return { server, page, code };
}

export function agentFor(server, code, options = {}) {
  const agent = startAgent({ binary: agentBinary(), agentUrl: server.agentUrl, trust: server.broker.key.trustEntry, code, ...options });
  started.agents.add(agent);
  return agent;
}

// The agent joined, the customer allowed, the console live. `agentOptions`
// as for startAgent (source, env); the rest as for consoleWithSession.
export async function liveSession(browser, agentOptions, brokerOptions = {}, query = '') {
  const { server, page, code } = await consoleWithSession(browser, brokerOptions, query);
  const agent = agentFor(server, code, agentOptions);
  await agent.waitFor(CONSENT_PROMPT);
  agent.answer('yes');
  await page.waitForSelector('#state[data-state=live]');
  return { server, page, agent };
}

// Polls a check of the outside world (the X display, the agent's output,
// the console's picture) until it holds; the check may be async. One that
// throws (xclip with an empty clipboard) counts as not yet. Gives up with
// false after `ms` when given; otherwise the test's own timeout bounds the
// wait.
export async function waitUntil(check, ms = Infinity) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    try {
      // Awaited: an async check's promise is always truthy.
      if (await check()) return true;
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// The window, found by its title. A development build notes every message
// its page sends ("page: TYPE" lines): they tell when the page has acted on
// a key.
export function customerWindow(agent, display) {
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10_000 });
  const count = (type) => agent.output.match(new RegExp(`^page: ${type}$`, 'gm'))?.length ?? 0;
  let asked = 0; // questions the window has asked so far
  return {
    async open() {
      await agent.waitFor(/^page: ready$/m);
      this.focus('^Varnelle — Halvorn');
    },
    // Waits for the window titled `name` (a regular expression) and gives it the keyboard.
    focus(name) {
      const id = xdotool('search', '--sync', '--name', name).split('\n')[0];
      xdotool('windowfocus', '--sync', id);
    },
    key: (name) => xdotool('key', name),
    type: (text) => xdotool('type', '--delay', '20', text),
    // Until the page has sent its `n`th message of `type`.
    sent: (type, n) => waitUntil(() => count(type) >= n),
    // Presses `key` until no window titled `name` is left (a file
    // chooser ignores Return while it still completes what was typed).
    async pressUntilClosed(key, name) {
      const open = () => {
        try {
          return xdotool('search', '--name', name) !== '';
        } catch {
          return false; // xdotool fails when it finds none
        }
      };
      do xdotool('key', key);
      while (!(await waitUntil(() => !open(), 1000)));
    },
    // Presses `key` until the page has sent its `n`th message of `type`. A
    // key that comes before the page shows what it answers does nothing, as
    // does one within half a second of a question (against double clicks).
    async pressUntil(key, type, n) {
      do xdotool('key', key);
      while (!(await waitUntil(() => count(type) >= n, 1000)));
    },
    // The customer answers the next question yes: from "No", which a
    // question focuses, to the other button. The keyboard is in the message
    // box afterwards.
    async yes() {
      await this.sent('confirm', ++asked);
      this.key('Tab');
      await this.pressUntil('Return', 'ask', asked);
    },
    // The technician asks on `page` for `perm`; the customer allows it.
    async allow(page, perm) {
      await page.selectOption('#perm-name', perm);
      await page.click('#perm-form button');
      await this.yes();
      await page.waitForSelector(`#notices li:has-text("allowed \\"${perm}\\"")`);
    },
    count,
  };
}
