// The hand-over from the grab loop to the send loop: one slot that keeps
// only the newest frame, so a slow encoder skips frames instead of falling
// behind.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/image.h"
#include "base/mutex.h"

namespace yvo::stream {

// One captured frame for the send loop.
struct grabbed {
  std::shared_ptr<Image> img;  // a buffer of the frame pool
  bool changed = false;        // differs from the frame pushed before
  double capMs = 0;            // grabbing and scaling, to the microsecond
  Clock::time_point grabStart{};
  bool key = false;  // to be encoded as a keyframe
};

// An older frame that was not taken is returned by put, so its buffer goes
// back to the pool at once. Any thread; never blocks for long.
class mailbox {
 public:
  std::optional<grabbed> put(grabbed g);
  std::optional<grabbed> take();
  Chan<std::monostate> note{1};  // a token: a frame may be waiting

 private:
  Mutex mu_;
  std::optional<grabbed> f_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::stream
