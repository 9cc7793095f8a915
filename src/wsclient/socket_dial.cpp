// Stream::Connect: name resolution and the TCP connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "wsclient/internal/socket.h"
#include "wsclient/internal/url.h"

namespace yvo::wsclient::detail {
namespace {

using namespace std::chrono_literals;

constexpr Duration kConnectTimeout = 15s;
constexpr int kKeepAliveSeconds = 30;

struct AddrInfoFree {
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
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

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
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &raw) == 0) return AddrInfo(raw);
  auto lk = std::make_shared<Lookup>();
  lk->host = host;
  lk->port = port;
  std::thread([lk] {
    addrinfo h{};
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    addrinfo* out = nullptr;
    lk->rc = getaddrinfo(lk->host.c_str(), lk->port.c_str(), &h, &out);
    lk->res.reset(out);
    lk->done.Fire();
  }).detach();
  if (!Wait(dctx, lk->done)) return Fail(ended());
  if (lk->rc != 0) {
    std::string why = lk->rc == EAI_NONAME ? "no such host" : gai_strerror(lk->rc);
    return Fail("dial tcp: lookup " + host + ": " + why);
  }
  return std::move(lk->res);
}

// Each remaining address gets a fair share of the time left, at least 2 s.
std::optional<Clock::time_point> ShareOfTimeLeft(const Context& dctx, size_t remaining) {
  auto dl = dctx.Deadline();
  if (!dl) return std::nullopt;
  auto left = *dl - Clock::now();
  auto share = left / static_cast<long>(remaining);
  if (share < 2s) share = std::min<Duration>(2s, left);
  return Clock::now() + share;
}

}  // namespace

Result<std::unique_ptr<Stream>> Stream::Connect(const Context& ctx, const std::string& addr) {
  const std::string prefix = "dial tcp " + addr;
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return Fail(prefix + ": missing port in address");
  if (!ValidPort(port)) return Fail(prefix + ": invalid port");
  if (host.empty()) return Fail(prefix + ": missing host");

  auto [dctx, cancel] = WithTimeout(ctx, kConnectTimeout);
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancelAtEnd{cancel};
  CtxWake wake(dctx);
  // The caller's context ending gives its error; the connect limit a time-out.
  auto ended = [&]() -> Error {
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
    std::unique_ptr<Stream> s(new Stream(fd));
    if (s->closeFd_ < 0) return Fail(prefix + ": eventfd: " + Errno(errno));
    SetSocketOptions(fd);
    std::string why;
    IoLimit lim{ShareOfTimeLeft(dctx, list.size() - i), &wake, "dial tcp"};
    Wake w = s->ConnectTo(a->ai_addr, a->ai_addrlen, lim, &why);
    if (w == Wake::kReady) return s;
    if (w == Wake::kContext) return Fail(ended());
    if (!firstErr) firstErr = Error(where + ": " + why);
  }
  if (firstErr) return Fail(*firstErr);
  return Fail(prefix + ": no addresses");
}

Stream::Wake Stream::ConnectTo(const sockaddr* addr, socklen_t len, const IoLimit& lim, std::string* why) {
  if (connect(fd_, addr, len) == 0) return Wake::kReady;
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
  int soErr = 0;
  socklen_t n = sizeof soErr;
  if (w != Wake::kReady || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &n) != 0) soErr = errno;
  if (soErr == 0) return Wake::kReady;
  *why = "connect: " + Errno(soErr);
  return Wake::kError;
}

}  // namespace yvo::wsclient::detail
