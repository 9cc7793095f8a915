// Test and benchmark helper: a private Xvfb server on a free display number.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace yvo::testing {

class XvfbProcess {
 public:
  static bool Available() {
    return access("/usr/bin/Xvfb", X_OK) == 0 || std::system("command -v Xvfb >/dev/null 2>&1") == 0;
  }

  // Starts Xvfb and waits until it accepts connections; Display() is empty on failure.
  // extra: more server options, e.g. {"-extension", "MIT-SHM"}; screen: the
  // screen's width x height x depth.
  explicit XvfbProcess(std::vector<std::string> extra = {}, std::string screen = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: Xvfb otherwise resets whenever its last client leaves, and
      // a connection made during the reset fails.
      std::vector<std::string> args = {"Xvfb", "-displayfd", fd,    "-screen", "0",   screen, "+extension",
                                       "RANDR", "-nolisten",  "tcp", "-br",     "-noreset"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    // -displayfd writes the number once the server is ready.
    while (got.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    close(fds[0]);
    if (!got.empty() && got.find('\n') != std::string::npos) display_ = ":" + got.substr(0, got.find('\n'));
  }

  ~XvfbProcess() {
    Kill(SIGTERM);
    if (heldLock_) unlink(lockFile().c_str());
    if (heldName_ >= 0) close(heldName_);
  }

  const std::string& Display() const { return display_; }

  // Ends the server. Its display number stays taken until this object goes,
  // so that a test of a lost server does not reach another test's server
  // started meanwhile on the same number.
  void Kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    if (sig == SIGKILL) holdLock();
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (sig == SIGKILL) holdSocketName();
  }

 private:
  // A new server gives up a number whose lock file names a live process:
  // the server's lock is made this process's before the server goes (a
  // killed server leaves its lock file behind). The file is read-only:
  // replaced by renaming.
  void holdLock() {
    if (display_.empty()) return;
    char pid[16];
    snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
    const std::string mine = lockFile() + ".held";
    const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return;
    const bool written = write(fd, pid, 11) == 11;
    close(fd);
    heldLock_ = written && rename(mine.c_str(), lockFile().c_str()) == 0;
    if (!heldLock_) unlink(mine.c_str());
  }

  // A new server may bind the number's abstract socket, and take a client
  // there, before it finds the lock and moves on: the name, bound here
  // without listening, refuses clients as a gone server's does. Tried again
  // until such a passing server has let it go.
  void holdSocketName() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    heldName_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int tries = 0; heldName_ >= 0 && bind(heldName_, reinterpret_cast<const sockaddr*>(&addr), len) != 0;
         ++tries) {
      if (errno != EADDRINUSE || tries == 200) {
        close(heldName_);
        heldName_ = -1;
      }
      usleep(10000);
    }
  }

  std::string lockFile() const { return "/tmp/.X" + display_.substr(1) + "-lock"; }

  pid_t pid_ = -1;
  std::string display_;
  bool heldLock_ = false;  // the display's lock file is this process's
  int heldName_ = -1;      // the display's abstract socket name, once the server is gone
};

}  // namespace yvo::testing
