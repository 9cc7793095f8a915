// H.264 on the GPU where one works (VA-API, NVENC, through GStreamer's
// elements), x264 otherwise. Neither ties the program to one release's
// FFmpeg, whose library names change from one release to the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "video/encoder.h"
#include "video/step_choice.h"

namespace yvo::video {

enum class EngineKind { VAAPI, NVENC, X264 };

// How much x264 searches per frame. Always with "zerolatency" (no
// lookahead, no frame threads: a frame leaves as soon as it is encoded).
struct X264Step {
  std::string preset;
  std::string tune = "zerolatency";
  std::string params;  // x264's own options, "key=value:key=value"
  int threads = 1;     // sliced threads: one frame's slices side by side
};

// A GPU's encoder as a GStreamer element that reads NV12 frames from
// memory and writes H.264 byte stream.
struct GpuElement {
  std::string name;  // "vah264enc"
  // Its low-latency settings, as gst-launch writes them; those the
  // element's version lacks are left out.
  std::vector<std::pair<std::string, std::string>> settings;
  std::string bitrate;          // the property of the average rate...
  int64_t bitsPerUnit = 1000;   // ...in these units
  std::string bufferSize;       // the rate control's buffer, in the same units
  std::string keyframeInterval; // frames from one keyframe to the next
};

// One way of encoding, tried in list order until one opens.
struct Engine {
  EngineKind kind;
  // x264's steps, cheapest first; the encoder moves between them as its
  // frames' encode times allow (StepChooser). Empty: ultrafast alone.
  std::vector<X264Step> steps = {};
  StepPolicy policy = {};
  GpuElement gpu = {};  // VA-API's and NVENC's element
};

// The default ladder, from bench/quality_bench's figures on a scrolling
// terminal with 10 px text at 1 Mbit/s (luma PSNR of the text, encode time
// against ultrafast's): ultrafast; with hexagon motion search, which finds
// the scrolled lines (+7 dB, 1.3 times); veryfast without psychovisual
// tuning (+7.5 dB, 1.5 times). Faster (+9 dB, 3 times) is left off: at
// 1080p30 it sat between the lines that climb to it and fall from it, and
// each move is a keyframe. Sliced threads are on no step: they lose 3-5 dB
// on text.
std::vector<X264Step> DefaultX264Steps();

// vah264enc, nvh264enc, x264.
std::vector<Engine> DefaultEngines();

class Codec;

// Encode, Name and Close may be called from any thread, one at a time (a
// mutex guards the codec); ForceKeyframe and SetBitrate store atomics and
// never block. Encode blocks for the time it takes to encode its own frame.
class H264Encoder final : public Encoder {
 public:
  ~H264Encoder() override;

  Result<std::vector<Bytes>> Encode(const Image& frame, Duration ts) override;
  // x264 only: the GPU's encoders take no quantiser for one frame.
  Result<std::vector<Bytes>> Refine(const Image& frame, Duration ts) override;
  void ForceKeyframe() override;
  Result<> Close() override;
  void SetBitrate(int64_t bitsPerSecond) override;
  // "Software H.264 (x264 PRESET)", "H.264 on the GPU (VA-API)" or
  // "H.264 on the GPU (NVENC)".
  std::string Name() override;

  // The x264 step's settings (none for other engines).
  X264Step StepSettings();

 private:
  friend Result<std::unique_ptr<H264Encoder>> NewH264On(const Options&, std::span<const Engine>);
  friend struct h264Probe;
  H264Encoder() = default;
  // After a frame that took `took`: reopens the codec at the step the
  // chooser picks, if it picks another.
  void chooseStep(Duration took) YVO_REQUIRES(mu_);
  // Encodes at the rate control's quantiser (0) or at `quantiser`.
  Result<std::vector<Bytes>> encode(const Image& frame, Duration ts, int quantiser) YVO_EXCLUDES(mu_);

  Options opts_;
  std::vector<std::string> skipped_;
  std::atomic<bool> forceKey_{true};
  std::atomic<int64_t> newRate_{0};

  Mutex mu_;  // guards everything below
  std::unique_ptr<Codec> codec_ YVO_GUARDED_BY(mu_);
  Engine engine_ YVO_GUARDED_BY(mu_);
  std::optional<StepChooser> chooser_ YVO_GUARDED_BY(mu_);  // none: the step stays
  int step_ YVO_GUARDED_BY(mu_) = 0;
  std::string label_ YVO_GUARDED_BY(mu_);  // names the engine in error texts
  int64_t bitrate_ YVO_GUARDED_BY(mu_) = 0;  // the average rate in force
  // The Annex-B writer's state, kept across the codecs of a ladder's steps.
  Bytes sps_ YVO_GUARDED_BY(mu_), pps_ YVO_GUARDED_BY(mu_);
  Bytes out_ YVO_GUARDED_BY(mu_);  // reused from frame to frame
  size_t limit_ YVO_GUARDED_BY(mu_) = size_t{64} << 20;
  int64_t lastPts_ YVO_GUARDED_BY(mu_) = std::numeric_limits<int64_t>::min();
  size_t refinements_ YVO_GUARDED_BY(mu_) = 0;  // steps of the last picture's refinement done
  int smallInARow_ YVO_GUARDED_BY(mu_) = 0;     // refinements at this step that changed next to nothing
};

// NewH264 with the engines to try, in order.
Result<std::unique_ptr<H264Encoder>> NewH264On(const Options& opts, std::span<const Engine> engines);

// A video::Factory: the default engines. Fails with "encoder size must be
// positive and even" or ErrUnsupported.
Result<std::unique_ptr<Encoder>> NewH264(const Options& opts);

}  // namespace yvo::video
