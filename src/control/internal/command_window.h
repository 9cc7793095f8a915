// The "term" channel: the technician's command window, one shell at a
// time, its output paced by what the console has taken.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "control/internal/env.h"
#include "control/internal/shell_process.h"
#include "control/internal/tasks.h"

namespace yvo::control {

class CommandWindow {
 public:
  explicit CommandWindow(Env& env) : env_(env) {}

  // One message of the "term" channel.
  void Handle(const Bytes& data) YVO_EXCLUDES(mu_);
  // Kills the shell.
  void Close() YVO_EXCLUDES(mu_);
  // Waits for the shells' tasks, which end once the shells are killed.
  void Wait() { tasks_.Wait(); }

 private:
  void open() YVO_EXCLUDES(mu_);
  void output(const Context& ctx, const std::string& bytes);
  void exited(const ShellProcess* shell, int code) YVO_EXCLUDES(mu_);
  std::shared_ptr<ShellProcess> current() YVO_EXCLUDES(mu_);

  Env& env_;
  Mutex mu_;
  std::shared_ptr<ShellProcess> shell_ YVO_GUARDED_BY(mu_);
  Tasks tasks_{6, 0};  // a shell's reader, writer and waiter: two shells while one ends
};

}  // namespace yvo::control
