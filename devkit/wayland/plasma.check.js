// The agent on KDE Plasma 6 (KWin --virtual) through its real portal, for a
// machine without a GPU, where KWin can't cast its screen: the agent names
// Plasma's own question before it comes, and then says that the desktop
// failed to share the screen, not that the customer refused. Run by ctest
// -L plasma where kwin_wayland is installed (not a *.test.js: the GNOME run
// of this folder leaves it out).
import { after, describe, it } from 'node:test';
import { CONSENT_PROMPT, agentFor, consoleWithSession, launchBrowser, stopStarted } from '../e2e/harness.js';
import { agentBinary } from '../test/peers.js';
import { RIG, startRig } from './rig.js';

describe('the agent on Plasma without a GPU', { timeout: 120_000 }, () => {
  let rig, browser;

  after(async () => {
    await stopStarted();
    await browser?.close();
    rig?.stop();
  });

  it('names the question in its words, then says the desktop failed', async () => {
    rig = startRig([640, 480], 'plasma');
    browser = await launchBrowser();
    const { server, code } = await consoleWithSession(browser);
    // Whether Plasma asks at all before its screen cast fails: the hand
    // shares if it does.
    rig.spawn(['python3', rig.kit('kde_hand.py'), 'share', '--wait', '60']);
    const agent = agentFor(server, code, {
      binary: RIG,
      args: ['run', rig.stage(agentBinary()), '-console', '-broker', server.agentUrl, '-trust', server.broker.key.trustEntry, '-code', code],
      env: rig.env,
    });
    await agent.waitFor(CONSENT_PROMPT);
    agent.answer('yes');
    await agent.waitFor(/share your screen \(\u201cRemote control requested\u201d\): choose \u201cShare\u201d\./);
    await agent.waitFor(/The session stopped: the desktop failed to share the screen/);
  });
});
