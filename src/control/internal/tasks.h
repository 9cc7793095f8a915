// A group of background tasks, one std::jthread each, owned by the object
// that runs them: Wait joins every task, and finished ones are joined as new
// ones start so that the group does not grow without bound.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace yvo::control {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts `fn` on a thread of its own. False when the group has been
  // waited for, or no thread could be started; `fn` then never runs.
  bool Go(std::function<void()> fn);

  // Refuses new tasks and joins every running one. Must not be called from
  // one of the group's own tasks.
  void Wait();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::vector<std::unique_ptr<Task>> takeFinished();

  std::mutex mu_;
  bool closed_ = false;                      // guarded by mu_
  std::vector<std::unique_ptr<Task>> list_;  // guarded by mu_
};

}  // namespace yvo::control
