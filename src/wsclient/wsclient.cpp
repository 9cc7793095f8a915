#include "wsclient/wsclient.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "wsclient/internal/handshake.h"
#include "wsclient/internal/socket.h"
#include "wsclient/internal/url.h"

namespace yvo::wsclient {
namespace detail {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBuffer = 16384;
// Bounds a whole message, not just one frame: ReadFrame adds what is already held.
constexpr size_t kMaxMessage = 65536;
// With the two code bytes this makes 122, within the 125 a control frame may carry.
constexpr size_t kMaxCloseReason = 120;
constexpr size_t kMaxResponseHead = 65536;
constexpr Duration kReadTimeout = 60s;
constexpr Duration kWriteTimeout = 15s;

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

std::string CloseText(int code, const std::string& reason) {
  return "websocket closed: " + std::to_string(code) + " " + reason;
}

class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(std::unique_ptr<Stream> s) : stream_(std::move(s)), buf_(new char[kReadBuffer]) {}

  Result<std::string> ReadText(const Context& ctx) override;
  Result<> WriteText(std::string_view msg) override { return WriteFrame(kText, msg); }
  Result<> Close(int code, std::string_view reason) override;

  // Sends the upgrade request and checks the answer.
  Result<> Handshake(const CtxWake& wake, const URL& u, std::string_view origin);

 private:
  // Why a read stopped.
  struct ReadErr {
    Error err;
    bool fromContext = false;  // the caller's context ended
    bool eof = false;          // the stream ended
  };
  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;
  };
  // Reads more into the buffer.
  std::optional<ReadErr> Fill(const IoLimit& lim);
  // Reads exactly n bytes; the end of the stream is unexpected once a frame
  // has begun (`inFrame`) or part of the n bytes has come.
  std::optional<ReadErr> ReadFull(char* dst, size_t n, const IoLimit& lim, bool inFrame);
  Result<std::string> ReadLine(const IoLimit& lim);
  // The next frame with its whole payload. `midMessage`: a message is
  // unfinished, `held` bytes of it so far.
  Result<Frame> ReadFrame(const IoLimit& lim, bool midMessage, size_t held);
  // A read error ends the call; one from the context in the middle of a frame
  // or a message leaves the stream at an unknown place, so later calls fail too.
  Error ReadFailed(const ReadErr& e, bool midMessage);
  // Answers the server's close frame and returns its CloseError.
  Error CloseReceived(const std::string& payload);

  Result<> WriteFrame(uint8_t opcode, std::string_view payload);
  Error FailProtocol(int code, const std::string& reason);
  bool IsClosed() {
    MutexLock lock(closeMu_);
    return closed_;
  }

  std::unique_ptr<Stream> stream_;

  // The buffered reader: bytes [r_, w_) of buf_ are read but not used yet.
  // Only the one reader (Handshake, then ReadText) touches these.
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0, w_ = 0;
  std::optional<Error> broken_;  // a canceled read left a frame half read

  // Held for the whole of one frame write; the stream takes its own ioMu_
  // inside it, call by call, and never waits for this one.
  Mutex wmu_;

  Mutex closeMu_;
  bool closed_ YVO_GUARDED_BY(closeMu_) = false;
};

// On success at least one new byte is in the buffer. Needs free room after moving the unused bytes
// down: ReadLine checks that itself, and the frame readers call only with an empty buffer.
std::optional<ConnImpl::ReadErr> ConnImpl::Fill(const IoLimit& lim) {
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == kReadBuffer) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = stream_->ReadSome(buf_.get() + w_, kReadBuffer - w_, lim);
  if (!n) {
    // Both tests are needed: the context may have ended while the stream failed for a reason of
    // its own, which must not count as a cancel.
    bool fromCtx = lim.wake != nullptr && lim.wake->ctx().Err() && Is(n.error(), *lim.wake->ctx().Err());
    return ReadErr{n.error(), fromCtx, false};
  }
  if (*n == 0) return ReadErr{Error(std::string(lim.what) + ": EOF"), false, true};
  w_ += *n;
  return std::nullopt;
}

std::optional<ConnImpl::ReadErr> ConnImpl::ReadFull(char* dst, size_t n, const IoLimit& lim, bool inFrame) {
  size_t got = 0;
  while (got < n) {
    if (r_ == w_) {
      if (auto err = Fill(lim)) {
        // An end between two frames stays a plain EOF.
        if (err->eof && (inFrame || got > 0)) err->err = Error(std::string(lim.what) + ": unexpected EOF");
        return err;
      }
    }
    size_t take = std::min(n - got, w_ - r_);
    std::memcpy(dst + got, buf_.get() + r_, take);
    r_ += take;
    got += take;
  }
  return std::nullopt;
}

Result<std::string> ConnImpl::ReadLine(const IoLimit& lim) {
  for (;;) {
    if (void* nl = std::memchr(buf_.get() + r_, '\n', w_ - r_)) {
      size_t end = static_cast<char*>(nl) - buf_.get();
      std::string line(buf_.get() + r_, end - r_);
      // What follows the newline stays buffered, so a frame sent in the same packet as the head
      // waits for ReadText.
      r_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The buffer is full from its start and holds no newline: Fill would have no room to read
    // into.
    if (r_ == 0 && w_ == kReadBuffer) return Fail(std::string(lim.what) + ": response line too long");
    if (auto err = Fill(lim)) {
      if (err->fromContext) return Fail(Wrap(err->err, lim.what));
      // A head cut short, even before its first byte, is no answer.
      if (err->eof) return Fail(std::string(lim.what) + ": unexpected EOF");
      return Fail(err->err);
    }
  }
}

Result<> ConnImpl::Handshake(const CtxWake& wake, const URL& u, std::string_view origin) {
  auto random = crypto::RandomBytes(16);
  if (!random) return Fail(random.error());
  const std::string key = Base64Std(random->data(), random->size());

  // The context's deadline (and its end) bound the whole exchange.
  IoLimit lim{std::nullopt, &wake, "websocket handshake"};
  if (auto w = stream_->WriteAll(BuildRequest(u, key, origin), lim); !w) {
    if (auto e = wake.ctx().Err(); e && Is(w.error(), *e)) return Fail(Wrap(w.error(), lim.what));
    return w;
  }

  std::vector<std::string> lines;
  size_t headBytes = 0;
  for (;;) {
    auto line = ReadLine(lim);
    if (!line) return Fail(line.error());
    if (line->empty()) break;
    headBytes += line->size() + 2;
    if (headBytes > kMaxResponseHead) return Fail("websocket handshake: response head too long");
    lines.push_back(std::move(*line));
  }
  auto head = ParseResponseHead(lines);
  if (!head) return Fail(head.error());
  if (head->code != 101) return Fail("websocket upgrade refused: " + head->status);

  const std::string upgrade = AsciiLower(head->Get("upgrade"));
  if (head->Get("sec-websocket-accept") != AcceptValue(key) || upgrade != "websocket") {
    return Fail("websocket upgrade: bad accept");
  }
  return Ok();
}

Result<> ConnImpl::WriteFrame(uint8_t opcode, std::string_view payload) {
  MutexLock lock(wmu_);
  if (IsClosed() && opcode != kClose) return Fail(ErrClosed);

  std::string frame;
  frame.reserve(14 + payload.size());
  frame += static_cast<char>(0x80 | opcode);
  const uint64_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(n >> shift);
  }
  auto mask = crypto::RandomBytes(4);
  if (!mask) return Fail(mask.error());
  frame.append(reinterpret_cast<const char*>(mask->data()), 4);
  size_t start = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) frame[start + i] ^= static_cast<char>((*mask)[i % 4]);

  return stream_->WriteAll(frame, IoLimit{Clock::now() + kWriteTimeout, nullptr, "websocket write"});
}

Error ConnImpl::FailProtocol(int code, const std::string& reason) {
  (void)Close(code, reason);  // the protocol error is the news, not how the close went
  return Error("websocket protocol error: " + reason);
}

Result<> ConnImpl::Close(int code, std::string_view reason) {
  {
    MutexLock lock(closeMu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  reason = reason.substr(0, std::min(reason.size(), kMaxCloseReason));
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload.append(reason);
  (void)WriteFrame(kClose, payload);  // a courtesy: the stream closes either way
  return stream_->Close();
}

// Only a cancel inside a message sets broken_, which then fails each later ReadText; other errors
// go back as they are.
Error ConnImpl::ReadFailed(const ReadErr& e, bool midMessage) {
  if (e.fromContext && midMessage) {
    broken_ = Error("websocket read: an earlier read was canceled in the middle of a message");
  }
  return e.err;
}

Result<ConnImpl::Frame> ConnImpl::ReadFrame(const IoLimit& lim, bool midMessage, size_t held) {
  // Waiting for the first header byte leaves the stream clean if canceled.
  if (r_ == w_) {
    if (auto err = Fill(lim)) return Fail(ReadFailed(*err, midMessage));
  }
  uint8_t h[2];
  // From here a cancel counts as inside a message whatever midMessage says, since bytes of the
  // header are used up.
  if (auto err = ReadFull(reinterpret_cast<char*>(h), 2, lim, false)) return Fail(ReadFailed(*err, true));
  Frame f{.fin = (h[0] & 0x80) != 0, .opcode = static_cast<uint8_t>(h[0] & 0x0F)};
  if ((h[0] & 0x70) != 0) return Fail(FailProtocol(1002, "reserved bits set"));
  if ((h[1] & 0x80) != 0) return Fail(FailProtocol(1002, "masked server frame"));
  // Up to 125 the value is the length itself; 126 announces two more bytes, 127 eight. 0x01 0x2C
  // then gives 300.
  uint64_t len = h[1] & 0x7F;
  if (len == 126 || len == 127) {
    uint8_t ext[8];
    size_t extLen = len == 126 ? 2 : 8;
    if (auto err = ReadFull(reinterpret_cast<char*>(ext), extLen, lim, true))
      return Fail(ReadFailed(*err, true));
    len = 0;
    for (size_t i = 0; i < extLen; ++i) len = (len << 8) | ext[i];
  }
  if (f.opcode >= 8 && (len > 125 || !f.fin)) return Fail(FailProtocol(1002, "bad control frame"));
  // len is tested alone first because held + len could wrap around for a 64-bit length. This comes
  // before the payload is allocated, and counts control frames as well.
  if (len > kMaxMessage || held + len > kMaxMessage) return Fail(FailProtocol(1009, "message too big"));
  f.payload.assign(len, '\0');
  if (auto err = ReadFull(f.payload.data(), len, lim, true)) return Fail(ReadFailed(*err, true));
  return f;
}

Error ConnImpl::CloseReceived(const std::string& payload) {
  int code = 1005;
  std::string reason;
  if (payload.size() >= 2) {
    code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    reason = payload.substr(2);
  }
  int echo = (code == 1005 || code == 1006 || code == 1015) ? 1000 : code;
  (void)Close(echo, "");  // the peer's close is the news
  return Error::Typed(CloseError{code, reason}, CloseText(code, reason));
}

Result<std::string> ConnImpl::ReadText(const Context& ctx) {
  if (broken_) return Fail(*broken_);
  if (auto e = ctx.Err()) return Fail(*e);
  CtxWake wake(ctx);

  std::string msg;
  int msgOpcode = -1;  // -1: no unfinished message
  for (;;) {
    // A new limit for each frame: the read fails after 60 seconds without a whole frame, and pings
    // keep it going.
    IoLimit lim{Clock::now() + kReadTimeout, &wake, "websocket read"};
    auto f = ReadFrame(lim, msgOpcode != -1, msg.size());
    if (!f) return Fail(f.error());
    switch (f->opcode) {
      case kClose:
        return Fail(CloseReceived(f->payload));
      case kPing:
        if (auto w = WriteFrame(kPong, f->payload); !w) return Fail(w.error());
        // Skips the fin check below, so a control frame between fragments leaves the message
        // untouched.
        continue;
      case kPong:
        continue;
      case kText:
      case kBinary:
        if (msgOpcode != -1) return Fail(FailProtocol(1002, "new message inside fragmented message"));
        msg = std::move(f->payload);
        msgOpcode = f->opcode;
        break;
      case kContinuation:
        if (msgOpcode == -1) return Fail(FailProtocol(1002, "unexpected continuation"));
        msg += f->payload;
        break;
      default:
        return Fail(FailProtocol(1002, "unknown opcode"));
    }
    if (f->fin) {
      if (msgOpcode == kText) return msg;
      // Binary is refused only when complete, so pings among its fragments are still answered.
      return Fail(FailProtocol(1003, "text only"));
    }
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> DialOrigin(const Context& ctx, const std::string& url,
                                         const std::optional<TLSConfig>& tls, const std::string& origin) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") return Fail("unsupported scheme " + Quote(u->scheme));
  if (auto e = ctx.Err()) return Fail(*e);

  auto stream = Stream::Connect(ctx, DialAddress(*u));
  if (!stream) return Fail(stream.error());
  CtxWake wake(ctx);
  if (u->scheme == "wss") {
    if (auto t = (*stream)->StartTLS(wake, tls.value_or(TLSConfig{}), u->hostname); !t) {
      return Fail(t.error());
    }
  }
  auto conn = std::make_unique<ConnImpl>(std::move(*stream));
  // Failure destroys conn and with it the stream; a caller gets only an upgraded connection.
  if (auto h = conn->Handshake(wake, *u, origin); !h) return Fail(h.error());
  return conn;
}

}  // namespace detail

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const std::optional<TLSConfig>& tls) {
  return detail::DialOrigin(ctx, url, tls, "");
}

}  // namespace yvo::wsclient
