// The console's connection to the broker: attaches to one session with its
// secret and hands every broker message to `onMessage`.
export class BrokerLink {
  constructor({ sid, secret, onMessage, onClose }) {
    const url = new URL('/v1/console', location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    this.ws = new WebSocket(url);
    this.ws.onopen = () => this.send({ t: 'console.attach', sid, secret });
    this.ws.onmessage = (e) => onMessage(JSON.parse(e.data));
    this.ws.onclose = (e) => onClose(e);
  }

  send(msg) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  close() {
    this.ws.close();
  }
}

export async function createSession(techName) {
  const res = await fetch('/api/sessions', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(techName ? { techName } : {}),
  });
  if (!res.ok) throw new Error(await res.text());
  return res.json();
}
