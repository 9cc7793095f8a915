// The session's media path with the real parts: a screen source, the grab
// and send loops, the H.264 encoder and the WebRTC transport, streaming to a
// headless Chromium console. Prints the frames the console decoded per
// second, the time from the start of a grab to the last SendVideo of that
// frame (median and 90th percentile), the agent's CPU per frame, and its
// memory and page faults once the stream runs (near zero faults: no frame
// buffer is allocated any more).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_figures.h"
#include "testing/wait.h"
#include "base/spawn.h"
#include "capture/portal_source.h"
#include "capture/synthetic_source.h"
#include "capture/x11_source.h"
#include "testing/xvfb_process.h"
#include "rtc/rtc.h"
#include "stream/stream.h"
#include "testing/chromium_peer.h"
#include "video/h264_encoder.h"

// Last: Xlib defines macros (Status, None) that clash with names above.
#include <X11/Xlib.h>

namespace yvo {
namespace {

using namespace std::chrono_literals;
using bench::Percentile;
using bench::Usage;

constexpr auto kWarmUp = 4s;  // the encoder, frame pool and bit-rate settle
constexpr auto kMeasure = 10s;

// A terminal-like window scrolling a line of text 30 times a second on an
// X display, drawn by its own connection as another program would.
class ScrollingText {
 public:
  explicit ScrollingText(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ScrollingText() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  void run(std::stop_token stop) {
    const Window root = DefaultRootWindow(dpy_);
    const int w = DisplayWidth(dpy_, 0), h = DisplayHeight(dpy_, 0);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    constexpr int kLine = 15;
    auto next = std::chrono::steady_clock::now();
    for (uint64_t n = 0; !stop.stop_requested(); ++n) {
      XCopyArea(dpy_, root, root, gc, 0, kLine, w, h - kLine, 0, 0);
      XSetForeground(dpy_, gc, 0xf4f4f4);
      XFillRectangle(dpy_, root, gc, 0, h - kLine, w, kLine);
      XSetForeground(dpy_, gc, 0x303030);
      std::string text = std::to_string(n) + ":";
      while (text.size() * 6 < static_cast<size_t>(w)) text += " lorem ipsum dolor " + std::to_string(n * 7919 % 100000);
      XDrawString(dpy_, root, gc, 4, h - 3, text.data(), static_cast<int>(text.size()));
      XSync(dpy_, False);
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy_, gc);
  }

  Display* dpy_;
  std::jthread thread_;
};

// A terminal on the Wayland desktop that scrolls a line 30 times a second,
// as ScrollingText does on X11: foot, fullscreen, a program of its own.
class WaylandScrolling {
 public:
  WaylandScrolling() {
    const std::string script =
        "n=0; while :; do n=$((n+1)); printf '%d: lorem ipsum dolor %d lorem ipsum dolor %d\\n' $n $((n*7919%100000)) "
        "$((n*31%1000)); sleep 0.033; done";
    auto pid = Spawn({.path = "foot", .args = {"--fullscreen", "sh", "-c", script}, .searchPath = true});
    if (pid) pid_ = *pid;
  }
  ~WaylandScrolling() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

enum class Screen { x11Scrolling, x11Still, synthetic, portalScrolling, portalStill };

// One capture loop of a session streaming a screen to a Chromium console.
class LiveStream {
 public:
  // Empty `error()` when it runs.
  LiveStream(Screen kind, int width, int height) {
    if (kind == Screen::synthetic) {
      source_ = std::make_shared<capture::SyntheticSource>(width, height);
    } else if (kind == Screen::portalScrolling || kind == Screen::portalStill) {
      if (!openPortal(kind)) return;
    } else if (!openDisplay(kind, width, height)) {
      return;
    }
    peer_ = testing::ChromiumPeer::Launch();
    transport_ = rtc::New();
    if (!peer_ || !peer_->Connect(*transport_) || !testing::WaitFor(transport_->ScreenOpen())) {
      error_ = "no Chromium console";
      return;
    }
    live_.emplace(capture::PointerReportsOf(source_));
    stream::Deps d{.Source = source_,
                   .NewVideo = video::NewH264,
                   .FPS = 30,
                   .Live = &*live_,
                   .ShowStatus = [](const std::string&) {},
                   .FrameSent = [this](Duration took) {
                     std::lock_guard lock(mu_);
                     latencyMs_.push_back(std::chrono::duration<double, std::milli>(took).count());
                   }};
    loop_ = std::jthread([this, c = ctx_.first, d] {
      stream::Run(c, d, *transport_, transport_.get());
    });
  }

  ~LiveStream() {
    ctx_.second();
    if (loop_.joinable()) loop_.join();
    if (transport_) (void)transport_->Close();
  }

  const std::string& error() const { return error_; }
  int64_t decoded() { return peer_->FramesDecoded(); }
  int64_t targetBitrate() { return transport_->TargetBitrate(); }
  // The grab-to-send times of the frames sent since the last call.
  std::vector<double> takeLatencies() {
    std::lock_guard lock(mu_);
    return std::exchange(latencyMs_, {});
  }

 private:
  // The desktop portal of the Wayland session this runs in (devkit/wayland's
  // rig, whose hand answers the share question).
  bool openPortal(Screen kind) {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      error_ = "not in a Wayland session (run it in devkit/wayland/with-rig.sh)";
      return false;
    }
    if (kind == Screen::portalScrolling) scroller_ = std::make_unique<WaylandScrolling>();
    sharing_ = std::make_shared<portal::Sharing>(
        [](const Context& ctx, portal::Needs needs) { return portal::Start(ctx, {}, needs); });
    sharing_->Ask({});
    for (const auto until = Clock::now() + 60s; !sharing_->Current() && sharing_->Refusal().empty();) {
      if (Clock::now() > until) break;
      std::this_thread::sleep_for(50ms);
    }
    if (!sharing_->Current()) {
      error_ = "the portal shared nothing: " + sharing_->Refusal();
      return false;
    }
    source_ = std::make_shared<capture::PortalSource>(sharing_);
    return true;
  }

  bool openDisplay(Screen kind, int width, int height) {
    if (!yvo::testing::XvfbProcess::Available()) {
      error_ = "Xvfb is not installed";
      return false;
    }
    xvfb_ = std::make_unique<yvo::testing::XvfbProcess>(
        std::vector<std::string>{}, std::to_string(width) + "x" + std::to_string(height) + "x24");
    if (xvfb_->Display().empty()) {
      error_ = "Xvfb did not start";
      return false;
    }
    if (kind == Screen::x11Scrolling) text_ = std::make_unique<ScrollingText>(xvfb_->Display());
    source_ = std::make_shared<capture::X11Source>(xvfb_->Display());
    return true;
  }

  std::string error_;
  std::unique_ptr<yvo::testing::XvfbProcess> xvfb_;
  std::unique_ptr<ScrollingText> text_;
  std::unique_ptr<WaylandScrolling> scroller_;
  std::shared_ptr<portal::Sharing> sharing_;
  std::shared_ptr<capture::Source> source_;
  std::optional<stream::State> live_;  // the X11 source draws the pointer into its frames
  std::unique_ptr<testing::ChromiumPeer> peer_;
  std::shared_ptr<transport::Transport> transport_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<double> latencyMs_;  // guarded by mu_
  std::jthread loop_;
};

void Session(benchmark::State& state, Screen kind, int width, int height) {
  LiveStream live(kind, width, height);
  if (!live.error().empty()) return state.SkipWithError(live.error().c_str());
  for (auto _ : state) {
    std::this_thread::sleep_for(kWarmUp);
    (void)live.takeLatencies();
    const int64_t decoded0 = live.decoded();
    const Usage u0 = Usage::Now();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage u1 = Usage::Now();
    const int64_t decoded1 = live.decoded();
    const std::vector<double> lat = live.takeLatencies();
    const double frames = std::max<double>(1, static_cast<double>(lat.size()));
    state.counters["decoded_fps"] = static_cast<double>(decoded1 - decoded0) / seconds;
    state.counters["sent_fps"] = static_cast<double>(lat.size()) / seconds;
    state.counters["grab_to_send_p50_ms"] = Percentile(lat, 0.5);
    state.counters["grab_to_send_p90_ms"] = Percentile(lat, 0.9);
    state.counters["cpu_ms_per_frame"] = 1000 * (u1.cpuSeconds - u0.cpuSeconds) / frames;
    state.counters["cpu_pct_of_core"] = 100 * (u1.cpuSeconds - u0.cpuSeconds) / seconds;
    state.counters["faults_per_frame"] = static_cast<double>(u1.minorFaults - u0.minorFaults) / frames;
    state.counters["rss_MiB"] = u1.rssMiB;
    state.counters["rss_growth_MiB"] = u1.rssMiB - u0.rssMiB;
  }
}

BENCHMARK_CAPTURE(Session, x11_scrolling_1080p, Screen::x11Scrolling, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, x11_scrolling_2160p, Screen::x11Scrolling, 3840, 2160)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, synthetic_1080p, Screen::synthetic, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, synthetic_2160p, Screen::synthetic, 3840, 2160)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, x11_still_1080p, Screen::x11Still, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, x11_scrolling_720p, Screen::x11Scrolling, 1280, 720)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Session, x11_still_720p, Screen::x11Still, 1280, 720)->Iterations(1)->Unit(benchmark::kSecond);

// The congestion controller meeting a 2 Mbit/s bottleneck: the stream runs
// free for a while, then the loopback link is shaped with tc. Needs a
// network namespace of its own (scripts/bench gives it one and sets
// YVO_SHAPE_LOOPBACK to the command that shapes it), as shaping the host's
// loopback would hit everything.
void Bottleneck2Mbit(benchmark::State& state, Screen kind) {
  constexpr double kLink = 2'000'000;
  // The command that narrows the link (scripts/lib/narrow-link).
  const char* shape = std::getenv("YVO_SHAPE_LOOPBACK");
  LiveStream live(kind, 1920, 1080);
  if (!live.error().empty()) return state.SkipWithError(live.error().c_str());
  for (auto _ : state) {
    std::this_thread::sleep_for(10s);
    state.counters["free_kbps"] = static_cast<double>(live.targetBitrate()) / 1000;
    if (std::system(shape) != 0) {
      return state.SkipWithError("tc could not shape the loopback link");
    }
    const auto shaped = std::chrono::steady_clock::now();
    double converged = -1, stall = 0, lastProgress = 0;
    int64_t decoded = live.decoded(), decoded0 = decoded;
    std::vector<double> settled;
    std::string trace;  // the estimate each second, in kbit/s
    int traced = 0;
    for (double t = 0; t < 20; t = std::chrono::duration<double>(std::chrono::steady_clock::now() - shaped).count()) {
      std::this_thread::sleep_for(100ms);
      const auto rate = static_cast<double>(live.targetBitrate());
      if (converged < 0 && std::abs(rate - kLink) <= 0.2 * kLink) converged = t;
      if (t >= 15) settled.push_back(rate / 1000);
      if (t >= traced) trace += (traced++ ? " " : "") + std::to_string(static_cast<int>(rate / 1000));
      const int64_t now = live.decoded();
      if (now > decoded) lastProgress = t, decoded = now;
      stall = std::max(stall, t - lastProgress);
    }
    state.counters["converged_s"] = converged;  // -1: never within 20 %
    state.counters["settled_kbps"] = Percentile(settled, 0.5);
    state.counters["decoded_fps_shaped"] = static_cast<double>(decoded - decoded0) / 20;
    state.counters["longest_stall_s"] = stall;
    state.SetLabel("kbit/s each second: " + trace);
  }
  (void)std::system("tc qdisc del dev lo root");
}

}  // namespace
}  // namespace yvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using yvo::Screen;
  // The Wayland path at the size of the desktop it runs in, only there (a
  // whole run outside one would list them as failed); scripts/bench runs
  // them in rigs of 1280x720 and 1920x1080.
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    for (auto [name, kind] : {std::pair{"Session/portal_scrolling", Screen::portalScrolling},
                              std::pair{"Session/portal_still", Screen::portalStill}}) {
      benchmark::RegisterBenchmark(name, yvo::Session, kind, 0, 0)->Iterations(1)->Unit(benchmark::kSecond);
    }
  }
  if (std::getenv("YVO_SHAPE_LOOPBACK") != nullptr) {
    for (auto [name, kind] : {std::pair{"Bottleneck2Mbit/x11_scrolling_1080p", Screen::x11Scrolling},
                              std::pair{"Bottleneck2Mbit/synthetic_1080p", Screen::synthetic}}) {
      benchmark::RegisterBenchmark(name, yvo::Bottleneck2Mbit, kind)->Iterations(1)->Unit(benchmark::kSecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
