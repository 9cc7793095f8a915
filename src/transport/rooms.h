// Who waits for room on which data channel: a transport's Room, and its
// fakes', built on it. Thread-safe; fires signals outside its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"

namespace yvo::transport {

class Rooms {
 public:
  // A signal that fires once at most `limit` bytes wait on `label`: fired
  // at once when `bufferedNow()` (what waits there now) leaves room or the
  // rooms are closed; else fired by the Check that leaves room, or by
  // Close. bufferedNow is read once more after the waiter is added, so a
  // drain between the first look and the adding is not missed. A waiter
  // that gives up fires its signal, and is dropped at the next Wait or
  // Check.
  Signal Wait(const std::string& label, uint64_t limit, const std::function<uint64_t()>& bufferedNow)
      YVO_EXCLUDES(mu_);
  // `buffered` bytes wait on `label` now: fires whoever that leaves room.
  void Check(const std::string& label, uint64_t buffered) YVO_EXCLUDES(mu_);
  // Fires every waiter, now and from now on: the transport is gone.
  void Close() YVO_EXCLUDES(mu_);

 private:
  // Adds a waiter unless closed (then the signal is fired).
  Signal add(const std::string& label, uint64_t limit) YVO_EXCLUDES(mu_);

  struct waiter {
    std::string label;
    uint64_t limit;
    Signal room;
  };
  Mutex mu_;  // held while a waiter's signal is asked whether it fired (its own lock, inside)
  std::vector<waiter> waiting_ YVO_GUARDED_BY(mu_);
  bool closed_ YVO_GUARDED_BY(mu_) = false;
};

}  // namespace yvo::transport
