#include "clipboard/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

extern char** environ;

namespace yvo::clipboard {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error SysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  // `fd` becomes `target` in the child, or /dev/null when `fd` is closed.
  void Attach(const Fd& fd, int target) {
    if (fd.Open()) {
      posix_spawn_file_actions_adddup2(&fa_, fd.Get(), target);
    } else {
      posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  const posix_spawn_file_actions_t* Get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// The program starts with no signals blocked, whatever the calling thread
// blocks: xclip -i lives on in the background and must stay easy to end.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The child's end and ours of one standard stream. Standard input is a
// socket, so that writing to a program that has gone away gives EPIPE
// (MSG_NOSIGNAL) rather than a SIGPIPE for the whole agent.
struct Stream {
  Fd child, ours;
};

Result<Stream> InputStream() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(SysError("socketpair", errno));
  return Stream{Fd(sv[0]), Fd(sv[1])};
}

Result<Stream> OutputStream() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Stream s{Fd(p[1]), Fd(p[0])};
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  return s;
}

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
    if (poll(fds, 3, timeoutMs) <= 0) return;
    if (fds[1].revents != 0) WriteInput();
    if (fds[2].revents != 0) ReadOutput();
    if (fds[0].revents != 0) exited_ = true;
  }

  void WriteInput() {
    const ssize_t n = send(in_.Get(), spec_.input.data() + written_, spec_.input.size() - written_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) written_ += size_t(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == spec_.input.size()) in_.Reset();
  }

  void ReadOutput() {
    char buf[65536];
    while (out_.Open()) {
      const ssize_t n = read(out_.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing more for now
      if (n == 0) {
        out_.Reset();
        return;
      }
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
  Stream in, out;
  if (!spec.input.empty()) {
    auto s = InputStream();
    if (!s) return Fail(s.error());
    in = std::move(*s);
  }
  if (spec.readOutput) {
    auto s = OutputStream();
    if (!s) return Fail(s.error());
    out = std::move(*s);
  }
  FileActions fa;
  fa.Attach(in.child, 0);
  fa.Attach(out.child, 1);
  fa.Attach(Fd(), 2);

  std::vector<std::string> args = spec.args;
  args.insert(args.begin(), spec.path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const SpawnAttr attr;
  if (int err = posix_spawn(&pid, spec.path.c_str(), fa.Get(), attr.Get(), argv.data(), environ); err != 0)
    return Fail(SysError("could not run " + spec.path, err));
  in.child.Reset();
  out.child.Reset();
  Fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));  // glibc 2.36's wrapper lacks C linkage in C++
  if (!pidfd.Open()) {
    const int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Fail(SysError("pidfd_open", err));
  }
  return Child(spec, pid, std::move(pidfd), std::move(in.ours), std::move(out.ours)).Wait();
}

}  // namespace yvo::clipboard
