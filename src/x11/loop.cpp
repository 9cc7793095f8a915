#include "x11/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace yvo::x11 {

Loop::Loop(Conn& conn, Serve serve) : conn_(conn), serve_(std::move(serve)) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ >= 0) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Loop::~Loop() {
  thread_ = {};
  if (wake_ >= 0) close(wake_);
}

void Loop::Wake() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void Loop::Run(std::stop_token stop) {
  std::stop_callback wakeUp(stop, [this] { Wake(); });
  while (!stop.stop_requested() && conn_.Ok()) {
    const std::optional<Clock::time_point> next = serve_();
    // Xlib may already hold events it read while serving: no poll for those.
    if (XEventsQueued(conn_.Get(), QueuedAlready) > 0) continue;
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = int(std::clamp<long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{ConnectionNumber(conn_.Get()), POLLIN, 0}, {wake_, POLLIN, 0}};
    poll(fds, 2, timeout);
    uint64_t count;
    (void)!read(wake_, &count, sizeof count);
  }
}

}  // namespace yvo::x11
