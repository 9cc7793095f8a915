// The agent on a headless Wayland desktop (mutter) through the real desktop
// portal, against the console in headless Chromium: the customer's consent,
// then the system's own share question (answered by the rig's hand), the
// picture, the technician's pointer and keys reaching a window, and the
// clipboard both ways: the portal's where it has one (GNOME 48), which the
// agent must then use alone, else Xwayland's, which GNOME 43 mirrors.
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CONSENT_PROMPT, agentFor, consoleWithSession, launchBrowser, stopStarted, waitUntil } from '../e2e/harness.js';
import { brokerArgs } from '../test/agent.js';
import { agentBinary } from '../test/peers.js';
import { RIG, events, startRig } from './rig.js';

const SIZE = [640, 480];
// The middle of the test window's inset (test_window.py), as fractions of the screen.
const INSET_CENTRE = [(440 + 80) / 640, (330 + 55) / 480];

// The agent where the rig's user can run it: an installed one as it is,
// a build tree's (in root's home, say) copied into the rig.
const rigAgent = (rig) => (agentBinary().startsWith('/usr/') ? agentBinary() : rig.stage(agentBinary()));

// Where a fraction of the customer's screen is on the console page.
async function pagePoint(page, [fx, fy]) {
  const box = await page.locator('#video').boundingBox();
  const [w, h] = await page.evaluate(() => [document.getElementById('video').videoWidth, document.getElementById('video').videoHeight]);
  const scale = Math.min(box.width / w, box.height / h);
  return { x: box.x + (box.width - w * scale) / 2 + fx * w * scale, y: box.y + (box.height - h * scale) / 2 + fy * h * scale };
}

const centre = (page) =>
  page.evaluate(() => {
    const v = document.getElementById('video');
    const c = Object.assign(document.createElement('canvas'), { width: v.videoWidth, height: v.videoHeight });
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(v.videoWidth >> 1, v.videoHeight >> 1, 1, 1).data;
    return '#' + [d[0], d[1], d[2]].map((x) => x.toString(16).padStart(2, '0')).join('');
  });

// Close enough after H.264: each channel within 24.
const near = (a, b) => [1, 3, 5].every((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)) <= 24);

describe('the agent on Wayland through the desktop portal', { timeout: 180_000 }, () => {
  let rig, browser, window, live, log, portalClipboard;

  before(async () => {
    rig = startRig(SIZE);
    log = join(rig.dir, 'tmp', 'events.jsonl');
    window = rig.spawn(['python3', rig.kit('test_window.py'), log]);
    assert.ok(await waitUntil(() => events(log).some((e) => e.event === 'ready'), 20_000), 'the test window did not come up');
    browser = await launchBrowser();
    const { server, page, code } = await consoleWithSession(browser);
    portalClipboard = rig
      .run(['gdbus', 'introspect', '--session', '-d', 'org.freedesktop.portal.Desktop', '-o', '/org/freedesktop/portal/desktop'])
      .includes('interface org.freedesktop.portal.Clipboard ');
    // Without an X display the portal is the clipboard's only way.
    const display = portalClipboard ? ['env', '-u', 'DISPLAY'] : [];
    const hand = rig.spawn(['python3', rig.kit('hand.py'), 'accept', '--wait', '60']);
    const handDone = new Promise((resolve) => hand.on('exit', resolve));
    let handSaid = '';
    hand.stdout.on('data', (d) => (handSaid += d));
    // No -source: a Wayland session picks the portal by itself.
    const agent = agentFor(server, code, {
      binary: RIG,
      args: ['run', ...display, rigAgent(rig), '-console', ...brokerArgs(server.agentUrl, server.broker.key.trustEntry), '-code', code],
      env: rig.env,
    });
    await agent.waitFor(CONSENT_PROMPT);
    agent.answer('yes');
    await agent.waitFor(/Your computer now asks whether to share your screen/);
    assert.equal(await handDone, 0, 'the hand could not answer the share question');
    // The agent named what the real question shows: its title, its switch, its button.
    const [, title, interaction, button] = /hand: "([^"]+)": "([^"]+)" on, (\w+)/.exec(handSaid) ?? [];
    assert.ok(title, `the hand said: ${handSaid}`);
    assert.match(agent.output, new RegExp(`share your screen \\(\u201c${title}\u201d\\): choose \u201c${button}\u201d`));
    assert.match(agent.output, new RegExp(`switch on \u201c${interaction}\u201d`));
    try {
      await page.waitForSelector('#state[data-state=live]');
      await page.waitForSelector('#stage[data-mode=video]', { timeout: 30_000 });
    } catch (e) {
      throw new Error(`${e.message}\nthe agent said:\n${agent.output}`);
    }
    live = { page, agent };
  });

  after(async () => {
    await stopStarted();
    await browser?.close();
    window?.kill();
    rig?.stop();
  });

  it('shows the portal stream and what changes on the screen', async () => {
    await live.page.waitForFunction(() => /PipeWire screen stream \(desktop portal\)/.test(document.getElementById('stats').textContent));
    await live.page.waitForFunction(() => /\(Wayland, desktop portal\)/.test(document.body.textContent));
    const first = events(log).find((e) => e.event === 'ready').colour;
    assert.ok(await waitUntil(async () => near(await centre(live.page), first), 20_000), `the console never showed ${first}`);
    window.kill('SIGUSR1');
    assert.ok(await waitUntil(() => events(log).some((e) => e.event === 'colour'), 10_000));
    const next = events(log).findLast((e) => e.event === 'colour').colour;
    let seen = '';
    const shown = await waitUntil(async () => near((seen = await centre(live.page)), next), 20_000);
    assert.ok(shown, `the console shows ${seen}, not the window's new ${next}`);
  });

  // Before anything else moves the pointer: the session's first click, then
  // one onto the window's inset, a surface of its own, each straight from
  // where the pointer was, as a technician's click without a move before it.
  it("lands the session's first click and a click onto another surface", async () => {
    const page = live.page;
    const buttons = () => events(log).filter((e) => e.event.startsWith('button-'));
    for (const [surface, at] of [['window', [0.25, 0.25]], ['inset', INSET_CENTRE], ['window', [0.25, 0.25]]]) {
      const before = buttons().length;
      const point = await pagePoint(page, at);
      await page.mouse.click(point.x, point.y);
      const got = () => buttons().slice(before);
      await waitUntil(() => got().length >= 2, 10_000);
      assert.deepEqual(got().map((e) => `${e.event} ${e.surface}`), [`button-press ${surface}`, `button-release ${surface}`],
        `a click at ${at} gave ${JSON.stringify(got())}`);
    }
  });

  it('moves, clicks and types into a window', async () => {
    const page = live.page;
    const at = await pagePoint(page, [0.25, 0.5]);
    await page.mouse.move(at.x, at.y, { steps: 10 });
    await page.mouse.click(at.x, at.y);
    await page.focus('#stage');
    await page.keyboard.type('wayland', { delay: 60 });
    const typed = () => events(log).filter((e) => e.event === 'key-press').map((e) => e.text).join('');
    assert.ok(await waitUntil(() => typed().endsWith('wayland'), 20_000), `the window got "${typed()}"`);
    // The pointer and the keyboard are two devices to the desktop, whose
    // events it may deliver in either order.
    const clicks = () => events(log).filter((e) => e.event.startsWith('button-'));
    assert.ok(await waitUntil(() => clicks().at(-1)?.event === 'button-release', 10_000), JSON.stringify(clicks()));
    const press = clicks().at(-2);
    assert.equal(press.event, 'button-press');
    // The click lands where the technician clicked, in the stream's pixels.
    assert.ok(Math.abs(press.x - 0.25 * SIZE[0]) <= 4 && Math.abs(press.y - 0.5 * SIZE[1]) <= 4, JSON.stringify(press));
  });

  it('shares the clipboard both ways', async () => {
    const page = live.page;
    const via = portalClipboard ? 'the portal' : 'Xwayland';
    await page.click('summary:has-text("Clipboard")');
    await page.fill('#clip-out', 'to the customer');
    await page.click('#clip-send');
    const clipboard = () => {
      window.kill('SIGUSR2');
      return events(log).filter((e) => e.event === 'clipboard').at(-1)?.text;
    };
    assert.ok(await waitUntil(() => clipboard() === 'to the customer', 20_000), `the Wayland window never saw the text (${via})`);

    const fromCustomer = () => page.$eval('#clip-in', (e) => e.value);
    await new Promise((resolve) => setTimeout(resolve, 1600)); // two rounds of the agent's watcher
    assert.equal(await fromCustomer(), '', `the technician's text came back (${via})`);
    window.kill('SIGHUP');
    assert.ok(
      await waitUntil(async () => (await fromCustomer()) === 'copied by the customer 1', 20_000),
      `the console got "${await fromCustomer()}" (${via})`,
    );
  });

  // Last: the desktop stays without its portal.
  it('tells both sides when the desktop stops sharing', async () => {
    // The portal and its GNOME backend (ps names both so): the compositor's
    // stream ends with the backend, and nobody says so but the silence.
    rig.kill('xdg-desktop-por');
    await live.page.waitForSelector('#notices li:has-text("desktop stopped sharing the screen")', { timeout: 30_000 });
    await live.agent.waitFor(/Your desktop stopped sharing the screen\./);
  });
});
