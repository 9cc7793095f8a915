#include "transport/rooms.h"

#include <algorithm>

namespace yvo::transport {

Signal Rooms::Add(const std::string& label, uint64_t limit) {
  Signal room;
  {
    MutexLock lock(mu_);
    if (!closed_) {
      waiting_.push_back({label, limit, room});
      return room;
    }
  }
  room.Fire();
  return room;
}

void Rooms::Check(const std::string& label, uint64_t buffered) {
  std::vector<Signal> fire;
  {
    MutexLock lock(mu_);
    std::erase_if(waiting_, [&](const waiter& w) {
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
    closed_ = true;
    all.swap(waiting_);
  }
  for (waiter& w : all) w.room.Fire();
}

}  // namespace yvo::transport
