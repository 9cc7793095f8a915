// The pointer: its image from XFixes and its position.
#include <X11/extensions/Xfixes.h>

#include "capture/internal/x11_capture.h"

namespace yvo::capture {

namespace {

// XFixes hands over each pixel in an unsigned long, 8 bytes wide on 64-bit Linux, so the array
// can't be copied as 32-bit words. The shifts take RGBA from the low 32 bits: 0x80402010 becomes
// the bytes 40 20 10 80, still premultiplied.
std::shared_ptr<const CursorImage> Convert(const XFixesCursorImage& ci) {
  auto out = std::make_shared<CursorImage>();
  out->W = ci.width;
  out->H = ci.height;
  out->HotX = ci.xhot;
  out->HotY = ci.yhot;
  out->Serial = ci.cursor_serial;
  out->Pix.resize(size_t(ci.width) * ci.height * 4);
  for (size_t i = 0; i < size_t(ci.width) * ci.height; ++i) {
    const unsigned long p = ci.pixels[i];  // premultiplied ARGB in a long
    out->Pix[i * 4 + 0] = uint8_t(p >> 16);
    out->Pix[i * 4 + 1] = uint8_t(p >> 8);
    out->Pix[i * 4 + 2] = uint8_t(p);
    out->Pix[i * 4 + 3] = uint8_t(p >> 24);
  }
  return out;
}

}  // namespace

// Position and image come from one reply. The serial decides whether `known` is handed back as it
// is or a new image is built; a null `known` forces the conversion.
std::optional<PointerNow> ReadPointer(x11::Conn& c, const std::shared_ptr<const CursorImage>& known) {
  XFixesCursorImage* ci = XFixesGetCursorImage(c.Get());
  if (ci == nullptr) return std::nullopt;
  PointerNow now{.x = ci->x, .y = ci->y, .image = known};
  if (!known || known->Serial != ci->cursor_serial) now.image = Convert(*ci);
  XFree(ci);
  return now;
}

std::shared_ptr<const CursorImage> ReadCursor(x11::Conn& c) {
  auto now = ReadPointer(c, nullptr);
  return now ? now->image : nullptr;
}

// False when the pointer is on another X screen than this root window.
bool QueryPointer(x11::Conn& c, int* x, int* y) {
  Window root, child;
  int wx, wy;
  unsigned mask;
  return XQueryPointer(c.Get(), c.Root(), &root, &child, x, y, &wx, &wy, &mask) != 0;
}

}  // namespace yvo::capture
