#include "wsclient/internal/socket.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/mutex.h"
#include "wsclient/internal/socket_tls.h"

namespace yvo::wsclient::detail {

std::string Errno(int e) { return std::strerror(e); }

CtxWake::CtxWake(const Context& ctx) : ctx_(ctx), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ >= 0) {
    hook_.emplace(ctx_, [fd = fd_] {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
}

CtxWake::~CtxWake() {
  hook_.reset();  // the hook never runs after this, so the descriptor can go
  if (fd_ >= 0) close(fd_);
}

Stream::Stream(int fd) : fd_(fd), closeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Stream::~Stream() {
  tls_.reset();
  close(fd_);
  if (closeFd_ >= 0) close(closeFd_);
}

Stream::Wake Stream::WaitFor(short events, const IoLimit& lim) {
  for (;;) {
    if (closed_) return Wake::kClosed;
    if (lim.wake != nullptr && lim.wake->ctx().Err()) return Wake::kContext;
    int timeout = -1;
    if (lim.deadline) {
      auto left = *lim.deadline - Clock::now();
      if (left <= Duration::zero()) return Wake::kTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    // Without an eventfd the context can only be noticed by looking again.
    if (lim.wake != nullptr && lim.wake->fd() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    pollfd fds[3] = {{fd_, events, 0}, {closeFd_, POLLIN, 0}, {lim.wake ? lim.wake->fd() : -1, POLLIN, 0}};
    int r = poll(fds, 3, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wake::kError;
    }
    if (fds[1].revents != 0) return Wake::kClosed;
    if (fds[2].revents != 0) return Wake::kContext;
    // Errors and hang-ups show in the next read or write.
    if (fds[0].revents != 0) return Wake::kReady;
  }
}

Error Stream::WaitError(Wake w, const IoLimit& lim) const {
  std::string what = lim.what;
  switch (w) {
    case Wake::kTimeout:
      return Error(what + ": i/o timeout");
    case Wake::kContext:
      return *lim.wake->ctx().Err();
    case Wake::kClosed:
      return Error(what + ": use of closed network connection");
    default:
      return Error(what + ": poll: " + Errno(errno));
  }
}

struct Stream::TLSStep {
  int r = 0;
  int err = SSL_ERROR_NONE;
  int sysErr = 0;
  std::string sslErr;  // for SSL_ERROR_SSL
};

Stream::TLSStep Stream::StepTLS(const std::function<int(TLS&)>& call) {
  TLSStep s;
  MutexLock lock(ioMu_);
  ERR_clear_error();
  s.r = call(*tls_);
  s.err = s.r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl.get(), s.r);
  s.sysErr = errno;
  if (s.err == SSL_ERROR_SSL) s.sslErr = SSLErrorText("unknown error");
  return s;
}

Result<size_t> Stream::ReadSome(char* buf, size_t n, const IoLimit& lim) {
  const std::string what = lim.what;
  for (;;) {
    if (closed_) return Fail(WaitError(Wake::kClosed, lim));
    short events = POLLIN;
    if (tls_) {
      const auto [r, e, sysErr, sslErr] = StepTLS(
          [&](TLS& t) { return SSL_read(t.ssl.get(), buf, static_cast<int>(std::min<size_t>(n, INT_MAX))); });
      if (r > 0) return static_cast<size_t>(r);
      switch (e) {
        case SSL_ERROR_WANT_READ:
          break;
        case SSL_ERROR_WANT_WRITE:
          events = POLLOUT;
          break;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_SYSCALL:
          if (sysErr == 0) return 0;
          return Fail(what + ": " + Errno(sysErr));
        default:
          return Fail(what + ": tls: " + (sslErr.empty() ? "unknown error" : sslErr));
      }
    } else {
      ssize_t r = recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(what + ": " + Errno(errno));
    }
    if (Wake w = WaitFor(events, lim); w != Wake::kReady) return Fail(WaitError(w, lim));
  }
}

Result<> Stream::WriteAll(std::string_view data, const IoLimit& lim) {
  const std::string what = lim.what;
  if (writeErr_) return Fail(*writeErr_);
  size_t off = 0;
  auto fail = [&](Error err) -> Result<> {
    // Part of a frame, or of a TLS record, went out: whatever follows would be
    // read as garbage, so later writes fail too.
    if (off > 0 || tls_) {
      writeErr_ = err;
      writeBroken_ = true;
    }
    return Fail(std::move(err));
  };
  while (off < data.size()) {
    if (closed_) return fail(WaitError(Wake::kClosed, lim));
    short events = POLLOUT;
    const char* p = data.data() + off;
    size_t left = data.size() - off;
    if (tls_) {
      const auto [r, e, sysErr, sslErr] = StepTLS(
          [&](TLS& t) { return SSL_write(t.ssl.get(), p, static_cast<int>(std::min<size_t>(left, INT_MAX))); });
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        if (e == SSL_ERROR_SYSCALL) return fail(Error(what + ": " + Errno(sysErr == 0 ? EPIPE : sysErr)));
        return fail(Error(what + ": tls: " + (sslErr.empty() ? "unknown error" : sslErr)));
      }
    } else {
      ssize_t r = send(fd_, p, left, MSG_NOSIGNAL);
      if (r >= 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error(what + ": " + Errno(errno)));
    }
    if (Wake w = WaitFor(events, lim); w != Wake::kReady) return fail(WaitError(w, lim));
  }
  return Ok();
}

Result<> Stream::Close() {
  if (closed_.exchange(true)) return Ok();
  if (tls_ && !writeBroken_) {
    // A best-effort close_notify; nothing waits for the peer's.
    MutexLock lock(ioMu_);
    ERR_clear_error();
    SSL_shutdown(tls_->ssl.get());
    ERR_clear_error();
  }
  int rc = shutdown(fd_, SHUT_RDWR);
  int err = errno;
  uint64_t one = 1;
  (void)!write(closeFd_, &one, sizeof one);
  if (rc != 0 && err != ENOTCONN) return Fail("close: " + Errno(err));
  return Ok();
}

}  // namespace yvo::wsclient::detail
