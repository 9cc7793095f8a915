// The customer's screen: the H.264 video, or still frames when there is no
// video, the customer's pointer over it and the technician's input on top.
import { buttonMessage, fractionOf, keyMessage, wheelMessage } from './input.js';
import { RemotePointer } from './pointer.js';
import { StillAssembler } from './stills.js';

const MAX_MARK_POINTS = 2000; // the agent takes no longer mark

export class ScreenView {
  // laser(): the technician points and draws instead of controlling.
  constructor({ stage, video, canvas, cursor, send, controlling, laser }) {
    Object.assign(this, { stage, video, canvas, send, controlling, laser });
    this.stroke = null; // the points of the mark being drawn
    this.stills = new StillAssembler();
    this.cursor = new RemotePointer(cursor);
    new ResizeObserver(() => this.#drawPointer()).observe(stage);
    this.mode = 'none'; // 'video' or 'stills': whichever showed a frame last
    this.pendingMove = null;
    video.addEventListener('resize', () => this.#show('video'));
    this.#listen();
  }

  setStream(stream) {
    this.video.srcObject = stream;
    this.video.play().catch(() => {});
  }

  async still(buffer) {
    const done = this.stills.push(buffer);
    if (!done) return;
    let bitmap;
    try {
      bitmap = await createImageBitmap(new Blob([done.jpeg], { type: 'image/jpeg' }));
    } catch {
      return; // a file that does not decode: wait for the next one
    }
    if (this.canvas.width !== bitmap.width || this.canvas.height !== bitmap.height) {
      Object.assign(this.canvas, { width: bitmap.width, height: bitmap.height });
    }
    this.canvas.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close();
    this.#show('stills');
  }

  clear() {
    this.video.srcObject = null;
    this.cursor.move(null);
    this.#show('none');
  }

  // "cur" from "ptr".
  pointer(msg) {
    this.cursor.move(msg);
    this.#drawPointer();
  }

  // "curshape" from "ctl".
  pointerShape(msg) {
    if (this.cursor.shape(msg)) this.#drawPointer();
  }

  // What the technician sees, as a PNG blob.
  snapshot() {
    const { width, height } = this.#frameSize();
    if (!width) return Promise.resolve(null);
    const out = Object.assign(document.createElement('canvas'), { width, height });
    out.getContext('2d').drawImage(this.mode === 'video' ? this.video : this.canvas, 0, 0);
    return new Promise((resolve) => out.toBlob(resolve, 'image/png'));
  }

  #show(mode) {
    this.mode = mode;
    this.stage.dataset.mode = mode;
    this.#drawPointer();
  }

  #drawPointer() {
    this.cursor.draw(this.stage.getBoundingClientRect(), this.#frameSize());
  }

  #frameSize() {
    if (this.mode === 'video') return { width: this.video.videoWidth, height: this.video.videoHeight };
    if (this.mode === 'stills') return { width: this.canvas.width, height: this.canvas.height };
    return { width: 0, height: 0 };
  }

  #at(event) {
    return fractionOf({ x: event.clientX, y: event.clientY }, this.stage.getBoundingClientRect(), this.#frameSize());
  }

  #input(label, msg) {
    if (msg && this.controlling()) this.send(label, msg);
  }

  // In laser mode: the dot follows the mouse, a drag draws a mark.
  #point(at) {
    this.send('ptr', { t: 'laser', ...at });
    if (this.stroke && this.stroke.length < MAX_MARK_POINTS) this.stroke.push([at.x, at.y]);
  }

  #draw(down, at) {
    if (down) {
      this.stroke = [[at.x, at.y]];
      return;
    }
    if (this.stroke?.length >= 2) this.send('ctl', { t: 'mark', pts: this.stroke });
    this.stroke = null;
  }

  #listen() {
    const stage = this.stage;
    stage.addEventListener('pointermove', (e) => {
      const at = this.#at(e);
      if (!at) return;
      // One move per animation frame is plenty; the channel drops late ones.
      if (!this.pendingMove) requestAnimationFrame(() => {
        if (this.laser()) this.#point(this.pendingMove);
        else this.#input('ptr', this.pendingMove);
        this.pendingMove = null;
      });
      this.pendingMove = at;
    });
    for (const [type, down] of [['pointerdown', true], ['pointerup', false]]) {
      stage.addEventListener(type, (e) => {
        const at = this.#at(e);
        if (!at) return;
        if (down) stage.focus();
        e.preventDefault();
        if (this.laser()) this.#draw(down, at);
        else this.#input('ctl', buttonMessage(e, down, at));
      });
    }
    stage.addEventListener('contextmenu', (e) => e.preventDefault());
    stage.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.#input('ctl', wheelMessage(e));
    }, { passive: false });
    for (const [type, down] of [['keydown', true], ['keyup', false]]) {
      stage.addEventListener(type, (e) => {
        const msg = keyMessage(e, down);
        if (msg || e.repeat) e.preventDefault();
        this.#input('ctl', msg);
      });
    }
    // Keys still held when the view loses the focus would stay down remotely.
    stage.addEventListener('blur', () => this.#input('ctl', { t: 'release' }));
  }
}
