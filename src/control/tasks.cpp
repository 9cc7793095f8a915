#include "control/internal/tasks.h"

#include <system_error>

namespace yvo::control {

std::vector<std::unique_ptr<Tasks::Task>> Tasks::takeFinished() {
  std::vector<std::unique_ptr<Task>> finished;
  std::lock_guard lock(mu_);
  for (auto it = list_.begin(); it != list_.end();) {
    if ((*it)->done.load()) {
      finished.push_back(std::move(*it));
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

bool Tasks::Go(std::function<void()> fn) {
  takeFinished();  // joined here, outside the lock
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  try {
    t->thread = std::jthread([t, fn = std::move(fn)] {
      fn();
      t->done.store(true);
    });
  } catch (const std::system_error&) {
    return false;  // out of threads: the request is dropped, the agent goes on
  }
  list_.push_back(std::move(task));
  return true;
}

void Tasks::Wait() {
  std::vector<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(list_);
  }
  all.clear();  // joins
}

}  // namespace yvo::control
