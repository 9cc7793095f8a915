/*
 * Converts captured BGRX rows to opaque RGBA, blends a pointer image over a frame, and makes
 * zeroed frames. Rows are addressed through their strides, so padding in the source is skipped.
 * The copy-out trusts the caller for matching sizes, while the pointer is clipped here.
 */
#include "capture/pixels.h"

#include <algorithm>
#include <cstring>

namespace yvo::capture {

namespace {

// Eight pixels at a time in GCC vector types: plain shifts and masks, so the
// same code is vectorised with SSE2 on x86-64 and NEON on arm64.
using U32x8 = uint32_t __attribute__((vector_size(32)));

// On little-endian words, 0x00112233 (bytes 33 22 11 00) becomes 0xff332211 (bytes 11 22 33 ff).
inline uint32_t Swizzle(uint32_t p) {
  return (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | 0xff000000u;
}

void Row(const uint8_t* src, uint8_t* dst, int w) {
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    U32x8 p;
    // memcpy because rows need not be aligned for the vector type.
    std::memcpy(&p, src + i * 4, sizeof p);
    U32x8 q = (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | 0xff000000u;
    std::memcpy(dst + i * 4, &q, sizeof q);
  }
  for (; i < w; ++i) {
    uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    p = Swizzle(p);
    std::memcpy(dst + i * 4, &p, 4);
  }
}

}  // namespace

void CopyOutBGRX(const uint8_t* src, int srcStride, int w, int h, Image& dst) {
  for (int y = 0; y < h; ++y) Row(src + size_t(y) * srcStride, dst.Pix.data() + size_t(y) * dst.Stride, w);
}

void DrawCursor(Image& dst, const CursorImage& c, int x, int y) {
  const int left = x - c.HotX, top = y - c.HotY;
  const int x0 = std::max(0, left), x1 = std::min(dst.Width, left + c.W);
  const int y0 = std::max(0, top), y1 = std::min(dst.Height, top + c.H);
  for (int row = y0; row < y1; ++row) {
    // Skips the clipped part: with left = -1, x0 is 0 and reading starts at cursor column 1.
    const uint8_t* s = c.Pix.data() + (size_t(row - top) * c.W + (x0 - left)) * 4;
    uint8_t* d = dst.Pix.data() + size_t(row) * dst.Stride + size_t(x0) * 4;
    for (int col = x0; col < x1; ++col, s += 4, d += 4) {
      const unsigned a = s[3];
      if (a == 0) continue;
      const unsigned keep = 255 - a;  // premultiplied "over"
      // Adding 127 rounds to nearest; min keeps colour larger than its alpha from wrapping. Frame
      // alpha is left alone.
      for (int k = 0; k < 3; ++k) d[k] = uint8_t(std::min(255u, s[k] + (d[k] * keep + 127) / 255));
    }
  }
}

Image BlankImage(int w, int h) {
  Image img;
  img.Width = std::max(0, w);
  img.Height = std::max(0, h);
  img.Stride = img.Width * 4;
  img.Pix.assign(size_t(img.Stride) * img.Height, 0);
  return img;
}

}  // namespace yvo::capture
