// The console's side of the peer connection. The agent offers and opens
// every data channel; the console only answers, sends its candidates and
// listens. With `rejectVideo` it refuses the video the way the standard
// says, in its own description too (port 0, out of the bundle group), as a
// browser that follows it strictly does.
export class Answerer {
  constructor({ signal, onTrack, onChannelOpen, onMessage, onState, rejectVideo = false }) {
    Object.assign(this, { signal, onTrack, onChannelOpen, onMessage, onState, rejectVideo });
    this.pc = null;
    this.channels = new Map();
    this.pending = [];
  }

  async answer(sdp, iceServers = []) {
    this.close();
    const pc = (this.pc = new RTCPeerConnection({ iceServers }));
    pc.onicecandidate = (e) => this.signal({ t: 'rtc.candidate', candidate: e.candidate ? e.candidate.toJSON() : null });
    pc.ontrack = (e) => this.onTrack(e.streams[0] ?? new MediaStream([e.track]));
    pc.onconnectionstatechange = () => this.onState(pc.connectionState);
    pc.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      this.channels.set(channel.label, channel);
      channel.onopen = () => this.onChannelOpen(channel.label);
      channel.onmessage = (e) => this.onMessage(channel.label, e.data);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const c of this.pending.splice(0)) await pc.addIceCandidate(c).catch(() => {});
    const answer = await pc.createAnswer();
    if (this.rejectVideo) answer.sdp = withVideoRejected(answer.sdp);
    await pc.setLocalDescription(answer);
    this.signal({ t: 'rtc.answer', sdp: answer.sdp });
  }

  async candidate(c) {
    if (!c?.candidate) return;
    if (this.pc?.remoteDescription) await this.pc.addIceCandidate(c).catch(() => {});
    else this.pending.push(c);
  }

  // One text or binary message; false when the channel is not open or the
  // message is larger than the connection carries.
  send(label, data) {
    const channel = this.channels.get(label);
    if (channel?.readyState !== 'open') return false;
    try {
      channel.send(data);
    } catch {
      return false;
    }
    return true;
  }

  // Resolves once the channel's queue has drained below `low` bytes.
  drained(label, low = 1 << 20) {
    const channel = this.channels.get(label);
    if (!channel || channel.bufferedAmount <= low) return Promise.resolve();
    channel.bufferedAmountLowThreshold = low;
    return new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
  }

  close() {
    this.pc?.close();
    this.pc = null;
    this.channels.clear();
    this.pending = [];
  }
}

// `sdp` with its video section rejected: port 0, its mid out of the bundle group.
export function withVideoRejected(sdp) {
  const sections = sdp.split(/(?=^m=)/m);
  const video = sections.findIndex((s) => s.startsWith('m=video '));
  if (video < 0) return sdp;
  const mid = sections[video].match(/^a=mid:(.*)\r$/m)?.[1];
  sections[video] = sections[video].replace(/^m=video \d+/, 'm=video 0');
  sections[0] = sections[0].replace(/^(a=group:BUNDLE.*)\r$/m, (_, line) => `${line.split(' ').filter((m) => m !== mid).join(' ')}\r`);
  return sections.join('');
}
