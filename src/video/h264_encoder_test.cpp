#include "video/h264_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <libyuv.h>

#include "video/annexb.h"
#include "video/internal/h264_probe.h"

namespace yvo::video {
namespace {

using std::chrono::milliseconds;

const std::vector<Engine> kSoftware = {{EngineKind::X264}};

// A desktop-like picture: a flat title bar, a white page of dark "text"
// strokes, a coloured panel, and a region whose lines move up by `scroll`.
Image desktop(int w, int h, int scroll) {
  Image img{w, h, w * 4, std::vector<uint8_t>(static_cast<size_t>(w) * 4 * h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Pix.data() + static_cast<size_t>(y) * img.Stride + x * 4;
      uint8_t r = 250, g = 250, b = 250;
      if (y < h / 12) {
        r = 40, g = 60, b = 110;
      } else if (x > w * 3 / 4) {
        r = 220, g = 230, b = 200;
      } else {
        // Only the columns between w/2 and 3w/4 really move, since the panel branch above takes
        // the rest of the right half.
        int ty = y + (x > w / 2 ? scroll : 0);  // the right half scrolls
        int line = ty / 16, row = ty % 16, col = x % 9;
        // Glyph-like strokes that differ per line and per character cell.
        unsigned cell = (x / 9) * 2654435761u ^ line * 40503u;
        // A cell is 9 × 16 pixels with ink in columns 0-6 and rows 3-12, which leaves gaps between
        // characters and lines. The shift is at most 4 + 6 = 10, well inside the 32-bit hash.
        if (row > 2 && row < 13 && col < 7 && ((cell >> (row % 5 + col)) & 1)) r = g = b = 20;
      }
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return img;
}

// The types keep their order in the stream, so callers can check what comes first as well as what
// is present.
std::vector<int> nalTypes(const Bytes& au) {
  std::vector<int> t;
  for (auto nal : SplitNALs(au)) t.push_back(NALType(nal));
  return t;
}

// Type 7 is an SPS and 8 a PPS. Either one counts, so a false result means that neither is there.
bool hasParamSets(const Bytes& au) {
  auto t = nalTypes(au);
  return std::find(t.begin(), t.end(), 7) != t.end() || std::find(t.begin(), t.end(), 8) != t.end();
}

// A failure to open is recorded here and gives null, so callers assert on the pointer before using
// it.
std::unique_ptr<H264Encoder> software(Options o) {
  auto e = NewH264On(o, kSoftware);
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

// The timestamp is 33 ms per frame, about 30 fps: n = 3 gives 99 ms. An error, or a count other
// than one, fails the test and yields empty Bytes, so the calling test runs on.
Bytes encodeOne(H264Encoder& enc, const Image& img, int n) {
  auto r = enc.Encode(img, milliseconds(33 * n));
  EXPECT_TRUE(r) << r.error().Text();
  if (!r || r->size() != 1) {
    ADD_FAILURE() << "want one access unit";
    return {};
  }
  return (*r)[0];
}

TEST(NewH264, RejectsBadSizes) {
  // -2 is even, so those pairs fail on sign alone, while 1921 and 1081 are positive and fail on
  // parity alone.
  const std::pair<int, int> sizes[] = {{1920, 1081}, {0, 0}, {1921, 1080}, {-2, 2}, {2, -2}};
  for (auto [w, h] : sizes) {
    auto e = NewH264(Options{w, h, 30, 1'000'000});
    ASSERT_FALSE(e) << w << "x" << h;
    EXPECT_EQ(e.error().Text(), "encoder size must be positive and even");
  }
}

TEST(NewH264, DefaultsRateAndKeyframeInterval) {
  auto enc = software(Options{64, 48, 0, 0});
  ASSERT_TRUE(enc);
  EXPECT_EQ(h264Probe::opts(*enc).FPS, 30);
  EXPECT_EQ(h264Probe::opts(*enc).Bitrate, 2'500'000);
  EXPECT_EQ(h264Probe::keyframeInterval(*enc), 900);
  RateControl r = h264Probe::rate(*enc);
  EXPECT_EQ(r.bitrate, 2'500'000);
  EXPECT_EQ(r.maxRate, 2'500'000);
  EXPECT_EQ(r.bufferBits, 2'500'000);
}

TEST(NewH264, FallsBackThroughEnginesThatDoNotOpen) {
  const std::vector<Engine> defaults = DefaultEngines();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].gpu.name, "vah264enc");
  EXPECT_EQ(defaults[1].gpu.name, "nvh264enc");
  EXPECT_EQ(defaults[2].kind, EngineKind::X264);

  // No GPU here: GStreamer's VA and NVIDIA plugins offer no element, and
  // x264 takes over; so do x264 settings it refuses and an element that
  // writes no H.264 (identity passes the raw frames on).
  const std::vector<Engine> engines = {{.kind = EngineKind::X264, .steps = {{"no-such-preset"}}},
                                       {.kind = EngineKind::VAAPI, .gpu = {.name = "identity"}},
                                       defaults[0],
                                       defaults[1],
                                       {EngineKind::X264}};
  auto enc = NewH264On(Options{64, 48, 30, 500'000}, engines);
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ((*enc)->Name(), "Software H.264 (x264 ultrafast)");
  ASSERT_EQ(h264Probe::skipped(**enc).size(), 4u);
  EXPECT_EQ(h264Probe::skipped(**enc)[0], "x264: unknown preset \"no-such-preset\" or tune \"zerolatency\"");
  EXPECT_TRUE(h264Probe::skipped(**enc)[1].starts_with("identity: ")) << h264Probe::skipped(**enc)[1];
  EXPECT_EQ(h264Probe::skipped(**enc)[2], "vah264enc: not on this machine (no device, driver or plugin for it)");
  EXPECT_EQ(h264Probe::skipped(**enc)[3], "nvh264enc: not on this machine (no device, driver or plugin for it)");
  ASSERT_TRUE((*enc)->Encode(desktop(64, 48, 0), {}));

  auto none = NewH264On(Options{64, 48, 30, 500'000}, std::span(engines).first(4));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrUnsupported));
  EXPECT_EQ(none.error().Text(), "no H.264 encoder available");

  // The factory the start-up wires in, with its own engine list.
  Factory f = NewH264;
  auto viaFactory = f(Options{64, 48, 30, 500'000});
  ASSERT_TRUE(viaFactory) << viaFactory.error().Text();
  EXPECT_FALSE((*viaFactory)->Name().empty());
}

TEST(H264Encoder, KeyframesCarryParameterSetsUpFront) {
  auto enc = software(Options{320, 240, 30, 1'000'000});
  ASSERT_TRUE(enc);
  std::vector<Bytes> aus;
  for (int i = 0; i < 5; ++i) {
    // Frame 0 is a keyframe without being asked, because the flag starts out set. Frame 3 is one
    // by request, and frame 4 shows that a request is used up by a single frame.
    if (i == 3) enc->ForceKeyframe();
    aus.push_back(encodeOne(*enc, desktop(320, 240, i * 4), i));
  }
  // SPS, PPS, then IDR slices only: x264's version SEI is dropped.
  auto first = nalTypes(aus[0]);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(first[1], 8);
  for (size_t i = 2; i < first.size(); ++i) EXPECT_EQ(first[i], 5);
  ASSERT_GE(aus[0].size(), 8u);
  // With a four-byte start code, byte 4 is the NAL header, byte 5 the profile and byte 6 the
  // constraint flags, which is what the next checks index.
  EXPECT_EQ(Bytes(aus[0].begin(), aus[0].begin() + 4), (Bytes{0, 0, 0, 1}));
  // Constrained baseline: profile 66 with constraint_set1.
  EXPECT_EQ(aus[0][5], 66);
  EXPECT_TRUE(aus[0][6] & 0x40);

  EXPECT_FALSE(hasParamSets(aus[1]));
  EXPECT_FALSE(hasParamSets(aus[2]));
  EXPECT_EQ(nalTypes(aus[3])[0], 7);
  EXPECT_EQ(nalTypes(aus[3])[1], 8);
  EXPECT_EQ(nalTypes(aus[3])[2], 5);
  EXPECT_FALSE(hasParamSets(aus[4]));
}

TEST(H264Encoder, WrongSizeCloseAndReuse) {
  auto enc = software(Options{64, 48, 30, 500'000});
  ASSERT_TRUE(enc);
  // 64 × 50 would be a valid encoder size, so it is refused purely for differing from 64 × 48.
  auto bad = enc->Encode(desktop(64, 50, 0), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "frame size does not match the encoder");
  // Still usable, and the refused frame did not use up the first keyframe.
  Bytes au = encodeOne(*enc, desktop(64, 48, 0), 0);
  EXPECT_EQ(nalTypes(au).at(0), 7);

  // A second Close must succeed too; after it Encode reports an error.
  EXPECT_TRUE(enc->Close());
  EXPECT_TRUE(enc->Close());
  auto closed = enc->Encode(desktop(64, 48, 0), milliseconds(33));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "encoder closed");
}

TEST(H264Encoder, OversizedAccessUnitFailsTheFrameNotTheStream) {
  auto enc = software(Options{320, 240, 30, 1'000'000});
  ASSERT_TRUE(enc);
  encodeOne(*enc, desktop(320, 240, 0), 0);
  h264Probe::setMaxAccessUnit(*enc, 10);
  auto r = enc->Encode(desktop(320, 240, 8), milliseconds(33));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "x264 could not encode the frame: access unit too large");
  // The lost frame is a reference the receiver never got: start over.
  h264Probe::setMaxAccessUnit(*enc, 1 << 20);
  EXPECT_EQ(nalTypes(encodeOne(*enc, desktop(320, 240, 16), 2)).at(0), 7);
}

TEST(H264Encoder, SetBitrateAppliesAtTheNextFrame) {
  const int w = 320, h = 240;
  auto enc = software(Options{w, h, 30, 6'000'000});
  ASSERT_TRUE(enc);
  std::mt19937 rng(3);
  auto noise = [&] {
    Image img{w, h, w * 4, std::vector<uint8_t>(size_t{w} * 4 * h)};
    for (auto& b : img.Pix) b = static_cast<uint8_t>(rng());
    return img;
  };
  auto average = [&](int from, int n) {
    size_t total = 0;
    for (int i = from; i < from + n; ++i) total += encodeOne(*enc, noise(), i).size();
    return total / n;
  };
  size_t high = average(0, 20);

  enc->SetBitrate(0);
  enc->SetBitrate(-5);
  encodeOne(*enc, noise(), 20);
  EXPECT_EQ(h264Probe::rate(*enc).bitrate, 6'000'000);

  enc->SetBitrate(1'600'000);
  EXPECT_EQ(h264Probe::rate(*enc).bitrate, 6'000'000);  // not before the next frame
  encodeOne(*enc, noise(), 21);
  RateControl r = h264Probe::rate(*enc);
  EXPECT_EQ(r.bitrate, 1'600'000);
  EXPECT_EQ(r.maxRate, 1'600'000);
  EXPECT_EQ(r.bufferBits, 1'600'000);

  enc->SetBitrate(300'000);
  average(22, 30);  // let the buffer drain
  size_t low = average(52, 20);
  EXPECT_LT(low * 4, high) << "high " << high << " low " << low;
}

// The network's estimate falls below what the picture needs after a time
// when it needed less than it was given: the encoder keeps to the new
// average within a second or two instead of spending the old surplus.
TEST(H264Encoder, KeepsToTheRateAfterItFalls) {
  const int w = 640, h = 360, fps = 30;
  const int64_t low = 400'000;
  auto enc = software(Options{w, h, fps, 8'000'000});
  ASSERT_TRUE(enc);
  int n = 0;
  // `n` lives outside the lambda, so timestamps and scrolling run on without a jump between
  // measurements: frames 0-149, 150-209 and 210-329.
  auto bitsPerSecond = [&](int seconds) {
    size_t bytes = 0;
    for (int end = n + seconds * fps; n < end; ++n) bytes += encodeOne(*enc, desktop(w, h, n * 4), n).size();
    return static_cast<int64_t>(bytes * 8) / seconds;
  };
  const int64_t needed = bitsPerSecond(5);
  // If the picture needed less than the lower rate anyway, staying under it would prove nothing.
  ASSERT_GT(needed, 2 * low) << "the picture must need more than the lower rate";
  enc->SetBitrate(low);
  bitsPerSecond(2);  // the buffer drains
  const int64_t kept = bitsPerSecond(4);
  // Allows 10 % over the average, so 440,000 bits per second.
  EXPECT_LE(kept, low * 11 / 10) << "needed " << needed;
}

// The send loop encodes while the network side changes the rate, asks for
// keyframes and may close the encoder: none of it may race.
TEST(H264Encoder, ControlsFromOtherThreads) {
  auto enc = software(Options{160, 120, 30, 500'000});
  ASSERT_TRUE(enc);
  Image img = desktop(160, 120, 0);
  std::atomic<bool> stop{false};
  std::jthread controls([&] {
    for (int64_t i = 1; !stop; ++i) {
      // Cycles through 100,000 to 2,000,000 bits per second, so the rate keeps changing between
      // frames.
      enc->SetBitrate(100'000 * (i % 20 + 1));
      if (i % 7 == 0) enc->ForceKeyframe();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(enc->Encode(img, milliseconds(33 * i)));
  // Close lands at an unknown point among the encodes below. That loop has no frame limit: it ends
  // at the first error, which must be the one for a closed encoder.
  std::jthread closer([&] { EXPECT_TRUE(enc->Close()); });
  for (int i = 20;; ++i) {
    auto r = enc->Encode(img, milliseconds(33 * i));
    if (!r) {
      EXPECT_EQ(r.error().Text(), "encoder closed");
      break;
    }
  }
  // Must come before the end of the scope, where the jthread destructor joins `controls`, whose
  // loop watches nothing but this flag.
  stop = true;
}

// Decodes access units with libavcodec and converts back to RGBA.
class Decoder {
 public:
  Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx_, ctx_->codec, nullptr);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  std::vector<Image> Decode(const Bytes& au) {
    std::vector<Image> out;
    // av_new_packet allocates the padding libavcodec wants to read past the data, so the bytes are
    // copied in instead of pointing the packet at `au`.
    av_new_packet(pkt_, static_cast<int>(au.size()));
    std::copy(au.begin(), au.end(), pkt_->data);
    EXPECT_GE(avcodec_send_packet(ctx_, pkt_), 0);
    av_packet_unref(pkt_);
    // Takes out what is ready and stops at the first negative code. The decoder is never flushed,
    // so a frame held back shows up as a missing image.
    while (avcodec_receive_frame(ctx_, frame_) >= 0) {
      Image img{frame_->width, frame_->height, frame_->width * 4,
                std::vector<uint8_t>(size_t{4} * frame_->width * frame_->height)};
      // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory, the order
      // desktop() writes.
      libyuv::I420ToABGR(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                         frame_->data[2], frame_->linesize[2], img.Pix.data(), img.Stride, img.Width,
                         img.Height);
      out.push_back(std::move(img));
    }
    return out;
  }

 private:
  AVCodecContext* ctx_;
  AVFrame* frame_;
  AVPacket* pkt_;
};

// Both images must have the same size and a tight stride, as one index walks both buffers. Alpha
// is left out because its constant 255 would flatter the result. Identical pictures give 99
// instead of a division by zero.
double psnr(const Image& a, const Image& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.Pix.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = double(a.Pix[i]) - double(b.Pix[i]);
    se += d * d;
    ++n;
  }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / n));
}

TEST(H264Encoder, OutputDecodesToTheInput) {
  const int w = 640, h = 360;
  auto enc = software(Options{w, h, 30, 2'500'000});
  ASSERT_TRUE(enc);
  // One decoder serves all frames, since those between keyframes build on earlier ones. The forced
  // keyframe at 8 checks that it carries on across a restart.
  Decoder dec;
  for (int i = 0; i < 12; ++i) {
    if (i == 8) enc->ForceKeyframe();
    Image in = desktop(w, h, i * 3);
    auto got = dec.Decode(encodeOne(*enc, in, i));
    // One frame in, the same frame out: nothing held back.
    ASSERT_EQ(got.size(), 1u) << "frame " << i;
    // 360 is not a multiple of 16, so the coded picture has 368 rows and the height also depends
    // on the cropping in the SPS. The sizes are asserted before psnr() indexes both buffers.
    ASSERT_EQ(got[0].Width, w);
    ASSERT_EQ(got[0].Height, h);
    // 30 dB corresponds to a mean squared error of about 65, or some 8 levels out of 255.
    EXPECT_GT(psnr(in, got[0]), 30.0) << "frame " << i;
  }
}

// Each step is a stream of its own: the decoder follows the change from
// its keyframe, and the picture stays the input's at every step.
TEST(H264Encoder, ClimbsTheLadderWithoutLosingThePicture) {
  const int w = 640, h = 360;
  // A policy that climbs after every counted frame and never falls.
  const StepPolicy always{
      .climbShare = 1e9, .fitShare = 1e9, .fallShare = 1e9, .window = 1, .recent = 1, .settle = {}};
  const std::vector<Engine> ladder = {{EngineKind::X264, DefaultX264Steps(), always}};
  auto e = NewH264On(Options{w, h, 30, 2'500'000}, ladder);
  ASSERT_TRUE(e) << e.error().Text();
  H264Encoder& enc = **e;
  Decoder dec;
  std::vector<int> steps;
  for (int i = 0; i < 8; ++i) {
    Image in = desktop(w, h, i * 3);
    steps.push_back(h264Probe::step(enc));
    auto got = dec.Decode(encodeOne(enc, in, i));
    ASSERT_EQ(got.size(), 1u) << "frame " << i;
    EXPECT_GT(psnr(in, got[0]), 30.0) << "frame " << i;
  }
  // A climb after the first frame and after each new step's first counted
  // one (its keyframe is not counted).
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(enc.StepSettings().preset, DefaultX264Steps().back().preset);
  EXPECT_EQ(enc.Name(), "Software H.264 (x264 " + DefaultX264Steps().back().preset + ")");
  EXPECT_EQ(h264Probe::rate(enc).bitrate, 2'500'000) << "a new step keeps the rate";
}

// The GPU's path on a machine without one: the same pipeline around
// OpenH264's element, which stands in for vah264enc and nvh264enc.
TEST(H264Encoder, ThroughAGStreamerElement) {
  const GpuElement openh264{.name = "openh264enc",
                            .settings = {{"rate-control", "bitrate"}, {"complexity", "low"}},
                            .bitrate = "bitrate",
                            .bitsPerUnit = 1,
                            .keyframeInterval = "gop-size"};
  const int w = 640, h = 360;
  auto e = NewH264On(Options{w, h, 30, 2'000'000}, std::vector<Engine>{{.kind = EngineKind::VAAPI, .gpu = openh264}});
  ASSERT_TRUE(e) << e.error().Text();
  H264Encoder& enc = **e;
  EXPECT_EQ(enc.Name(), "H.264 on the GPU (VA-API)");
  Decoder dec;
  for (int i = 0; i < 10; ++i) {
    if (i == 6) enc.ForceKeyframe();
    Image in = desktop(w, h, i * 3);
    Bytes au = encodeOne(enc, in, i);
    // The probe's black frame never reaches the stream: the first unit is
    // this picture's keyframe, with its parameter sets.
    EXPECT_EQ(hasParamSets(au), i == 0 || i == 6) << "frame " << i;
    auto got = dec.Decode(au);
    ASSERT_EQ(got.size(), 1u) << "frame " << i;
    EXPECT_GT(psnr(in, got[0]), 30.0) << "frame " << i;
  }
  enc.SetBitrate(500'000);
  EXPECT_FALSE(encodeOne(enc, desktop(w, h, 40), 10).empty());
  EXPECT_EQ(h264Probe::rate(enc).bitrate, 500'000);
  EXPECT_TRUE(enc.Close());
}

}  // namespace
}  // namespace yvo::video
