// What H264Encoder drives: one engine, opened at one setting, that turns
// RGBA frames into H.264 packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/image.h"
#include "video/h264_encoder.h"

namespace yvo::video {

// The rate control in force.
struct RateControl {
  int64_t bitrate = 0;     // average, bits per second
  int64_t maxRate = 0;     // bits per second
  int64_t bufferBits = 0;  // the VBV: one second at maxRate
};

// What one frame is encoded with beyond the stream's settings. Per-frame
// controls of the rate control (a quantiser for a frame encoded again to
// refine it, say) belong here; each engine applies what it can.
struct FrameSettings {
  bool keyframe = false;  // an IDR
  int quantiser = 0;      // 0: the rate control's; else this frame's, as fine as it says
};

// One frame's NAL units as the engine wrote them (Annex-B).
struct Packet {
  std::span<const uint8_t> data;  // valid until the codec's next call
  bool keyframe = false;
};

class Codec {
 public:
  virtual ~Codec() = default;
  // `img` has the stream's size; `pts` is in microseconds and increases.
  // No packet: the engine keeps the frame for later.
  virtual Result<std::vector<Packet>> Encode(const Image& img, int64_t pts, const FrameSettings& frame) = 0;
  // The rate control from the next frame on; never fails.
  virtual void SetRate(const RateControl& rate) = 0;
};

// The rate control for an average rate: a second of buffer at it, room for
// a keyframe. The peak rate is the average itself, as any peak above it lets
// x264 spend at that peak for as long as its whole history is under budget,
// which after the network's estimate falls is tens of seconds.
RateControl RateFor(int64_t bitsPerSecond);

// What every engine shares.
struct StreamSettings {
  Options opts;  // size, frame rate
  RateControl rate;
  int keyframeInterval = 0;  // frames
};

// x264, linked directly: its library keeps one ABI across the releases
// the package installs on.
Result<std::unique_ptr<Codec>> OpenX264(const StreamSettings& s, const X264Step& step);

// A GStreamer element on the GPU. The element exists only where its plugin
// found a device and the vendor's library: otherwise this fails and the
// next engine is tried.
Result<std::unique_ptr<Codec>> OpenGstElement(const StreamSettings& s, const GpuElement& element);

}  // namespace yvo::video
