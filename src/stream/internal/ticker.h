#pragma once

#include <optional>

#include "base/context.h"

namespace yvo::stream {

// A periodic signal; ticks missed while busy are dropped. One thread.
class ticker {
 public:
  explicit ticker(Duration period) { reset(period); }
  void reset(Duration period);
  Signal Fired() const { return timer_->Fired(); }
  // Arms the next tick; call after each one.
  void advance();

 private:
  Duration period_{};
  Clock::time_point due_{};
  std::optional<Timer> timer_;
};

}  // namespace yvo::stream
