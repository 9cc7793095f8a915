#include "stream/internal/mailbox.h"

#include <utility>

namespace yvo::stream {

std::optional<grabbed> mailbox::put(grabbed g) {
  std::optional<grabbed> old;
  {
    MutexLock lock(mu_);
    if (f_) {  // what the replaced frame carried still holds for the newer one
      g.key = g.key || f_->key;
      g.changed = g.changed || f_->changed;
    }
    old = std::exchange(f_, std::move(g));
  }
  note.TrySend({});
  return old;
}

std::optional<grabbed> mailbox::take() {
  MutexLock lock(mu_);
  return std::exchange(f_, std::nullopt);
}

}  // namespace yvo::stream
