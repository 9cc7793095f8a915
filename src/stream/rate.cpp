/*
 * Works out how fast the media path grabs and sends, with arithmetic that keeps nothing between
 * calls. A new encoder begins at startBitrate; adaptRate then recomputes the rate from preset and
 * estimate, and worthChanging decides whether the encoder is told. Both rates start from
 * VideoBitrateCap and end no lower than 250,000 bit/s.
 */
#include "stream/internal/rate.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

namespace yvo::stream {

const preset& presetNamed(const std::string& name) {
  static const std::map<std::string, preset> presets = {
      {"auto", {0, 1920, 1080, 1.0, 0}},
      {"sharp", {15, 2560, 1440, 1.6, 0}},
      {"smooth", {0, 1280, 720, 1.0, 0}},
      {"low", {10, 1280, 720, 1.0, 600000}},
  };
  auto it = presets.find(name);
  return it == presets.end() ? presets.at("auto") : it->second;
}

int64_t VideoBitrateCap(int w, int h, int fps) {
  auto b = static_cast<int64_t>(static_cast<double>(w) * h * fps * 0.12);
  return std::clamp<int64_t>(b, 1000000, 10000000);
}

namespace {

// The transport's estimate, 0 when there is none.
int64_t estimate(transport::BitrateSource* bw) { return bw ? bw->TargetBitrate() : 0; }

}  // namespace

int64_t startBitrate(int w, int h, int fps, transport::BitrateSource* bw) {
  int64_t b = VideoBitrateCap(w, h, fps);
  if (!bw) return std::min<int64_t>(b, 2500000);
  int64_t est = estimate(bw);
  // Leaves a tenth of the estimate free: 2,000,000 gives 1,800,000. An estimate of 0 leaves the
  // cap.
  if (est > 0) b = std::min(b, est * 9 / 10);
  return std::max<int64_t>(b, 250000);
}

int64_t adaptRate(int w, int h, int fps, const preset& p, transport::BitrateSource* bw) {
  // Scaled after the cap's clamp, so "sharp" can pass 10 Mbit/s.
  auto b = static_cast<int64_t>(static_cast<double>(VideoBitrateCap(w, h, fps)) * p.capScale);
  int64_t want = (p.capMax > 0 && p.capMax < b) ? p.capMax : b;
  if (int64_t est = estimate(bw); est > 0) want = std::min(want, est * 9 / 10);
  return std::max<int64_t>(want, 250000);
}

bool worthChanging(int64_t rate, int64_t curRate) {
  return curRate == 0 || std::llabs(rate - curRate) * 10 > curRate;
}

Duration RefineAfter(int64_t bytes, int64_t bitsPerSecond, Duration atLeast) {
  if (bitsPerSecond <= 0) return atLeast;
  // 125,000 bytes at 1,000,000 bit/s take 1 s.
  const auto leaving = std::chrono::nanoseconds(bytes * 8 * 1'000'000'000 / bitsPerSecond);
  return std::max<Duration>(atLeast, leaving);
}

int grabRate(const preset& p, int configFPS, bool video) {
  // A preset rate of 0 means configFPS, which also bounds the others.
  int rate = (p.fps == 0 || p.fps > configFPS) ? configFPS : p.fps;
  return video ? rate : std::min(rate, basicModeFPS);
}

}  // namespace yvo::stream
