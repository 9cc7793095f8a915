#include "control/internal/shell_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/spawn.h"

namespace yvo::control {

namespace {

constexpr size_t kPiece = 8192;
constexpr int kDrainPieces = 16;  // more than a full pipe holds
constexpr auto kTreeStep = std::chrono::milliseconds(5);
constexpr auto kTreeLimit = std::chrono::seconds(2);

Error sysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Waits until `fd` is ready for `events` or `stopFd` is readable; false
// when stopped.
bool waitReady(int fd, short events, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    return true;
  }
}

// The shell leading a session of its own (no controlling terminal; the
// session id marks what it starts), carrying `mark` in its environment, with
// default signal handling whatever the agent ignores, standard input from
// `in` and both outputs into `out`.
Result<int> spawnShell(const Command& cmd, const std::string& mark, int in, int out) {
  return Spawn({.path = cmd.Path,
                .args = cmd.Args,
                .searchPath = true,
                .in = in,
                .out = out,
                .err = out,
                .newSession = true,
                .defaultSignals = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN,
                                   SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM},
                .env = {mark}});
}

// Unique among the terminals of every running agent.
std::string newMark() {
  static std::atomic<uint64_t> count{0};
  return "YVOLINK_TERMINAL=" + std::to_string(::getpid()) + "." + std::to_string(++count);
}

}  // namespace

std::optional<Command> DefaultShell(const Context&) { return Command{"/bin/sh", {"-s"}}; }

ShellProcess::~ShellProcess() { hook_.reset(); }

Result<> ShellProcess::Write(const std::string& line) {
  if (!lines_.TrySend(line + "\n")) return Fail("the command window is not taking input");
  return Ok();
}

// Kills before closing the input: a shell that saw the end of its input
// first would exit by itself and report 0 instead of the kill.
void ShellProcess::onStop() {
  {
    MutexLock lock(mu_);
    if (!reaped_) killPass();
  }
  ::shutdown(in_.Get(), SHUT_WR);
  uint64_t one = 1;
  (void)!::write(stopFd_.Get(), &one, sizeof one);
  lines_.Close();
}

void ShellProcess::readOutput(const OutputFn& out) {
  char buf[kPiece];
  bool stopped = false;
  for (int drained = 0; drained < kDrainPieces;) {
    if (!stopped && !waitReady(out_.Get(), POLLIN, stopFd_.Get())) {
      // Stopped: take what the shell wrote before it ended, without waiting
      // for anything it left running elsewhere.
      stopped = true;
      ::fcntl(out_.Get(), F_SETFL, O_NONBLOCK);
    }
    ssize_t n = ::read(out_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN && !stopped) continue;
      return;
    }
    out(ctx_, std::string(buf, static_cast<size_t>(n)));
    if (stopped) ++drained;
  }
}

void ShellProcess::writeInput() {
  for (;;) {
    Result<std::optional<std::string>> line = lines_.Recv(ctx_);
    if (!line || !*line) return;
    std::string_view rest = **line;
    while (!rest.empty()) {
      ssize_t n = ::send(in_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        if (!waitReady(in_.Get(), POLLOUT, stopFd_.Get())) return;
      } else {
        return;  // the shell has gone: input is lost
      }
    }
  }
}

// Waits for the shell to end, kills what is left of its tree (the shell
// stays a zombie until then, so its id can't be reused) and reaps it.
int ShellProcess::waitExit() {
  siginfo_t si{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int code = -1;
  if (r == 0 && si.si_code == CLD_EXITED) code = si.si_status;
  endTree();
  {
    MutexLock lock(mu_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  stop_();
  return code;
}

// Kills the tree pass after pass until none of it lives, reaping the orphans
// handed to us. Bounded: a process stuck in the kernel dies once it leaves
// it, unreaped if it was ours by then.
void ShellProcess::endTree() {
  for (const Clock::time_point limit = Clock::now() + kTreeLimit;;) {
    int alive;
    {
      MutexLock lock(mu_);
      alive = killPass();
    }
    if (alive == 0 || Clock::now() >= limit) return;
    (void)Sleep(Context::Background(), kTreeStep);  // the dying need a moment to become reapable
  }
}

// The group's kill takes the shell too, even once reaped: it has left the
// group by then.
int ShellProcess::killPass() { return group_ ? int(group_->KillPass()) : tree_->killPass(); }

Result<std::shared_ptr<ShellProcess>> startShell(const Context& ctx, const ShellFactory& factory, Tasks& tasks,
                                                 ShellProcess::OutputFn out, ShellProcess::ExitFn exit) {
  std::optional<Command> cmd = factory ? factory(ctx) : std::nullopt;
  if (!cmd) return Fail("no shell on this computer");
  std::shared_ptr<ShellProcess> t(new ShellProcess(WithCancel(ctx)));
  Result<FdPair> input = InputSocket();
  if (!input) return Fail(input.error());
  Result<FdPair> output = OutputPipe();
  if (!output) return Fail(output.error());
  t->in_ = std::move(input->ours);
  t->out_ = std::move(output->ours);
  t->stopFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!t->stopFd_.Valid()) return Fail(sysError("eventfd"));
  const std::string mark = newMark();
  Result<int> pid = spawnShell(*cmd, mark, input->child.Get(), output->child.Get());
  // Only the shell holds its ends now: its exit ends the output.
  input->child.Reset();
  output->child.Reset();
  if (!pid) return Fail(pid.error());
  t->pid_ = *pid;
  // Before the shell reads its first command, so that all it starts is in.
  t->group_ = shellGroup::Make(cmd->CgroupParent);
  if (t->group_ && !t->group_->Adopt(*pid)) t->group_.reset();
  if (!t->group_) t->tree_ = std::make_unique<processTree>(*pid, mark);
  t->hook_ = std::make_unique<CancelHook>(t->ctx_, [raw = t.get()] { raw->onStop(); });
  auto readerDone = std::make_shared<Signal>();
  bool started = tasks
                     .Go([t, out, readerDone] {
                       t->readOutput(out);
                       readerDone->Fire();
                     })
                     .has_value();
  started = started && tasks.Go([t] { t->writeInput(); });
  started = started && tasks.Go([t, exit, readerDone] {
    int code = t->waitExit();
    WaitUninterruptible(*readerDone);  // the reader ends once stopped
    t->exited_.store(true);
    exit(t.get(), code);
  });
  if (!started) {
    t->Close();
    if (!t->Exited()) ::waitpid(t->pid_, nullptr, 0);  // killed just now: no zombie left behind
    return Fail("no task for the command window");
  }
  return t;
}

}  // namespace yvo::control
