/*
 * Tests the synthetic source through its public calls: opening, frame contents, monitor selection
 * and buffer reuse. Since frame n depends only on size and n, grabbed frames are compared with
 * Render, which serves as the reference and leaves the source's counter alone.
 */
#include "capture/synthetic_source.h"

#include <gtest/gtest.h>

#include <set>

namespace yvo::capture {
namespace {

TEST(SyntheticSourceTest, HasTheChosenSizeAndOneMonitor) {
  SyntheticSource src(640, 360);
  EXPECT_FALSE(src.Grab().has_value());  // not open yet
  ASSERT_TRUE(src.Open());
  auto img = src.Grab();
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->Width, 640);
  EXPECT_EQ((*img)->Height, 360);
  EXPECT_EQ((*img)->Stride, 640 * 4);
  ASSERT_EQ((*img)->Pix.size(), size_t(640 * 360 * 4));
  for (size_t i = 3; i < (*img)->Pix.size(); i += 4) ASSERT_EQ((*img)->Pix[i], 255);
  ASSERT_EQ(src.Monitors().size(), 1u);
  EXPECT_EQ(src.Current().W, 640);
  EXPECT_TRUE(src.Current().Primary);
  EXPECT_TRUE(src.Select(0));
  EXPECT_FALSE(src.Select(1));
  EXPECT_EQ(src.Name(), "Synthetic test pattern");
}

TEST(SyntheticSourceTest, ChangesBetweenGrabsAndIsDeterministic) {
  SyntheticSource a(320, 200), b(320, 200);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  std::vector<uint8_t> previous;
  for (uint64_t n = 0; n < 5; ++n) {
    auto fa = a.Grab(), fb = b.Grab();
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ((*fa)->Pix, (*fb)->Pix) << "frame " << n;
    EXPECT_EQ((*fa)->Pix, SyntheticSource::Render(320, 200, n).Pix);
    // On the first pass previous is empty, so this comparison starts to matter at frame 1.
    EXPECT_NE((*fa)->Pix, previous) << "frame " << n;
    previous = (*fa)->Pix;
  }
  // Text-like: both ink and paper present.
  int ink = 0;
  // The first byte of each pixel is 0x30 for ink and 0xf4 for paper. Ink must stay below half of
  // the pixels.
  for (size_t i = 0; i < previous.size(); i += 4) ink += previous[i] == 0x30;
  EXPECT_GT(ink, 100);
  EXPECT_LT(ink, int(previous.size() / 4 / 2));
}

TEST(SyntheticSourceTest, ReusesLetGoFramesButNeverOneStillHeld) {
  SyntheticSource src(64, 48);
  ASSERT_TRUE(src.Open());
  auto held = src.Grab();
  ASSERT_TRUE(held);
  std::set<const Image*> buffers;
  // Starts at 1 because the held frame took number 0. Each f is released at the end of its pass,
  // which frees its buffer for the next Grab.
  for (uint64_t n = 1; n < 8; ++n) {
    auto f = src.Grab();
    ASSERT_TRUE(f);
    EXPECT_NE(f->get(), held->get());
    EXPECT_EQ((*f)->Pix, SyntheticSource::Render(64, 48, n).Pix);
    buffers.insert(f->get());
  }
  EXPECT_EQ(buffers.size(), 1u) << "a frame let go is painted again, not reallocated";
  // Later grabs must not have painted over the held frame.
  EXPECT_EQ((*held)->Pix, SyntheticSource::Render(64, 48, 0).Pix);
}

}  // namespace
}  // namespace yvo::capture
