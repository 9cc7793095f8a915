#include "capture/synthetic_source.h"

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "capture/pixels.h"

namespace yvo::capture {

namespace {

constexpr int kLine = 20;     // pixels per text line
constexpr int kGlyphTop = 5;  // glyph rows within a line
constexpr int kGlyphBottom = 16;
constexpr int kScroll = 3;  // pixels per frame
constexpr int kBox = 64;

uint32_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return uint32_t(x);
}

void Fill(uint8_t* row, int x0, int x1, uint32_t rgba) {
  for (int x = x0; x < x1; ++x) std::memcpy(row + x * 4, &rgba, 4);
}

}  // namespace

SyntheticSource::SyntheticSource(int width, int height) : width_(width), height_(height) {}

Image SyntheticSource::Render(int width, int height, uint64_t n) {
  Image img = BlankImage(width, height);
  Paint(img, n);
  return img;
}

void SyntheticSource::Paint(Image& img, uint64_t n) {
  const int width = img.Width, height = img.Height;
  const uint32_t paper = 0xfff4f4f4u, ink = 0xff303030u;  // little-endian RGBA words
  const uint64_t scroll = n * kScroll;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = img.Pix.data() + size_t(y) * img.Stride;
    Fill(row, 0, width, paper);
    const uint64_t line = (y + scroll) / kLine;
    const int in = int((y + scroll) % kLine);
    if (in < kGlyphTop || in >= kGlyphBottom) continue;
    // Words of "glyphs": runs of 6-pixel cells with 2-pixel gaps, varying per line.
    int x = 16 + int(Mix(line * 7919) % 40);
    const int end = width - 16 - int(Mix(line * 104729) % (width / 3 + 1));
    for (uint64_t word = 0; x < end; ++word) {
      const uint32_t h = Mix(line * 1000003 + word);
      const int glyphs = 1 + int(h % 9);
      for (int g = 0; g < glyphs && x + 6 <= end; ++g, x += 8) {
        // Glyph stems: vary per glyph and row so it reads like text, not bars.
        const uint32_t gh = Mix(h + g * 31 + uint64_t(in) * 131);
        if (gh & 1) Fill(row, x, x + 2, ink);
        if (gh & 2) Fill(row, x + 2, x + 4, ink);
        if (gh & 4) Fill(row, x + 4, x + 6, ink);
      }
      x += 8;
    }
  }
  // A box bouncing across the frame, so every frame differs also without text.
  if (width > kBox && height > kBox) {
    const int spanX = width - kBox, spanY = height - kBox;
    const int bx = int((n * 7) % (2 * spanX)), by = int((n * 5) % (2 * spanY));
    const int x0 = bx < spanX ? bx : 2 * spanX - bx, y0 = by < spanY ? by : 2 * spanY - by;
    const uint32_t colour = 0xff000000u | (Mix(n / 30) & 0x00ffffffu);
    for (int y = y0; y < y0 + kBox; ++y) Fill(img.Pix.data() + size_t(y) * img.Stride, x0, x0 + kBox, colour);
  }
}

Result<> SyntheticSource::Open() {
  MutexLock l(mu_);
  open_ = true;
  return Ok();
}

Result<std::shared_ptr<const Image>> SyntheticSource::Grab() {
  uint64_t n;
  std::shared_ptr<Image> buf;
  {
    MutexLock l(mu_);
    if (!open_) return Fail("capture not open");
    n = frame_++;
    buf = freeBuffer();
  }
  Paint(*buf, n);
  return std::shared_ptr<const Image>(std::move(buf));
}

std::shared_ptr<Image> SyntheticSource::freeBuffer() {
  // Held only here: the caller has let go of the frame, so it can be reused.
  for (auto& b : buffers_) {
    if (b.use_count() == 1) return b;
  }
  auto b = std::make_shared<Image>(BlankImage(width_, height_));
  if (buffers_.size() < kBuffers) {
    buffers_.push_back(b);
  } else {
    buffers_[frame_ % kBuffers] = b;
  }
  return b;
}

Result<> SyntheticSource::Close() {
  MutexLock l(mu_);
  open_ = false;
  return Ok();
}

std::vector<Monitor> SyntheticSource::Monitors() { return {Current()}; }

Result<> SyntheticSource::Select(int index) {
  if (index != 0) return Fail("no such monitor");
  return Ok();
}

Monitor SyntheticSource::Current() {
  return Monitor{.Index = 0, .X = 0, .Y = 0, .W = width_, .H = height_, .Primary = true};
}

}  // namespace yvo::capture
