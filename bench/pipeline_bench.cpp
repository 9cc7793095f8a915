// The media path of one 1080p frame as the agent runs it: a changed X11
// screen grabbed by the capture thread, scaled, and encoded to H.264. Reports
// the page faults per frame, which stay near zero when frame buffers are
// allocated once and reused.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "process_figures.h"
#include "capture/x11_source.h"
#include "testing/xvfb_process.h"
#include "video/h264_encoder.h"
#include "video/scale.h"

namespace yvo {
namespace {

void BM_GrabScaleEncode(benchmark::State& state) {
  const int outW = static_cast<int>(state.range(0)), outH = static_cast<int>(state.range(1));
  if (!yvo::testing::XvfbProcess::Available()) return state.SkipWithError("Xvfb is not installed");
  yvo::testing::XvfbProcess xvfb;
  Display* painter = XOpenDisplay(xvfb.Display().c_str());
  capture::X11Source src(xvfb.Display());
  if (painter == nullptr || !src.Open()) return state.SkipWithError("Xvfb did not start");
  auto enc = video::NewH264({.Width = outW, .Height = outH, .FPS = 30, .Bitrate = 2'500'000});
  if (!enc) return state.SkipWithError(enc.error().Text().c_str());

  Window root = DefaultRootWindow(painter);
  GC gc = XCreateGC(painter, root, 0, nullptr);
  std::shared_ptr<Image> scaled;
  std::shared_ptr<const Image> last;
  uint64_t n = 0;
  // Paints a change and waits until the capture thread has a new frame.
  auto nextFrame = [&]() -> std::shared_ptr<const Image> {
    XSetForeground(painter, gc, 0x203040 + (n * 0x010305 & 0xFFFFFF));
    XFillRectangle(painter, root, gc, static_cast<int>(n * 37 % 1500), 100, 400, 600);
    XSync(painter, False);
    ++n;
    for (int tries = 0; tries < 2000; ++tries) {
      auto f = src.Grab();
      if (f && *f != last) return *f;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return nullptr;
  };
  Duration ts{};
  // Warm up the frame pool, the scaled frame and the encoder's buffers, so that
  // the loop counts only what a running session pays per frame.
  for (int i = 0; i < 10; ++i) {
    last = nextFrame();
    if (!last) return state.SkipWithError("no new frame");
    auto au = (*enc)->Encode(*video::ScaleInto(scaled, last, outW, outH), ts += std::chrono::milliseconds(33));
    if (!au) return state.SkipWithError(au.error().Text().c_str());
  }

  long grabFaults = 0, scaleFaults = 0, encodeFaults = 0;
  for (auto _ : state) {
    long f0 = bench::Usage::Now().minorFaults;
    auto frame = nextFrame();
    if (!frame) return state.SkipWithError("no new frame");
    last = frame;
    long f1 = bench::Usage::Now().minorFaults;
    auto out = video::ScaleInto(scaled, frame, outW, outH);
    long f2 = bench::Usage::Now().minorFaults;
    auto au = (*enc)->Encode(*out, ts += std::chrono::milliseconds(33));
    if (!au) return state.SkipWithError(au.error().Text().c_str());
    benchmark::DoNotOptimize(au->data());
    long f3 = bench::Usage::Now().minorFaults;
    grabFaults += f1 - f0, scaleFaults += f2 - f1, encodeFaults += f3 - f2;
  }
  auto perFrame = [&](long faults) {
    return benchmark::Counter(static_cast<double>(faults) / static_cast<double>(state.iterations()));
  };
  state.counters["faults/frame"] = perFrame(grabFaults + scaleFaults + encodeFaults);
  state.counters["grab"] = perFrame(grabFaults);
  state.counters["scale"] = perFrame(scaleFaults);
  state.counters["encode"] = perFrame(encodeFaults);
  state.SetLabel(src.Name());
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  (void)src.Close();
}
BENCHMARK(BM_GrabScaleEncode)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace yvo

BENCHMARK_MAIN();
