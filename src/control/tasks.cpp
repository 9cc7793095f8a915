#include "control/internal/tasks.h"

#include <system_error>

namespace yvo::control {

Result<> Tasks::Go(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (closed_) return Fail("closed");
  size_t running = workers_.size() - free_;
  if (queued_ + running >= maxWorkers_ + line_) return Fail(kTooManyRequests);
  // Room is certain: the channel holds as many as the group accepts.
  if (!jobs_.TrySend(std::move(fn))) return Fail(kTooManyRequests);
  ++queued_;
  if (queued_ > free_ && workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { work(); });
      ++free_;
    } catch (const std::system_error&) {
      // Out of threads: the task waits for a running worker, or is taken
      // back when there is none.
      if (workers_.empty()) {
        (void)jobs_.TryRecv();
        --queued_;
        return Fail("no thread for the request");
      }
    }
  }
  return Ok();
}

void Tasks::work() {
  for (;;) {
    // Wait ends this wait by closing the line, once the line is empty.
    Result<std::optional<std::function<void()>>> job = jobs_.Recv(Context::Background());
    if (!job || !*job) return;
    {
      MutexLock lock(mu_);
      --queued_;
      --free_;
    }
    (**job)();
    MutexLock lock(mu_);
    ++free_;
  }
}

void Tasks::Wait() {
  std::vector<std::jthread> all;
  {
    MutexLock lock(mu_);
    closed_ = true;
    all.swap(workers_);
  }
  jobs_.Close();
  all.clear();  // joins
}

}  // namespace yvo::control
