// Statistics, rate arithmetic and the small helpers of the media loops.
#include <algorithm>
#include <cstdlib>

#include "session/internal/media.h"

namespace yvo::session {

// Works out how fast to grab and encode, and keeps the figures the send loop reports. startBitrate
// picks an encoder's first rate, adaptRate the later ones, and worthChanging filters out small
// moves. streamStats gathers figures under its mutex until snapshot turns them into rates and
// starts a new period; ticker paces those reports.
double round1(double v) { return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10; }
double round4(double v) { return static_cast<double>(static_cast<int64_t>(v * 10000 + 0.5)) / 10000; }

int64_t VideoBitrateCap(int w, int h, int fps) {
  auto b = static_cast<int64_t>(static_cast<double>(w) * h * fps * 0.12);
  return std::clamp<int64_t>(b, 1000000, 10000000);
}

namespace {

// The transport's estimate, 0 when there is none.
int64_t estimate(BitrateSource* bw) { return bw ? bw->TargetBitrate() : 0; }

}  // namespace

// Without an estimator the start is held to 2500000; with one, a tenth of the estimate stays free.
// At 1920x1080 and 30 fps the cap is about 7.46 million, so an estimate of 4000000 gives 3600000.
int64_t startBitrate(int w, int h, int fps, BitrateSource* bw) {
  int64_t b = VideoBitrateCap(w, h, fps);
  if (!bw) return std::min<int64_t>(b, 2500000);
  int64_t est = estimate(bw);
  if (est > 0) b = std::min(b, est * 9 / 10);
  return std::max<int64_t>(b, 250000);
}

// The floor is applied last, so it wins even over a poorer estimate: 200000 gives 250000, not
// 180000.
int64_t adaptRate(int w, int h, int fps, const preset& p, BitrateSource* bw) {
  auto b = static_cast<int64_t>(static_cast<double>(VideoBitrateCap(w, h, fps)) * p.capScale);
  int64_t want = (p.capMax > 0 && p.capMax < b) ? p.capMax : b;
  if (int64_t est = estimate(bw); est > 0) want = std::min(want, est * 9 / 10);
  return std::max<int64_t>(want, 250000);
}

// From 1000000, a move to 1100000 is ignored and one to 1100001 is taken.
bool worthChanging(int64_t rate, int64_t curRate) {
  return curRate == 0 || std::llabs(rate - curRate) * 10 > curRate;
}

int grabRate(const preset& p, int configFPS, bool video) {
  int rate = (p.fps == 0 || p.fps > configFPS) ? configFPS : p.fps;
  return video ? rate : std::min(rate, basicModeFPS);
}

void ticker::reset(Duration period) {
  period_ = period;
  due_ = Clock::now() + period;
  timer_.emplace(period);
}

void ticker::advance() {
  auto now = Clock::now();
  due_ += period_;
  // A late call skips the missed ticks instead of firing them in a burst.
  if (due_ <= now) due_ = now + period_;
  timer_.emplace(due_ - now);
}

void streamStats::add(int64_t bytes, double capMs, double encMs) {
  std::lock_guard lock(mu_);
  capMs_ = 0.2 * capMs + 0.8 * capMs_;
  encMs_ = 0.2 * encMs + 0.8 * encMs_;
  frames_++;
  bytes_ += bytes;
}

Json streamStats::snapshot(Duration since) {
  std::lock_guard lock(mu_);
  double s = std::chrono::duration<double>(since).count();
  Json v = {{"t", "stats"},
            {"fps", round1(static_cast<double>(frames_) / s)},
            {"kbps", static_cast<int64_t>(static_cast<double>(bytes_) * 8 / s / 1000)},
            {"capMs", round1(capMs_)},
            {"encMs", round1(encMs_)},
            {"encoder", encoder_},
            {"capture", capture_},
            {"target", target_ / 1000},
            {"w", w_},
            {"h", h_},
            {"maxFps", fps_}};
  // Only the counters restart; the smoothed times carry over into the next period.
  frames_ = 0;
  bytes_ = 0;
  return v;
}

void streamStats::setCapture(const std::string& name) {
  std::lock_guard lock(mu_);
  capture_ = name;
}

void streamStats::setStream(const std::string& encoder, int w, int h, int fps) {
  std::lock_guard lock(mu_);
  encoder_ = encoder;
  w_ = w;
  h_ = h;
  fps_ = fps;
}

void streamStats::setTarget(int64_t bps) {
  std::lock_guard lock(mu_);
  target_ = bps;
}

}  // namespace yvo::session
