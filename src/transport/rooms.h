// Who waits for room on which data channel: a transport's Room, and its
// fakes', built on it. Thread-safe; fires signals outside its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"

namespace yvo::transport {

class Rooms {
 public:
  // A signal that a later Check of `label` fires once at most `limit`
  // bytes wait there, or Close fires; already fired after Close. The
  // caller checks once after adding, so a drain just before is not missed.
  Signal Add(const std::string& label, uint64_t limit) YVO_EXCLUDES(mu_);
  // `buffered` bytes wait on `label` now: fires whoever that leaves room.
  void Check(const std::string& label, uint64_t buffered) YVO_EXCLUDES(mu_);
  // Fires every waiter, now and from now on: the transport is gone.
  void Close() YVO_EXCLUDES(mu_);

 private:
  struct waiter {
    std::string label;
    uint64_t limit;
    Signal room;
  };
  Mutex mu_;
  std::vector<waiter> waiting_ YVO_GUARDED_BY(mu_);
  bool closed_ YVO_GUARDED_BY(mu_) = false;
};

}  // namespace yvo::transport
