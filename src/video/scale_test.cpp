/*
 * Checks the resizer three ways: hand-worked tables for FitSize and small images, a slow reference
 * filter against ScaleInto on random pixels, and call counting for parallelRows. makeImage() and
 * px() build and address the images, taking the stride into account. The reference picks its boxes
 * by the same integer formula as BoxRows and divides plainly, so results are compared byte for
 * byte with no tolerance. A change to rounding or box edges therefore has to be made in both
 * places.
 */
#include "video/scale.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace yvo::video {
namespace {

// A stride of 0 means tightly packed rows. A larger one leaves padding after each row, and Pix
// covers the padding too.
std::shared_ptr<Image> makeImage(int w, int h, int stride = 0) {
  auto img = std::make_shared<Image>();
  img->Width = w;
  img->Height = h;
  img->Stride = stride ? stride : w * 4;
  img->Pix.assign(static_cast<size_t>(img->Stride) * h, 0);
  return img;
}

uint8_t* px(Image& img, int x, int y) { return img.Pix.data() + static_cast<size_t>(y) * img.Stride + x * 4; }
const uint8_t* px(const Image& img, int x, int y) {
  return img.Pix.data() + static_cast<size_t>(y) * img.Stride + x * 4;
}

// The box filter written the obvious way, to hold the fast one to.
Image reference(const Image& s, int w, int h) {
  Image d{w, h, w * 4, std::vector<uint8_t>(static_cast<size_t>(w) * 4 * h)};
  for (int y = 0; y < h; ++y) {
    int ys0 = s.Height * y / h, ys1 = s.Height * (y + 1) / h;
    // An empty box is widened to one source pixel, which makes enlarging repeat pixels. From 2 to
    // 4 columns, x = 0 gives [0, 0) and becomes [0, 1). Shrinking 3 to 2 gives [0, 1) and [1, 3),
    // uneven but without gap or overlap.
    if (ys1 <= ys0) ys1 = ys0 + 1;
    for (int x = 0; x < w; ++x) {
      int xs0 = s.Width * x / w, xs1 = s.Width * (x + 1) / w;
      if (xs1 <= xs0) xs1 = xs0 + 1;
      for (int c = 0; c < 4; ++c) {
        unsigned sum = 0, n = 0;
        for (int yy = ys0; yy < ys1; ++yy)
          for (int xx = xs0; xx < xs1; ++xx, ++n) sum += px(s, xx, yy)[c];
        px(d, x, y)[c] = static_cast<uint8_t>(sum / n);
      }
    }
  }
  return d;
}

TEST(FitSize, Table) {
  struct Case {
    int w, h, maxW, maxH, wantW, wantH;
  };
  // In the first row the width step turns 2880 × 1800 into 1920 × 1200, still too tall for 1080,
  // so the height step cuts the width to 1920 · 1080 / 1200 = 1728. Odd results round down to
  // even: 1365 × 767 becomes 1364 × 766.
  const Case cases[] = {
      {2880, 1800, 1920, 1080, 1728, 1080},
      {2880, 1800, 2560, 1440, 2304, 1440},
      {2880, 1800, 1280, 720, 1152, 720},
      {1366, 768, 1920, 1080, 1366, 768},
      {1365, 767, 1920, 1080, 1364, 766},
      {1, 1, 1920, 1080, 2, 2},
      {0, 100, 1920, 1080, 0, 0},
      {100, -1, 1920, 1080, 0, 0},
      {3840, 2160, 1920, 1080, 1920, 1080},
      // Too tall after the width step: both sides shrink again.
      {1000, 4000, 500, 1000, 250, 1000},
      // A sliver keeps at least 2 pixels a side.
      {10000, 10, 1920, 1080, 1920, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH);
    auto [w, h] = FitSize(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
  }
}

TEST(ScaleInto, SameSizeReturnsSourceAndLeavesDestination) {
  std::shared_ptr<const Image> src = makeImage(1920, 1080);
  auto dst = makeImage(10, 10);
  // The second reference keeps the old image alive, so a replacement could not turn up at the same
  // address and pass the comparison.
  auto before = dst;
  auto got = ScaleInto(dst, src, 1920, 1080);
  EXPECT_EQ(got.get(), src.get());
  EXPECT_EQ(dst.get(), before.get());
  EXPECT_EQ(dst->Width, 10);
}

TEST(ScaleInto, SmallCases) {
  struct Case {
    const char* name;
    int sw, sh;
    std::vector<uint8_t> src;  // one channel; the others are zero
    int w, h;
    std::vector<uint8_t> want;
  };
  // Averages truncate: the bottom right block is (255 + 255 + 255 + 254) / 4 = 254, and in the 3
  // to 2 case the second box is (20 + 31) / 2 = 25.
  const Case cases[] = {
      {"2x2 blocks truncate",
       4,
       4,
       {1, 2, 9, 9, 2, 2, 9, 9, 0, 0, 255, 255, 0, 1, 255, 254},
       2,
       2,
       {1, 9, 0, 254}},
      {"3 to 2 uneven boxes", 3, 1, {10, 20, 31}, 2, 1, {10, 25}},
      {"enlarging repeats", 2, 2, {1, 2, 3, 4}, 4, 4, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"mixed: shrink x, enlarge y", 4, 1, {10, 20, 30, 41}, 2, 2, {15, 35, 15, 35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = makeImage(c.sw, c.sh);
    for (int i = 0; i < c.sw * c.sh; ++i) {
      src->Pix[i * 4] = c.src[i];
      // Values differ per channel, with zero in the middle two and 255 in alpha, so sums leaking
      // from one channel into another would show below.
      src->Pix[i * 4 + 3] = 255;
    }
    // Starts out null, so ScaleInto has to allocate the image, store it here and return the same
    // one.
    std::shared_ptr<Image> dst;
    auto got = ScaleInto(dst, src, c.w, c.h);
    ASSERT_EQ(got.get(), dst.get());
    ASSERT_EQ(got->Width, c.w);
    ASSERT_EQ(got->Height, c.h);
    std::vector<uint8_t> red;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        red.push_back(px(*got, x, y)[0]);
        EXPECT_EQ(px(*got, x, y)[1], 0);
        EXPECT_EQ(px(*got, x, y)[3], 255);
      }
    EXPECT_EQ(red, c.want);
  }
}

TEST(ScaleInto, ReusesDestinationOfTheRightSizeOnly) {
  std::shared_ptr<const Image> src = makeImage(8, 8);
  auto dst = makeImage(4, 4);
  std::fill(dst->Pix.begin(), dst->Pix.end(), 0xAB);  // must be overwritten in full
  Image* kept = dst.get();
  auto got = ScaleInto(dst, src, 4, 4);
  EXPECT_EQ(got.get(), kept);
  EXPECT_EQ(dst.get(), kept);
  // The source is all zeros, so a maximum of 0 proves that none of the 0xAB filling is left.
  EXPECT_EQ(*std::max_element(got->Pix.begin(), got->Pix.end()), 0);

  // `got` still holds the old image during this call, so the new one is bound to have another
  // address.
  got = ScaleInto(dst, src, 2, 2);
  EXPECT_NE(dst.get(), kept);
  EXPECT_EQ(got.get(), dst.get());
  EXPECT_EQ(got->Width, 2);
  EXPECT_EQ(got->Height, 2);
}

TEST(ScaleInto, NegativeSizeIsEmptyAndNullSourceIsNull) {
  std::shared_ptr<const Image> src = makeImage(8, 8);
  std::shared_ptr<Image> dst;
  // Negative sides are clamped to 0 one by one, giving an empty 0 × 4 image and not null. Null is
  // kept for a missing source.
  auto got = ScaleInto(dst, src, -3, 4);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Width, 0);
  EXPECT_EQ(got->Height, 4);
  EXPECT_EQ(ScaleInto(dst, nullptr, 4, 4), nullptr);
}

// Random pixels, padded strides and ratios that hit every path: whole
// factors, uneven boxes, enlarging, boxes too big for 16-bit lanes, and jobs
// large enough to be split over threads.
TEST(ScaleInto, MatchesReferenceOnRandomImages) {
  // 16 × 16 to 1 × 1 sits right at the limit of the 16-bit path: 256 · 255 = 65,280 still fits.
  // 300 × 300 to 7 × 5 has boxes of up to 43 × 60 pixels and goes through the 32-bit sums. 17 × 9
  // to 4 × 2 has boxes five columns wide, past the masked loads.
  const std::tuple<int, int, int, int> sizes[] = {
      {64, 36, 32, 18},       {30, 10, 15, 5},          {60, 40, 36, 24},
      {97, 53, 31, 17},       {31, 17, 97, 53},         {40, 40, 40, 20},
      {300, 300, 7, 5},       {1000, 7, 3, 7},          {5, 3, 5, 3 * 7},
      {17, 9, 4, 2},          {16, 16, 1, 1},           {1600, 900, 640, 360},
      {1281, 721, 1280, 720}, {2880, 1800, 1728, 1080},
  };
  std::mt19937 rng(7);
  for (auto [sw, sh, w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << sw << "x" << sh << " -> " << w << "x" << h);
    // Twelve extra bytes a row make three padding pixels, filled with noise as well, so code that
    // took the stride for w · 4 would read wrong values.
    auto src = makeImage(sw, sh, sw * 4 + 12);
    for (auto& b : src->Pix) b = static_cast<uint8_t>(rng());
    std::shared_ptr<Image> dst;
    auto got = ScaleInto(dst, src, w, h);
    Image want = reference(*src, w, h);
    ASSERT_EQ(got->Width, w);
    ASSERT_EQ(got->Height, h);
    // Ends the comparison soon after five mismatches, so a broken path does not flood the log.
    int bad = 0;
    for (int y = 0; y < h && bad < 5; ++y)
      for (int x = 0; x < w && bad < 5; ++x)
        for (int c = 0; c < 4; ++c)
          if (px(*got, x, y)[c] != px(want, x, y)[c]) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << int(px(*got, x, y)[c])
                          << " want " << int(px(want, x, y)[c]);
            ++bad;
          }
  }
}

TEST(ParallelRows, SplitsOnlyLargeJobsAndCoversEveryRowOnce) {
  struct Case {
    int w, h, cores;
    bool split;
  };
  // 640 × 359 is one row short of the threshold and 640 × 360 exactly on it, which already splits.
  // 40000 × 7 has fewer rows than cores, so stripes are one row high and 7 calls are expected.
  const Case cases[] = {
      {640, 359, 4, false},  {640, 360, 4, true}, {640, 360, 1, false},
      {1920, 1080, 8, true}, {40000, 7, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.cores);
    // The callback runs on several threads at once and they share the counters below. After
    // parallelRows returns the workers are done, so the checks read without the lock.
    std::mutex mu;
    std::vector<int> hits(c.h);
    std::set<std::thread::id> threads;
    int calls = 0;
    parallelRows(c.h, int64_t{c.w} * c.h, c.cores, [&](int first, int end) {
      std::lock_guard lock(mu);
      ++calls;
      threads.insert(std::this_thread::get_id());
      for (int y = first; y < end; ++y) ++hits[y];
    });
    // Exactly 1 for each row catches gaps as well as overlapping stripes.
    EXPECT_EQ(hits, std::vector<int>(c.h, 1));
    if (c.split) {
      // Holds for the sizes in the table, not in general: stripe height is rounded up, so 10 rows
      // on 8 cores would make stripes of 2 and just 5 calls.
      EXPECT_EQ(calls, std::min(c.cores, c.h));
      EXPECT_GT(threads.size(), 1u);
    } else {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
    }
  }
}

}  // namespace
}  // namespace yvo::video
