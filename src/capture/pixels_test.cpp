/*
 * Checks the pixel code against values worked out by hand, byte by byte. The pointer tests share
 * one 2×2 image whose four pixels cover the opaque, half-transparent and fully transparent cases.
 * The PNG tests read the file back with zlib, so they check the decoded rows and not the
 * compressed bytes, which may differ between zlib builds.
 */
#include "capture/pixels.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace yvo::capture {
namespace {

TEST(CopyOutTest, SwapsRedAndBlueAndSetsAlphaAcrossWidthsAndStrides) {
  struct Case {
    int w, h, stride;
  };
  // Widths below, at and past the vector width; padded rows as XShm gives them.
  for (Case c : {Case{1, 1, 4}, Case{7, 3, 28}, Case{8, 2, 40}, Case{19, 4, 80}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    // The filler stays in the row padding, 8 bytes for width 8 and 4 for width 19, so a copy that
    // ignores the stride picks up wrong pixels.
    std::vector<uint8_t> src(size_t(c.stride) * c.h, 0xee);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint8_t* p = &src[size_t(y) * c.stride + x * 4];
        p[0] = uint8_t(x * 3);      // B
        p[1] = uint8_t(y * 5 + 1);  // G
        p[2] = uint8_t(200 - x);    // R
        // The fourth byte is never 255, so the alpha expected below can't come from copying it.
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

// The transparent pixel has colour 9 on purpose: blending that skips the alpha check would add it
// to the frame. The hot spot is the red pixel, so red lands exactly where the pointer is drawn.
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
  // Under the transparent pixel the background stays 200, not 209.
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
  // At (0, 0) only the red pixel is inside. At (-1, 3) the image covers columns -2 and -1, so
  // nothing is drawn. At (4, 4) just the white pixel shows, at (3, 3).
  for (Case c : {Case{0, 0, 0, 0}, Case{-1, 3, -1, -1}, Case{3, 3, 3, 3}, Case{4, 4, -1, -1},
                 Case{100, -100, -1, -1}}) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    Image img = BlankImage(4, 4);
    DrawCursor(img, TwoByTwo(), c.x, c.y);  // out-of-bounds writes show under the sanitizers
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Green is checked as well because the white pixel also has red at 255.
        const bool red = img.Pix[(y * 4 + x) * 4] == 255 && img.Pix[(y * 4 + x) * 4 + 1] == 0;
        EXPECT_EQ(red, x == c.wantX && y == c.wantY) << x << "," << y;
      }
  }
}

uint32_t U32At(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(CursorPNGTest, IsAValidRGBAFileWithStraightAlpha) {
  const Bytes png = CursorPNG(TwoByTwo());
  // The sum is the signature, the whole IHDR chunk (12 bytes of framing and 13 of data), and the
  // framing of IDAT and IEND. Being strictly greater means IDAT holds some data.
  ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  // Walk the chunks, checking each CRC; keep the header and the pixel data.
  Bytes header, packed;
  std::vector<std::string> types;
  // A chunk is length, type, data and CRC, so it takes 12 bytes more than its data; IEND with no
  // data still fits the condition.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = U32At(png, at);
    ASSERT_LE(at + 12 + len, png.size());
    const std::string type(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
    EXPECT_EQ(U32At(png, at + 8 + len), crc32(0, png.data() + at + 4, len + 4)) << type;
    const Bytes data(png.begin() + long(at) + 8, png.begin() + long(at + 8 + len));
    if (type == "IHDR") header = data;
    if (type == "IDAT") packed.insert(packed.end(), data.begin(), data.end());
    types.push_back(type);
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(header, (Bytes{0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0}));
  // Two rows, each a filter byte and two pixels of four bytes.
  Bytes raw(2 * (1 + 2 * 4));
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawSize, packed.data(), packed.size()), Z_OK);
  ASSERT_EQ(rawSize, raw.size());
  // Half-transparent black stays black; a transparent pixel's colour is dropped.
  EXPECT_EQ(raw, (Bytes{0, 255, 255, 255, 255, 0, 0, 0, 128,  //
                        0, 0, 0, 0, 0, 255, 0, 0, 255}));
}

TEST(CursorPNGTest, UndoesThePremultiplication) {
  CursorImage c{.W = 1, .H = 1, .Pix = {64, 32, 0, 128}};  // straight (128, 64, 0) at half alpha
  const Bytes png = CursorPNG(c);
  // IDAT begins at 33, after the signature and IHDR. Its length comes first, and its data starts 8
  // bytes further on.
  const uint32_t idatLen = U32At(png, 8 + 25);
  Bytes raw(5);
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawSize, png.data() + 8 + 25 + 8, idatLen), Z_OK);
  // The leading 0 is the filter byte. Green 32 comes back as (8160 + 64) / 128, which truncates to
  // 64.
  EXPECT_EQ(raw, (Bytes{0, 128, 64, 0, 128}));
}

}  // namespace
}  // namespace yvo::capture
