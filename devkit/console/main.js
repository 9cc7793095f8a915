// The technician console: one session, its broker link, the peer
// connection the agent offers, and the panels around the screen.
import { FilesPanel } from './files.js';
import { COMBOS } from './keys.js';
import { BrokerLink, createSession } from './link.js';
import { Answerer } from './rtc.js';
import { ScreenView } from './screen.js';

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};
const clock = (t = Date.now()) => new Date(t).toLocaleTimeString();
const addLine = (list, ...content) => list.prepend(el('li', {}, `${clock()} `, ...content));

const STATE_TEXT = {
  waiting: 'waiting for the customer',
  consent: 'asking the customer',
  live: 'live',
  resuming: 'customer restarting',
  ended: 'ended',
};

let link = null;
let session = null; // the broker's last "session.info"
let agentInfo = null; // the agent's last "info"
let toolSeq = 0;
let clipSeen = null; // the text last carried either way, so that it is not sent back

const ctl = (msg) => rtc.send('ctl', JSON.stringify(msg));
const notice = (text) => addLine($('notices'), text);

// The agent answers "hello" with "info", which turns on the controls. Ask
// again while no answer came, so that a greeting lost while the connection
// settles does not leave the technician without controls. "pointer": the
// console draws the customer's pointer itself, so the agent leaves it out of
// the frames.
function sayHello(tries = 5) {
  ctl({ t: 'hello', features: ['pointer'] });
  if (tries > 1) setTimeout(() => agentInfo || sayHello(tries - 1), 2000);
}

const rtc = new Answerer({
  signal: (msg) => link?.send(msg),
  onTrack: (stream) => screen.setStream(stream),
  onChannelOpen: (label) => label === 'ctl' && sayHello(),
  onMessage: (label, data) => channelMessage(label, data),
  onState: (state) => ($('stats').dataset.connection = state),
  // "?video=reject": a browser that refuses video (to try basic mode).
  rejectVideo: new URLSearchParams(location.search).get('video') === 'reject',
});

const screen = new ScreenView({
  stage: $('stage'),
  video: $('video'),
  canvas: $('stills'),
  cursor: $('cursor'),
  send: (label, msg) => rtc.send(label, JSON.stringify(msg)),
  controlling: () => $('control').checked && Boolean(agentInfo?.perms?.includes('control')),
  laser: () => $('laser').checked && canPoint(),
});

// Laser and marks need the agent to draw them and the customer's "control".
const canPoint = () => Boolean(agentInfo?.features?.includes('laser') && agentInfo?.perms?.includes('control'));

const files = new FilesPanel({ root: $('files'), rtc, note: notice });

// --- the session and the broker ---

function attach({ sid, secret }) {
  link?.close();
  link = new BrokerLink({
    sid,
    secret,
    onMessage: brokerMessage,
    onClose: () => session?.state !== 'ended' && showState('disconnected', 'no connection to the broker'),
  });
}

function brokerMessage(msg) {
  switch (msg.t) {
    case 'session.info':
      return showSession(msg);
    case 'session.end':
      $('reason').textContent = `(${msg.reason})`;
      $('reason').dataset.reason = msg.reason;
      return;
    case 'rtc.offer':
      return rtc.answer(msg.sdp, session?.iceServers).catch((err) => notice(`Couldn't answer the offer: ${err.message}`));
    case 'rtc.candidate':
      return rtc.candidate(msg.candidate);
    case 'perm.answer':
      return notice(`The customer ${msg.allow ? 'allowed' : 'refused'} "${msg.perm}".`);
    case 'agent.audit':
      return addLine($('audit'), el('b', {}, msg.event), ` ${JSON.stringify(msg.detail)}`);
    case 'console.replaced':
      return notice('This session was opened in another console.');
  }
}

function showState(state, text = STATE_TEXT[state] ?? state) {
  $('state').textContent = text;
  $('state').dataset.state = state;
  const open = state !== 'ended' && state !== 'disconnected' && state !== 'none';
  $('end').disabled = !open;
  $('screenshot').disabled = state !== 'live';
  $('laser').disabled = $('clear-marks').disabled = state !== 'live' || !canPoint();
  $('restart').disabled = state !== 'live' || !agentInfo?.features?.includes('reboot');
}

// Which desktop path the agent takes, as its "info" says.
const desktopName = (d) => ({ x11: ' (X11)', wayland: ' (Wayland, desktop portal)' })[d] ?? '';

function showSession(info) {
  session = info;
  showState(info.state);
  // The picture and the channels belong to the live stage only.
  if (info.state !== 'live') {
    rtc.close();
    screen.clear();
  }
  $('code-box').hidden = !info.code;
  $('code').textContent = info.code ?? '';
  $('recording').checked = info.recording;
  const rows = [
    ['Session', info.sid],
    ['Technician', info.techName],
    ['Agent', info.agent ? `${info.agent.version} on ${info.agent.osVersion || info.agent.os}${desktopName(agentInfo?.desktop)}${agentInfo?.elevated === true ? ', as administrator' : ''}` : '—'],
    ['Allowed', (agentInfo?.perms ?? info.perms).join(', ') || '—'],
    ['Features', agentInfo?.features?.join(', ') ?? '—'],
  ];
  $('info').replaceChildren(...rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
}

setInterval(() => {
  const left = session?.code ? Math.max(0, session.codeExpires - Date.now()) : 0;
  $('code-expiry').textContent = left ? `valid for ${Math.floor(left / 60000)}:${String(Math.floor(left / 1000) % 60).padStart(2, '0')}` : '';
}, 1000);

// --- messages from the agent ---

function channelMessage(label, data) {
  if (label === 'screen') return screen.still(data);
  if (label === 'file') return files.message(data);
  if (typeof data !== 'string') return;
  const msg = JSON.parse(data);
  if (label === 'term') return terminal(msg);
  if (label === 'ctl') return control(msg);
  if (label === 'ptr' && msg.t === 'cur') screen.pointer(msg);
}

function control(msg) {
  switch (msg.t) {
    case 'info':
      agentInfo = msg;
      showMonitors(msg);
      return session && showSession(session);
    case 'chat':
      return addLine($('chat-log'), el('b', {}, 'Customer: '), msg.text);
    case 'curshape':
      return screen.pointerShape(msg);
    case 'clip':
      clipSeen = msg.text;
      $('clip-in').value = msg.text;
      navigator.clipboard?.writeText(msg.text).catch(() => {});
      return;
    case 'notice':
      return notice(msg.text);
    case 'share':
      $('overlay').classList.toggle('shown', msg.paused);
      $('overlay').textContent = msg.paused ? 'The customer has paused sharing.' : '';
      return;
    case 'stats':
      $('stats').textContent = `${msg.w}×${msg.h} ${msg.fps} fps (max ${msg.maxFps}), ${msg.kbps} kbit/s of ${msg.target}, capture ${msg.capMs} ms, encode ${msg.encMs} ms, ${msg.encoder || 'no encoder yet'}, ${msg.capture}, preset ${msg.preset}`;
      return;
    case 'tool.result':
      return toolResult(msg);
  }
}

function showMonitors({ monitors, monitor }) {
  if (!monitors) return;
  $('monitor').replaceChildren(
    ...monitors.map((m) => el('option', { value: m.i, selected: m.i === monitor }, `${m.i + 1}: ${m.w}×${m.h}${m.primary ? ' (primary)' : ''}`)),
  );
}

// A flood of output (yes) would grow the page without end and lay it out
// for every message: keep the tail, and show it once a frame.
const TERM_KEEP = 64 * 1024;
let termText = null;

function showTerm(text) {
  const out = $('term-out');
  if (termText === null) {
    termText = out.textContent;
    requestAnimationFrame(() => {
      out.textContent = termText;
      out.scrollTop = out.scrollHeight;
      termText = null;
    });
  }
  termText = (termText + text).slice(-TERM_KEEP);
}

function terminal(msg) {
  if (msg.t === 'out') showTerm(msg.data);
  if (msg.t === 'exit') showTerm(`\n[the command window ended with code ${msg.code}]\n`);
}

function toolResult({ op, data, error }) {
  const out = $('tool-out');
  if (error) return out.replaceChildren(el('p', { className: 'error' }, `${op}: ${error}`));
  if (op === 'processes') {
    const rows = [...data].sort((a, b) => b.memMB - a.memMB).map((p) => {
      const end = el('button', { onclick: () => ctl({ t: 'tool', op: 'kill', pid: p.pid, name: p.name, seq: ++toolSeq }) }, 'End');
      return el('tr', {}, el('td', {}, p.pid), el('td', {}, p.name), el('td', {}, p.memMB.toFixed(1)), el('td', {}, p.cpuS.toFixed(1)), el('td', {}, end));
    });
    const head = el('tr', {}, ...['PID', 'Name', 'MB', 'CPU s', ''].map((h) => el('th', {}, h)));
    return out.replaceChildren(el('table', {}, head, ...rows));
  }
  if (op === 'kill') return notice('The process was ended.');
  out.replaceChildren(el('pre', {}, JSON.stringify(data, null, 2)));
}

// --- the technician's controls ---

$('create').onsubmit = async (e) => {
  e.preventDefault();
  try {
    const created = await createSession($('tech-name').value.trim());
    location.hash = new URLSearchParams({ sid: created.sid, secret: created.secret });
    $('reason').textContent = '';
    delete $('reason').dataset.reason;
    agentInfo = null;
    attach(created);
  } catch (err) {
    notice(`Couldn't create a session: ${err.message}`);
  }
};

$('end').onclick = () => link?.send({ t: 'session.end' });
$('recording').onchange = (e) => link?.send({ t: 'rec.state', on: e.target.checked });
$('screenshot').onclick = async () => {
  const png = await screen.snapshot();
  if (!png) return notice('No picture yet.');
  el('a', { href: URL.createObjectURL(png), download: `screenshot-${session.sid}.png` }).click();
  link?.send({ t: 'shot.taken' });
};
$('perm-form').onsubmit = (e) => {
  e.preventDefault();
  link?.send({ t: 'perm.request', perm: $('perm-name').value });
};

$('reconnect').onclick = () => link?.send({ t: 'rtc.reset' });
$('clear-marks').onclick = () => ctl({ t: 'mark.clear' });
$('restart').onclick = () => ctl({ t: 'reboot', mode: 'normal' });
$('monitor').onchange = (e) => ctl({ t: 'monitor', i: Number(e.target.value) });
$('quality').onchange = (e) => ctl({ t: 'quality', name: e.target.value });
$('combo').replaceChildren(...COMBOS.map(([name, label]) => el('option', { value: name }, label)));
$('send-combo').onclick = () => ctl({ t: 'combo', name: $('combo').value });
$('type-form').onsubmit = (e) => {
  e.preventDefault();
  ctl({ t: 'type', text: $('type-text').value });
  $('type-text').value = '';
};

$('chat-form').onsubmit = (e) => {
  e.preventDefault();
  const text = $('chat-text').value;
  if (!text.trim() || !ctl({ t: 'chat', text })) return;
  addLine($('chat-log'), el('b', {}, 'You: '), text);
  $('chat-text').value = '';
};

$('clip-send').onclick = () => ctl({ t: 'clip', text: $('clip-out').value });

// Automatic clipboard sync: what the technician copies in this page, and
// what is on the technician's clipboard when the page gains the focus
// (copied elsewhere), goes to the customer once "clipboard" is allowed.
const syncingClip = () => $('clip-auto').checked && Boolean(agentInfo?.perms?.includes('clipboard'));

function syncClip(text) {
  if (!syncingClip() || typeof text !== 'string' || !text || text === clipSeen) return;
  if (ctl({ t: 'clip', text })) clipSeen = text;
}

// The selection of a text field is not part of the document's selection.
function selectedText() {
  const field = document.activeElement;
  if (typeof field?.selectionStart === 'number' && field.selectionEnd > field.selectionStart) {
    return field.value.slice(field.selectionStart, field.selectionEnd);
  }
  return String(document.getSelection());
}

document.addEventListener('copy', () => syncClip(selectedText()));
// Reading asks the technician's leave once: only when it will be sent.
window.addEventListener('focus', () => syncingClip() && navigator.clipboard?.readText().then(syncClip, () => {}));

$('term-open').onclick = () => rtc.send('term', JSON.stringify({ t: 'open' }));
$('term-close').onclick = () => rtc.send('term', JSON.stringify({ t: 'close' }));
$('term-form').onsubmit = (e) => {
  e.preventDefault();
  rtc.send('term', JSON.stringify({ t: 'in', data: $('term-in').value }));
  showTerm(`$ ${$('term-in').value}\n`);
  $('term-in').value = '';
};

$('tool-processes').onclick = () => ctl({ t: 'tool', op: 'processes', seq: ++toolSeq });
$('tool-sysinfo').onclick = () => ctl({ t: 'tool', op: 'sysinfo', seq: ++toolSeq });

// A console opened with #sid=…&secret=… (the demo prints such an address)
// attaches to that session at once.
const fromHash = new URLSearchParams(location.hash.slice(1));
if (fromHash.get('sid') && fromHash.get('secret')) attach({ sid: fromHash.get('sid'), secret: fromHash.get('secret') });
