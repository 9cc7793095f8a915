/*
 * Keeps a list of waiters and fires those whose channel has drained to their limit; signals are
 * picked under the lock and fired after it.
 */
#include "transport/rooms.h"

#include <algorithm>

namespace yvo::transport {

Signal Rooms::Wait(const std::string& label, uint64_t limit, const std::function<uint64_t()>& bufferedNow) {
  if (bufferedNow() <= limit) return FiredSignal();
  Signal room = add(label, limit);
  Check(label, bufferedNow());
  return room;
}

Signal Rooms::add(const std::string& label, uint64_t limit) {
  MutexLock lock(mu_);
  if (closed_) return FiredSignal();
  // Sweeps here too, so waiters that gave up don't pile up while no Check comes.
  std::erase_if(waiting_, [](const waiter& w) { return w.room.Fired(); });
  Signal room;
  waiting_.push_back({label, limit, room});
  return room;
}

void Rooms::Check(const std::string& label, uint64_t buffered) {
  std::vector<Signal> fire;
  {
    MutexLock lock(mu_);
    std::erase_if(waiting_, [&](const waiter& w) {
      if (w.room.Fired()) return true;  // given up by its waiter
      // With a limit of 1000, 1001 buffered bytes keep the waiter and 1000 release it.
      if (w.label != label || w.limit < buffered) return false;
      fire.push_back(w.room);
      return true;
    });
  }
  for (Signal& s : fire) s.Fire();
}

void Rooms::Close() {
  std::vector<waiter> all;
  {
    MutexLock lock(mu_);
    // Set under the same lock as the swap, so no waiter can be added after it and stay unfired.
    closed_ = true;
    all.swap(waiting_);
  }
  for (waiter& w : all) w.room.Fire();
}

}  // namespace yvo::transport
