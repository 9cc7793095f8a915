// The built-in page in headless Chromium, without an agent: messages go in
// through window.yvo.recv and come out in window.__yvoOut.
//
//   YVO_PAGE=build/src/appui/page.html node --test src/appui/page_test/page.test.mjs
//
// Screenshots of every screen go to $YVO_SHOTS (default /tmp/yvolink-page-shots).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';

const { chromium } = await import(new URL('../../../devkit/node_modules/playwright-core/index.mjs', import.meta.url));

const html = readFileSync(process.env.YVO_PAGE ?? new URL('../../../build/src/appui/page.html', import.meta.url), 'utf8');
const shots = process.env.YVO_SHOTS ?? '/tmp/yvolink-page-shots';

let browser;
before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

// A fresh page; with a fake clock when timers matter.
async function open({ clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 460, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock) await page.clock.install({ time: new Date('2026-03-02T10:00:00') });
  await page.setContent(html);
  // Stop the clock's natural flow: only runFor moves it.
  if (clock) await page.clock.pauseAt(new Date('2026-03-02T11:00:00'));
  page.errors = errors;
  await take(page);
  return page;
}
const send = (page, msg) => page.evaluate((m) => window.yvo.recv(m), msg);
// What the page sent since the last call.
const take = (page) => page.evaluate(() => (window.__yvoOut || []).splice(0));
const text = (page, id) => page.locator('#' + id).textContent();
const visible = (page, id) => page.locator('#' + id).isVisible();
const focusedIndex = (page) => page.evaluate(() => [...document.querySelectorAll('.digit')].indexOf(document.activeElement));
const digits = (page) => page.evaluate(() => [...document.querySelectorAll('.digit')].map((b) => b.value).join(''));
const shot = (page, name) => page.screenshot({ path: `${shots}/${name}.png`, animations: 'disabled' });

const consentMsg = (perms, extra = {}) => ({ t: 'consent', id: 7, tech: 'Sam Okafor', job: 'HX-2291', resume: false, elevated: false, perms, ...extra });
const row = (id, label, locked = false) => ({ id, label, hint: 'hint for ' + id, locked });

test('says ready once loaded, and loads nothing from outside', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.setContent(html);
  assert.deepEqual(await take(page), [{ t: 'ready' }]);
  assert.deepEqual(requests.filter((u) => !u.startsWith('data:') && u !== 'about:blank'), []);
  const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
  assert.equal(csp, "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'");
  await context.close();
});

describe('code entry', () => {
  test('fast typing, pasting and backspace fill the boxes', async () => {
    const page = await open();
    await shot(page, '1-code');
    const box = (i) => page.locator('.digit').nth(i);

    await box(0).fill('12');
    assert.equal(await digits(page), '12');
    assert.equal(await focusedIndex(page), 2);

    await box(2).focus();
    await page.keyboard.press('Backspace');
    assert.equal(await digits(page), '1');
    assert.equal(await focusedIndex(page), 1);

    await box(3).evaluate((el) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'Code: 482-913 (Halvorn)');
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await digits(page), '482913');
    assert.equal(await focusedIndex(page), 5);
    assert.equal(await page.locator('#connectBtn').isEnabled(), true);

    await page.locator('#connectBtn').click();
    assert.deepEqual(await take(page), [{ t: 'code', code: '482913' }]);
    assert.equal(await text(page, 'waitText'), 'Checking your code.');
    await shot(page, '2-wait');
    assert.deepEqual(page.errors, []);
  });

  test('an error from the agent clears and shakes the boxes until the next digit', async () => {
    const page = await open();
    await page.locator('.digit').first().fill('123');
    await send(page, { t: 'code', error: "That code wasn't recognised. Please check it with your technician." });
    assert.equal(await digits(page), '');
    assert.equal(await visible(page, 'codeError'), true);
    assert.match(await page.locator('#digits').getAttribute('class'), /shake/);
    assert.equal(await page.locator('#connectBtn').isEnabled(), false);
    await shot(page, '1-code-error');
    await page.locator('.digit').first().focus();
    await page.keyboard.type('4');
    assert.equal(await visible(page, 'codeError'), false);

    await send(page, { t: 'code', intro: 'DEVELOPMENT BUILD notice' });
    assert.equal(await text(page, 'introText'), 'DEVELOPMENT BUILD notice');
  });
});

describe('consent', () => {
  test('view and files: no control choice, and each way to allow sends only what was chosen', async () => {
    const page = await open();
    await send(page, consentMsg([row('view', 'See your screen', true), row('files', 'Send files to you')]));
    assert.equal(await visible(page, 'allowAllBtn'), false);
    assert.equal(await text(page, 'cAvatar'), 'SO');
    assert.equal(await text(page, 'cJob'), 'Job HX-2291');

    await page.locator('#allowViewBtn').click();
    assert.deepEqual(await take(page), [{ t: 'consent', id: 7, allow: true, perms: ['view'] }]);
    assert.equal(await text(page, 'waitTitle'), 'Starting the session…');

    await send(page, consentMsg([row('view', 'See your screen', true), row('files', 'Send files to you')]));
    await page.locator('#moreBtn').click();
    const rows = page.locator('#cPerms [role=switch]');
    assert.equal(await rows.count(), 2);
    await rows.nth(0).click();
    assert.equal(await rows.nth(0).getAttribute('aria-checked'), 'true');
    assert.equal(await text(page, 'toast'), 'Seeing your screen is needed for remote support.');
    await rows.nth(1).focus();
    await page.keyboard.press('Space');
    assert.equal(await rows.nth(1).getAttribute('aria-checked'), 'false');
    await page.locator('#allowSelBtn').click();
    assert.deepEqual(await take(page), [{ t: 'consent', id: 7, allow: true, perms: ['view'] }]);
  });

  test('control offered: see and control sends every offered permission', async () => {
    const page = await open();
    await send(page, consentMsg([row('view', 'See your screen', true), row('control', 'Use your mouse and keyboard'),
      row('chat', 'Chat with you')], { resume: true, elevated: true }));
    assert.equal(await text(page, 'consentStep'), 'Reconnect');
    assert.equal(await text(page, 'cAsk'), 'wants to reconnect to this computer.');
    assert.equal(await visible(page, 'cElevated'), true);
    await shot(page, '3-consent');
    await page.locator('#moreBtn').click();
    await shot(page, '3-consent-advanced');
    await page.locator('#allowAllBtn').click();
    assert.deepEqual(await take(page), [{ t: 'consent', id: 7, allow: true, perms: ['view', 'control', 'chat'] }]);
  });

  for (const perms of [[], null]) {
    test(`perms ${JSON.stringify(perms)}: no rows, and Decline still answers`, async () => {
      const page = await open();
      await send(page, consentMsg(perms));
      assert.equal(await visible(page, 's-consent'), true);
      assert.equal(await visible(page, 'allowAllBtn'), false);
      assert.equal(await page.locator('#cPerms .perm').count(), 0);
      await page.locator('#declineBtn').click();
      assert.deepEqual(await take(page), [{ t: 'consent', id: 7, allow: false, perms: [] }]);
      assert.equal(await text(page, 'waitTitle'), 'Declined');
      assert.deepEqual(page.errors, []);
    });
  }
});

describe('questions', () => {
  test('a click within 500 ms of showing does nothing; later ones answer', async () => {
    const page = await open({ clock: true });
    await send(page, { t: 'ask', id: 3, title: 'Sam is asking for permission', text: 'Allow files?', yes: 'Allow', no: "Don't allow", icon: 'files' });
    await shot(page, '6-question');
    assert.deepEqual(await take(page), [{ t: 'confirm', yes: false }]);
    await page.locator('#mYes').click();
    assert.deepEqual(await take(page), []);
    await page.clock.runFor(600);
    await page.locator('#mYes').click();
    assert.deepEqual(await take(page), [{ t: 'ask', id: 3, yes: true }]);
    assert.equal(await visible(page, 'modal'), false);
  });

  test('the End question: keep going reports confirm false; ending sends end', async () => {
    const page = await open({ clock: true });
    await send(page, { t: 'live', tech: 'Sam', perms: [] });
    await page.locator('#endBtn').click();
    assert.deepEqual(await take(page), [{ t: 'confirm', yes: true }]);
    // A technician's question waits behind the End question.
    await send(page, { t: 'ask', id: 4, title: 'Restart?', text: 'Restart now?', yes: 'Yes', no: 'No', icon: 'restart' });
    assert.equal(await text(page, 'mTitle'), 'End the session?');
    await page.clock.runFor(600);
    await page.locator('#mNo').click();
    assert.deepEqual(await take(page), [{ t: 'confirm', yes: false }]);
    assert.equal(await text(page, 'mTitle'), 'Restart?');
    await send(page, { t: 'askCancel', id: 4 });
    assert.equal(await visible(page, 'modal'), false);
    assert.deepEqual(await take(page), []);

    await page.locator('#endBtn').click();
    await page.clock.runFor(600);
    await page.keyboard.press('Escape');
    assert.deepEqual(await take(page), [{ t: 'confirm', yes: true }, { t: 'confirm', yes: false }]);
    await page.locator('#endBtn').click();
    await page.clock.runFor(600);
    await page.locator('#mYes').click();
    assert.deepEqual(await take(page), [{ t: 'confirm', yes: true }, { t: 'end' }, { t: 'confirm', yes: false }]);
  });

  test('answered with the keyboard, the focus goes back where it was, or to the message box', async () => {
    for (const [focused, want] of [['pauseBtn', 'pauseBtn'], ['chatIn', 'chatIn'], [null, 'chatIn']]) {
      const page = await open({ clock: true });
      await send(page, { t: 'live', tech: 'Sam', perms: [] });
      if (focused) await page.locator('#' + focused).focus();
      else await page.evaluate(() => document.activeElement.blur());
      await send(page, { t: 'ask', id: 5, title: 'Sam is asking for permission', text: 'Allow chat?', yes: 'Allow', no: "Don't allow", icon: 'chat' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'mNo');
      await page.clock.runFor(600);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      assert.deepEqual(await take(page), [{ t: 'confirm', yes: false }, { t: 'ask', id: 5, yes: true }]);
      assert.equal(await page.evaluate(() => document.activeElement.id), want, `focused before: ${focused}`);
    }
  });
});

describe('live session', () => {
  test('the timer shows 59:59 and then 1:00:00', async () => {
    const page = await open({ clock: true });
    await send(page, { t: 'live', tech: 'Sam Okafor', perms: ['See your screen', 'Use your mouse and keyboard'] });
    assert.equal(await text(page, 'lTimer'), '0:00');
    await page.clock.runFor(3599 * 1000);
    assert.equal(await text(page, 'lTimer'), '59:59');
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'lTimer'), '1:00:00');
    await send(page, { t: 'live', tech: 'Sam Okafor', perms: [] });
    assert.equal(await text(page, 'lTimer'), '1:00:00', 'a repeated live keeps the running timer');
  });

  test('the end keys show on the live card only when the agent holds them', async () => {
    const page = await open();
    await send(page, { t: 'live', tech: 'Sam', perms: [], keys: 'Ctrl+Alt+Shift+E' });
    assert.equal(await visible(page, 'lKeys'), true);
    assert.equal(await text(page, 'lKeys'), 'Press Ctrl+Alt+Shift+E at any time to end the session.');
    await send(page, { t: 'live', tech: 'Sam', perms: [], keys: '<b>x</b>' });
    assert.equal(await page.locator('#lKeys b').count(), 0);
    await send(page, { t: 'live', tech: 'Sam', perms: [] });
    assert.equal(await visible(page, 'lKeys'), false);
  });

  test('chat, activity, pause and recording', async () => {
    const page = await open({ clock: true });
    await send(page, { t: 'version', text: '0.1.0-dev' });
    await send(page, { t: 'dev', text: 'DEVELOPMENT BUILD: trusts development keys. Not for customers.' });
    await send(page, { t: 'live', tech: 'Sam Okafor', perms: ['See your screen', 'Use your mouse and keyboard', 'Chat with you'], keys: 'Ctrl+Alt+Shift+E' });
    await send(page, { t: 'activity', text: 'Sam sent report.pdf (1.2 MB) — saved in Downloads' });
    await send(page, { t: 'chat', from: 'Sam', text: '<img src=x onerror="window.pwned=1"> Hello!' });
    await page.locator('#chatIn').fill('  Hi Sam  ');
    await page.locator('#chatIn').press('Enter');
    assert.deepEqual(await take(page), [{ t: 'chat', text: 'Hi Sam' }]);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#feed .bubble.them p').textContent(), '<img src=x onerror="window.pwned=1"> Hello!');
    assert.equal(await page.locator('#feed .act svg').count(), 1);
    await send(page, { t: 'rec', on: true });
    assert.equal(await visible(page, 'rec'), true);
    await shot(page, '5-live');

    await page.locator('#pauseBtn').click();
    assert.deepEqual(await take(page), [{ t: 'pause' }]);
    assert.equal(await text(page, 'pauseLabel'), 'Pause', 'the page waits for the agent');
    await send(page, { t: 'paused', on: true });
    assert.equal(await text(page, 'pauseLabel'), 'Resume');
    assert.equal(await text(page, 'lState'), 'Sharing paused');
    await shot(page, '5-live-paused');
    await page.locator('#resumeBtn').click();
    await page.locator('#fileBtn').click();
    assert.deepEqual(await take(page), [{ t: 'resume' }, { t: 'file' }]);
    assert.equal(await text(page, 'version'), 'Version 0.1.0-dev');
  });

  test('a chat while set-up shows is a toast and lands in the feed', async () => {
    const page = await open();
    await send(page, { t: 'setup', steps: [{ id: 'screen', done: false }, { id: 'control', done: true }, { id: 'disk', done: false }] });
    assert.equal(await text(page, 'setupTitle'), 'Two quick things');
    assert.equal(await page.locator('#setupSteps .step').count(), 2);
    await send(page, { t: 'chat', from: 'Sam', text: 'Take your time' });
    assert.equal(await text(page, 'toast'), 'Sam: Take your time');
    assert.equal(await page.locator('#feed .bubble').count(), 1);
    await send(page, { t: 'setup-step', id: 'screen', done: false, slow: true });
    await send(page, { t: 'setup-step', id: 'nothing', done: true, slow: false });
    await shot(page, '4-setup');
    await page.locator('#setupSteps .step[data-id=screen] .go').click();
    assert.deepEqual(await take(page), [{ t: 'open-setting', which: 'screen' }]);
    await send(page, { t: 'setup-step', id: 'screen', done: true, slow: true });
    assert.equal(await page.locator('#setupSteps .step[data-id=screen] .hint').isVisible(), false);
    await send(page, { t: 'setup-done' });
    assert.equal(await text(page, 'waitTitle'), 'Getting things ready…');
  });

  test('where the system asks in a question of its own, each step says what to choose there', async () => {
    const page = await open();
    const say = { screen: 'Choose \u201cShare\u201d in \u201cRemote Desktop\u201d.', control: 'Switch on \u201cAllow Remote Interaction\u201d.' };
    await send(page, { t: 'setup', question: true, say, steps: [{ id: 'screen', done: false }, { id: 'control', done: false }] });
    assert.equal(await page.locator('#setupSteps .step[data-id=screen] small').textContent(), say.screen);
    assert.equal(await page.locator('#setupSteps .step[data-id=control] small').textContent(), say.control);
    // Without the words, the step's own description.
    await send(page, { t: 'setup', question: true, steps: [{ id: 'screen', done: false }] });
    assert.equal(await page.locator('#setupSteps .step[data-id=screen] small').textContent(), 'Lets your technician view your screen to help you');
  });
});

describe('ended', () => {
  for (const [seconds, want] of [[90, 'Session length: 2 minutes'], [20, 'Session length: 1 minute'], [null, null]]) {
    test(`after ${seconds ?? 'no'} live seconds: ${want ?? 'no length'}`, async () => {
      const page = await open({ clock: true });
      if (seconds !== null) {
        await send(page, { t: 'live', tech: 'Sam', perms: [] });
        await page.clock.runFor(seconds * 1000);
      }
      await send(page, { t: 'ended', text: 'Session ended. Halvorn can no longer see your screen.' });
      assert.equal(await visible(page, 'summary'), want !== null);
      if (want) assert.equal(await text(page, 'summary'), want);
      if (seconds === 90) await shot(page, '7-ended');
      await page.locator('#closeBtn').click();
      assert.deepEqual(await take(page), [{ t: 'close' }]);
      await page.locator('#againBtn').click();
      assert.equal(await visible(page, 's-code'), true);
    });
  }
});

test('browser keys are suppressed, editing keys are not', async () => {
  const page = await open();
  await page.evaluate(() => {
    window.reached = [];
    document.addEventListener('keydown', (e) => {
      if (!['Control', 'Alt', 'Shift', 'Meta'].includes(e.key)) window.reached.push((e.ctrlKey ? 'Control+' : '') + e.key);
    });
  });
  await page.locator('.digit').first().focus();
  for (const key of ['Control+r', 'Control+p', 'Control+0', 'Control+f', 'Control+Equal', 'F5', 'F12', 'Alt+ArrowLeft', 'Control+a', 'Control+c']) {
    await page.keyboard.press(key);
  }
  assert.deepEqual(await page.evaluate(() => window.reached), ['Control+a', 'Control+c']);
});
