// The bit-rate and frame-rate policy of the media path: what the presets
// ask for, what the encoder starts at and when its rate follows the
// bandwidth estimate. Pure arithmetic.
#pragma once

#include <cstdint>
#include <string>

#include "transport/transport.h"

namespace yvo::stream {

inline constexpr int basicModeFPS = 10;

// One quality preset: pace, size and bit-rate shaping of the stream.
struct preset {
  int fps = 0;  // 0: as fast as the configured rate allows
  int maxW = 0;
  int maxH = 0;
  double capScale = 1.0;
  int64_t capMax = 0;  // 0: no ceiling
};

// The preset of that name; "auto" for a name that is not a preset.
const preset& presetNamed(const std::string& name);

// 0.12 bits per pixel and frame, held between 1 and 10 Mbit/s.
int64_t VideoBitrateCap(int w, int h, int fps);
// The encoder's first rate: the cap, at most 2.5 Mbit/s without an
// estimator, at most 90 % of a known estimate, at least 250 kbit/s.
int64_t startBitrate(int w, int h, int fps, transport::BitrateSource* bw);
// adapt's target for the preset and the estimate.
int64_t adaptRate(int w, int h, int fps, const preset& p, transport::BitrateSource* bw);
// A change of more than 10 %, or no rate yet.
bool worthChanging(int64_t rate, int64_t curRate);

// The frame rate for the preset, the configured rate and the picture mode.
int grabRate(const preset& p, int configFPS, bool video);

}  // namespace yvo::stream
