// The shell behind the technician's command window: no terminal device,
// its input from the console line by line, standard output and standard
// error together back to the console.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "control/interfaces.h"
#include "control/internal/process_tree.h"
#include "control/internal/shell_group.h"
#include "control/internal/tasks.h"

namespace yvo::control {

class ShellProcess {
 public:
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Queues the line (a line feed is added) for the shell's input; never
  // blocks. Fails when too many lines wait; such a line is lost.
  Result<> Write(const std::string& line);
  // Closes the shell's input and kills it with everything it started, so
  // that none of it outlives it (see shellGroup and processTree). Acts
  // once; also happens when the context given to startShell ends, or when
  // the shell exits.
  void Close() { stop_(); }
  // True once the shell has ended, before the exit callback runs.
  bool Exited() const { return exited_.load(); }

  // May block to hold the shell back (its output pipe fills and it waits);
  // `ctx` ends when the terminal stops, and the wait with it.
  using OutputFn = std::function<void(const Context& ctx, const std::string& bytes)>;
  using ExitFn = std::function<void(const ShellProcess* t, int code)>;

 private:
  friend Result<std::shared_ptr<ShellProcess>> startShell(const Context&, const ShellFactory&, Tasks&, OutputFn,
                                                          ExitFn);
  explicit ShellProcess(std::pair<Context, CancelFunc> life)
      : ctx_(std::move(life.first)), stop_(std::move(life.second)) {}
  void onStop();
  void readOutput(const OutputFn& out);
  void writeInput();
  int waitExit();
  void endTree();
  int killPass() YVO_REQUIRES(mu_);

  int pid_ = -1;  // also the session
  Fd in_;         // our end of the shell's standard input (a socket: no SIGPIPE)
  Fd out_;        // reading side of the shell's output pipe
  Fd stopFd_;     // an eventfd, readable once stopped
  Context ctx_;
  CancelFunc stop_;
  std::unique_ptr<CancelHook> hook_;
  Chan<std::string> lines_{64};
  std::atomic<bool> exited_{false};
  Mutex mu_;  // taken for each kill pass
  // Everything the shell started: its cgroup where it has one, else what
  // the walk of /proc finds. Set before the shell is handed out.
  std::unique_ptr<shellGroup> group_;
  std::unique_ptr<processTree> tree_ YVO_PT_GUARDED_BY(mu_);
  bool reaped_ YVO_GUARDED_BY(mu_) = false;  // the pid may be reused, never signal it
};

// Starts the shell that `factory` gives for `ctx`, and its reader, writer
// and waiter on `tasks`. `out` gets each piece of output (at most 8 KiB);
// `exit` the exit code (-1 for a signal) after the last output.
Result<std::shared_ptr<ShellProcess>> startShell(const Context& ctx, const ShellFactory& factory, Tasks& tasks,
                                                 ShellProcess::OutputFn out, ShellProcess::ExitFn exit);

}  // namespace yvo::control
