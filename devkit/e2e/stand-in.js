// A stand-in for the agent's side of a live session, until the agent has its
// own WebRTC transport: the broker protocol from Node (FakeAgent), the peer
// connection from a second Chromium page that offers exactly as the agent
// does (five data channels, a send-only video track).
import { FakeAgent, claimsOf } from '../test/peers.js';

const CHANNELS = [
  ['ctl', {}],
  ['ptr', { ordered: false, maxRetransmits: 0 }],
  ['file', {}],
  ['term', {}],
  ['screen', {}],
];

// Runs in the stand-in page.
function offerInPage(channels) {
  const pc = new RTCPeerConnection();
  const peer = (window.peer = { pc, channels: {}, received: [], candidates: [], foreignChannels: 0 });
  pc.onicecandidate = (e) => peer.candidates.push(e.candidate ? e.candidate.toJSON() : null);
  pc.ondatachannel = () => peer.foreignChannels++;
  for (const [label, options] of channels) {
    const channel = pc.createDataChannel(label, options);
    channel.binaryType = 'arraybuffer';
    channel.onmessage = (e) =>
      peer.received.push({ label, data: typeof e.data === 'string' ? e.data : { bytes: e.data.byteLength, buffer: e.data } });
    peer.channels[label] = channel;
  }
  // A moving picture as the screen.
  const canvas = Object.assign(document.createElement('canvas'), { width: 640, height: 360 });
  const g = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => {
    g.fillStyle = `hsl(${frame++ % 360} 60% 50%)`;
    g.fillRect(0, 0, 640, 360);
  }, 50);
  const stream = canvas.captureStream(20);
  const video = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
  // H.264 only, packetization mode 1, as the agent offers it.
  video.setCodecPreferences(
    RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine) && /42e01f/.test(c.sdpFmtpLine)),
  );
  return pc.createOffer().then((offer) => pc.setLocalDescription(offer).then(() => offer.sdp));
}

export async function standIn(browser, server, code) {
  const agent = await FakeAgent.join(server, { code });
  const claims = claimsOf((await agent.next('join.ok')).grant);
  agent.send(agent.consent(claims, { perms: ['chat', 'clipboard', 'control', 'files', 'view'] }));
  await agent.next('ice');

  const page = await browser.context.newPage();
  agent.send({ t: 'rtc.offer', sdp: await page.evaluate(offerInPage, CHANNELS) });
  let sent = 0;
  const forward = setInterval(async () => {
    const candidates = await page.evaluate(() => window.peer.candidates).catch(() => []);
    for (const candidate of candidates.slice(sent)) agent.send({ t: 'rtc.candidate', candidate });
    sent = candidates.length;
  }, 100);
  const answer = await agent.next('rtc.answer');
  await page.evaluate((sdp) => window.peer.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
  (async () => {
    for (let m; (m = await agent.next('rtc.candidate')); ) {
      if (m.candidate) await page.evaluate((c) => window.peer.pc.addIceCandidate(c), m.candidate).catch(() => {});
    }
  })();
  await page.waitForFunction(() => Object.values(window.peer.channels).every((c) => c.readyState === 'open'));

  const received = async (label) =>
    (await page.evaluate(() => window.peer.received.map((m) => ({ label: m.label, data: typeof m.data === 'string' ? m.data : null, bytes: m.data.bytes ?? m.data.length }))))
      .filter((m) => m.label === label);
  return {
    agent,
    page,
    answer: answer.sdp,
    // Sends on one of the stand-in's channels: bytes as a binary message,
    // anything else as JSON text.
    send: (label, data) =>
      page.evaluate(
        ([l, text, b64]) => window.peer.channels[l].send(text ?? Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))),
        data instanceof Uint8Array ? [label, null, Buffer.from(data).toString('base64')] : [label, JSON.stringify(data), null],
      ),
    // What the console sent on `label`: text messages decoded, binary ones
    // as { bytes }.
    received: async (label) => (await received(label)).map((m) => (m.data === null ? { bytes: m.bytes } : JSON.parse(m.data))),
    // The first message on `label` that `match` accepts, once it has come.
    async waitFor(label, match) {
      for (;;) {
        const found = (await this.received(label)).find(match);
        if (found) return found;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    close: async () => {
      clearInterval(forward);
      await page.close();
      await agent.close();
    },
  };
}
