// A group of background tasks run by a few worker threads owned by the
// group: at most `workers` tasks run at once and at most `line` more wait
// for a worker; beyond that a task is refused, so a burst of requests from
// the console can't make the agent start threads without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace yvo::control {

// What the console is told of a request refused for want of a worker.
inline constexpr const char* kTooManyRequests = "Too many requests at once; try again when the others are done.";

class Tasks {
 public:
  // With `line` 0 a task is either started on a free worker at once or
  // refused: for tasks that must run side by side.
  Tasks(size_t workers, size_t line) : maxWorkers_(workers), line_(line), jobs_(workers + line) {}
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Hands `fn` to a worker without waiting. Fails with kTooManyRequests
  // when the workers and the line are full, or when the group has been
  // waited for; `fn` then never runs.
  Result<> Go(std::function<void()> fn) YVO_EXCLUDES(mu_);

  // Refuses new tasks and joins the workers once every accepted task has
  // run: the owner cancels them first, so those still in line end at once.
  // Must not be called from one of the group's own tasks.
  void Wait() YVO_EXCLUDES(mu_);

 private:
  void work() YVO_EXCLUDES(mu_);

  const size_t maxWorkers_;
  const size_t line_;
  Chan<std::function<void()>> jobs_;

  // Taken before the line's own lock: Go hands a task over under it.
  Mutex mu_;
  bool closed_ YVO_GUARDED_BY(mu_) = false;
  size_t queued_ YVO_GUARDED_BY(mu_) = 0;  // handed over, not yet taken by a worker
  size_t free_ YVO_GUARDED_BY(mu_) = 0;    // workers not running a task
  std::vector<std::jthread> workers_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::control
