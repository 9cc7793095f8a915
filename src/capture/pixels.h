// Pixel work shared by the X11 source, its tests and the benchmarks: the
// BGRX → RGBA copy-out, drawing the pointer into a frame and the pointer's
// image as PNG for a console that draws it itself. No Xlib here.
#pragma once

#include <cstdint>
#include <vector>

#include "base/encoding.h"
#include "base/image.h"

namespace yvo::capture {

// A pointer image: premultiplied R, G, B, A bytes per pixel, rows without gaps.
struct CursorImage {
  int W = 0;
  int H = 0;
  int HotX = 0;
  int HotY = 0;
  uint64_t Serial = 0;  // the server's number for this image; 0: unknown
  std::vector<uint8_t> Pix;
};

// Converts w×h pixels of B, G, R, X bytes (rows of srcStride bytes) into dst,
// which must already be w×h, as R, G, B, 255.
void CopyOutBGRX(const uint8_t* src, int srcStride, int w, int h, Image& dst);

// Draws the pointer with its hot spot at (x, y) of dst, clipped to dst.
void DrawCursor(Image& dst, const CursorImage& c, int x, int y);

// The pointer image as a PNG file (8-bit RGBA, straight alpha).
Bytes CursorPNG(const CursorImage& c);

// A w×h RGBA image with tight rows, zeroed.
Image BlankImage(int w, int h);

}  // namespace yvo::capture
