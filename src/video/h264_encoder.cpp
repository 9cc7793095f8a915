#include "video/h264_encoder.h"

#include <algorithm>
#include <limits>

#include "base/mutex.h"
#include "video/annexb.h"
#include "video/internal/codec.h"
#include "video/internal/h264_probe.h"

namespace yvo::video {

namespace {

// x264's with the preset in use, which the statistics show as it moves.
std::string engineName(EngineKind k, const X264Step& step) {
  switch (k) {
    case EngineKind::VAAPI:
      return "H.264 on the GPU (VA-API)";
    case EngineKind::NVENC:
      return "H.264 on the GPU (NVENC)";
    case EngineKind::X264:
      break;
  }
  return "Software H.264 (x264 " + step.preset + ")";
}

std::string engineLabel(EngineKind k) {
  switch (k) {
    case EngineKind::VAAPI:
      return "VA-API";
    case EngineKind::NVENC:
      return "NVENC";
    case EngineKind::X264:
      break;
  }
  return "x264";
}

std::string engineId(const Engine& e) { return e.kind == EngineKind::X264 ? "x264" : e.gpu.name; }

// GStreamer's VA plugin (bad plugins, 1.22 and later): constant rate,
// the fastest of its speed settings.
GpuElement vaapiElement() {
  return {.name = "vah264enc",
          .settings = {{"rate-control", "cbr"}, {"target-usage", "7"}, {"b-frames", "0"}, {"ref-frames", "1"}},
          .bitrate = "bitrate",
          .bitsPerUnit = 1000,
          .bufferSize = "cpb-size",
          .keyframeInterval = "key-int-max"};
}

// The NVIDIA plugin (bad plugins), which loads the driver's NVENC library
// at run time.
GpuElement nvencElement() {
  return {.name = "nvh264enc",
          .settings = {{"preset", "low-latency-hp"}, {"rc-mode", "cbr"}, {"zerolatency", "true"}, {"bframes", "0"}},
          .bitrate = "bitrate",
          .bitsPerUnit = 1000,
          .bufferSize = "vbv-buffer-size",
          .keyframeInterval = "gop-size"};
}

// A keyframe every 30 s at least: the receiver asks for one when it needs it.
StreamSettings streamOf(const Options& o, const RateControl& rate) {
  return {.opts = o, .rate = rate, .keyframeInterval = 30 * o.FPS};
}

Result<std::unique_ptr<Codec>> openEngine(const Engine& e, const StreamSettings& s, const X264Step& step) {
  if (e.kind == EngineKind::X264) return OpenX264(s, step);
  return OpenGstElement(s, e.gpu);
}

}  // namespace

RateControl RateFor(int64_t b) {
  return {b, b, std::min<int64_t>(b, std::numeric_limits<int>::max())};
}

std::vector<X264Step> DefaultX264Steps() {
  return {{"ultrafast"}, {"ultrafast", "zerolatency", "me=hex:subme=2"}, {"veryfast", "zerolatency,psnr"}};
}

std::vector<Engine> DefaultEngines() {
  return {{.kind = EngineKind::VAAPI, .gpu = vaapiElement()},
          {.kind = EngineKind::NVENC, .gpu = nvencElement()},
          {.kind = EngineKind::X264, .steps = DefaultX264Steps()}};
}

// Unchecked: it fills an encoder that no other thread can see yet.
Result<std::unique_ptr<H264Encoder>> NewH264On(const Options& in, std::span<const Engine> engines)
    YVO_NO_THREAD_SAFETY_ANALYSIS {
  if (in.Width <= 0 || in.Height <= 0 || in.Width % 2 != 0 || in.Height % 2 != 0) {
    return Fail("encoder size must be positive and even");
  }
  Options o = in;
  if (o.FPS <= 0) o.FPS = 30;
  if (o.Bitrate <= 0) o.Bitrate = 2'500'000;
  const StreamSettings s = streamOf(o, RateFor(o.Bitrate));
  std::unique_ptr<H264Encoder> enc(new H264Encoder());
  enc->opts_ = s.opts;
  enc->bitrate_ = s.opts.Bitrate;
  for (const Engine& e : engines) {
    Engine engine = e;
    if (engine.steps.empty()) engine.steps = {X264Step{"ultrafast"}};
    auto c = openEngine(engine, s, engine.steps[0]);
    if (!c) {
      enc->skipped_.push_back(engineId(e) + ": " + c.error().Text());
      continue;
    }
    enc->codec_ = std::move(*c);
    if (e.kind == EngineKind::X264 && engine.steps.size() > 1) {
      enc->chooser_.emplace(static_cast<int>(engine.steps.size()), Duration(std::chrono::seconds(1)) / s.opts.FPS,
                            engine.policy);
    }
    enc->engine_ = std::move(engine);
    enc->label_ = engineLabel(e.kind);
    return enc;
  }
  return Fail(ErrUnsupported);
}

Result<std::unique_ptr<Encoder>> NewH264(const Options& opts) {
  auto e = NewH264On(opts, DefaultEngines());
  if (!e) return Fail(e.error());
  return std::unique_ptr<Encoder>(std::move(*e));
}

H264Encoder::~H264Encoder() = default;

// The quantisers of a still picture's refinements, coarse to fine, the last
// near lossless for text. The rate control's buffer caps each refinement (a
// frame's share of the rate), so a quantiser is used again until two
// refinements in a row change next to nothing (a byte for every eight 16x16
// blocks), and then the next finer one: one alone may be small only because
// the buffer was spent.
constexpr int kRefinements[] = {32, 27, 22, 18};
constexpr int kSmallInARow = 2;

Result<std::vector<Bytes>> H264Encoder::Encode(const Image& img, Duration ts) {
  {
    MutexLock lock(mu_);
    refinements_ = 0;
    smallInARow_ = 0;
  }
  return encode(img, ts, 0);
}

Result<std::vector<Bytes>> H264Encoder::Refine(const Image& img, Duration ts) {
  int quantiser = 0;
  {
    MutexLock lock(mu_);
    if (engine_.kind != EngineKind::X264 || refinements_ == std::size(kRefinements)) return std::vector<Bytes>{};
    quantiser = kRefinements[refinements_];
  }
  return encode(img, ts, quantiser);
}

Result<std::vector<Bytes>> H264Encoder::encode(const Image& img, Duration ts, int quantiser) {
  const int w = opts_.Width, h = opts_.Height;
  if (img.Width != w || img.Height != h || img.Stride < w * 4 ||
      img.Pix.size() < static_cast<size_t>(img.Stride) * (h - 1) + static_cast<size_t>(w) * 4) {
    return Fail("frame size does not match the encoder");
  }
  MutexLock lock(mu_);
  if (!codec_) return Fail("encoder closed");
  const auto start = Clock::now();
  if (int64_t b = newRate_.exchange(0); b > 0) {
    bitrate_ = b;
    codec_->SetRate(RateFor(b));
  }
  const FrameSettings frame{.keyframe = forceKey_.exchange(false), .quantiser = quantiser};
  auto failed = [&](const std::string& why) YVO_REQUIRES(mu_) {
    // The receiver would miss this frame's reference: restart from a keyframe.
    forceKey_ = true;
    return Fail(label_ + " could not encode the frame" + (why.empty() ? "" : ": " + why));
  };
  // Strictly increasing time stamps, in microseconds.
  int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(ts).count();
  if (lastPts_ != std::numeric_limits<int64_t>::min() && pts <= lastPts_) pts = lastPts_ + 1;
  lastPts_ = pts;

  auto packets = codec_->Encode(img, pts, frame);
  if (!packets) return failed(packets.error().Text());
  if (quantiser > 0) {
    size_t bytes = 0;
    for (const Packet& p : *packets) bytes += p.data.size();
    const bool small = bytes * 256 * 8 <= size_t(w) * size_t(h);
    smallInARow_ = small ? smallInARow_ + 1 : 0;
    if (smallInARow_ == kSmallInARow) ++refinements_, smallInARow_ = 0;
  }
  std::vector<Bytes> units;
  for (const Packet& p : *packets) {
    if (auto wrote = WriteAccessUnit(p.data, p.keyframe, sps_, pps_, out_, limit_); !wrote) {
      return failed(wrote.error().Text());
    }
    if (!out_.empty()) units.emplace_back(out_.begin(), out_.end());
  }
  if (quantiser == 0) chooseStep(Clock::now() - start);  // a refinement's cost is no step's
  return units;
}

void H264Encoder::chooseStep(Duration took) {
  if (!chooser_) return;
  const int step = chooser_->Next(took, Clock::now());
  if (step == step_) return;
  // The new step is a new stream, which starts with a keyframe; it goes on
  // at the rate in force.
  auto c = openEngine(engine_, streamOf(opts_, RateFor(bitrate_)), engine_.steps[static_cast<size_t>(step)]);
  if (!c) {
    chooser_.reset();  // stay with the codec that works
    return;
  }
  codec_ = std::move(*c);
  step_ = step;
}

void H264Encoder::ForceKeyframe() { forceKey_ = true; }

void H264Encoder::SetBitrate(int64_t b) {
  if (b > 0) newRate_ = b;
}

Result<> H264Encoder::Close() {
  MutexLock lock(mu_);
  codec_.reset();
  return Ok();
}

std::string H264Encoder::Name() {
  MutexLock lock(mu_);
  return engineName(engine_.kind, engine_.steps[static_cast<size_t>(step_)]);
}

X264Step H264Encoder::StepSettings() {
  MutexLock lock(mu_);
  return engine_.kind == EngineKind::X264 ? engine_.steps[static_cast<size_t>(step_)] : X264Step{};
}

RateControl h264Probe::rate(H264Encoder& e) {
  MutexLock lock(e.mu_);
  return e.codec_ ? RateFor(e.bitrate_) : RateControl{};
}

int h264Probe::keyframeInterval(H264Encoder& e) {
  MutexLock lock(e.mu_);
  return e.codec_ ? streamOf(e.opts_, RateFor(e.bitrate_)).keyframeInterval : 0;
}

int h264Probe::step(H264Encoder& e) {
  MutexLock lock(e.mu_);
  return e.step_;
}

void h264Probe::setMaxAccessUnit(H264Encoder& e, size_t bytes) {
  MutexLock lock(e.mu_);
  e.limit_ = bytes;
}

}  // namespace yvo::video
