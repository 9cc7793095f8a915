// The statistics the console shows: frames, bytes and times of the media
// path, reported once a period.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"

namespace yvo::stream {

// To one decimal / four decimals, halves rounded up. For the reports'
// figures, none of which is negative (there the cast would round the other
// way, toward zero).
double round1(double v);
double round4(double v);

// The statistics of one media path. Any thread.
class streamStats {
 public:
  void add(int64_t bytes, double capMs, double encMs);
  // The report over `since`; counts start again from zero.
  Json snapshot(Duration since);
  void setCapture(const std::string& name);
  void setStream(const std::string& encoder, int w, int h, int fps);
  void setTarget(int64_t bps);

 private:
  Mutex mu_;
  double capMs_ YVO_GUARDED_BY(mu_) = 0;
  double encMs_ YVO_GUARDED_BY(mu_) = 0;
  int64_t frames_ YVO_GUARDED_BY(mu_) = 0;
  int64_t bytes_ YVO_GUARDED_BY(mu_) = 0;
  std::string encoder_ YVO_GUARDED_BY(mu_);
  std::string capture_ YVO_GUARDED_BY(mu_);
  int64_t target_ YVO_GUARDED_BY(mu_) = 0;
  int w_ YVO_GUARDED_BY(mu_) = 0;
  int h_ YVO_GUARDED_BY(mu_) = 0;
  int fps_ YVO_GUARDED_BY(mu_) = 0;
};

}  // namespace yvo::stream
