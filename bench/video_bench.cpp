// Scaling and H.264: ours against libyuv and libx264 called directly, on the
// same sizes and settings in the same run, so that the ratios hold on a
// noisy machine.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <x264.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "video/h264_encoder.h"
#include "video/scale.h"

namespace {

using yvo::Image;

// Rows are packed, four bytes a pixel with no padding, and start zeroed. Widening w to size_t
// first keeps the size product out of int.
Image blank(int w, int h) { return Image{w, h, w * 4, std::vector<uint8_t>(size_t(w) * 4 * h)}; }

// Screen-like content for scaling: text strokes on flat ground, some noise
// so that nothing is trivially uniform.
Image screen(int w, int h) {
  Image img = blank(w, h);
  // The fixed seed gives the same pixels on every call, so the scalers compared at one size read
  // identical input.
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.Pix[size_t(y) * img.Stride + size_t(x) * 4];
      // Strokes fill rows 4 to 13 of each 18 and columns 0 to 6 of each 9. The generator is drawn
      // last, so only there, and keeps about one pixel in four.
      bool ink = (y % 18) > 3 && (y % 18) < 14 && (x % 9) < 7 && (rng() & 3) == 0;
      uint8_t v = ink ? 30 : static_cast<uint8_t>(235 + (rng() & 15));
      p[0] = v, p[1] = v, p[2] = static_cast<uint8_t>(v - (x * 40 / w)), p[3] = 255;
    }
  return img;
}

// Source width and height, then destination width and height, read back as range(0) to range(3).
// The first pair halves exactly; the second shrinks by 5/3, so output pixels straddle source
// pixels.
void scaleArgs(benchmark::internal::Benchmark* b) {
  b->Args({3840, 2160, 1920, 1080})->Args({2880, 1800, 1728, 1080})->Unit(benchmark::kMillisecond);
}

void BM_ScaleInto_OneThread(benchmark::State& st) {
  Image src = screen(int(st.range(0)), int(st.range(1)));
  Image dst = blank(int(st.range(2)), int(st.range(3)));
  for (auto _ : st) {
    yvo::video::BoxRows(src, dst, 0, dst.Height);
    benchmark::DoNotOptimize(dst.Pix.data());
  }
}
BENCHMARK(BM_ScaleInto_OneThread)->Apply(scaleArgs);

void BM_LibyuvARGBScaleBox(benchmark::State& st) {
  Image src = screen(int(st.range(0)), int(st.range(1)));
  Image dst = blank(int(st.range(2)), int(st.range(3)));
  for (auto _ : st) {
    // libyuv's ARGB differs from our byte order, but scaling treats the four channels alike, so
    // the work is the same.
    libyuv::ARGBScale(src.Pix.data(), src.Stride, src.Width, src.Height, dst.Pix.data(), dst.Stride,
                      dst.Width, dst.Height, libyuv::kFilterBox);
    benchmark::DoNotOptimize(dst.Pix.data());
  }
}
BENCHMARK(BM_LibyuvARGBScaleBox)->Apply(scaleArgs);

// As the grab loop calls it: spread over the cores.
void BM_ScaleInto_AllCores(benchmark::State& st) {
  auto src = std::make_shared<const Image>(screen(int(st.range(0)), int(st.range(1))));
  std::shared_ptr<Image> dst;
  for (auto _ : st) {
    auto out = yvo::video::ScaleInto(dst, src, int(st.range(2)), int(st.range(3)));
    benchmark::DoNotOptimize(out.get());
  }
}
// Wall time, because the main thread's CPU time would miss work done on other threads.
BENCHMARK(BM_ScaleInto_AllCores)->Apply(scaleArgs)->UseRealTime();

// A 1080p desktop: title bar, a page of text whose right half scrolls two
// lines a frame, a flat side panel. Frames are made up front.
constexpr int kW = 1920, kH = 1080, kFPS = 30, kFrames = 16;
constexpr int64_t kRate = 2'500'000;

const std::vector<Image>& desktopFrames() {
  // Built once, on the first call, and shared by both H.264 benchmarks, which therefore encode the
  // same pixels. Both call this before their timed loop.
  static const std::vector<Image> frames = [] {
    std::vector<Image> fs;
    for (int i = 0; i < kFrames; ++i) {
      Image img = blank(kW, kH);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          uint8_t* p = &img.Pix[size_t(y) * img.Stride + size_t(x) * 4];
          uint8_t r = 248, g = 248, b = 248;
          if (y < 40) {
            r = 40, g = 60, b = 110;
          } else if (x > kW * 3 / 4) {
            r = 225, g = 232, b = 210;
          } else {
            // Text right of x = 640 moves up 4 rows a frame, 60 by frame 15, then jumps back when
            // the set repeats.
            int ty = y + (x > kW / 3 ? i * 4 : 0);
            int line = ty / 18, row = ty % 18, col = x % 9;
            // The pattern depends only on the character column and text line, so a glyph keeps its
            // shape as it scrolls. Unsigned arithmetic makes the overflow well defined.
            unsigned cell = unsigned(x / 9) * 2654435761u ^ unsigned(line) * 40503u;
            if (row > 3 && row < 14 && col < 7 && ((cell >> (row % 5 + col)) & 1)) r = g = b = 25;
          }
          p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
      fs.push_back(std::move(img));
    }
    return fs;
  }();
  return frames;
}

void BM_H264_Ours(benchmark::State& st) {
  const auto& frames = desktopFrames();
  auto enc = yvo::video::NewH264On(
      {kW, kH, kFPS, kRate}, std::vector<yvo::video::Engine>{{yvo::video::EngineKind::X264}});
  if (!enc) {
    st.SkipWithError(enc.error().Text().c_str());
    return;
  }
  size_t bytes = 0, keyBytes = 0;
  int64_t n = 0;
  for (auto _ : st) {
    // Pictures repeat every 16 frames while timestamps keep rising. Multiplying before dividing
    // stops rounding from piling up: frames 1, 2 and 3 get 33333, 66666 and 100000 µs.
    auto r = (*enc)->Encode(frames[n % kFrames], std::chrono::microseconds(n * 1'000'000 / kFPS));
    if (!r || r->empty()) {
      st.SkipWithError("no access unit");
      return;
    }
    // The first frame is counted apart, as its size would swamp the average; hence the division by
    // n - 1 below.
    if (n == 0)
      keyBytes = (*r)[0].size();
    else
      bytes += (*r)[0].size();
    ++n;
  }
  st.counters["keyframe_bytes"] = double(keyBytes);
  st.counters["bytes_per_frame"] = n > 1 ? double(bytes) / double(n - 1) : 0;
}
BENCHMARK(BM_H264_Ours)->Unit(benchmark::kMillisecond)->Iterations(300);

// The same settings straight on x264: ultrafast, zerolatency, baseline, one
// thread, ABR with a one-second VBV of 1.5 × the rate, headers repeated.
void BM_H264_LibyuvPlusX264(benchmark::State& st) {
  const auto& frames = desktopFrames();
  x264_param_t p;
  // Must come first: it fills the whole struct and would overwrite the fields set below.
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_threads = 1;
  p.i_width = kW;
  p.i_height = kH;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = kFPS;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000;
  // 900 frames, so the interval forces no second key frame within the 300 iterations.
  p.i_keyint_max = 30 * kFPS;
  p.i_bframe = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(kRate / 1000);
  // x264 counts in kbit: 3750 kbit/s into a 3750 kbit buffer, which is one second's worth.
  p.rc.i_vbv_max_bitrate = int(kRate * 3 / 2 / 1000);
  p.rc.i_vbv_buffer_size = int(kRate * 3 / 2 / 1000);
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t pic;
  x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
  size_t bytes = 0, keyBytes = 0;
  int64_t n = 0;
  for (auto _ : st) {
    const Image& f = frames[n % kFrames];
    // libyuv names channels from the high byte of a little-endian word, so its ABGR is R, G, B, A
    // in memory, as the frames are laid out. The conversion is timed, since Encode is also handed
    // RGBA.
    libyuv::ABGRToI420(f.Pix.data(), f.Stride, pic.img.plane[0], pic.img.i_stride[0], pic.img.plane[1],
                       pic.img.i_stride[1], pic.img.plane[2], pic.img.i_stride[2], kW, kH);
    pic.i_pts = n * 1'000'000 / kFPS;
    x264_nal_t* nals;
    int count;
    x264_picture_t out;
    // The size covers all NAL units of the frame. They belong to the encoder and last only until
    // its next call.
    int size = x264_encoder_encode(enc, &nals, &count, &pic, &out);
    if (n == 0)
      keyBytes = size_t(size);
    else
      bytes += size_t(size);
    benchmark::DoNotOptimize(nals);
    ++n;
  }
  st.counters["keyframe_bytes"] = double(keyBytes);
  st.counters["bytes_per_frame"] = n > 1 ? double(bytes) / double(n - 1) : 0;
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
}
BENCHMARK(BM_H264_LibyuvPlusX264)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
