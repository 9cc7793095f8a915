// H.264 on FFmpeg's libavcodec: the GPU where one works (VA-API, NVENC),
// libx264 otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

// One way of encoding, tried in list order until one opens.
struct Engine {
  EngineKind kind;
  std::string codec;  // the libavcodec encoder's name
  // x264's steps, cheapest first; the encoder moves between them as its
  // frames' encode times allow (StepChooser). Empty: ultrafast alone.
  std::vector<X264Step> steps = {};
  StepPolicy policy = {};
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

// h264_vaapi, h264_nvenc, libx264.
std::vector<Engine> DefaultEngines();

// Encode, Name and Close may be called from any thread, one at a time (a
// mutex guards the codec); ForceKeyframe and SetBitrate store atomics and
// never block. Encode blocks for the time it takes to encode its own frame.
class H264Encoder final : public Encoder {
 public:
  ~H264Encoder() override;

  Result<std::vector<Bytes>> Encode(const Image& frame, Duration ts) override;
  void ForceKeyframe() override;
  Result<> Close() override;
  void SetBitrate(int64_t bitsPerSecond) override;
  // "Software H.264 (x264 PRESET)", "H.264 on the GPU (VA-API)" or
  // "H.264 on the GPU (NVENC)".
  std::string Name() override;

  // The x264 step's settings (none for other engines).
  X264Step StepSettings();

  struct Codec;  // the libavcodec state

 private:
  friend Result<std::unique_ptr<H264Encoder>> NewH264On(const Options&, std::span<const Engine>);
  friend struct h264Probe;
  H264Encoder() = default;
  // After a frame that took `took`: reopens the codec at the step the
  // chooser picks, if it picks another.
  void chooseStep(Duration took) YVO_REQUIRES(mu_);

  Options opts_;
  std::vector<std::string> skipped_;
  std::atomic<bool> forceKey_{true};
  std::atomic<int64_t> rate_{0};

  Mutex mu_;  // guards codec_, label_, engine_, chooser_, step_
  std::unique_ptr<Codec> codec_ YVO_GUARDED_BY(mu_);
  Engine engine_ YVO_GUARDED_BY(mu_);
  std::optional<StepChooser> chooser_ YVO_GUARDED_BY(mu_);  // none: the step stays
  int step_ YVO_GUARDED_BY(mu_) = 0;
  std::string label_ YVO_GUARDED_BY(mu_);  // names the engine in error texts
};

// NewH264 with the engines to try, in order.
Result<std::unique_ptr<H264Encoder>> NewH264On(const Options& opts, std::span<const Engine> engines);

// A video::Factory: the default engines. Fails with "encoder size must be
// positive and even" or ErrUnsupported.
Result<std::unique_ptr<Encoder>> NewH264(const Options& opts);

}  // namespace yvo::video
