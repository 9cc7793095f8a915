// The customer's pointer drawn over the picture: the agent reports where it
// is on "ptr" ("cur") and each new shape once on "ctl" ("curshape"), and
// leaves it out of the frames unless the session is being recorded.
import { pointOf } from './input.js';

// Shapes are few; a peer that keeps inventing new ones only costs this many.
const MAX_SHAPES = 64;
const ARROW = {
  url: `data:image/svg+xml,${encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="12" height="19"><path d="M.5.5v16l4-4 3 6 2-1-3-6h5.5z" fill="#fff" stroke="#000"/></svg>',
  )}`,
  hx: 0,
  hy: 0,
};

export class RemotePointer {
  constructor(img) {
    this.img = img;
    this.shapes = new Map(); // id → { url, hx, hy }
    this.last = null; // the last "cur"
  }

  shape({ id, png, hx, hy }) {
    if (typeof id !== 'string' || typeof png !== 'string' || !/^[A-Za-z0-9+/]+=*$/.test(png)) return false;
    this.shapes.delete(id);
    if (this.shapes.size >= MAX_SHAPES) this.shapes.delete(this.shapes.keys().next().value);
    this.shapes.set(id, { url: `data:image/png;base64,${png}`, hx: Number(hx) || 0, hy: Number(hy) || 0 });
    return this.last?.s === id;
  }

  move(msg) {
    this.last = msg;
  }

  // Places the image for the view's rectangle and the frame's size; hidden
  // while the pointer is, when it is already in the frames ("f") and
  // without a picture.
  draw(view, frame) {
    const m = this.last;
    const at = m?.v === true && m.f !== true ? pointOf(m, view, frame) : null;
    this.img.hidden = !at;
    if (!at) return;
    const shape = this.shapes.get(m.s) ?? ARROW;
    if (this.img.getAttribute('src') !== shape.url) this.img.src = shape.url;
    this.img.style.transform = `translate(${at.x - shape.hx * at.scale}px, ${at.y - shape.hy * at.scale}px) scale(${at.scale})`;
  }
}
