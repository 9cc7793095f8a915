// The network stream under a connection: a non-blocking TCP socket, with TLS
// over it for "wss". Every wait is a poll that also ends at a deadline, when
// the caller's context ends, or when the stream is closed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wsclient/wsclient.h"

namespace yvo::wsclient::detail {

// An eventfd that becomes readable when the context ends, so that a poll on
// it wakes.
class CtxWake {
 public:
  explicit CtxWake(const Context& ctx);
  ~CtxWake();
  CtxWake(const CtxWake&) = delete;
  CtxWake& operator=(const CtxWake&) = delete;

  int fd() const { return fd_; }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  int fd_ = -1;
  std::optional<CancelHook> hook_;
};

// strerror's text for errno value e.
std::string Errno(int e);

// Bounds one read or write.
struct IoLimit {
  std::optional<Clock::time_point> deadline;  // "<what>: i/o timeout" when it passes
  const CtxWake* wake = nullptr;              // the context's error when it ends
  const char* what = "websocket";             // prefix of the stream's error texts
};

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Resolves and connects to "host:port" within 15 s and the context.
  static Result<std::unique_ptr<Stream>> Connect(const Context& ctx, const std::string& addr);

  // Runs the TLS client handshake: chain verified against `cfg`'s roots or
  // the system's, `serverName` checked as a host name or an IP address.
  Result<> StartTLS(const CtxWake& wake, const TLSConfig& cfg, const std::string& serverName);

  // Reads what is there, up to `n` bytes, waiting for at least one. 0 at
  // the end of the stream. One reader at a time.
  Result<size_t> ReadSome(char* buf, size_t n, const IoLimit& lim);

  // Writes all of `data`. One writer at a time (callers serialise).
  Result<> WriteAll(std::string_view data, const IoLimit& lim);

  // Ends the stream at once and wakes any blocked read or write; later calls
  // do nothing. Any thread. The descriptor itself is released by the
  // destructor, so that a concurrent poll never sees a reused number.
  Result<> Close();

 private:
  Stream(int fd);
  enum class Wake { kReady, kTimeout, kContext, kClosed, kError };
  struct TLS;
  Wake WaitFor(short events, const IoLimit& lim);
  Error WaitError(Wake w, const IoLimit& lim) const;
  // Connects the socket to `addr` within `lim`: kReady once connected,
  // kContext when the context ended, otherwise why not in *why.
  Wake ConnectTo(const sockaddr* addr, socklen_t len, const IoLimit& lim, std::string* why);
  // Runs the client handshake of `tls` over the socket.
  Result<> Handshake(const TLS& tls, const CtxWake& wake);
  // One SSL_read or SSL_write (`call`) under ioMu_, with what explains its
  // failure, read before another thread's call can change it.
  struct TLSStep;
  TLSStep StepTLS(const std::function<int(TLS&)>& call);

  int fd_;
  int closeFd_;  // eventfd made readable by Close
  std::atomic<bool> closed_{false};
  // OpenSSL objects are not safe for concurrent use: every SSL_* call on ssl_
  // happens under ioMu_, held only for the call, never while waiting.
  Mutex ioMu_;
  std::unique_ptr<TLS> tls_;              // null for plain TCP; set before the stream is shared
  std::optional<Error> writeErr_;         // a write broke off part way; only the writer touches it
  std::atomic<bool> writeBroken_{false};  // writeErr_ is set; read by Close
};

}  // namespace yvo::wsclient::detail
