#include "base/line_reader.h"

#include "base/mutex.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yvo {
namespace {

// A pipe that becomes readable when the context ends, so poll wakes.
class CancelPipe {
 public:
  explicit CancelPipe(const Context& ctx) {
    // Close-on-exec: a child process started meanwhile must not inherit it.
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      error_ = errno;
      fds_[0] = fds_[1] = -1;
    }
    hook_.emplace(ctx, [this] {
      if (fds_[1] >= 0) (void)!write(fds_[1], "x", 1);
    });
  }
  ~CancelPipe() {
    hook_.reset();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fd() const { return fds_[0]; }
  // 0, or the errno of a failed pipe2.
  int error() const { return error_; }

 private:
  int fds_[2];
  int error_ = 0;
  std::optional<CancelHook> hook_;
};

}  // namespace

LineReader::Line LineReader::ReadLine(const Context& ctx) {
  MutexLock lock(mu_);
  CancelPipe cancel(ctx);
  // Without the pipe a cancel could not interrupt poll.
  if (cancel.error() != 0) return {"", Error(std::string("cancel pipe: ") + std::strerror(cancel.error()))};
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      Line line{buf_.substr(0, nl + 1), std::nullopt};
      buf_.erase(0, nl + 1);
      return line;
    }
    if (auto err = ctx.Err()) return {"", *err};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {std::exchange(buf_, {}), Error(std::strerror(errno))};
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported above
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {std::exchange(buf_, {}), Error(std::strerror(errno))};
    if (n == 0) return {std::exchange(buf_, {}), ErrEOF};
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace yvo
