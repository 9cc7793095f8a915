// Turning the technician's mouse, wheel and keys into "ctl" and "ptr"
// messages. Positions are fractions of the shared monitor.
import { KEY_NAMES } from './keys.js';

const round4 = (v) => Math.round(v * 10000) / 10000;

// Where a point of the view falls on a frame drawn with object-fit:
// contain; null outside the picture.
export function fractionOf(point, view, frame) {
  const picture = pictureIn(view, frame);
  if (!picture) return null;
  const x = (point.x - view.left - picture.left) / picture.width;
  const y = (point.y - view.top - picture.top) / picture.height;
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x: round4(x), y: round4(y) };
}

// The other way: where fractions of the frame fall in the view, relative to
// its top left corner, and the scale the frame is drawn at; null without a
// picture or for a position that is not a fraction.
export function pointOf({ x, y }, view, frame) {
  const picture = pictureIn(view, frame);
  const fraction = (v) => typeof v === 'number' && v >= 0 && v <= 1;
  if (!picture || !fraction(x) || !fraction(y)) return null;
  return { x: picture.left + x * picture.width, y: picture.top + y * picture.height, scale: picture.scale };
}

// The rectangle a frame drawn with object-fit: contain takes in the view.
function pictureIn(view, frame) {
  if (!frame.width || !frame.height || !view.width || !view.height) return null;
  const scale = Math.min(view.width / frame.width, view.height / frame.height);
  const width = frame.width * scale, height = frame.height * scale;
  return { left: (view.width - width) / 2, top: (view.height - height) / 2, width, height, scale };
}

// Wheel amounts in pixels, one notch being 120 in Chromium; lines and pages
// are scaled to match.
export function wheelMessage(event) {
  const unit = [1, 40, 800][event.deltaMode] ?? 1;
  const dx = Math.round(event.deltaX * unit), dy = Math.round(event.deltaY * unit);
  return dx || dy ? { t: 'wheel', dx, dy } : null;
}

// Repeats are left out: the customer's computer repeats held keys itself.
export function keyMessage(event, down) {
  if (!KEY_NAMES.has(event.code) || (down && event.repeat)) return null;
  return { t: 'key', code: event.code, down };
}

export function buttonMessage(event, down, at) {
  if (event.button > 2) return null;
  return { t: 'btn', b: event.button, down, x: at.x, y: at.y };
}
