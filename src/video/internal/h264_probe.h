// What only the encoder's tests look at or set: the options it was made
// with, the engines it skipped, the rate control and keyframe interval in
// force, its x264 step and the largest access unit it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "video/h264_encoder.h"
#include "video/internal/codec.h"

namespace yvo::video {

struct h264Probe {
  static const Options& opts(const H264Encoder& e) { return e.opts_; }
  // Engines tried before the one in use, each with why it did not open.
  static const std::vector<std::string>& skipped(const H264Encoder& e) { return e.skipped_; }
  static RateControl rate(H264Encoder& e);
  static int keyframeInterval(H264Encoder& e);
  // The x264 step in use (0 for other engines).
  static int step(H264Encoder& e);
  // A bigger access unit fails its frame.
  static void setMaxAccessUnit(H264Encoder& e, size_t bytes);
};

}  // namespace yvo::video
