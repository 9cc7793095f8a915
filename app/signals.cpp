/*
 * Turns SIGINT and SIGTERM into the cancelling of a context. The handler writes one byte to a
 * non-blocking pipe; that wakes a watcher thread, which empties the pipe and calls cancel_ outside
 * the signal handler. The destructor stops the watcher and closes the pipe only after the join.
 */
#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace yvo::app {
namespace {

// The handler may only write to a pipe; the watcher thread does the rest.
std::atomic<int> signalPipe{-1};

void onSignal(int) {
  // write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) (void)!write(fd, "s", 1);
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent) : ctx_(parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalPipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (poll(&p, 1, -1) <= 0) continue;
      char buf[16];
      while (read(pipe_[0], buf, sizeof buf) > 0) {
      }
      if (stop.stop_requested()) return;
      cancel_();
    }
  });
}

SignalContext::~SignalContext() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signalPipe.store(-1);
  if (watcher_.joinable()) {
    // Requested before the wake-up byte, so the woken watcher returns instead of calling cancel_.
    watcher_.request_stop();
    (void)!write(pipe_[1], "q", 1);  // wakes the watcher
    watcher_.join();
  }
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

}  // namespace yvo::app
