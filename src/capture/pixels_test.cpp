/*
 * Checks the pixel routines against small images with known results. The copy-out is compared
 * pixel by pixel over several widths and strides. The pointer tests share one 2×2 cursor whose
 * four pixels each exercise a different blend, first well inside a frame and then across its
 * edges.
 */
#include "capture/pixels.h"

#include <gtest/gtest.h>

namespace yvo::capture {
namespace {

TEST(CopyOutTest, SwapsRedAndBlueAndSetsAlphaAcrossWidthsAndStrides) {
  struct Case {
    // Width 7 runs only the scalar tail, 8 exactly one vector, and 19 two vectors plus three
    // single pixels. Strides 40 and 80 leave 8 and 4 bytes of padding per row.
    int w, h, stride;
  };
  // Widths below, at and past the vector width; padded rows as XShm gives them.
  for (Case c : {Case{1, 1, 4}, Case{7, 3, 28}, Case{8, 2, 40}, Case{19, 4, 80}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    // Padding keeps 0xee, so a copy that ignored the stride would show wrong colours from the
    // second row on.
    std::vector<uint8_t> src(size_t(c.stride) * c.h, 0xee);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint8_t* p = &src[size_t(y) * c.stride + x * 4];
        p[0] = uint8_t(x * 3);      // B
        p[1] = uint8_t(y * 5 + 1);  // G
        p[2] = uint8_t(200 - x);    // R
        // The unused byte varies and is never 255, so the alpha check below fails if it is merely
        // copied.
        p[3] = uint8_t(x & 1 ? 0 : 0x7f);
      }
    Image dst = BlankImage(c.w, c.h);
    CopyOutBGRX(src.data(), c.stride, c.w, c.h, dst);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* q = &dst.Pix[size_t(y) * dst.Stride + x * 4];
        ASSERT_EQ(q[0], uint8_t(200 - x)) << x << "," << y;
        ASSERT_EQ(q[1], uint8_t(y * 5 + 1));
        ASSERT_EQ(q[2], uint8_t(x * 3));
        ASSERT_EQ(q[3], 255);
      }
  }
}

CursorImage TwoByTwo() {
  // Opaque white, half-transparent black (premultiplied), transparent, opaque red.
  return CursorImage{.W = 2,
                     .H = 2,
                     .HotX = 1,
                     .HotY = 1,
                     .Pix = {255, 255, 255, 255, 0, 0, 0, 128, 9, 9, 9, 0, 255, 0, 0, 255}};
}

TEST(DrawCursorTest, BlendsPremultipliedPixelsAtTheHotSpot) {
  Image img = BlankImage(4, 4);
  for (size_t i = 0; i < img.Pix.size(); ++i) img.Pix[i] = 200;
  DrawCursor(img, TwoByTwo(), 2, 2);  // top left of the cursor at (1, 1)
  auto px = [&](int x, int y) {
    return std::vector<uint8_t>(&img.Pix[(y * 4 + x) * 4], &img.Pix[(y * 4 + x) * 4 + 3]);
  };
  EXPECT_EQ(px(1, 1), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_EQ(px(2, 1), (std::vector<uint8_t>{100, 100, 100}));  // 200 × 127/255
  // The cursor pixel here has colour 9 but alpha 0: it must be skipped, not added.
  EXPECT_EQ(px(1, 2), (std::vector<uint8_t>{200, 200, 200}));
  EXPECT_EQ(px(2, 2), (std::vector<uint8_t>{255, 0, 0}));
  EXPECT_EQ(px(0, 0), (std::vector<uint8_t>{200, 200, 200}));
  EXPECT_EQ(px(3, 3), (std::vector<uint8_t>{200, 200, 200}));
}

TEST(DrawCursorTest, ClipsAtEveryEdge) {
  struct Case {
    int x, y;
    int wantX, wantY;  // where the opaque red corner lands, or -1 when clipped
  };
  // Red is cursor pixel (1, 1), which is also the hot spot, so it lands exactly at (x, y) when
  // that is inside. At (4, 4) only the white corner is visible, at (3, 3).
  for (Case c : {Case{0, 0, 0, 0}, Case{-1, 3, -1, -1}, Case{3, 3, 3, 3}, Case{4, 4, -1, -1},
                 Case{100, -100, -1, -1}}) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    Image img = BlankImage(4, 4);
    DrawCursor(img, TwoByTwo(), c.x, c.y);  // out-of-bounds writes show under the sanitizers
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Green tells red from the white pixel, which also has 255 in its first byte.
        const bool red = img.Pix[(y * 4 + x) * 4] == 255 && img.Pix[(y * 4 + x) * 4 + 1] == 0;
        EXPECT_EQ(red, x == c.wantX && y == c.wantY) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace yvo::capture
