/*
 * Starts a program and, in a single poll loop, feeds its input, drains its output and watches for
 * its exit through a pidfd. RunProgram sets up the descriptors and spawns the program, then hands
 * them to a Child, whose Wait runs the loop until exit or deadline. Input and output must be
 * served together, since a program blocked on a full output pipe would stop reading its input.
 * Each path after a successful spawn reaps the process.
 */
#include "clipboard/internal/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/spawn.h"

namespace yvo::clipboard {

namespace {

// One running program: feeds its input, collects its output and waits for it.
class Child {
 public:
  Child(const RunSpec& spec, pid_t pid, Fd pidfd, Fd in, Fd out)
      : spec_(spec), pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)), out_(std::move(out)) {
    if (spec_.input.empty()) in_.Reset();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Result<std::string> Wait() {
    const Clock::time_point deadline = Clock::now() + spec_.limit;
    while (!exited_) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired. A limit of zero
      // kills the program on the first round.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Kill();
      PollOnce(int(left));
    }
    ReadOutput();  // what it wrote just before exiting
    return Status();
  }

 private:
  void PollOnce(int timeoutMs) {
    pollfd fds[3] = {{pidfd_.Get(), POLLIN, 0}, {in_.Get(), POLLOUT, 0}, {out_.Get(), POLLIN, 0}};
    // On a timeout or a signal the caller's loop works out the time left and tries again.
    if (poll(fds, 3, timeoutMs) <= 0) return;
    if (fds[1].revents != 0) WriteInput();
    if (fds[2].revents != 0) ReadOutput();
    if (fds[0].revents != 0) exited_ = true;
  }

  void WriteInput() {
    // Must not block: a program that ignores its input would otherwise hold up the output and the
    // deadline.
    const ssize_t n = send(in_.Get(), spec_.input.data() + written_, spec_.input.size() - written_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) written_ += size_t(n);
    // Closing tells the program that its input has ended. A program that stops reading early is
    // not an error here; its exit status decides.
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == spec_.input.size()) in_.Reset();
  }

  void ReadOutput() {
    char buf[65536];
    while (out_.Valid()) {
      const ssize_t n = read(out_.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing more for now
      if (n == 0) {
        out_.Reset();
        return;
      }
      // Past the limit room is 0, but reading goes on so that the program does not block on a full
      // pipe. With a limit of 4, "0123456789" is kept as "0123".
      const size_t room = spec_.keepOutput - std::min(spec_.keepOutput, output_.size());
      output_.append(buf, std::min(room, size_t(n)));
    }
  }

  Result<std::string> Status() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::move(output_);
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return Fail(spec_.path + " failed (" + how + ")");
  }

  Result<std::string> Kill() {
    // The process is not reaped yet, so its pid cannot belong to another one. The wait afterwards
    // leaves no zombie.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(spec_.path + " did not finish in time");
  }

  const RunSpec& spec_;
  const pid_t pid_;
  Fd pidfd_, in_, out_;
  size_t written_ = 0;
  bool exited_ = false;
  std::string output_;
};

}  // namespace

Result<std::string> RunProgram(const RunSpec& spec) {
  // Standard input is a socket: writing to a program that has gone away
  // gives EPIPE rather than a SIGPIPE for the whole agent.
  FdPair in, out;
  if (!spec.input.empty()) {
    auto s = InputSocket();
    if (!s) return Fail(s.error());
    in = std::move(*s);
  }
  if (spec.readOutput) {
    auto s = OutputPipe();
    if (!s) return Fail(s.error());
    out = std::move(*s);
    // ReadOutput reads until nothing is left. In blocking mode it would hang there while a
    // background child keeps the pipe open.
    fcntl(out.ours.Get(), F_SETFL, O_NONBLOCK);
  }
  // No signal blocked: xclip -i lives on in the background and must stay
  // easy to end.
  Result<pid_t> pid =
      Spawn({.path = spec.path, .args = spec.args, .in = in.child.Get(), .out = out.child.Get()});
  if (!pid) return Fail(Error::Wrapping(pid.error(), "could not run " + pid.error().Text()));
  // Our copies of the child's ends must go: as long as we held the write end, the output would not
  // reach its end.
  in.child.Reset();
  out.child.Reset();
  Fd pidfd(int(syscall(SYS_pidfd_open, *pid, 0)));  // glibc 2.36's wrapper lacks C linkage in C++
  if (!pidfd.Valid()) {
    // errno is saved first, because kill and waitpid may overwrite it.
    const int err = errno;
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    return Fail(std::string("pidfd_open: ") + std::strerror(err));
  }
  return Child(spec, *pid, std::move(pidfd), std::move(in.ours), std::move(out.ours)).Wait();
}

}  // namespace yvo::clipboard
