/*
 * Gathers the media path's figures under one mutex and turns them into the console's report.
 * Frames and bytes are counts, which snapshot divides by the elapsed time and clears. The smoothed
 * times, names, size and target carry over into the next report.
 */
#include "stream/internal/stats.h"

namespace yvo::stream {

double round1(double v) { return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10; }
double round4(double v) { return static_cast<double>(static_cast<int64_t>(v * 10000 + 0.5)) / 10000; }

void streamStats::add(int64_t bytes, double capMs, double encMs) {
  MutexLock lock(mu_);
  // Each sample weighs a fifth: from 0, a first 10 ms gives 2.0.
  capMs_ = 0.2 * capMs + 0.8 * capMs_;
  encMs_ = 0.2 * encMs + 0.8 * encMs_;
  frames_++;
  bytes_ += bytes;
}

Json streamStats::snapshot(Duration since) {
  MutexLock lock(mu_);
  // Must be above zero, as both rates divide by it.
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
  frames_ = 0;
  bytes_ = 0;
  return v;
}

void streamStats::setCapture(const std::string& name) {
  MutexLock lock(mu_);
  capture_ = name;
}

void streamStats::setStream(const std::string& encoder, int w, int h, int fps) {
  MutexLock lock(mu_);
  encoder_ = encoder;
  w_ = w;
  h_ = h;
  fps_ = fps;
}

void streamStats::setTarget(int64_t bps) {
  MutexLock lock(mu_);
  target_ = bps;
}

}  // namespace yvo::stream
