// Waits for the base tests, bounded by a generous safety limit so that a lost
// wake-up fails the test instead of hanging it. Not a timing assertion.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/signal.h"

namespace yvo::testing {

inline constexpr Duration kSafety = std::chrono::seconds(20);

inline bool WaitFor(const Signal& s, Duration limit = kSafety) {
  Timer t(limit);
  return Select(On(s), On(t.Fired())) == 0;
}

}  // namespace yvo::testing
