#include "video/scale.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace yvo::video {

std::pair<int, int> FitSize(int w, int h, int maxW, int maxH) {
  if (w < 1 || h < 1) return {0, 0};
  int64_t tw = w, th = h;
  if (tw > maxW) {
    th = th * maxW / tw;
    tw = maxW;
  }
  if (th > maxH) {
    tw = tw * maxH / th;
    th = maxH;
  }
  tw &= ~int64_t{1};
  th &= ~int64_t{1};
  if (tw < 1) tw = 2;
  if (th < 1) th = 2;
  return {static_cast<int>(tw), static_cast<int>(th)};
}

namespace {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

// Exact truncating division n / d for n ≤ 255·d and d ≤ 256 as
// (n · m) >> 24 in 32 bits: m = ⌊2^24/d⌋ + 1 overshoots by e ≤ d, and
// n·e < 2^24 keeps the error below one step.
constexpr int kShift = 24;
constexpr uint32_t magic(uint32_t d) { return (uint32_t{1} << kShift) / d + 1; }

// Plain per-pixel sums in 32 bits, for boxes too large for the 16-bit lanes.
void boxRowWide(const Image& src, uint8_t* out, int w, int ys0, int ys1, const std::vector<int>& xs0,
                const std::vector<int>& xs1) {
  for (int x = 0; x < w; ++x) {
    uint32_t s[4] = {0, 0, 0, 0};
    for (int yy = ys0; yy < ys1; ++yy) {
      const uint8_t* p = src.Pix.data() + static_cast<size_t>(yy) * src.Stride + xs0[x] * 4;
      for (int xx = xs0[x]; xx < xs1[x]; ++xx, p += 4) {
        s[0] += p[0];
        s[1] += p[1];
        s[2] += p[2];
        s[3] += p[3];
      }
    }
    uint32_t n = static_cast<uint32_t>((ys1 - ys0) * (xs1[x] - xs0[x]));
    for (int c = 0; c < 4; ++c) out[x * 4 + c] = static_cast<uint8_t>(s[c] / n);
  }
}

// col[i] = Σ rows[r][i] over n rows, widened to 16 bits.
void sumRows(const uint8_t* __restrict first, size_t stride, int n, size_t len, uint16_t* __restrict col) {
  if (n == 2) {
    const uint8_t* __restrict second = first + stride;
    for (size_t i = 0; i < len; ++i) col[i] = static_cast<uint16_t>(first[i] + second[i]);
    return;
  }
  for (size_t i = 0; i < len; ++i) col[i] = first[i];
  for (int r = 1; r < n; ++r) {
    const uint8_t* __restrict row = first + r * stride;
    for (size_t i = 0; i < len; ++i) col[i] = static_cast<uint16_t>(col[i] + row[i]);
  }
}

// out[i] = ⌊sum[i] / d⌋ through the per-lane magic numbers.
void divide(const uint16_t* __restrict sum, const uint32_t* __restrict mul, size_t len,
            uint8_t* __restrict out) {
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>((uint32_t{sum[i]} * mul[i]) >> kShift);
}

void divideShift(const uint16_t* __restrict sum, int shift, size_t len, uint8_t* __restrict out) {
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(sum[i] >> shift);
}

uint64_t load64(const uint16_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Exact ⌊n/d⌋ for 2 ≤ d ≤ 16 and n ≤ 255·d as the high half of n·m in 16
// bits, m = ⌊2^16/d⌋ + 1 (the same bound as above with 2^16). A lane with
// d = 1 gets m = 0 and keep = 0xffff, so it passes through unchanged.
void divideSmall(const uint16_t* __restrict sum, const uint16_t* __restrict mul,
                 const uint16_t* __restrict keep, size_t len, uint8_t* __restrict out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= len; i += 16) {
    auto ld = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i a =
        _mm_add_epi16(_mm_mulhi_epu16(ld(sum + i), ld(mul + i)), _mm_and_si128(ld(sum + i), ld(keep + i)));
    __m128i b = _mm_add_epi16(_mm_mulhi_epu16(ld(sum + i + 8), ld(mul + i + 8)),
                              _mm_and_si128(ld(sum + i + 8), ld(keep + i + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < len; ++i) {
    out[i] = static_cast<uint8_t>(((uint32_t{sum[i]} * mul[i]) >> 16) + (sum[i] & keep[i]));
  }
}

// Halving both ways in one pass: the 2 × 2 box of each output pixel summed
// in 16-bit lanes, shifted right by 2.
void halveRow(const uint8_t* __restrict r0, const uint8_t* __restrict r1, int w, uint8_t* __restrict out) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= w; x += 4) {
    auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i a0 = ld(r0 + x * 8), a1 = ld(r0 + x * 8 + 16);
    __m128i b0 = ld(r1 + x * 8), b1 = ld(r1 + x * 8 + 16);
    // Vertical sums of source pixels 0-1, 2-3, 4-5, 6-7.
    __m128i p01 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    __m128i p23 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    __m128i p45 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    __m128i p67 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    // Horizontal: even pixels plus odd pixels.
    __m128i q0 = _mm_add_epi16(_mm_unpacklo_epi64(p01, p23), _mm_unpackhi_epi64(p01, p23));
    __m128i q1 = _mm_add_epi16(_mm_unpacklo_epi64(p45, p67), _mm_unpackhi_epi64(p45, p67));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4),
                     _mm_packus_epi16(_mm_srli_epi16(q0, 2), _mm_srli_epi16(q1, 2)));
  }
#endif
  for (; x < w; ++x) {
    for (int c = 0; c < 4; ++c) {
      out[x * 4 + c] =
          static_cast<uint8_t>((r0[x * 8 + c] + r0[x * 8 + 4 + c] + r1[x * 8 + c] + r1[x * 8 + 4 + c]) >> 2);
    }
  }
}

// Where each destination column's box lies in the source, and what that
// allows when adding the boxes up.
struct boxColumns {
  std::vector<int> xs0, xs1;
  int maxCols = 1;
  // Every box sw/w columns wide, starting at x·sw/w.
  bool evenCols = false;
  int k = 0;
  // Boxes of up to four columns: a fixed number of loads, the unused ones
  // masked off, instead of a loop too short to pay for itself.
  std::vector<uint64_t> masks;
};

boxColumns columnsFor(int sw, int w) {
  boxColumns cols;
  cols.xs0.resize(w);
  cols.xs1.resize(w);
  for (int x = 0; x < w; ++x) {
    int a = static_cast<int>(int64_t{sw} * x / w);
    int b = static_cast<int>(int64_t{sw} * (x + 1) / w);
    if (b <= a) b = a + 1;
    cols.xs0[x] = a;
    cols.xs1[x] = b;
    cols.maxCols = std::max(cols.maxCols, b - a);
  }
  cols.evenCols = sw % w == 0;
  cols.k = sw / w;
  if (cols.maxCols <= 4) {
    cols.masks.resize(static_cast<size_t>(w) * 3);
    for (int x = 0; x < w; ++x) {
      for (int j = 1; j < 4; ++j)
        cols.masks[x * 3 + j - 1] = cols.xs1[x] - cols.xs0[x] > j ? ~uint64_t{0} : 0;
    }
  }
  return cols;
}

struct Divisors {
  int rows;
  std::vector<uint32_t> mul;
  std::vector<uint16_t> mul16, keep16;
};

// Divisor tables per box height, made on first use; rows take at most two
// heights.
class divisorCache {
 public:
  explicit divisorCache(const boxColumns& cols) : cols_(cols) {}

  const Divisors& For(int rows) {
    for (const Divisors& d : tables_) {
      if (d.rows == rows) return d;
    }
    const int w = static_cast<int>(cols_.xs0.size());
    Divisors t{rows, std::vector<uint32_t>(size_t(w) * 4), std::vector<uint16_t>(size_t(w) * 4),
               std::vector<uint16_t>(size_t(w) * 4)};
    for (int x = 0; x < w; ++x) {
      const uint32_t d = static_cast<uint32_t>(rows * (cols_.xs1[x] - cols_.xs0[x]));
      for (int ch = 0; ch < 4; ++ch) {
        t.mul[x * 4 + ch] = magic(d);
        t.mul16[x * 4 + ch] = d == 1 ? 0 : static_cast<uint16_t>((1u << 16) / d + 1);
        t.keep16[x * 4 + ch] = d == 1 ? 0xffff : 0;
      }
    }
    tables_.push_back(std::move(t));
    return tables_.back();
  }

 private:
  const boxColumns& cols_;
  std::vector<Divisors> tables_;
};

// Horizontal sums of the column sums `c` into `s`, w pixels: a pixel's four
// 16-bit lanes added as one 64-bit word; no lane can carry into the next as
// no box sum exceeds 16 bits. Out of line because inlined into BoxRows, g++
// 12 spends one more instruction a pixel on the two-column loop.
[[gnu::noinline]] void sumColumns(const uint16_t* c, const boxColumns& b, int w, uint16_t* s) {
  const int* xs0 = b.xs0.data();
  const int* xs1 = b.xs1.data();
  if (b.evenCols && b.k == 2) {
    for (int x = 0; x < w; ++x) {
      uint64_t v = load64(c + x * 8) + load64(c + x * 8 + 4);
      std::memcpy(s + x * 4, &v, 8);
    }
  } else if (b.evenCols && b.k == 1) {
    std::memcpy(s, c, static_cast<size_t>(w) * 4 * 2);
  } else if (b.maxCols <= 2) {
    const uint64_t* m = b.masks.data();
    for (int x = 0; x < w; ++x) {
      const uint16_t* p = c + xs0[x] * 4;
      uint64_t v = load64(p) + (load64(p + 4) & m[x * 3]);
      std::memcpy(s + x * 4, &v, 8);
    }
  } else if (b.maxCols <= 4) {
    const uint64_t* m = b.masks.data();
    for (int x = 0; x < w; ++x) {
      const uint16_t* p = c + xs0[x] * 4;
      uint64_t v = load64(p) + (load64(p + 4) & m[x * 3]) + (load64(p + 8) & m[x * 3 + 1]) +
                   (load64(p + 12) & m[x * 3 + 2]);
      std::memcpy(s + x * 4, &v, 8);
    }
  } else {
    for (int x = 0; x < w; ++x) {
      uint64_t v = 0;
      for (int xx = xs0[x]; xx < xs1[x]; ++xx) v += load64(c + xx * 4);
      std::memcpy(s + x * 4, &v, 8);
    }
  }
}

// A source without pixels gives transparent black.
void clearRows(Image& dst, int first, int end) {
  for (int y = first; y < end; ++y)
    std::memset(dst.Pix.data() + static_cast<size_t>(y) * dst.Stride, 0, dst.Width * 4u);
}

void halveRows(const Image& src, Image& dst, int first, int end) {
  for (int y = first; y < end; ++y) {
    const uint8_t* r0 = src.Pix.data() + static_cast<size_t>(2 * y) * src.Stride;
    halveRow(r0, r0 + src.Stride, dst.Width, dst.Pix.data() + static_cast<size_t>(y) * dst.Stride);
  }
}

}  // namespace

void BoxRows(const Image& src, Image& dst, int first, int end) {
  const int sw = src.Width, sh = src.Height, w = dst.Width, h = dst.Height;
  if (w <= 0 || h <= 0 || first >= end) return;
  if (sw <= 0 || sh <= 0) return clearRows(dst, first, end);
  if (sw == 2 * w && sh == 2 * h) return halveRows(src, dst, first, end);
  const boxColumns cols = columnsFor(sw, w);

  // Lanes of 16 bits hold a box sum of up to 257 pixels and the magic
  // division is exact up to 256; larger boxes take the 32-bit path. `col` is
  // padded so that the masked loads of narrow boxes stay inside.
  std::vector<uint16_t> col(static_cast<size_t>(sw) * 4 + 16);
  std::vector<uint16_t> sums(static_cast<size_t>(w) * 4);
  divisorCache divisors(cols);
  for (int y = first; y < end; ++y) {
    int ys0 = static_cast<int>(int64_t{sh} * y / h);
    int ys1 = static_cast<int>(int64_t{sh} * (y + 1) / h);
    if (ys1 <= ys0) ys1 = ys0 + 1;
    const int rows = ys1 - ys0;
    uint8_t* out = dst.Pix.data() + static_cast<size_t>(y) * dst.Stride;
    if (rows * cols.maxCols > 256) {
      boxRowWide(src, out, w, ys0, ys1, cols.xs0, cols.xs1);
      continue;
    }
    sumRows(src.Pix.data() + static_cast<size_t>(ys0) * src.Stride, src.Stride, rows,
            static_cast<size_t>(sw) * 4, col.data());
    sumColumns(col.data(), cols, w, sums.data());

    if (cols.evenCols) {
      const int n = rows * cols.k;
      if ((n & (n - 1)) == 0) {
        divideShift(sums.data(), std::countr_zero(static_cast<unsigned>(n)), sums.size(), out);
        continue;
      }
    }
    const Divisors& dv = divisors.For(rows);
    if (rows * cols.maxCols <= 16) {
      divideSmall(sums.data(), dv.mul16.data(), dv.keep16.data(), sums.size(), out);
    } else {
      divide(sums.data(), dv.mul.data(), sums.size(), out);
    }
  }
}

void parallelRows(int rows, int64_t pixels, int cores, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  if (pixels < 640 * 360 || cores <= 1) {
    fn(0, rows);
    return;
  }
  const int stripe = (rows + cores - 1) / cores;
  std::vector<std::jthread> workers;
  workers.reserve(cores);
  for (int first = stripe; first < rows; first += stripe) {
    const int end = std::min(rows, first + stripe);
    try {
      workers.emplace_back([&fn, first, end] { fn(first, end); });
    } catch (const std::system_error&) {
      fn(first, end);  // no thread to be had: do the stripe here
    }
  }
  // The first stripe runs here instead of idling while the others work.
  fn(0, std::min(rows, stripe));
}

void parallelRows(int rows, int64_t pixels, const std::function<void(int, int)>& fn) {
  parallelRows(rows, pixels, usableCores(), fn);
}

std::shared_ptr<const Image> ScaleInto(std::shared_ptr<Image>& dst, const std::shared_ptr<const Image>& src,
                                       int w, int h) {
  if (!src) return nullptr;
  if (src->Width == w && src->Height == h) return src;
  w = std::max(w, 0);
  h = std::max(h, 0);
  if (!dst || dst->Width != w || dst->Height != h || dst->Stride < w * 4 ||
      dst->Pix.size() < static_cast<size_t>(dst->Stride) * h) {
    auto img = std::make_shared<Image>();
    img->Width = w;
    img->Height = h;
    img->Stride = w * 4;
    img->Pix.resize(static_cast<size_t>(w) * 4 * h);
    dst = std::move(img);
  }
  const Image& s = *src;
  Image& d = *dst;
  parallelRows(h, int64_t{w} * h, [&](int first, int end) { BoxRows(s, d, first, end); });
  return dst;
}

}  // namespace yvo::video
