#include "control/internal/command_window.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxTermMsg = 16384;
constexpr size_t kMaxLine = 8192;
// Output waiting on the "term" channel before the shell is held back: a
// quarter of a second at 2 Mbit/s, so a key press still shows soon.
constexpr uint64_t kMaxTermQueued = 64 * 1024;

}  // namespace

std::shared_ptr<ShellProcess> CommandWindow::current() {
  MutexLock lock(mu_);
  return shell_;
}

void CommandWindow::Handle(const Bytes& data) {
  if (!env_.has("terminal") || !env_.deps.Shell) return env_.drop("terminal");
  std::optional<Json> obj;
  if (data.size() <= kMaxTermMsg) obj = ParseObject(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  bool bad = !obj;
  std::optional<std::string> t, text;
  if (obj) {
    t = StringMember(*obj, "t", &bad);
    text = StringMember(*obj, "data", &bad);
  }
  if (bad) return env_.drop("bad terminal message");
  std::shared_ptr<ShellProcess> shell = current();
  std::string type = t.value_or("");
  if (type == "open") {
    if (!shell) open();
  } else if (type == "in") {
    if (!shell) return;
    std::string line = text.value_or("").substr(0, kMaxLine);
    env_.audit("command", {{"cmd", line}});
    (void)shell->Write(line);
  } else if (type == "close") {
    if (shell) shell->Close();
  } else {
    env_.drop("unknown terminal message");
  }
}

void CommandWindow::open() {
  Result<std::shared_ptr<ShellProcess>> shell = startShell(
      env_.ctx, env_.deps.Shell, tasks_, [this](const Context& ctx, const std::string& bytes) { output(ctx, bytes); },
      [this](const ShellProcess* s, int code) { exited(s, code); });
  if (!shell) {
    (void)env_.port.SendJson("term",
                             {{"t", "out"}, {"data", "Couldn't start a command window: " + shell.error().Text() + "\n"}});
    return;
  }
  {
    MutexLock lock(mu_);
    // A shell that has already ended has run its exit callback: don't keep it.
    if (!(*shell)->Exited()) shell_ = *shell;
  }
  env_.audit("terminal_opened", nullptr);
  env_.activity(env_.deps.TechName + " opened a command window. Every command is logged.");
}

// Holds the reader, and so the shell, while sharing is paused or the console
// has not taken what was sent: `yes` over a slow link must not fill memory.
void CommandWindow::output(const Context& ctx, const std::string& bytes) {
  (void)env_.port.WaitRoom(ctx, "term", kMaxTermQueued);
  (void)env_.port.SendJson("term", {{"t", "out"}, {"data", bytes}});
}

void CommandWindow::exited(const ShellProcess* shell, int code) {
  (void)env_.port.SendJson("term", {{"t", "exit"}, {"code", code}});
  std::shared_ptr<ShellProcess> ended;  // let go outside the lock
  MutexLock lock(mu_);
  if (shell_.get() == shell) ended.swap(shell_);
}

void CommandWindow::Close() {
  std::shared_ptr<ShellProcess> shell;
  {
    MutexLock lock(mu_);
    shell.swap(shell_);
  }
  if (shell) shell->Close();
}

}  // namespace yvo::control
