#include "stream/internal/ticker.h"

namespace yvo::stream {

void ticker::reset(Duration period) {
  period_ = period;
  due_ = Clock::now() + period;
  timer_.emplace(period);
}

void ticker::advance() {
  auto now = Clock::now();
  due_ += period_;
  if (due_ <= now) due_ = now + period_;
  timer_.emplace(due_ - now);
}

}  // namespace yvo::stream
