/*
 * Runs a WebSocket server on the loopback address, over plain TCP or over TLS with certificates
 * made at start. An acceptor thread gives each connection its own handshake thread, which sets up
 * TLS, reads the HTTP head, sends the reply and queues the connection for Accept. From then on the
 * caller's threads read and write frames through the shared State. Connection sockets do not
 * block: an operation is tried first, and Wait polls only when it cannot go on. An eventfd per
 * connection and one for the server cut such waits short. Setup failures abort the process.
 */
#include "testing/ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "wsclient/socket_bio.h"

namespace yvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kWriteTimeout = 10s;
// Handshake tests this before each read, so the buffer can pass it by one chunk of up to 16384
// bytes before the connection is dropped.
constexpr size_t kMaxHead = 65536;
constexpr uint64_t kMaxFrame = 64 << 20;

// Prints errno and the oldest queued OpenSSL error together, because callers fail in either
// library; the one that does not apply may be stale or blank.
[[noreturn]] void Die(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  std::fprintf(stderr, "ws_server: %s: %s %s\n", what.c_str(), std::strerror(errno), buf);
  std::abort();
}

// Rounds up, so that 0.4 ms left becomes 1 and not 0, which would make the caller's loop spin
// until the deadline. A deadline already past gives 0, and no deadline gives -1, which poll takes
// as no limit.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The value of a header field in a request head, or "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  // The search starts at the end of the request line, which is thereby skipped. Field names are
  // lowered before the comparison, so `name` must be given in lower case; the first match wins.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2, end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && AsciiLower(line.substr(0, colon)) == name) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      // For a value of blanks alone, the line above has emptied v; npos + 1 then wraps to 0 and
      // this erase does nothing.
      v.erase(v.find_last_not_of(" \t") + 1);
      return v;
    }
    pos = end;
  }
  return "";
}

// Certificates made with the C API: a CA, and a leaf it signs.
struct Certs {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> ca{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("certificate extension " + value);
  X509_EXTENSION_free(ext);
}

// Without `names` this makes a CA, with them a server certificate for those names. A null issuer
// makes it self-signed with its own key. The caller owns the result. Signing comes last because
// the signature covers all that is set before it.
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               const std::vector<std::string>* names) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(x, 2);
  auto serial = crypto::RandomBytes(8);
  uint64_t sn = 1;
  if (serial) std::memcpy(&sn, serial->data(), 8);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), sn >> 1);
  // Valid from an hour ago, so that a small difference between clocks does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (names == nullptr) {
    AddExt(x, &v3, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key, so X509_set_pubkey must come first. The leaf's authority key
    // identifier is copied from this one, which is why the CA has to be complete before a leaf is
    // made.
    AddExt(x, &v3, NID_subject_key_identifier, "hash");
  } else {
    AddExt(x, &v3, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, &v3, NID_key_usage, "critical,digitalSignature");
    AddExt(x, &v3, NID_ext_key_usage, "serverAuth");
    AddExt(x, &v3, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& n : *names) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) AddExt(x, &v3, NID_subject_alt_name, san);
  }
  if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0) Die("signing a certificate");
  return x;
}

Certs MakeCerts(const std::vector<std::string>& names) {
  Certs c;
  c.caKey.reset(EVP_EC_gen("P-256"));
  c.key.reset(EVP_EC_gen("P-256"));
  if (!c.caKey || !c.key) Die("making keys");
  c.ca.reset(MakeCert(c.caKey.get(), "yvolink test CA", nullptr, nullptr, nullptr));
  std::string cn = names.empty() ? "test server" : names[0];
  c.cert.reset(MakeCert(c.key.get(), cn, c.ca.get(), c.caKey.get(), &names));
  return c;
}

}  // namespace

// One connection's socket and buffers.
struct WsServerConn::State {
  int fd = -1;
  int closeFd = -1;  // eventfd made readable by Shutdown
  SSL* ssl = nullptr;
  std::atomic<bool> closed{false};
  Mutex ioMu;  // every SSL_* call on ssl happens under it
  // Held for a whole frame write, whose SSL calls take ioMu inside it.
  Mutex wmu YVO_ACQUIRED_BEFORE(ioMu);
  std::string rbuf;  // only the reader touches it
  std::string request;

  State(int f) : fd(f), closeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  // The descriptors are closed only here, when the last shared_ptr goes, and not in Shutdown.
  // Otherwise a thread still polling could find its number reused for another connection.
  ~State() {
    if (ssl) SSL_free(ssl);
    close(fd);
    close(closeFd);
  }

  // May be called from any thread and more than once; the exchange lets only the first call
  // through. The eventfd is never read, so it stays readable and wakes every later poll as well as
  // the current one.
  void Shutdown() {
    if (closed.exchange(true)) return;
    shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    (void)!write(closeFd, &one, sizeof one);
  }

  // Waits for `events` on the socket: false at the deadline, on Shutdown, or
  // when `stopFd` becomes readable.
  bool Wait(short events, std::optional<Clock::time_point> deadline, int stopFd = -1) {
    for (;;) {
      if (closed) return false;
      if (deadline && Clock::now() >= *deadline) return false;
      // poll skips an entry whose descriptor is negative, so the default stopFd of -1 needs no
      // case of its own. A close or stop is checked before the socket and wins when both are
      // ready.
      pollfd fds[3] = {{fd, events, 0}, {closeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int r = poll(fds, 3, PollTimeout(deadline));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      if (fds[1].revents || fds[2].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  // Runs one SSL call under ioMu; returns its result and SSL_get_error.
  template <class F>
  std::pair<int, int> SSLCall(F f) {
    MutexLock lock(ioMu);
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could turn
    // a plain "want read" into a failure. It must run on the same thread right after the call,
    // hence inside the lock.
    ERR_clear_error();
    int r = f();
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    ERR_clear_error();
    return {r, e};
  }

  // ioMu is held for each SSL_accept step but not during the waits between them. The deadline
  // covers the whole handshake, not one step.
  bool TLSAccept(Clock::time_point deadline, int stopFd) {
    SSL_set_accept_state(ssl);
    for (;;) {
      auto [r, e] = SSLCall([&] { return SSL_accept(ssl); });
      if (r == 1) return true;
      if (e == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, deadline, stopFd)) return false;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, deadline, stopFd)) return false;
      } else {
        return false;
      }
    }
  }

  // Appends what arrives to rbuf: >0 bytes, 0 at the end, -1 on an error or
  // the deadline.
  long ReadMore(std::optional<Clock::time_point> deadline, int stopFd = -1) {
    char chunk[16384];
    for (;;) {
      if (closed) return -1;
      short events = POLLIN;
      // Reading is tried before waiting, so data that has already arrived is returned even when
      // the deadline has passed. TLS may also hold decrypted bytes that poll on the socket would
      // not report.
      if (ssl) {
        auto [r, e] = SSLCall([&] { return SSL_read(ssl, chunk, sizeof chunk); });
        if (r > 0) {
          rbuf.append(chunk, static_cast<size_t>(r));
          return r;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) return 0;
        // TLS may have to send before it can read on, so the direction to wait for comes from the
        // error and not from the operation.
        if (e == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else if (e != SSL_ERROR_WANT_READ) {
          return -1;
        }
      } else {
        ssize_t r = recv(fd, chunk, sizeof chunk, 0);
        if (r > 0) {
          rbuf.append(chunk, static_cast<size_t>(r));
          return r;
        }
        if (r == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
      }
      if (!Wait(events, deadline, stopFd)) return -1;
    }
  }

  // Loops until all bytes are out, with one kWriteTimeout for the whole of `data`. On false, part
  // of it may already have been sent. Frame senders hold wmu, so an SSL_write that has to be
  // retried is not mixed with another frame's.
  bool WriteAll(std::string_view data, int stopFd = -1) {
    auto deadline = Clock::now() + kWriteTimeout;
    size_t off = 0;
    while (off < data.size()) {
      if (closed) return false;
      short events = POLLOUT;
      if (ssl) {
        auto [r, e] =
            SSLCall([&] { return SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off)); });
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        if (e == SSL_ERROR_WANT_READ) {
          events = POLLIN;
        } else if (e != SSL_ERROR_WANT_WRITE) {
          return false;
        }
      } else {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by
        // default kill the test process.
        ssize_t r = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r >= 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        if (errno != EAGAIN && errno != EINTR) return false;
      }
      if (!Wait(events, deadline, stopFd)) return false;
    }
    return true;
  }

  // Takes one whole frame off the front of rbuf, if there is one.
  std::optional<Frame> TakeFrame() {
    auto at = [&](size_t i) { return static_cast<uint8_t>(rbuf[i]); };
    // Each early return for missing bytes leaves rbuf untouched, so the caller reads more and
    // parsing starts again from the first byte. Only a complete frame is erased; bytes after it
    // stay for the next call.
    if (rbuf.size() < 2) return std::nullopt;
    Frame f;
    f.fin = (at(0) & 0x80) != 0;
    f.opcode = at(0) & 0x0F;
    f.masked = (at(1) & 0x80) != 0;
    uint64_t len = at(1) & 0x7F;
    size_t pos = 2;
    if (len >= 126) {
      f.lengthBytes = len == 126 ? 2 : 8;
      if (rbuf.size() < pos + f.lengthBytes) return std::nullopt;
      len = 0;
      // The length is in network byte order: bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
      for (int i = 0; i < f.lengthBytes; ++i) len = (len << 8) | at(pos + i);
      pos += f.lengthBytes;
    }
    // Checked before the length is used, which also keeps pos + len below from wrapping around for
    // a huge 64-bit length.
    if (len > kMaxFrame) {
      // Not a client frame anyone sends: treat the stream as broken.
      Shutdown();
      return std::nullopt;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (rbuf.size() < pos + 4) return std::nullopt;
      for (int i = 0; i < 4; ++i) key[i] = at(pos + i);
      pos += 4;
    }
    if (rbuf.size() < pos + len) return std::nullopt;
    f.payload = rbuf.substr(pos, len);
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(key[i % 4]);
    rbuf.erase(0, pos + len);
    return f;
  }
};

struct WsServer::Impl {
  WsServerOptions opts;
  int listenFd = -1;
  int stopFd = -1;  // eventfd made readable by the destructor
  int port = 0;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsCtx{nullptr, SSL_CTX_free};
  std::string dir, caFile;

  Mutex mu;
  std::condition_variable cv;
  // Connections whose reply has been sent, in the order their handshakes finished, which may
  // differ from the order they connected.
  std::deque<std::shared_ptr<WsServerConn::State>> ready YVO_GUARDED_BY(mu);
  struct handshake {
    // Shared with the thread, because the vector may move this entry while the thread runs.
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Weak, so that listing a connection here does not keep its socket open after its user has
  // dropped it.
  std::vector<std::weak_ptr<WsServerConn::State>> all YVO_GUARDED_BY(mu);
  std::vector<handshake> handshakes YVO_GUARDED_BY(mu);
  std::jthread acceptor;

  // Joins the handshakes that have ended and forgets the connections that
  // have gone, so that a server taking connection after connection (a fuzz
  // run makes one per input) does not grow.
  void Prune() YVO_REQUIRES(mu) {
    // Erasing an entry joins its thread. Only those marked done are taken: a running handshake may
    // still need mu, which is held here, and joining it would deadlock.
    std::erase_if(handshakes, [](const handshake& h) { return h.done->load(); });
    std::erase_if(all, [](const std::weak_ptr<WsServerConn::State>& w) { return w.expired(); });
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto st = std::make_shared<WsServerConn::State>(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Taken before the thread starts and held until its entry is stored. A handshake that
      // finishes at once waits for mu before it can queue its connection.
      MutexLock lock(mu);
      Prune();
      all.push_back(st);
      handshakes.push_back({done, std::jthread([this, st, done] {
                              Handshake(st);
                              *done = true;
                            })});
    }
  }

  // Runs on the connection's own thread, so a slow client does not hold up others. One deadline
  // covers TLS and the request head. On failure the connection is shut down and never reaches
  // `ready`, so Accept does not see it.
  void Handshake(const std::shared_ptr<WsServerConn::State>& st) {
    auto deadline = Clock::now() + kHandshakeTimeout;
    if (tlsCtx) {
      st->ssl = SSL_new(tlsCtx.get());
      BIO* bio = wsclient::NewSocketBio(st->fd);
      // The one BIO serves both directions; SSL_set_bio takes over its single reference, and
      // SSL_free releases it.
      SSL_set_bio(st->ssl, bio, bio);
      if (!st->TLSAccept(deadline, stopFd)) return st->Shutdown();
    }
    size_t end;
    while ((end = st->rbuf.find("\r\n\r\n")) == std::string::npos) {
      if (st->rbuf.size() > kMaxHead || st->ReadMore(deadline, stopFd) <= 0) return st->Shutdown();
    }
    st->request = st->rbuf.substr(0, end + 4);
    // Only the head is removed. Frames the client sent right behind it stay in rbuf for the first
    // ReadFrame.
    st->rbuf.erase(0, end + 4);
    std::string key = HeaderValue(st->request, "sec-websocket-key");
    Bytes sum = crypto::Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::string accept = Base64Std(sum.data(), sum.size());
    // A custom responder gets the raw head and the computed accept value and supplies the full
    // reply. The connection is queued whatever that reply says, even a refusal.
    std::string response = opts.respond ? opts.respond(st->request, accept)
                                        : "HTTP/1.1 101 Switching Protocols\r\n"
                                          "Upgrade: websocket\r\n"
                                          "Connection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: " +
                                              accept + "\r\n\r\n";
    if (!st->WriteAll(response, stopFd)) return st->Shutdown();
    // Passing the state through the queue under mu also hands rbuf and request over from this
    // thread to the one that calls Accept.
    MutexLock lock(mu);
    ready.push_back(st);
    cv.notify_all();
  }
};

WsServerConn::WsServerConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
WsServerConn::~WsServerConn() { s_->Shutdown(); }

const std::string& WsServerConn::Request() const { return s_->request; }

// Buffered frames are taken before reading, since one read may bring several. Gives nothing at the
// deadline, at the end of the stream or on an error, without telling which.
std::optional<WsServerConn::Frame> WsServerConn::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto f = s_->TakeFrame()) return f;
    if (s_->ReadMore(deadline) <= 0) return std::nullopt;
  }
}

// Joins fragments into one text message and answers pings on the way. "he" without fin, a ping,
// then a continuation "llo" with fin sends a pong and returns "hello". Binary messages are
// dropped, and a close frame ends the read with nothing.
std::optional<std::string> WsServerConn::ReadText(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string msg;
  int msgOpcode = -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each frame gets only the time left. At zero, ReadFrame still returns a frame that is already
    // buffered.
    auto f = ReadFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode == 9) {
      SendFrame(10, true, f->payload);
      continue;
    }
    if (f->opcode == 10) continue;
    if (f->opcode == 0) {
      msg += f->payload;
    } else {
      msg = f->payload;
      msgOpcode = f->opcode;
    }
    if (f->fin) {
      if (msgOpcode == 1) return msg;
      msg.clear();
      msgOpcode = -1;
    }
  }
}

bool WsServerConn::WaitEOF(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Whatever arrives before the end is thrown away, including frames not yet read, so use this
    // only when no more messages are wanted.
    s_->rbuf.clear();
    long r = s_->ReadMore(deadline);
    if (r == 0) return true;
    if (r < 0) return Clock::now() < deadline && !s_->closed;  // a reset ends the stream too
  }
}

void WsServerConn::SendText(std::string_view text) { SendFrame(1, true, text); }

// Builds the header by hand and checks nothing, so tests can send frames that break the protocol:
// reserved bit, masked server frames, odd opcodes or fragments.
void WsServerConn::SendFrame(int opcode, bool fin, std::string_view payload, bool rsv1, bool mask) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0F));
  const uint8_t maskBit = mask ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    // The shortest length form that fits is used. 300 bytes give 126, then 0x01 0x2C; from 65536
    // on, 127 and eight bytes follow.
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(key, 4);
  size_t start = f.size();
  f.append(payload);
  if (mask)
    for (size_t i = 0; i < payload.size(); ++i) f[start + i] ^= key[i % 4];
  SendRaw(f);
}

void WsServerConn::SendRaw(std::string_view bytes) {
  // Held for the whole write, so that a pong sent by ReadText on one thread cannot land inside a
  // frame another thread is sending.
  MutexLock lock(s_->wmu);
  s_->WriteAll(bytes);
}

void WsServerConn::Close() { s_->Shutdown(); }

std::unique_ptr<WsServer> WsServer::Start(WsServerOptions opts) {
  std::unique_ptr<WsServer> server(new WsServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& im = *server->impl_;
  im.opts = std::move(opts);

  if (im.opts.tls) {
    Certs certs = MakeCerts(im.opts.certNames);
    // mkdtemp writes the chosen name back into this array, so it must be a modifiable copy.
    char tmpl[] = "/tmp/yvo-ws-server-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    im.dir = tmpl;
    im.caFile = im.dir + "/ca.pem";
    FILE* f = std::fopen(im.caFile.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, certs.ca.get()) != 1) Die("writing " + im.caFile);
    std::fclose(f);
    im.tlsCtx.reset(SSL_CTX_new(TLS_server_method()));
    if (!im.tlsCtx || SSL_CTX_use_certificate(im.tlsCtx.get(), certs.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(im.tlsCtx.get(), certs.key.get()) != 1) {
      Die("TLS server context");
    }
    // With partial writes SSL_write may return after a single record; WriteAll adds that to its
    // offset and goes on with the rest.
    SSL_CTX_set_mode(im.tlsCtx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }

  im.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and servers in parallel tests do not collide.
  // getsockname then reads back the number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (im.listenFd < 0 || bind(im.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(im.listenFd, 64) != 0 ||
      getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listening on 127.0.0.1");
  }
  im.port = ntohs(addr.sin_port);
  im.stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.stopFd < 0) Die("eventfd");
  // Started last, because the thread uses the listening socket, stopFd and the TLS context without
  // a lock. The reference stays valid since Impl is on the heap.
  im.acceptor = std::jthread([&im] { im.AcceptLoop(); });
  return server;
}

// The order matters: stopFd wakes the acceptor and the handshakes, the acceptor is joined so that
// no new handshake can start, and then the handshakes are joined. The descriptors they poll are
// closed only after that.
WsServer::~WsServer() {
  Impl& im = *impl_;
  uint64_t one = 1;
  (void)!write(im.stopFd, &one, sizeof one);
  if (im.acceptor.joinable()) im.acceptor.join();
  // Moved out so that the joins happen without mu, which a finishing handshake takes to queue its
  // connection.
  std::vector<WsServer::Impl::handshake> handshakes;
  {
    MutexLock lock(im.mu);
    handshakes.swap(im.handshakes);
  }
  handshakes.clear();  // joins
  {
    MutexLock lock(im.mu);
    // Connections a test still holds are shut down, so their blocked reads return, but their State
    // lives until the holder drops it.
    for (auto& w : im.all)
      if (auto st = w.lock()) st->Shutdown();
  }
  close(im.listenFd);
  close(im.stopFd);
  if (!im.caFile.empty()) unlink(im.caFile.c_str());
  if (!im.dir.empty()) rmdir(im.dir.c_str());
}

int WsServer::Port() const { return impl_->port; }

std::string WsServer::Url(const std::string& path) const {
  return std::string(impl_->tlsCtx ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string WsServer::CAFile() const { return impl_->caFile; }

std::unique_ptr<WsServerConn> WsServer::Accept(std::chrono::milliseconds timeout) {
  // Waits for a finished handshake, not just a TCP connection, and returns null at the timeout.
  // Each connection is handed out once, and its new owner shuts it down on destruction.
  MutexLock lock(impl_->mu);
  if (!lock.WaitFor(impl_->cv, timeout, [&]() YVO_REQUIRES(impl_->mu) { return !impl_->ready.empty(); })) return nullptr;
  auto st = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return std::unique_ptr<WsServerConn>(new WsServerConn(std::move(st)));
}

}  // namespace yvo::testing
