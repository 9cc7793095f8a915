// Copy-out of a 1080p X11 frame against memcpy of the same bytes, and whole
// grabs from a private Xvfb.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "capture/pixels.h"
#include "capture/synthetic_source.h"
#include "capture/x11_source.h"
#include "testing/xvfb_process.h"

namespace yvo::capture {
namespace {

using yvo::testing::XvfbProcess;

constexpr int kW = 1920, kH = 1080;

// BGRX bytes as the server leaves them in the segment: desktop-like content.
std::vector<uint8_t> SegmentBytes() {
  Image rgba = SyntheticSource::Render(kW, kH, 7);
  std::vector<uint8_t> bgrx(rgba.Pix.size());
  for (size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = rgba.Pix[i + 2];
    bgrx[i + 1] = rgba.Pix[i + 1];
    bgrx[i + 2] = rgba.Pix[i];
    bgrx[i + 3] = 0;
  }
  return bgrx;
}

CursorImage Arrow() {
  CursorImage c{.W = 24, .H = 24, .HotX = 1, .HotY = 1};
  c.Pix.resize(24 * 24 * 4);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x <= y && x < 16; ++x) {
      uint8_t* p = &c.Pix[(y * 24 + x) * 4];
      p[0] = p[1] = p[2] = (x == 0 || x == y) ? 0 : 255;
      p[3] = 255;
    }
  return c;
}

void BM_CopyOutWithPointer(benchmark::State& state) {
  const std::vector<uint8_t> src = SegmentBytes();
  Image dst = BlankImage(kW, kH);
  const CursorImage cursor = Arrow();
  for (auto _ : state) {
    CopyOutBGRX(src.data(), kW * 4, kW, kH, dst);
    DrawCursor(dst, cursor, 700, 400);
    benchmark::DoNotOptimize(dst.Pix.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_CopyOutWithPointer)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::vector<uint8_t> src = SegmentBytes();
  std::vector<uint8_t> dst(src.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

// One server for the whole run, stopped at exit.
X11Source* OpenSource(benchmark::State& state) {
  static std::unique_ptr<XvfbProcess> xvfb;
  static std::unique_ptr<X11Source> src;
  if (!src) {
    if (!XvfbProcess::Available()) {
      state.SkipWithError("Xvfb is not installed");
      return nullptr;
    }
    xvfb = std::make_unique<XvfbProcess>();
    src = std::make_unique<X11Source>(xvfb->Display());
    if (xvfb->Display().empty() || !src->Open()) {
      state.SkipWithError("Xvfb did not start");
      src.reset();
      return nullptr;
    }
  }
  return src.get();
}

// The screenshot path: the server's copy into the segment, the copy-out and
// the pointer, on the caller's thread.
void BM_XvfbScreenshot(benchmark::State& state) {
  X11Source* src = OpenSource(state);
  if (src == nullptr) return;
  for (auto _ : state) {
    auto f = src->Screenshot();
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->get());
  }
}
BENCHMARK(BM_XvfbScreenshot)->Unit(benchmark::kMicrosecond);

// Grab with the capture thread running and a still screen: the same frame again.
void BM_XvfbGrabUnchanged(benchmark::State& state) {
  X11Source* src = OpenSource(state);
  if (src == nullptr) return;
  (void)src->Grab();  // starts the capture thread
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)src->Grab();  // its first frame
  for (auto _ : state) {
    auto f = src->Grab();
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel(src->Name());
}
BENCHMARK(BM_XvfbGrabUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace yvo::capture

BENCHMARK_MAIN();
