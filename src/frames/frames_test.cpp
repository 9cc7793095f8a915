/*
 * Tests the cutting of files into chunks, the image hash, the downscale and the encoder that joins
 * them. Small generators make images whose bytes are known in advance, so a wrong pixel can be
 * traced to its place. Encoder output takes the way a console would: joinFrame checks the chunk
 * headers and puts the file together, then decode turns it back into RGBA pixels to compare with
 * the source. Most encoder tests make a fresh Encoder, because its frame id and last hash carry
 * over from one Encode call to the next.
 */
#include "frames/frames.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

namespace yvo::frames {
namespace {

// R = x, G = y: every pixel of a small image names its own position.
Image positions(int w, int h, int stride = 0) {
  // A stride of 0 stands for tightly packed rows; a larger one leaves padding at the end of each
  // row.
  Image img{w, h, stride != 0 ? stride : w * 4, {}};
  // Padding keeps the value 0xEE, which differs from the fixed blue and alpha bytes, so a copy
  // that strays into the padding shows up in the checks.
  img.Pix.assign(size_t(img.Stride) * size_t(h), 0xEE);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img.Pix[size_t(y) * size_t(img.Stride) + size_t(x) * 4];
      // The cast wraps at 256, so positions are unique only in images up to 256 pixels on a side.
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 0x5A;
      p[3] = 0xFF;
    }
  }
  return img;
}

// Flat 16 x 16 blocks of varying colour: content JPEG keeps almost exactly.
Image blocks(int w, int h, int seed = 0) {
  Image img{w, h, w * 4, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // The seed shifts the colour of every block: the top left one is (40, 40, 40) for seed 0 and
      // (77, 99, 123) for seed 1. The remainder by 180 keeps the colours within 40 to 219.
      const int b = (x / 16) * 7 + (y / 16) * 13 + seed;
      uint8_t* p = &img.Pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(40 + (b * 37) % 180);
      p[1] = uint8_t(40 + (b * 59) % 180);
      p[2] = uint8_t(40 + (b * 83) % 180);
      p[3] = 0xFF;
    }
  }
  return img;
}

// Random bytes in all four channels, which JPEG compresses poorly, so files come out large. The
// fixed generator seed gives the same image on each run.
Image noise(int w, int h) {
  Image img{w, h, w * 4, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  std::mt19937 rng(7);
  for (auto& b : img.Pix) b = uint8_t(rng());
  return img;
}

// Checks every header of one frame's chunks and joins the payloads.
Bytes joinFrame(const std::vector<Bytes>& chunks, uint32_t wantID) {
  Bytes file;
  for (size_t i = 0; i < chunks.size(); i++) {
    const Bytes& c = chunks[i];
    SCOPED_TRACE("chunk " + std::to_string(i));
    // Strictly greater, since even the last chunk must carry at least one payload byte after its
    // header.
    EXPECT_GT(c.size(), kChunkHeader);
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(c.size(), kChunkHeader + kChunkPayload);
    }
    EXPECT_EQ(c[0], 0x50);
    EXPECT_EQ(c[1], 0x01);
    EXPECT_EQ(c[2], 0x01);
    EXPECT_EQ(c[3], 0x00);
    EXPECT_EQ(uint32_t(c[4]) << 24 | uint32_t(c[5]) << 16 | uint32_t(c[6]) << 8 | c[7], wantID);
    EXPECT_EQ(size_t(c[8]) << 8 | c[9], i);
    EXPECT_EQ(size_t(c[10]) << 8 | c[11], chunks.size());
    file.insert(file.end(), c.begin() + kChunkHeader, c.end());
  }
  return file;
}

// Failures are recorded with ADD_FAILURE and the function still returns, so the caller's own
// checks run on whatever image came out. The result is RGBA with rows of w * 4 bytes, the layout
// of the generated images, which allows a comparison byte by byte.
Image decode(const Bytes& file) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, samp = 0, space = 0;
  Image img;
  if (tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &samp, &space) == 0) {
    img = Image{w, h, w * 4, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
    if (tjDecompress2(tj, file.data(), file.size(), img.Pix.data(), w, img.Stride, h, TJPF_RGBA, 0) != 0) {
      ADD_FAILURE() << "decode: " << tjGetErrorStr2(tj);
    }
  } else {
    ADD_FAILURE() << "not a JPEG file: " << tjGetErrorStr2(tj);
  }
  tjDestroy(tj);
  return img;
}

// True when the file has a baseline frame header (SOF0) and no other kind.
bool isBaseline(const Bytes& file) {
  bool sof0 = false;
  for (size_t i = 0; i + 1 < file.size(); i++) {
    // Scanning byte pairs is enough here: inside compressed JPEG data a 0xFF is followed by 0x00
    // or a restart marker, never by a frame header code.
    if (file[i] != 0xFF) continue;
    const uint8_t m = file[i + 1];
    if (m == 0xC0) sof0 = true;
    // C4, C8 and CC lie in the same range but do not start a frame: they are the Huffman table, a
    // reserved code and the arithmetic coding table.
    if (m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return false;
  }
  return sof0;
}

TEST(Chunk, CutsAtSixteenKilobytes) {
  // lastChunk includes the 12 header bytes: 3 * 16384 + 100 bytes make three full chunks and a
  // fourth of 12 + 100 = 112. The sizes 16384 and 16385 sit on both sides of the first cut, and
  // 67108864 is the largest file allowed, 4096 full chunks.
  struct Case {
    size_t size;
    size_t count;
    size_t lastChunk;
  } cases[] = {
      {1, 1, 13}, {16384, 1, 16396}, {16385, 2, 13}, {3 * 16384 + 100, 4, 112}, {67108864, 4096, 16396},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes file(c.size);
    // The i >> 14 term adds the chunk number. Without it each chunk would hold the same bytes, as
    // 16384 * 7 is a multiple of 256, and two swapped payloads would go unnoticed.
    for (size_t i = 0; i < file.size(); i++) file[i] = uint8_t(i * 7 + (i >> 14));
    auto chunks = Chunk(0x0A0B0C0D, file);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
    ASSERT_EQ(chunks->size(), c.count);
    EXPECT_EQ(chunks->back().size(), c.lastChunk);
    EXPECT_TRUE(joinFrame(*chunks, 0x0A0B0C0D) == file);
  }
}

TEST(Chunk, HeaderBytesAreBigEndian) {
  // One byte more than a full payload is the smallest file that gives two chunks. The four id
  // bytes all differ, so a wrong byte order cannot pass.
  auto chunks = Chunk(0x0A0B0C0D, Bytes(16385, 0x33));
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  const Bytes first((*chunks)[0].begin(), (*chunks)[0].begin() + 12);
  const Bytes second((*chunks)[1].begin(), (*chunks)[1].begin() + 12);
  EXPECT_EQ(first, (Bytes{0x50, 0x01, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(second, (Bytes{0x50, 0x01, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x00, 0x02}));
  EXPECT_EQ((*chunks)[1][12], 0x33);
}

TEST(Chunk, RejectsEmptyAndOversizedFiles) {
  // The second size is one byte above kMaxFileSize and would need chunk number 4097.
  for (size_t size : {size_t(0), size_t(67108865)}) {
    SCOPED_TRACE(size);
    auto chunks = Chunk(1, Bytes(size));
    ASSERT_FALSE(chunks.has_value());
    EXPECT_TRUE(Is(chunks.error(), ErrFrameSize));
    EXPECT_EQ(chunks.error().Text(), "frame size out of range");
  }
}

TEST(HashImage, KnownValues) {
  // The pixel bytes and the four size bytes together spell test strings
  // whose FNV-1a values are published.
  auto image = [](int w, int h, std::string pix) { return Image{w, h, 0, Bytes(pix.begin(), pix.end())}; };
  // "foobar" comes together from the pixels "fo", the width 0x626F stored low byte first as "ob",
  // and the height 0x7261 stored as "ar". The third case adds bits above the low 16, which must
  // not change the hash.
  struct Case {
    const char* name;
    Image img;
    uint64_t want;
  } cases[] = {
      {"four zero bytes", image(0, 0, ""), 0x4d25767f9dce13f5ULL},
      {"foobar", image(0x626F, 0x7261, "fo"), 0x85944171f73967e8ULL},
      {"sizes cut to 16 bits", image(0x1626F, 0x37261, "fo"), 0x85944171f73967e8ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(hashImage(c.img), c.want) << c.name;
}

TEST(HashImage, SizeAndEveryByteCount) {
  const Image a = positions(2, 1);
  // Both images hold the same eight bytes, so only the width and height can make the hashes
  // differ.
  Image sameBytesOtherSize = a;
  sameBytesOtherSize.Width = 1;
  sameBytesOtherSize.Height = 2;
  sameBytesOtherSize.Stride = 4;
  EXPECT_NE(hashImage(a), hashImage(sameBytesOtherSize));

  const Image big = blocks(64, 64);
  // Byte 3 is the alpha of the first pixel: a change there must count too, although JPEG does not
  // store alpha.
  for (size_t at : {size_t(0), size_t(3), big.Pix.size() / 2, big.Pix.size() - 1}) {
    Image changed = big;
    changed.Pix[at] ^= 1;
    EXPECT_NE(hashImage(big), hashImage(changed)) << "byte " << at;
  }
}

TEST(Downscale, PicksNearestSourcePixels) {
  // Source positions round down: 5 columns to 3 gives x * 5 / 3 = 0, 1, 3, and the height is 3 * 3
  // / 5 = 1. A target wider than the source repeats pixels, as 2 to 4 gives 0, 0, 1, 1.
  struct Case {
    int w, h, stride, width;
    int wantHeight;
    std::vector<int> xs, ys;  // source column of each new column, source row of each new row
  } cases[] = {
      {4, 2, 0, 2, 1, {0, 2}, {0}},
      {3, 3, 0, 2, 2, {0, 1}, {0, 1}},
      {5, 3, 0, 3, 1, {0, 1, 3}, {0}},
      {100, 1, 0, 10, 1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, {0}},  // height 0 becomes 1
      {2, 2, 0, 4, 4, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {3, 4, 16, 2, 2, {0, 1}, {0, 2}},  // padded source rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to width " + std::to_string(c.width));
    const Image src = positions(c.w, c.h, c.stride);
    const Image out = downscale(src, c.width);
    // These are ASSERTs because the loops below index out.Pix, xs and ys by the sizes checked
    // here.
    ASSERT_EQ(out.Width, c.width);
    ASSERT_EQ(out.Height, c.wantHeight);
    ASSERT_EQ(out.Stride, c.width * 4);
    ASSERT_EQ(out.Pix.size(), size_t(c.width) * size_t(c.wantHeight) * 4);
    for (int y = 0; y < out.Height; y++) {
      for (int x = 0; x < out.Width; x++) {
        const uint8_t* p = &out.Pix[(size_t(y) * size_t(out.Width) + size_t(x)) * 4];
        EXPECT_EQ(p[0], c.xs[size_t(x)]) << "x " << x << " y " << y;
        EXPECT_EQ(p[1], c.ys[size_t(y)]) << "x " << x << " y " << y;
        EXPECT_EQ(p[2], 0x5A);
        EXPECT_EQ(p[3], 0xFF);
      }
    }
  }
}

TEST(Downscale, NothingToScale) {
  EXPECT_EQ(downscale(positions(4, 4), 0).Width, 0);
  EXPECT_EQ(downscale(Image{}, 10).Width, 0);
  // A 4 x 4 image needs 64 bytes; with 10 left, the size fields claim more than the buffer holds.
  Image shortBuffer = positions(4, 4);
  shortBuffer.Pix.resize(10);
  EXPECT_EQ(downscale(shortBuffer, 2).Width, 0);
}

TEST(Encoder, StartsAsDescribed) {
  const Encoder e = NewEncoder();
  EXPECT_EQ(e.Quality, 60);
  EXPECT_EQ(e.MaxWidth, 1920);
  EXPECT_EQ(e.NextID(), 0u);
  EXPECT_EQ(e.LastHash(), 0u);
}

TEST(Encoder, SkipsRepeatsAndNumbersFramesWithoutGaps) {
  // Small frames are hashed in line, large ones beside the compression.
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{1280, 720}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Image a = blocks(w, h, 0);
    const Image b = blocks(w, h, 1);
    Image aPadded{w, h, w * 4 + 8, {}};  // a's pixels in rows of another stride
    aPadded.Pix.resize(size_t(aPadded.Stride) * size_t(h));
    for (int y = 0; y < h; y++) {
      std::copy_n(&a.Pix[size_t(y) * size_t(a.Stride)], w * 4,
                  &aPadded.Pix[size_t(y) * size_t(aPadded.Stride)]);
    }
    // Only the last encoded frame counts as a repeat: a comes back after b and gets the new id 2,
    // though it was already sent as 0. Skipped frames take no id, so nine steps use just the ids 0
    // to 4.
    struct Step {
      const Image* img;
      int wantID;  // -1: nothing sent
    } steps[] = {
        {&a, 0}, {&a, -1}, {&b, 1}, {&b, -1}, {&b, -1}, {&a, 2}, {&b, 3}, {&aPadded, 4}, {&aPadded, -1},
    };
    Encoder e = NewEncoder();
    for (size_t i = 0; i < std::size(steps); i++) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Image copy = *steps[i].img;  // equal content in another object
      auto chunks = e.Encode(copy);
      ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
      if (steps[i].wantID < 0) {
        // A repeat is a success with an empty list, not an error.
        EXPECT_TRUE(chunks->empty());
        continue;
      }
      ASSERT_FALSE(chunks->empty());
      const Image back = decode(joinFrame(*chunks, uint32_t(steps[i].wantID)));
      EXPECT_EQ(back.Width, w);
      EXPECT_EQ(back.Height, h);
      // Runs for both sizes, so the hash must be the same whichever way Encode computes it.
      EXPECT_EQ(e.LastHash(), hashImage(copy));
      EXPECT_EQ(e.NextID(), uint32_t(steps[i].wantID + 1));
    }
  }
}

TEST(Encoder, ScalesWideFramesBeforeHashingAndCompressing) {
  // Only the width is limited: 1920 x 1200 passes unchanged. 2560 x 1440 becomes 1920 * 1440 /
  // 2560 = 1080 high, and 1000 x 10 becomes 640 * 10 / 1000 = 6, rounded down.
  struct Case {
    int w, h, maxWidth;
    int wantW, wantH;
  } cases[] = {
      {2560, 1440, 1920, 1920, 1080}, {1920, 1200, 1920, 1920, 1200}, {2560, 1440, 0, 2560, 1440},
      {2560, 1440, -1, 2560, 1440},   {1000, 10, 640, 640, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.maxWidth));
    Encoder e = NewEncoder();
    e.MaxWidth = c.maxWidth;
    const Image img = blocks(c.w, c.h);
    auto chunks = e.Encode(img);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
    const Image back = decode(joinFrame(*chunks, 0));
    EXPECT_EQ(back.Width, c.wantW);
    EXPECT_EQ(back.Height, c.wantH);
    const bool scaled = c.wantW != c.w;
    // The hash of a wide frame is that of its scaled copy, so repeats are judged on the pixels
    // that get compressed.
    EXPECT_EQ(e.LastHash(), hashImage(scaled ? downscale(img, c.wantW) : img));
  }
}

TEST(Encoder, WritesBaselineJpegCloseToTheImage) {
  Encoder e = NewEncoder();
  const Image img = blocks(256, 128);
  auto chunks = e.Encode(img);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
  const Bytes file = joinFrame(*chunks, 0);
  EXPECT_TRUE(isBaseline(file));
  const Image back = decode(file);
  // The loops below index back.Pix by the size of img, so a mismatch has to end the test here.
  ASSERT_EQ(back.Pix.size(), img.Pix.size());
  // Edges between blocks ring a little; block centres stay near their colour.
  long total = 0;
  for (size_t i = 0; i < img.Pix.size(); i++) {
    // Every fourth byte is alpha, which JPEG drops, so it stays out of the sum. The mean below
    // therefore divides by three quarters of the buffer size.
    if (i % 4 != 3) total += std::abs(int(img.Pix[i]) - int(back.Pix[i]));
  }
  EXPECT_LT(double(total) / double(img.Pix.size() * 3 / 4), 6.0);
  // Starting at 8 in steps of 16 lands in the middle of each flat block, away from its edges.
  for (int y = 8; y < img.Height; y += 16) {
    for (int x = 8; x < img.Width; x += 16) {
      const size_t at = (size_t(y) * size_t(img.Width) + size_t(x)) * 4;
      for (size_t ch = 0; ch < 3; ch++) {
        EXPECT_NEAR(back.Pix[at + ch], img.Pix[at + ch], 10) << "x " << x << " y " << y << " channel " << ch;
      }
    }
  }
}

TEST(Encoder, QualityChangesTheFile) {
  const Image img = noise(128, 128);
  size_t sizes[2];
  int qualities[2] = {20, 95};
  for (int i = 0; i < 2; i++) {
    // A new encoder for each quality: the image is the same, so a shared one would take the second
    // call for a repeat and return no chunks.
    Encoder e = NewEncoder();
    e.Quality = qualities[i];
    auto chunks = e.Encode(img);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
    sizes[i] = joinFrame(*chunks, 0).size();
  }
  EXPECT_LT(sizes[0] * 2, sizes[1]);
}

TEST(Encoder, LargeFramesSpanManyChunks) {
  Encoder e = NewEncoder();
  auto chunks = e.Encode(noise(1280, 720));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
  // More than four chunks means at least four full payloads, a file of over 65536 bytes.
  EXPECT_GT(chunks->size(), 4u);
  const Image back = decode(joinFrame(*chunks, 0));
  EXPECT_EQ(back.Width, 1280);
  EXPECT_EQ(back.Height, 720);
}

TEST(Encoder, RejectedFramesChangeNothing) {
  Image shortBuffer = blocks(16, 16);
  shortBuffer.Pix.resize(shortBuffer.Pix.size() - 1);
  Image narrowStride = blocks(16, 16);
  // A row of 16 pixels needs 64 bytes, so a stride of 60 would make rows overlap.
  narrowStride.Stride = 60;
  struct Case {
    const char* name;
    std::shared_ptr<const Image> img;
    const Error* want;  // null: the JPEG library's own error
  } cases[] = {
      {"no image", nullptr, &ErrEmptyFrame},
      {"1x0", std::make_shared<Image>(Image{1, 0, 4, {}}), &ErrEmptyFrame},
      {"0x1", std::make_shared<Image>(Image{0, 1, 0, {}}), &ErrEmptyFrame},
      {"negative width", std::make_shared<Image>(Image{-4, 4, 16, Bytes(64)}), &ErrEmptyFrame},
      {"short buffer", std::make_shared<Image>(shortBuffer), &ErrFrameBuffer},
      {"stride below the width", std::make_shared<Image>(narrowStride), &ErrFrameBuffer},
      {"beyond JPEG's size limit", std::make_shared<Image>(Image{70000, 1, 280000, Bytes(280000)}), nullptr},
  };
  Encoder e = NewEncoder();
  // Without a limit the 70000 pixel wide image reaches the JPEG compressor at full width; the
  // default of 1920 would scale it down first and it would not fail.
  e.MaxWidth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = e.Encode(c.img);
    ASSERT_FALSE(chunks.has_value());
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(chunks.error(), *c.want)) << chunks.error().Text();
    } else {
      EXPECT_FALSE(chunks.error().Text().empty());
      EXPECT_FALSE(Is(chunks.error(), ErrEmptyFrame));
    }
    // One encoder goes through all the cases, so a rejected frame that used up an id or stored a
    // hash would show here.
    EXPECT_EQ(e.NextID(), 0u);
    EXPECT_EQ(e.LastHash(), 0u);
  }
  EXPECT_EQ(ErrEmptyFrame.Text(), "empty frame");

  // The compressor is still usable after its own failure.
  auto chunks = e.Encode(blocks(32, 32));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().Text();
  // The first good frame after seven rejected ones still gets id 0.
  EXPECT_EQ(decode(joinFrame(*chunks, 0)).Width, 32);
}

}  // namespace
}  // namespace yvo::frames
