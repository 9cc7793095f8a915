/*
 * Opens, secures, reads, writes and closes a client TCP stream over a non-blocking socket: an
 * operation is tried first, and WaitFor polls when it cannot go on. Connect resolves the name and
 * tries the addresses in turn; StartTLS may then layer TLS over the same descriptor, and ReadSome
 * and WriteAll switch to it once tls_ is set. Polls also watch closeFd_, which Close writes, and
 * the CtxWake descriptor, so another thread can end a wait. ioMu_ serialises the SSL calls of
 * ReadSome, WriteAll and Close, but tls_ itself is tested without it, so StartTLS must finish
 * before those run.
 */
#include "wsclient/stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "wsclient/url.h"

namespace yvo::wsclient::detail {
namespace {

using namespace std::chrono_literals;

// Covers the lookup and all connection attempts together, not each one.
constexpr Duration kConnectTimeout = 15s;
// Serves both as the idle time before the first probe and as the gap between probes.
constexpr int kKeepAliveSeconds = 30;

std::string Errno(int e) { return std::strerror(e); }

// The last OpenSSL error's reason, or `fallback`; clears the queue.
std::string SSLErrorText(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : fallback;
  ERR_clear_error();
  return text;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that went away must give
// EPIPE, not a SIGPIPE that ends the process.
int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  // The descriptor is stored as an integer in the BIO's data pointer by StartTLS, so there is
  // nothing to allocate or free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // A flag left from an earlier call would make a hard failure look like one to retry.
  BIO_clear_retry_flags(b);
  ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
  if (r < 0) {
    // This flag is what lets SSL_get_error answer SSL_ERROR_WANT_WRITE, which sends the caller to
    // WaitFor. Without it the 0 below counts as a real failure, with errno as the cause.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<size_t>(r);
  return 1;
}

// A return of 0 has three meanings, told apart by flags: retry later, end of stream, or, with
// neither flag set, an error described by errno.
int BioRead(BIO* b, char* data, size_t n, size_t* got) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = recv(fd, data, n, 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return 0;
  }
  if (r == 0) {
    // Remembered so that BioCtrl can tell OpenSSL that the input ended rather than failed.
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return 0;
  }
  *got = static_cast<size_t>(r);
  return 1;
}

// FLUSH must answer 1 although nothing is buffered here, because OpenSSL flushes during the
// handshake and takes 0 as a failure. Commands not listed report 0, meaning unsupported.
long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and shared by all streams for the life of the process; the language
// makes that first call thread-safe. No destroy callback is set, so freeing an SSL object leaves
// the socket open for ~Stream to close.
const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "yvo socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

struct AddrInfoFree {
  // One call frees the whole linked list, so just the head is owned and the later nodes are
  // borrowed from it.
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// A name lookup on its own thread: getaddrinfo cannot be interrupted, so the
// caller stops waiting when its context ends and the thread finishes alone.
struct Lookup {
  std::string host, port;
  Signal done;
  int rc = 0;    // written before done fires
  AddrInfo res;  // written before done fires
};

std::string AddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

void SetSocketOptions(int fd) {
  int one = 1, period = kKeepAliveSeconds;
  // Sends small writes at once instead of holding them back to be merged. The results of these
  // calls are not checked, so a refused option does not stop the connection.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// The length test comes before std::stoi and short-circuits it, so the number has at most five
// digits and cannot overflow. "65535" passes, while "65536", "80a" and an empty string do not.
bool ValidPort(const std::string& port) {
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) ok = ok && c >= '0' && c <= '9';
  return ok && std::stoi(port) <= 65535;
}

// The addresses of host:port: numeric ones at once, names through a Lookup.
// `ended` gives the error for a context that ends while waiting.
Result<AddrInfo> Resolve(const Context& dctx, const std::string& host, const std::string& port,
                         const std::function<Error()>& ended) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICHOST this call parses the text and does no name lookup, so it can run on the
  // caller's thread. A name makes it fail, and the lookup thread takes over.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &raw) == 0) return AddrInfo(raw);
  auto lk = std::make_shared<Lookup>();
  lk->host = host;
  lk->port = port;
  // The lambda's shared pointer keeps the Lookup alive even if Resolve has returned. A late result
  // is then freed together with the last reference.
  std::thread([lk] {
    addrinfo h{};
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    addrinfo* out = nullptr;
    lk->rc = getaddrinfo(lk->host.c_str(), lk->port.c_str(), &h, &out);
    lk->res.reset(out);
    // Must come last: the waiting side reads rc and res without a lock as soon as it sees this
    // signal.
    lk->done.Fire();
  }).detach();
  // After giving up, rc and res must not be touched, because the thread may still be writing them.
  if (!Wait(dctx, lk->done)) return Fail(ended());
  if (lk->rc != 0) {
    std::string why = lk->rc == EAI_NONAME ? "no such host" : gai_strerror(lk->rc);
    return Fail("dial tcp: lookup " + host + ": " + why);
  }
  // The move is spelled out because a member is not moved implicitly on return, and the list has a
  // single owner.
  return std::move(lk->res);
}

// Each remaining address gets a fair share of the time left, at least 2 s.
std::optional<Clock::time_point> ShareOfTimeLeft(const Context& dctx, size_t remaining) {
  // With 15 s left, 3 addresses give a share of 5 s, while 10 give 1.5 s, which is raised to 2 s.
  // With 1 s left the share is that 1 s, so it does not pass the deadline. `remaining` must not be
  // 0; Connect counts the current address, so it passes at least 1.
  auto dl = dctx.Deadline();
  if (!dl) return std::nullopt;
  auto left = *dl - Clock::now();
  auto share = left / static_cast<long>(remaining);
  if (share < 2s) share = std::min<Duration>(2s, left);
  return Clock::now() + share;
}

// Trusts `cfg`'s roots or the system's, TLS 1.2 and newer only.
Result<> ConfigureTLS(SSL_CTX* c, const TLSConfig& cfg) {
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Without a callback OpenSSL's own verdict stands, and a chain that does not verify ends the
  // handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Writes may stop part way and resume with the rest.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that drops the connection without a close_notify is then reported like an orderly end,
  // which ReadSome returns as 0 bytes.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!cfg.RootCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(c, cfg.RootCAFile.c_str(), nullptr) != 1) {
      return Fail("tls: cannot load root certificates from " + cfg.RootCAFile + ": " +
                  SSLErrorText("unreadable"));
    }
  } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
    return Fail("tls: cannot load the system's root certificates: " + SSLErrorText("unreadable"));
  }
  return Ok();
}

// IP literals are checked as addresses and never sent as a server name.
Result<> SetPeerName(SSL* ssl, const std::string& serverName) {
  in6_addr ip6;
  in_addr ip4;
  std::string ip = serverName.substr(0, serverName.find('%'));
  if (inet_pton(AF_INET, ip.c_str(), &ip4) == 1 || inet_pton(AF_INET6, ip.c_str(), &ip6) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) != 1) {
      return Fail("tls: " + SSLErrorText("bad IP address"));
    }
  } else {
    // A pattern such as "w*.example.com" is not matched, while "*.example.com" still is.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1 ||
        SSL_set1_host(ssl, serverName.c_str()) != 1) {
      return Fail("tls: " + SSLErrorText("bad server name"));
    }
  }
  return Ok();
}

// Why SSL_connect failed with SSL_get_error's `e`; `sysErr` is errno right after.
Error HandshakeError(SSL* ssl, int e, int sysErr) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  }
  // An empty queue means the failure came from the socket, so errno explains it; an errno of 0 is
  // taken as the peer having closed.
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return Error("tls: handshake failed: " + (sysErr == 0 ? std::string("EOF") : Errno(sysErr)));
  }
  if (e == SSL_ERROR_ZERO_RETURN) return Error("tls: handshake failed: EOF");
  return Error("tls: handshake failed: " + SSLErrorText("unknown error"));
}

}  // namespace

CtxWake::CtxWake(const Context& ctx) : ctx_(ctx), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ >= 0) {
    // The hook captures the descriptor's value, not this object. The code here does not read the
    // counter back, so once written it stays readable and later polls wake at once. If eventfd
    // failed there is no hook, and WaitFor looks at the context periodically instead.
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

// Members are destroyed in reverse order, so the connection goes before its context.
struct Stream::TLS {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
};

// Takes ownership of `fd`. A failed eventfd leaves closeFd_ negative, which Connect tests before
// it uses the stream.
Stream::Stream(int fd) : fd_(fd), closeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Stream::~Stream() {
  // The TLS state goes first because its BIO still refers to fd_ by number.
  tls_.reset();
  close(fd_);
  if (closeFd_ >= 0) close(closeFd_);
}

// Errors are told apart by reach: the end of a context stops the dial, while a refusal or time-out
// of one address moves on to the next. If all fail, the first failure is returned rather than the
// last.
Result<std::unique_ptr<Stream>> Stream::Connect(const Context& ctx, const std::string& addr) {
  const std::string prefix = "dial tcp " + addr;
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return Fail(prefix + ": missing port in address");
  if (!ValidPort(port)) return Fail(prefix + ": invalid port");
  if (host.empty()) return Fail(prefix + ": missing host");

  auto [dctx, cancel] = WithTimeout(ctx, kConnectTimeout);
  // Calls the cancel function however Connect returns. It is declared before `wake`, so `wake` is
  // destroyed first.
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancelAtEnd{cancel};
  CtxWake wake(dctx);
  // The caller's context ending gives its error; the connect limit a time-out.
  auto ended = [&]() -> Error {
    // dctx ends for either reason, but the caller's own context has an error just when that one
    // ended, which is how the two are told apart.
    if (auto e = ctx.Err()) return Wrap(*e, prefix);
    return Error(prefix + ": i/o timeout");
  };
  auto addrs = Resolve(dctx, host, port, ended);
  if (!addrs) return Fail(addrs.error());

  std::vector<const addrinfo*> list;
  for (const addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) list.push_back(a);
  std::optional<Error> firstErr;
  for (size_t i = 0; i < list.size(); ++i) {
    if (dctx.Err()) return Fail(ended());
    const addrinfo* a = list[i];
    const std::string where = "dial tcp " + AddrText(a->ai_addr);
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      if (!firstErr) firstErr = Error(where + ": socket: " + Errno(errno));
      continue;
    }
    // From here the Stream owns the descriptor, so an early return or the next turn of the loop
    // closes it.
    std::unique_ptr<Stream> s(new Stream(fd));
    // Without this descriptor Close could not wake a waiting thread, so the dial stops instead of
    // trying another address.
    if (s->closeFd_ < 0) return Fail(prefix + ": eventfd: " + Errno(errno));
    SetSocketOptions(fd);
    std::string why;
    // The share is worked out anew for each address, so time left unused by a quick refusal goes
    // to the later ones.
    IoLimit lim{ShareOfTimeLeft(dctx, list.size() - i), &wake, "dial tcp"};
    Wake w = s->ConnectTo(a->ai_addr, a->ai_addrlen, lim, &why);
    if (w == Wake::kReady) return s;
    if (w == Wake::kContext) return Fail(ended());
    if (!firstErr) firstErr = Error(where + ": " + why);
  }
  if (firstErr) return Fail(*firstErr);
  return Fail(prefix + ": no addresses");
}

// `why` is filled in for a time-out or an error; on kContext it is left alone, and Connect takes
// the text from `ended`.
Stream::Wake Stream::ConnectTo(const sockaddr* addr, socklen_t len, const IoLimit& lim, std::string* why) {
  if (connect(fd_, addr, len) == 0) return Wake::kReady;
  // An interrupted connect goes on in the background just like EINPROGRESS, so both are waited for
  // rather than started again.
  if (errno != EINPROGRESS && errno != EINTR) {
    *why = "connect: " + Errno(errno);
    return Wake::kError;
  }
  Wake w = WaitFor(POLLOUT, lim);
  if (w == Wake::kContext) return w;
  if (w == Wake::kTimeout) {
    *why = "i/o timeout";
    return w;
  }
  // A writable socket means that the attempt has finished, not that it succeeded. SO_ERROR holds
  // the outcome, such as ECONNREFUSED, or 0 for a connection.
  int soErr = 0;
  socklen_t n = sizeof soErr;
  if (w != Wake::kReady || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &n) != 0) soErr = errno;
  if (soErr == 0) return Wake::kReady;
  *why = "connect: " + Errno(soErr);
  return Wake::kError;
}

Result<> Stream::StartTLS(const CtxWake& wake, const TLSConfig& cfg, const std::string& serverName) {
  auto tls = std::make_unique<TLS>();
  tls->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls->ctx) return Fail("tls: " + SSLErrorText("cannot make a context"));
  if (auto r = ConfigureTLS(tls->ctx.get(), cfg); !r) return r;

  tls->ssl.reset(SSL_new(tls->ctx.get()));
  // A null `bio` stands for a failure of either SSL_new or BIO_new, so one test covers both.
  BIO* bio = tls->ssl ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) return Fail("tls: " + SSLErrorText("cannot make a connection"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL* ssl = tls->ssl.get();
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  if (auto r = SetPeerName(ssl, serverName); !r) return r;
  if (auto r = Handshake(*tls, wake); !r) return r;
  tls_ = std::move(tls);
  return Ok();
}

// Repeats SSL_connect until it succeeds or fails for good. Each call picks up where the last one
// stopped, so WANT_READ and WANT_WRITE just say which direction to poll for.
Result<> Stream::Handshake(const TLS& tls, const CtxWake& wake) {
  SSL* ssl = tls.ssl.get();
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return Ok();
    int e = SSL_get_error(ssl, r);
    int sysErr = errno;
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail(HandshakeError(ssl, e, sysErr));
    IoLimit lim{wake.ctx().Deadline(), &wake, "tls handshake"};
    Wake w = WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, lim);
    if (w == Wake::kContext) return Fail(Wrap(*wake.ctx().Err(), "tls handshake"));
    // The limit is the context's own deadline, and poll can reach it before the context reports
    // its end, so the deadline error is supplied here.
    if (w == Wake::kTimeout) return Fail(Wrap(ErrDeadlineExceeded, "tls handshake"));
    if (w != Wake::kReady) return Fail(WaitError(w, lim));
  }
}

// Close, the context and the deadline are tested in that order before each poll, so they win even
// when the socket is ready. A poll that times out or is interrupted goes round again, and the time
// left is computed afresh.
Stream::Wake Stream::WaitFor(short events, const IoLimit& lim) {
  for (;;) {
    // Close sets closed_ before it writes closeFd_, which then stays readable, so a Close that
    // falls between this test and the poll still ends the wait.
    if (closed_) return Wake::kClosed;
    if (lim.wake != nullptr && lim.wake->ctx().Err()) return Wake::kContext;
    int timeout = -1;
    if (lim.deadline) {
      auto left = *lim.deadline - Clock::now();
      if (left <= Duration::zero()) return Wake::kTimeout;
      // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline. A wait longer than INT_MAX milliseconds is split over several polls.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    // Without an eventfd the context can only be noticed by looking again.
    if (lim.wake != nullptr && lim.wake->fd() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    // poll skips entries with a negative descriptor and leaves their revents at 0, so a missing
    // wake needs no array of its own.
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

// The default case reads errno, so this must be called straight after the failed wait. kContext
// relies on lim.wake being set, which holds because WaitFor reports it just for a limit that has
// one.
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

// Returns as soon as some bytes are there, which may be fewer than `n`; 0 stands for the end of
// the stream. The deadline in `lim` spans all the waits of one call.
Result<size_t> Stream::ReadSome(char* buf, size_t n, const IoLimit& lim) {
  const std::string what = lim.what;
  for (;;) {
    if (closed_) return Fail(WaitError(Wake::kClosed, lim));
    short events = POLLIN;
    if (tls_) {
      int r, e, sysErr;
      std::string sslErr;
      {
        // Held for the SSL calls but not for the wait below, so a reader that waits for data does
        // not hold up a writer.
        std::lock_guard lock(ioMu_);
        ERR_clear_error();
        r = SSL_read(tls_->ssl.get(), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        // Has to follow SSL_read under the same lock and on the same thread, because it looks at
        // the connection's state and the thread's error queue.
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl.get(), r);
        sysErr = errno;
        if (e == SSL_ERROR_SSL) sslErr = SSLErrorText("unknown error");
      }
      if (r > 0) return static_cast<size_t>(r);
      switch (e) {
        case SSL_ERROR_WANT_READ:
          break;
        // A TLS read may itself have to send something, for instance the answer to a key update.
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
  // An earlier failure that broke the outgoing stream is returned again, without touching the
  // socket.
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
      int r, e, sysErr;
      std::string sslErr;
      {
        std::lock_guard lock(ioMu_);
        ERR_clear_error();
        // When a write has to be retried, `off` has not moved, so the same bytes are offered
        // again, as OpenSSL requires.
        r = SSL_write(tls_->ssl.get(), p, static_cast<int>(std::min<size_t>(left, INT_MAX)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl.get(), r);
        sysErr = errno;
        if (e == SSL_ERROR_SSL) sslErr = SSLErrorText("unknown error");
      }
      if (r > 0) {
        // One call may take less than was offered: of 20000 bytes the first can take 16384, a full
        // record, leaving 3616 for the next turn.
        off += static_cast<size_t>(r);
        continue;
      }
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        // An errno of 0 means the peer ended the connection, so EPIPE stands in to give the error
        // a meaningful text.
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
  // The exchange lets one caller through; later or concurrent ones return at once. The descriptors
  // stay open until ~Stream, so a thread still polling cannot meet a number that was reused for
  // something else.
  if (closed_.exchange(true)) return Ok();
  // After a broken write an alert would land in the middle of a record, so it is left out.
  if (tls_ && !writeBroken_) {
    // A best-effort close_notify; nothing waits for the peer's.
    std::lock_guard lock(ioMu_);
    ERR_clear_error();
    SSL_shutdown(tls_->ssl.get());
    ERR_clear_error();
  }
  int rc = shutdown(fd_, SHUT_RDWR);
  // Saved before the write to closeFd_, which may change errno.
  int err = errno;
  uint64_t one = 1;
  (void)!write(closeFd_, &one, sizeof one);
  // A connection that is already gone counts as closed.
  if (rc != 0 && err != ENOTCONN) return Fail("close: " + Errno(err));
  return Ok();
}

}  // namespace yvo::wsclient::detail
