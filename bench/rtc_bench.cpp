// The WebRTC transport against a headless Chromium console: "ctl" round
// trips, idle and while "screen" carries 2 MiB/s of still-frame chunks (the
// page echoes each "ping" text at once); and the transport's own CPU and
// memory while it sends 1080p30 H.264 at 4 Mbit/s (frames encoded up front).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "process_figures.h"
#include "testing/wait.h"
#include "capture/synthetic_source.h"
#include "rtc/rtc.h"
#include "testing/chromium_peer.h"
#include "video/h264_encoder.h"

namespace {

using namespace std::chrono_literals;
using yvo::Bytes;
using yvo::bench::Percentile;
using yvo::bench::Usage;

constexpr size_t kChunk = 16396;              // a full still-frame chunk
constexpr uint64_t kScreenLimit = 2 << 20;    // the send loop's limit on Buffered
constexpr auto kChunkEvery = std::chrono::microseconds(1'000'000 * kChunk / (2 << 20));  // 2 MiB/s

// Sends chunks at 2 MiB/s, skipping while the screen queue is over its limit
// as the send loop does; counts what went out.
void ScreenLoad(std::stop_token stop, yvo::transport::Transport& t, std::atomic<uint64_t>& sent) {
  const Bytes chunk(kChunk, 0x5a);
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    next += kChunkEvery;
    std::this_thread::sleep_until(next);
    if (t.Buffered() <= kScreenLimit && t.SendScreen(chunk)) sent += kChunk;
  }
}

void CtlRoundTrip(benchmark::State& state, bool loaded) {
  auto peer = yvo::testing::ChromiumPeer::Launch();
  auto t = yvo::rtc::New();
  if (!peer || !peer->Connect(*t) || !yvo::testing::WaitFor(t->ScreenOpen())) {
    state.SkipWithError("no Chromium console");
    return;
  }
  std::atomic<uint64_t> sent{0};
  std::jthread load;
  if (loaded) load = std::jthread([&](std::stop_token st) { ScreenLoad(st, *t, sent); });
  std::this_thread::sleep_for(1s);  // let the load settle
  const auto began = std::chrono::steady_clock::now();
  const uint64_t sentBefore = sent;

  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string ping = "ping:" + std::to_string(++n);
    const auto start = std::chrono::steady_clock::now();
    if (!t->Send("ctl", Bytes(ping.begin(), ping.end()), true)) {
      state.SkipWithError("ctl send failed");
      break;
    }
    bool back = false;
    while (!back) {
      auto m = t->Incoming().Recv(yvo::Context::Background());
      if (!m || !*m) break;
      back = (*m)->Label == "ctl" && std::string((*m)->Data.begin(), (*m)->Data.end()) == ping;
    }
    const std::chrono::duration<double> rtt = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(rtt.count());
    ms.push_back(rtt.count() * 1000);
    std::this_thread::sleep_for(20ms);
  }
  const std::chrono::duration<double> span = std::chrono::steady_clock::now() - began;
  load = {};
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["max_ms"] = Percentile(ms, 1.0);
  state.counters["screen_MiBps"] = static_cast<double>(sent - sentBefore) / span.count() / (1 << 20);
  (void)t->Close();
}

// Ten seconds of 1080p30 at 4 Mbit/s, encoded before the clock starts.
std::vector<Bytes> EncodedFrames() {
  auto enc = yvo::video::NewH264({.Width = 1920, .Height = 1080, .FPS = 30, .Bitrate = 4'000'000});
  std::vector<Bytes> out;
  if (!enc) return out;
  for (uint64_t n = 0; n < 300; ++n) {
    auto aus = (*enc)->Encode(yvo::capture::SyntheticSource::Render(1920, 1080, n), n * 33333us);
    if (aus) out.insert(out.end(), aus->begin(), aus->end());
  }
  return out;
}

void SendVideo1080p30(benchmark::State& state) {
  const auto frames = EncodedFrames();
  auto peer = yvo::testing::ChromiumPeer::Launch();
  auto t = yvo::rtc::New();
  if (frames.empty() || !peer || !peer->Connect(*t) || !yvo::testing::WaitFor(t->ScreenOpen())) {
    state.SkipWithError("no encoder or no Chromium console");
    return;
  }
  const double rssBefore = Usage::Now().rssMiB;
  uint64_t bytes = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = Usage::Now().cpuSeconds;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      std::this_thread::sleep_until(start + i * 33333us);
      (void)t->SendVideo(frames[i], i * 33333us);
      bytes += frames[i].size();
    }
    cpu += Usage::Now().cpuSeconds - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_pct"] = 100 * cpu / wall;  // the whole process: the transport and GStreamer's threads
  state.counters["kbps"] = bytes * 8 / wall / 1000;
  state.counters["rss_MiB"] = Usage::Now().rssMiB;
  state.counters["rss_growth_MiB"] = Usage::Now().rssMiB - rssBefore;  // while sending, connection already up
  state.counters["decoded"] = static_cast<double>(peer->FramesDecoded());
  (void)t->Close();
}

BENCHMARK(SendVideo1080p30)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CtlRoundTrip, idle, false)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CtlRoundTrip, screen_2MiBps, true)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
