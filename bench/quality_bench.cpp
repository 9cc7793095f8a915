// Small text per bit: a 1080p Xvfb desktop with a scrolling xterm (10 px
// text) and a still page (11 px), grabbed once, then encoded by the agent's
// own encoder at 0.5, 1, 2.5 and 5 Mbit/s with each x264 step and decoded by
// libavcodec. Reports the decoded frame against the source on luma (PSNR and
// SSIM, whole frame and the text window) and the encode's wall and CPU time
// per frame. In process, each decoded frame is the encoded one, so no time
// code is needed to align them, and the figures are the encoder's alone
// (a console's canvas read-back would add its own colour conversion).
//
// "Still": the page changes once on a still screen, and the frame is sent
// again as the session does (re-sends 250, 350 and 450 ms after the change,
// the still push every second): the quality after each, and when it is
// within 0.1 dB of the last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "process_figures.h"
#include "testing/xvfb_process.h"
#include "stream/stream.h"
#include "video/h264_encoder.h"

extern char** environ;

namespace yvo {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080, kFPS = 30, kScrollFrames = 45;

struct Rect {
  int x, y, w, h;
};
// The scrolling terminal and the still page (xterm geometry in pixels).
constexpr Rect kTerminal{0, 0, 1150, 1080};
constexpr Rect kPage{1160, 40, 740, 1000};

// A child program on the test display, ended with the object.
class child {
 public:
  child(const std::string& display, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  void pause() const { kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> xterm(const Rect& r, int px, const std::string& script) {
  return {"xterm",
          "-geometry",
          std::to_string(r.w / (px * 6 / 10)) + "x" + std::to_string(r.h / (px + 2)) + "+" +
              std::to_string(r.x) + "+" + std::to_string(r.y),
          "-fa",
          "DejaVu Sans Mono:pixelsize=" + std::to_string(px),
          "-bg",
          "white",
          "-fg",
          "black",
          "+sb",
          "-b",
          "0",
          "-e",
          "sh",
          "-c",
          script};
}

Image grabRoot(Display* d) {
  XImage* xi = XGetImage(d, DefaultRootWindow(d), 0, 0, kW, kH, AllPlanes, ZPixmap);
  Image img{kW, kH, kW * 4, std::vector<uint8_t>(size_t(kW) * kH * 4)};
  if (!xi) return img;
  for (int y = 0; y < kH; ++y)
    std::memcpy(&img.Pix[size_t(y) * kW * 4], xi->data + size_t(y) * xi->bytes_per_line, kW * 4);
  XDestroyImage(xi);
  for (size_t i = 3; i < img.Pix.size(); i += 4) img.Pix[i] = 255;
  // X gives BGRA; the agent's frames are RGBA.
  for (size_t i = 0; i < img.Pix.size(); i += 4) std::swap(img.Pix[i], img.Pix[i + 2]);
  return img;
}

struct Footage {
  std::vector<Image> scroll;  // the terminal scrolling, about 30 frames/s
  Image before, after;        // the still page, then a new page
  std::string error;
};

// Grabbed once for every benchmark: each encodes the very same frames.
const Footage& footage() {
  static const Footage f = [] {
    Footage out;
    testing::XvfbProcess xvfb({}, "1920x1080x24");
    Display* d = xvfb.Display().empty() ? nullptr : XOpenDisplay(xvfb.Display().c_str());
    if (!d) {
      out.error = "Xvfb did not start";
      return out;
    }
    const std::string text = "/usr/share/common-licenses/GPL-3";
    child page(xvfb.Display(), xterm(kPage, 11, "sed -n 1,80p " + text + "; exec sleep 600"));
    child term(xvfb.Display(),
               xterm(kTerminal, 10,
                     "sleep 2; find /usr/include -name '*.h' | sort | head -400 | xargs cat | "
                     "perl -pe 'select(undef,undef,undef,0.01)'"));
    std::this_thread::sleep_for(3s);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kScrollFrames; ++i) {
      out.scroll.push_back(grabRoot(d));
      std::this_thread::sleep_until(next += 33ms);
    }
    term.pause();
    std::this_thread::sleep_for(300ms);
    out.before = grabRoot(d);
    child next_page(xvfb.Display(), xterm(kPage, 11, "sed -n 300,380p " + text + "; exec sleep 600"));
    std::this_thread::sleep_for(1500ms);
    out.after = grabRoot(d);
    XCloseDisplay(d);
    if (out.scroll.front().Pix == out.scroll.back().Pix) out.error = "the terminal did not scroll";
    if (out.before.Pix == out.after.Pix) out.error = "the page did not change";
    return out;
  }();
  return f;
}

struct Luma {
  std::vector<uint8_t> y;
  explicit Luma(const Image& img) : y(size_t(kW) * kH) {
    std::vector<uint8_t> u(size_t(kW / 2) * (kH / 2)), v(u.size());
    libyuv::ABGRToI420(img.Pix.data(), img.Stride, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH);
  }
};

struct Quality {
  double psnr = 0, ssim = 0, textPsnr = 0, textSsim = 0;
};

Quality compare(const Luma& src, const uint8_t* dec, int stride, const Rect& text) {
  Quality q;
  // libyuv's PSNR caps a perfect match at 128 dB.
  q.psnr = libyuv::CalcFramePsnr(src.y.data(), kW, dec, stride, kW, kH);
  q.ssim = libyuv::CalcFrameSsim(src.y.data(), kW, dec, stride, kW, kH);
  const size_t at = size_t(text.y) * kW + size_t(text.x),
               decAt = size_t(text.y) * size_t(stride) + size_t(text.x);
  q.textPsnr = libyuv::CalcFramePsnr(src.y.data() + at, kW, dec + decAt, stride, text.w, text.h);
  q.textSsim = libyuv::CalcFrameSsim(src.y.data() + at, kW, dec + decAt, stride, text.w, text.h);
  return q;
}

// libavcodec's H.264 decoder, one frame out per access unit.
class decoder {
 public:
  decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, ctx_->codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  const AVFrame* decode(Bytes& au) {
    pkt_->data = au.data();
    pkt_->size = static_cast<int>(au.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return nullptr;
    return frame_;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The steps measured, by index (the benchmark's second argument; -1 is the
// encoder as the agent makes it, moving along its default ladder).
const std::vector<video::X264Step>& steps() {
  static const std::vector<video::X264Step> s = {
      {"ultrafast"},
      {"superfast"},
      {"veryfast"},
      {"faster"},
      {"ultrafast", "zerolatency", "me=hex:subme=2"},
      {"veryfast", "zerolatency,psnr"},
      {"veryfast", "zerolatency,psnr", "no-deblock=1"},
      {"faster", "zerolatency,psnr", "no-deblock=1"},
      {"ultrafast", "zerolatency", "", 4},
      {"veryfast", "zerolatency", "", 4},
      {"veryfast", "zerolatency,psnr", "no-deblock=1", 2},
  };
  return s;
}
constexpr int kAdaptive = -1;

std::string stepName(const video::X264Step& s) {
  return s.preset + (s.tune == "zerolatency" ? "" : "+" + s.tune.substr(12)) +
         (s.params.empty() ? "" : "+" + s.params) + "/" + std::to_string(s.threads) + "t";
}

std::string label(int step) { return step == kAdaptive ? "adaptive" : stepName(steps()[size_t(step)]); }

// Encodes, decodes and compares; the encode's times go into the sums.
struct run {
  std::unique_ptr<video::H264Encoder> enc;
  decoder dec;
  double wallMs = 0, cpuMs = 0, bits = 0;
  int frames = 0;

  run(int step, int64_t rate) {
    video::Engine x264{video::EngineKind::X264, video::DefaultX264Steps()};
    if (step != kAdaptive) x264.steps = {steps()[size_t(step)]};
    auto e = video::NewH264On({kW, kH, kFPS, rate}, std::vector<video::Engine>{x264});
    if (e) enc = std::move(*e);
  }

  // The sums count from here.
  void restart() { wallMs = cpuMs = bits = 0, frames = 0; }

  // The picture encoded (or, with `refine`, the one last encoded refined)
  // as decoded; the bytes are the access unit's, 0 for a refinement the
  // encoder no longer makes.
  struct sent {
    Quality q;
    size_t bytes = 0;
  };
  std::optional<sent> send(const Image& img, const Luma& src, const Rect& text, Duration ts, bool refine = false) {
    auto cpu0 = bench::Usage::Now().cpuSeconds;
    auto t0 = std::chrono::steady_clock::now();
    auto units = refine ? enc->Refine(img, ts) : enc->Encode(img, ts);
    if (units && units->empty() && refine) return sent{};
    wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpuMs += (bench::Usage::Now().cpuSeconds - cpu0) * 1000;
    ++frames;
    if (!units || units->size() != 1) return std::nullopt;
    bits += double((*units)[0].size()) * 8;
    const AVFrame* f = dec.decode((*units)[0]);
    if (!f) return std::nullopt;
    return sent{compare(src, f->data[0], f->linesize[0], text), (*units)[0].size()};
  }
};

void timeCounters(benchmark::State& st, run& r) {
  st.counters["enc_ms"] = r.wallMs / r.frames;
  st.counters["enc_cpu_ms"] = r.cpuMs / r.frames;
  if (st.range(1) == kAdaptive) st.SetLabel("adaptive, at " + stepName(r.enc->StepSettings()));
}

void qualityCounters(benchmark::State& st, const Quality& q, const std::string& prefix = "") {
  st.counters[prefix + "psnr"] = q.psnr;
  st.counters[prefix + "ssim"] = q.ssim;
  st.counters[prefix + "text_psnr"] = q.textPsnr;
  st.counters[prefix + "text_ssim"] = q.textSsim;
}

// Args: rate in kbit/s, step. The means over one pass through the
// scrolling frames after the unmeasured ones.
void BM_TextScrolling(benchmark::State& st) {
  const Footage& f = footage();
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  st.SetLabel(label(int(st.range(1))));
  std::vector<Luma> src(f.scroll.begin(), f.scroll.end());
  for (auto _ : st) {
    run r(int(st.range(1)), st.range(0) * 1000);
    if (!r.enc) return st.SkipWithError("encoder did not open");
    Quality sum;
    int n = 0;
    int64_t sent = 0;
    auto pass = [&](bool measured) {
      for (size_t i = 0; i < f.scroll.size(); ++i) {
        auto got = r.send(f.scroll[i], src[i], kTerminal, std::chrono::milliseconds(33 * sent++));
        if (!got) return false;
        if (!measured) continue;
        const Quality& q = got->q;
        sum.psnr += q.psnr, sum.ssim += q.ssim, sum.textPsnr += q.textPsnr, sum.textSsim += q.textSsim;
        ++n;
      }
      return true;
    };
    // Unmeasured passes first: two for the rate control to settle; for
    // the adaptive encoder, 40 s: with its 10 s settle time it climbs the
    // ladder at 1, 11 and 21 s and, where the top step does not fit, falls
    // and climbs back to the step that does 10 s later.
    const auto warm = std::chrono::steady_clock::now() + (st.range(1) == kAdaptive ? 40s : 0s);
    bool decoded = pass(false) && pass(false);
    while (decoded && std::chrono::steady_clock::now() < warm) decoded = pass(false);
    r.restart();
    if (!decoded || !pass(true)) return st.SkipWithError("a frame did not decode");
    qualityCounters(st, {sum.psnr / n, sum.ssim / n, sum.textPsnr / n, sum.textSsim / n});
    timeCounters(st, r);
    st.counters["mbit_s"] = r.bits / (r.frames / double(kFPS)) / 1e6;
  }
}

// The send loop's sends of a still page after its change, in ms after it:
// the change at 0; its refinements from 250 ms on, each once the one before
// has left at the rate and at most at the frame rate, until the encoder
// makes it no finer; a still push each second. The text's quality as shown at
// each moment reported.
constexpr int kFirstRefinementMs = 250, kStillPushMs = 1000, kSeenUntilMs = 3000;
constexpr int kReportedMs[] = {0, 500, 1000, 2000, 3000};

struct stillRun {
  int64_t rate;
  std::vector<std::pair<int, Quality>> shown;  // ms after the change, what is shown from then on
  double refinedKbit = 0;

  // Sends the page `f` as the session would, from `startMs` on; false when a frame did not decode.
  bool play(run& r, const Image& f, const Luma& src, int startMs) {
    auto at = [&](int ms) { return std::chrono::milliseconds(startMs + ms); };
    auto first = r.send(f, src, kPage, at(0));
    if (!first) return false;
    shown = {{0, first->q}};
    int refineAt = kFirstRefinementMs;
    for (int pushAt = kStillPushMs; pushAt <= kSeenUntilMs || refineAt <= kSeenUntilMs;) {
      const bool refine = refineAt <= pushAt;
      const int now = refine ? refineAt : pushAt;
      if (now > kSeenUntilMs) break;
      auto got = r.send(f, src, kPage, at(now), refine);
      if (!got) return false;
      if (refine) {
        refinedKbit += double(got->bytes) * 8 / 1000;
        const auto after = stream::RefineAfter(int64_t(got->bytes), rate, std::chrono::milliseconds(1000 / kFPS));
        refineAt = got->bytes == 0 ? INT_MAX : now + int(std::chrono::duration_cast<std::chrono::milliseconds>(after).count());
      } else {
        pushAt += kStillPushMs;
      }
      if (got->bytes > 0) shown.emplace_back(now, got->q);
    }
    return true;
  }

  Quality at(int ms) const {
    Quality q = shown.front().second;
    for (const auto& [t, sq] : shown)
      if (t <= ms) q = sq;
    return q;
  }
};

void BM_TextStillChange(benchmark::State& st) {
  const Footage& f = footage();
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  st.SetLabel(label(int(st.range(1))));
  const Luma before(f.before), after(f.after);
  for (auto _ : st) {
    run r(int(st.range(1)), st.range(0) * 1000);
    if (!r.enc) return st.SkipWithError("encoder did not open");
    // The page before, with its own refinements, so the change meets a settled encoder.
    stillRun settle{st.range(0) * 1000}, change{st.range(0) * 1000};
    if (!settle.play(r, f.before, before, 0) || !change.play(r, f.after, after, 5000))
      return st.SkipWithError("no decode");
    qualityCounters(st, change.at(0), "first_");
    qualityCounters(st, change.at(kSeenUntilMs), "final_");
    for (int ms : kReportedMs) st.counters["text_psnr_" + std::to_string(ms) + "ms"] = change.at(ms).textPsnr;
    int final = 0;
    while (change.at(kSeenUntilMs).textPsnr - change.shown[size_t(final)].second.textPsnr > 0.1) ++final;
    st.counters["final_after_ms"] = change.shown[size_t(final)].first;
    st.counters["refined_kbit"] = change.refinedKbit;
    timeCounters(st, r);
  }
}

void args(benchmark::internal::Benchmark* b) {
  for (int step = kAdaptive; step < int(steps().size()); ++step)
    for (int kbps : {500, 1000, 2500, 5000}) b->Args({kbps, step});
  b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_TextScrolling)->Apply(args);
BENCHMARK(BM_TextStillChange)->Apply(args);

}  // namespace
}  // namespace yvo

BENCHMARK_MAIN();
