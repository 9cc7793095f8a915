// Test and benchmark helper: a private Xvfb server on a free display number.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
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
    if (held_ >= 0) close(held_);
  }

  const std::string& Display() const { return display_; }

  // Ends the server. Its display number stays taken until this object goes,
  // so that a test of a lost server does not reach another test's server
  // started meanwhile on the same number.
  void Kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    holdDisplay();
  }

 private:
  // A new server takes the first number whose abstract socket it can bind;
  // bound here without listening, the name refuses clients as a gone
  // server's does.
  void holdDisplay() {
    if (display_.empty()) return;
    held_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(held_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      close(held_);
      held_ = -1;
    }
  }

  pid_t pid_ = -1;
  std::string display_;
  int held_ = -1;  // the display's abstract socket name, held once the server is gone
};

}  // namespace yvo::testing
