/*
 * Works on 32-bit pixels in buffers the caller owns and keeps no state between calls. CopyOutBGRX
 * hands each line to Row, which swaps red and blue and forces alpha to 255. DrawCursor then blends
 * into that frame, so it has to run after the copy, which overwrites every pixel. CursorPNG takes
 * the same premultiplied image but divides the alpha back out before it deflates the rows and
 * wraps them in chunks.
 */
#include "capture/pixels.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace yvo::capture {

namespace {

// Eight pixels at a time in GCC vector types: plain shifts and masks, so the
// same code is vectorised with SSE2 on x86-64 and NEON on arm64.
using U32x8 = uint32_t __attribute__((vector_size(32)));

// Bytes B=1, G=2, R=3, X=9 load little-endian as 0x09030201 and become 0xff010203, stored as 3, 2,
// 1, 255.
inline uint32_t Swizzle(uint32_t p) {
  return (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | 0xff000000u;
}

// The memcpy loads and stores let rows start at any alignment. A width of 19 takes two rounds of
// eight, then three single pixels, so nothing past w is touched.
void Row(const uint8_t* src, uint8_t* dst, int w) {
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    U32x8 p;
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

void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The length counts the data alone, while the CRC covers type and data; hence start is taken after
// the length is written.
void PutChunk(Bytes& out, std::string_view type, const Bytes& data) {
  PutU32(out, uint32_t(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  PutU32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

}  // namespace

void CopyOutBGRX(const uint8_t* src, int srcStride, int w, int h, Image& dst) {
  for (int y = 0; y < h; ++y) Row(src + size_t(y) * srcStride, dst.Pix.data() + size_t(y) * dst.Stride, w);
}

void DrawCursor(Image& dst, const CursorImage& c, int x, int y) {
  // With x = 0 and HotX = 1, left is -1: drawing starts at column 0 and reads the image from its
  // column 1.
  const int left = x - c.HotX, top = y - c.HotY;
  const int x0 = std::max(0, left), x1 = std::min(dst.Width, left + c.W);
  const int y0 = std::max(0, top), y1 = std::min(dst.Height, top + c.H);
  for (int row = y0; row < y1; ++row) {
    const uint8_t* s = c.Pix.data() + (size_t(row - top) * c.W + (x0 - left)) * 4;
    uint8_t* d = dst.Pix.data() + size_t(row) * dst.Stride + size_t(x0) * 4;
    for (int col = x0; col < x1; ++col, s += 4, d += 4) {
      const unsigned a = s[3];
      // Colour bytes under zero alpha would otherwise be added to the frame.
      if (a == 0) continue;
      const unsigned keep = 255 - a;  // premultiplied "over"
      // Adding 127 rounds to nearest. The cap holds colours larger than their alpha, which could
      // sum past 255.
      for (int k = 0; k < 3; ++k) d[k] = uint8_t(std::min(255u, s[k] + (d[k] * keep + 127) / 255));
    }
  }
}

Bytes CursorPNG(const CursorImage& c) {
  // Each row: filter type 0, then the pixels with their colour divided back out of the alpha.
  Bytes raw;
  raw.reserve(size_t(c.H) * (1 + size_t(c.W) * 4));
  for (int y = 0; y < c.H; ++y) {
    raw.push_back(0);
    for (int x = 0; x < c.W; ++x) {
      const uint8_t* p = &c.Pix[(size_t(y) * c.W + x) * 4];
      const unsigned a = p[3];
      // Colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. Zero alpha must not reach the
      // division.
      for (int k = 0; k < 3; ++k) raw.push_back(a == 0 ? 0 : uint8_t(std::min(255u, (p[k] * 255u + a / 2) / a)));
      raw.push_back(uint8_t(a));
    }
  }
  // The bound is the worst case; compress2 replaces it with the real size, to which packed is then
  // cut.
  uLongf packedSize = compressBound(uLong(raw.size()));
  Bytes packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), Z_BEST_SPEED) != Z_OK) return {};
  packed.resize(packedSize);

  Bytes header;
  PutU32(header, uint32_t(c.W));
  PutU32(header, uint32_t(c.H));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter choice, no interlace
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", {});
  return out;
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
