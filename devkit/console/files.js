// Files both ways on the "file" channel, and the customer's folders.
const CHUNK = 16384;

const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
const sha256 = async (data) => hex(await crypto.subtle.digest('SHA-256', data));
const newId = () => crypto.randomUUID().replaceAll('-', '').slice(0, 16);

function sizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1 << 20) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1 << 20)).toFixed(1)} MB`;
}

export class FilesPanel {
  constructor({ root, rtc, note }) {
    this.rtc = rtc;
    this.note = note;
    this.el = Object.fromEntries(['pick', 'send', 'transfers', 'path', 'list', 'up', 'listing'].map((k) => [k, root.querySelector(`[data-files=${k}]`)]));
    this.incoming = null; // { id, name, size, parts, got, row }
    this.outgoing = new Map(); // id -> row, until "saved" or "error"
    this.parent = '';
    this.el.send.onclick = () => this.el.pick.files[0] && this.send(this.el.pick.files[0]);
    this.el.list.onclick = () => this.list(this.el.path.value);
    this.el.path.onkeydown = (e) => e.key === 'Enter' && this.list(this.el.path.value);
    this.el.up.onclick = () => this.list(this.parent);
  }

  async send(file) {
    const id = newId();
    const data = await file.arrayBuffer();
    const row = this.#row(`→ ${file.name} (${sizeText(file.size)})`, id);
    this.outgoing.set(id, row);
    if (!this.rtc.send('file', JSON.stringify({ t: 'put', id, name: file.name, size: file.size }))) {
      return this.#done(row, 'not connected');
    }
    for (let at = 0; at < data.byteLength; at += CHUNK) {
      await this.rtc.drained('file');
      if (!this.rtc.send('file', data.slice(at, at + CHUNK))) return this.#done(row, 'connection lost');
      this.#progress(row, Math.min(at + CHUNK, data.byteLength) / data.byteLength);
    }
    this.rtc.send('file', JSON.stringify({ t: 'end', id, sha256: await sha256(data) }));
    this.#progress(row, 1);
    row.status.textContent = 'checking…';
  }

  list(path) {
    this.rtc.send('file', JSON.stringify({ t: 'list', path }));
  }

  fetch(path) {
    this.rtc.send('file', JSON.stringify({ t: 'get', id: newId(), path }));
  }

  // One message from the agent on "file".
  async message(data) {
    if (typeof data !== 'string') return this.#chunk(data);
    const msg = JSON.parse(data);
    switch (msg.t) {
      case 'listing':
        return this.#listing(msg);
      case 'saved':
        return this.#done(this.outgoing.get(msg.id), `saved as ${msg.name}`, 'ok');
      case 'error':
        if (this.incoming?.id === msg.id) this.incoming = null;
        return this.#done(this.outgoing.get(msg.id) ?? this.#row('file', msg.id), msg.error, 'error');
      case 'begin':
        return this.#begin(msg);
      case 'end':
        return this.#end(msg);
    }
  }

  #begin({ id, name, size, byCustomer }) {
    const row = this.#row(`← ${name} (${sizeText(size)})${byCustomer ? ', from the customer' : ''}`, id);
    const cancel = Object.assign(document.createElement('button'), { textContent: 'Cancel' });
    cancel.onclick = () => {
      this.rtc.send('file', JSON.stringify({ t: 'cancel', id }));
      this.incoming = null;
      this.#done(row, 'cancelled', 'error');
    };
    row.status.replaceChildren(cancel);
    this.incoming = { id, name, size, parts: [], got: 0, row };
  }

  #chunk(buffer) {
    const inc = this.incoming;
    if (!inc) return;
    inc.parts.push(buffer);
    inc.got += buffer.byteLength;
    this.#progress(inc.row, inc.size ? inc.got / inc.size : 1);
  }

  async #end({ id, sha256: announced }) {
    const inc = this.incoming;
    if (inc?.id !== id) return;
    this.incoming = null;
    const blob = new Blob(inc.parts);
    const digest = await sha256(await blob.arrayBuffer());
    const link = Object.assign(document.createElement('a'), {
      href: URL.createObjectURL(blob),
      download: inc.name,
      textContent: digest === announced ? 'save (SHA-256 matches)' : 'save (SHA-256 DIFFERS)',
    });
    link.dataset.sha256 = digest;
    link.dataset.intact = String(digest === announced);
    inc.row.status.replaceChildren(link);
    this.#progress(inc.row, 1);
  }

  #listing({ path, parent, entries, error, cut }) {
    this.el.path.value = path;
    this.parent = parent ?? '';
    this.el.up.disabled = !path;
    if (error) {
      this.el.listing.replaceChildren(Object.assign(document.createElement('li'), { textContent: error, className: 'error' }));
      return;
    }
    this.el.listing.replaceChildren(
      ...entries.map((e) => {
        const li = document.createElement('li');
        const name = Object.assign(document.createElement('button'), { textContent: e.dir ? `📁 ${e.name}` : e.name, className: 'link' });
        name.onclick = () => (e.dir ? this.list(e.path) : this.fetch(e.path));
        name.title = e.dir ? 'open' : 'fetch this file';
        li.append(name, e.dir ? '' : ` ${sizeText(e.size)}`);
        li.dataset.path = e.path;
        return li;
      }),
    );
    // The agent lists as many names of a folder as one message carries.
    if (cut) this.el.listing.append(Object.assign(document.createElement('li'), { textContent: `Only ${entries.length} of the names in this folder are shown.`, className: 'muted' }));
  }

  #row(label, id) {
    const li = document.createElement('li');
    li.dataset.id = id;
    const progress = Object.assign(document.createElement('progress'), { max: 1, value: 0 });
    const status = document.createElement('span');
    li.append(`${label} `, progress, ' ', status);
    this.el.transfers.prepend(li);
    return Object.assign(li, { progress, status });
  }

  #progress(row, fraction) {
    row.progress.value = fraction;
  }

  #done(row, text, kind = 'error') {
    if (!row) return;
    this.outgoing.delete(row.dataset.id);
    row.status.textContent = text;
    row.status.className = kind;
    this.note?.(text);
  }
}
