// The client against a loopback server that misbehaves on purpose.
#include "wsclient/wsclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "testing/ws_server.h"
#include "wsclient/internal/handshake.h"

namespace yvo::wsclient {
namespace {

using namespace std::chrono_literals;
using testing::WsServer;
using testing::WsServerConn;
using testing::WsServerOptions;

// Safety limits only: a broken client fails instead of hanging.
constexpr auto kWait = 5s;

// Keeps only the context half of the pair and drops the cancel half, so nothing but the 10 second
// deadline ends it. That is longer than kWait, so a server-side wait started at the same moment
// gives up first.
Context Limited() { return WithTimeout(Context::Background(), 10s).first; }

// The two bytes that open a close frame's payload, high byte first: 1000 is 0x03E8 and gives
// "\x03\xE8". Braces pick the list-of-characters constructor, so the result has exactly two bytes.
std::string Code(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// Takes the flag as an argument so that one loop can run the same test over plain TCP and TLS. The
// default names cover both ways the tests dial the server, by address and by name.
WsServerOptions Tls(bool tls, std::vector<std::string> certNames = {"127.0.0.1", "localhost"}) {
  WsServerOptions o;
  o.tls = tls;
  o.certNames = std::move(certNames);
  return o;
}

// The callback returns the raw bytes of the server's answer. Its second argument is the accept
// value that fits the client's key, which a test can pass on, alter or leave out.
WsServerOptions Responding(std::function<std::string(const std::string&, const std::string&)> respond) {
  WsServerOptions o;
  o.respond = std::move(respond);
  return o;
}

// Members are destroyed in reverse order, so the peer and the client go before the server they
// belong to.
struct Link {
  std::unique_ptr<WsServer> server;
  std::unique_ptr<Conn> client;
  std::unique_ptr<WsServerConn> peer;
};

// Returns a value, so it cannot use ASSERT. A failure is recorded and a Link with empty pointers
// comes back, which is why callers check client and peer before going on.
Link Open(WsServerOptions opts = {}) {
  Link l;
  // Read before opts is moved into the server.
  bool tls = opts.tls;
  l.server = WsServer::Start(std::move(opts));
  std::optional<TLSConfig> cfg;
  if (tls) cfg = TLSConfig{l.server->CAFile()};
  // Dial returns only after the upgrade is answered, so the server must answer without waiting for
  // the Accept below.
  auto c = Dial(Limited(), l.server->Url(), cfg);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  if (c) l.client = std::move(*c);
  l.peer = l.server->Accept(kWait);
  EXPECT_NE(l.peer, nullptr);
  return l;
}

// The next frame must be the client's close frame with this payload, and the
// client must then end the stream.
void ExpectClosed(WsServerConn& peer, int code, const std::string& reason) {
  // An ASSERT that fails here leaves only this helper; the calling test goes on.
  auto f = peer.ReadFrame(kWait);
  ASSERT_TRUE(f.has_value()) << "no close frame";
  EXPECT_EQ(f->opcode, 8);
  EXPECT_TRUE(f->masked);
  EXPECT_EQ(f->payload, Code(code) + reason);
  // Also catches a second close frame, such as one sent by a repeated Close.
  EXPECT_FALSE(peer.ReadFrame(kWait).has_value()) << "more after the close frame";
}

// A listening socket nobody accepts from: the kernel completes TCP
// connections into its queue, and then nothing is ever said.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one. This lets tests run side by side
    // without agreeing on ports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    // Asks which port the kernel chose; bind does not write it back into the address.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int fd : held_) close(fd);
    close(fd_);
  }
  // Fills the accept queue so that further connects are left unanswered.
  void Fill() {
    // A listener with backlog 0 still queues one connection on Linux, so two attempts are enough
    // to fill it. Call this before the connect under test, or that one would take the free place.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking because a connect that finds the queue full would otherwise hang the test
      // itself. The result is ignored for the same reason: "in progress" is an expected answer.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Kept open until the destructor, since a closed filler could make room in the queue.
      held_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);  // lets the fillers take the queue
  }
  // Takes the first queued connection and waits for its first bytes: the
  // client has then finished connecting and waits for an answer.
  bool HeardFrom() {
    // A listening socket polls as readable once a connection is waiting in its queue. The 5000 ms
    // limit turns a client that never connects into a false result.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    // Kept open so that the client goes on waiting for an answer instead of seeing the end of the
    // stream.
    held_.push_back(fd);
    pollfd q{fd, POLLIN, 0};
    char byte;
    // MSG_PEEK looks at the byte without consuming it. For "wss" it belongs to the TLS handshake,
    // for "ws" to the upgrade request.
    return poll(&q, 1, 5000) == 1 && recv(fd, &byte, 1, MSG_PEEK) == 1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Descriptors owned by this object, both fillers and accepted connections; the destructor closes
  // them.
  std::vector<int> held_;
};

TEST(wsHandshake, RequestHeadAsSent) {
  auto server = WsServer::Start();
  // Goes through DialOrigin because Dial has no origin parameter and passes an empty one.
  auto c =
      detail::DialOrigin(Limited(), server->Url("/v1/agent?x=1"), std::nullopt, "https://console.example");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto peer = server->Accept(kWait);
  ASSERT_NE(peer, nullptr);
  const std::string& req = peer->Request();
  size_t keyAt = req.find("Sec-WebSocket-Key: ");
  ASSERT_NE(keyAt, std::string::npos);
  // The name with its colon and space is 19 characters long, so the key starts at keyAt + 19 and
  // runs to the end of that line.
  std::string key = req.substr(keyAt + 19, req.find("\r\n", keyAt) - keyAt - 19);
  // The key is 16 random bytes in Base64. Five groups of three and one byte left over make six
  // groups of four characters, 24 in all, the last two of them padding.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  // Compares the whole head, so a change in the order, spelling or number of the fields fails
  // here. The key, being random, is taken from the request itself.
  EXPECT_EQ(req,
            "GET /v1/agent?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server->Port()) +
                "\r\n"
                "Upgrade: websocket\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Key: " +
                key +
                "\r\n"
                "Sec-WebSocket-Version: 13\r\n"
                "User-Agent: Yvolink-Agent\r\n"
                "Origin: https://console.example\r\n"
                "\r\n");

  // Dial sends no Origin line, and a fresh key each time.
  auto c2 = Dial(Limited(), server->Url(), std::nullopt);
  ASSERT_TRUE(c2.has_value()) << c2.error().Text();
  auto peer2 = server->Accept(kWait);
  ASSERT_NE(peer2, nullptr);
  EXPECT_EQ(peer2->Request().find("Origin:"), std::string::npos);
  EXPECT_EQ(peer2->Request().find(key), std::string::npos);
}

TEST(wsHandshake, ServerAnswers) {
  // Builds a responder from field lines in which ACCEPT stands for the right accept value. The
  // search is case-sensitive, so it skips the field name "sec-websocket-accept" and finds the
  // placeholder after it. The fields are captured by value because the responder outlives this
  // call.
  auto upgrade = [](std::string fields) {
    return [fields](const std::string&, const std::string& accept) {
      std::string f = fields;
      if (size_t at = f.find("ACCEPT"); at != std::string::npos) f.replace(at, 6, accept);
      return "HTTP/1.1 101 Switching Protocols\r\n" + f + "\r\n";
    };
  };
  auto flipCase = [](const std::string&, const std::string& accept) {
    std::string a = accept;
    size_t i = a.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // Bit 0x20 separates the two cases of an ASCII letter, so 'a' (0x61) becomes 'A' (0x41).
    // Handshake lower-cases the Upgrade value before comparing but must compare the accept value
    // exactly, since Base64 gives the two cases different meanings.
    a[i] ^= 0x20;
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + a +
           "\r\n\r\n";
  };
  // Ignores the key and the accept value: these answers must fail before the client gets to check
  // either.
  auto fixed = [](std::string text) {
    return [text](const std::string&, const std::string&) { return text; };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&, const std::string&)> respond;
    const char* err;  // "" when the upgrade must succeed
  };
  const Case cases[] = {
      {"Upgrade in other letter case", upgrade("Upgrade: WebSocket\r\nSec-WebSocket-Accept: ACCEPT\r\n"), ""},
      {"no Connection field, lower-case names",
       upgrade("upgrade: websocket\r\nsec-websocket-accept: ACCEPT\r\n"), ""},
      {"accept differs in the case of one letter", flipCase, "websocket upgrade: bad accept"},
      {"no Upgrade field", upgrade("Sec-WebSocket-Accept: ACCEPT\r\n"), "websocket upgrade: bad accept"},
      {"Upgrade names another protocol", upgrade("Upgrade: h2c\r\nSec-WebSocket-Accept: ACCEPT\r\n"),
       "websocket upgrade: bad accept"},
      {"refused", fixed("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden"),
       "websocket upgrade refused: 403 Forbidden"},
      {"200 is no upgrade", fixed("HTTP/1.1 200 OK\r\n\r\n"), "websocket upgrade refused: 200 OK"},
      {"not HTTP", fixed("hello\r\n\r\n"), R"(malformed HTTP response "hello")"},
      {"bad field line", fixed("HTTP/1.1 101 Switching Protocols\r\nUpgrade websocket\r\n\r\n"),
       "malformed MIME header line: Upgrade websocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, as the answer is fixed when the server starts.
    auto server = WsServer::Start(Responding(c.respond));
    auto conn = Dial(Limited(), server->Url(), std::nullopt);
    if (*c.err == '\0') {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      continue;
    }
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.err);
    // The refused stream is closed.
    auto peer = server->Accept(kWait);
    ASSERT_NE(peer, nullptr);
    // A failed handshake destroys the connection inside DialOrigin, and the server sees that as
    // the end of the stream.
    EXPECT_TRUE(peer->WaitEOF(kWait));
  }
}

TEST(wsHandshake, FrameInTheSamePacketAsTheUpgrade) {
  // The first frame follows the blank line directly, so reading the head may pull it into the
  // client's buffer too. Handshake must leave those bytes there for ReadText. 0x81 is a final text
  // frame and 0x05 its length; "early" is a literal of its own because its 'e' would otherwise be
  // read as part of the hex escape.
  auto server = WsServer::Start(Responding([](const std::string&, const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n" + "\x81\x05" + "early";
  }));
  auto conn = Dial(Limited(), server->Url(), std::nullopt);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto msg = (*conn)->ReadText(Limited());
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(*msg, "early");
}

TEST(wsRead, MessagesFragmentsAndControlFrames) {
  Link l = Open();
  ASSERT_TRUE(l.client && l.peer);
  // A ping between fragments is answered at once and the message stays whole.
  l.peer->SendFrame(1, false, "hel");
  l.peer->SendFrame(9, true, "pp");
  l.peer->SendFrame(10, true, "ignored pong");
  l.peer->SendFrame(0, false, "l");
  l.peer->SendFrame(0, true, "o");
  auto msg = l.client->ReadText(Limited());
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(*msg, "hello");
  // ReadText writes the pong before it reads the next fragment, so the pong has been sent by the
  // time the message is returned.
  auto pong = l.peer->ReadFrame(kWait);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(pong->fin);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "pp");

  // Several messages in one packet, an empty one among them, and the largest
  // size both whole and in fragments.
  std::string big(65536, 'b');
  // The explicit length of 8 is needed because the empty message puts a zero byte in the middle,
  // where a plain C string would end. The letters stand in separate literals so that they do not
  // extend the hex escapes.
  l.peer->SendRaw(
      std::string("\x81\x01"
                  "a"
                  "\x81\x00"
                  "\x81\x01"
                  "c",
                  8));
  l.peer->SendText(big);
  // The fragments are 30000 and 35536 bytes, together 65536. The limit check refuses only what is
  // larger, so this message must pass.
  l.peer->SendFrame(1, false, big.substr(0, 30000));
  l.peer->SendFrame(0, true, big.substr(30000));
  // All five messages are sent before the first is read, so the client has to find the boundaries
  // between them itself and keep what it has read too far.
  for (const std::string& want : {std::string("a"), std::string(), std::string("c"), big, big}) {
    auto got = l.client->ReadText(Limited());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  // Still open.
  ASSERT_TRUE(l.client->WriteText("still here").has_value());
  EXPECT_EQ(l.peer->ReadText(kWait), "still here");
}

// Each case breaks the protocol in one way. ReadFrame checks reserved bits, masking, control-frame
// form and size in that order before ReadText looks at the opcode, so a frame with two faults
// would report the earlier one.
TEST(wsRead, ProtocolViolationsCloseWithTheirCode) {
  using Send = std::function<void(WsServerConn&)>;
  struct Case {
    const char* name;
    Send send;
    int code;
    const char* reason;
    bool pongFirst = false;  // a ping sent before the failure is answered first
  };
  // Exactly the largest message allowed; one byte more must fail.
  const std::string max(65536, 'm');
  const Case cases[] = {
      {"reserved bit", [](auto& p) { p.SendFrame(1, true, "x", /*rsv1=*/true); }, 1002, "reserved bits set"},
      {"masked frame", [](auto& p) { p.SendFrame(1, true, "x", false, /*mask=*/true); }, 1002,
       "masked server frame"},
      {"ping of 126 bytes", [](auto& p) { p.SendFrame(9, true, std::string(126, 'p')); }, 1002,
       "bad control frame"},
      {"ping without FIN", [](auto& p) { p.SendFrame(9, false, "p"); }, 1002, "bad control frame"},
      {"data opcode 3", [](auto& p) { p.SendFrame(3, true, "x"); }, 1002, "unknown opcode"},
      {"control opcode 11", [](auto& p) { p.SendFrame(11, true, "x"); }, 1002, "unknown opcode"},
      {"continuation first", [](auto& p) { p.SendFrame(0, true, "x"); }, 1002, "unexpected continuation"},
      {"text inside a fragmented message",
       [](auto& p) {
         p.SendFrame(1, false, "a");
         p.SendFrame(1, true, "b");
       },
       1002, "new message inside fragmented message"},
      {"65537 bytes in one frame", [](auto& p) { p.SendText(std::string(65537, 'a')); }, 1009,
       "message too big"},
      {"65537 bytes in fragments",
       [&](auto& p) {
         // The first fragment is accepted in full, and the second fails on the sum: 65536 held
         // plus 1 new.
         p.SendFrame(1, false, max);
         p.SendFrame(0, true, "b");
       },
       1009, "message too big"},
      {"a ping that would pass the limit",
       [&](auto& p) {
         // The size check runs before the opcode is looked at and counts a ping's payload as well.
         // With 65536 bytes held, a ping of 1 byte is refused as 1009 and gets no pong.
         p.SendFrame(1, false, max);
         p.SendFrame(9, true, "p");
       },
       1009, "message too big"},
      {"a 64-bit length no memory holds",
       [](auto& p) { p.SendRaw(std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10)); }, 1009,
       "message too big"},
      {"binary message", [](auto& p) { p.SendFrame(2, true, "b"); }, 1003, "text only"},
      {"fragmented binary message, at its last frame",
       [](auto& p) {
         // A binary message is refused only once its last frame has come, so the ping in between
         // is still answered and the pong precedes the close frame.
         p.SendFrame(2, false, "a");
         p.SendFrame(9, true, "p");
         p.SendFrame(0, true, "b");
       },
       1003, "text only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A violation closes the connection, so no case can reuse the link of the one before.
    Link l = Open();
    ASSERT_TRUE(l.client && l.peer);
    c.send(*l.peer);
    auto msg = l.client->ReadText(Limited());
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), std::string("websocket protocol error: ") + c.reason);
    if (c.pongFirst) {
      auto pong = l.peer->ReadFrame(kWait);
      ASSERT_TRUE(pong.has_value());
      EXPECT_EQ(pong->opcode, 10);
    }
    ExpectClosed(*l.peer, c.code, c.reason);
    // Close marks the connection closed before it sends its frame, so once ReadText has failed, a
    // write is refused without reaching the stream.
    EXPECT_TRUE(Is(l.client->WriteText("x").error(), ErrClosed));
  }
}

TEST(wsRead, ServerCloseIsEchoed) {
  // A payload shorter than two bytes holds no code and is reported as 1005. The codes 1005, 1006
  // and 1015 may not appear in a close frame, so the client echoes 1000 for them; other codes go
  // back unchanged.
  struct Case {
    std::string payload;
    int code;
    std::string reason;
    const char* text;
    int echo;
  };
  const Case cases[] = {
      {"", 1005, "", "websocket closed: 1005 ", 1000},
      {"\x03", 1005, "", "websocket closed: 1005 ", 1000},
      {Code(1001) + "going away", 1001, "going away", "websocket closed: 1001 going away", 1001},
      {Code(1006), 1006, "", "websocket closed: 1006 ", 1000},
      {Code(1015) + "tls", 1015, "tls", "websocket closed: 1015 tls", 1000},
      {Code(4000) + "custom", 4000, "custom", "websocket closed: 4000 custom", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Link l = Open();
    ASSERT_TRUE(l.client && l.peer);
    l.peer->SendFrame(8, true, c.payload);
    auto msg = l.client->ReadText(Limited());
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), c.text);
    // The caller can get code and reason from the typed error without parsing its text.
    const CloseError* ce = As<CloseError>(msg.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, c.code);
    EXPECT_EQ(ce->Reason, c.reason);
    // The echo carries the code alone, without the server's reason.
    ExpectClosed(*l.peer, c.echo, "");
    auto w = l.client->WriteText("late");
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(Is(w.error(), ErrClosed));
  }
}

TEST(wsRead, GarbageFromTheServerNeverCrashes) {
  auto server = WsServer::Start();
  // A fixed seed makes the junk the same on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    auto conn = Dial(Limited(), server->Url(), std::nullopt);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto peer = server->Accept(kWait);
    ASSERT_NE(peer, nullptr);
    std::string junk(rng() % 300 + 1, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    // Keeps the opcode bits, clears the three reserved bits and sets FIN: 0xF2 becomes 0x82.
    // Without this, most junk would stop at the reserved-bits check and the later ones would see
    // little of it.
    if (round % 2 == 0) junk[0] = static_cast<char>(0x80 | (junk[0] & 0x0F));  // often a plausible header
    peer->SendRaw(junk);
    // Ends the stream, so a read that wants more than the junk holds fails at once instead of
    // waiting for its context.
    peer->Close();
    // A frame takes at least two bytes, so 300 bytes of junk hold at most 150 messages. Reaching
    // 1000 would mean that reads succeed without consuming anything.
    int messages = 0;
    while ((*conn)->ReadText(Limited()).has_value()) ASSERT_LT(++messages, 1000);
  }
}

TEST(wsWrite, LengthFormsAndMasking) {
  Link l = Open();
  ASSERT_TRUE(l.client && l.peer);
  struct Case {
    size_t size;
    int lengthBytes;
  };
  // The sizes lie on both sides of each change of form: up to 125 the length fits in the header,
  // up to 65535 it takes two more bytes, beyond that eight. 70000 also shows that the 65536 limit
  // applies to reading and not to writing.
  for (const Case& c :
       {Case{0, 0}, Case{125, 0}, Case{126, 2}, Case{65535, 2}, Case{65536, 8}, Case{70000, 8}}) {
    SCOPED_TRACE(c.size);
    std::string msg(c.size, '\0');
    // A pattern of 26 letters does not line up with the 4-byte mask, so a mask applied from the
    // wrong offset would show.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    const std::string copy = msg;
    ASSERT_TRUE(l.client->WriteText(msg).has_value());
    // The client masks its own copy of the payload, never the caller's bytes.
    EXPECT_EQ(msg, copy) << "the caller's buffer changed";
    auto f = l.peer->ReadFrame(kWait);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, 1);
    EXPECT_TRUE(f->fin);
    EXPECT_TRUE(f->masked);
    EXPECT_EQ(f->lengthBytes, c.lengthBytes);
    EXPECT_EQ(f->payload, msg);
  }
}

// Writers on several threads and a reader at the same time, over TCP and TLS:
// frames never interleave and the TLS connection is never used by two
// threads at once (ThreadSanitizer watches the second).
TEST(wsWrite, ConcurrentWritersAndReader) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Link l = Open(Tls(tls));
    ASSERT_TRUE(l.client && l.peer);
    constexpr int kWriters = 4, kEach = 40, kIncoming = 40;
    // Sends from its own thread so that this one is free to read the writers' frames.
    std::thread serverSends([&] {
      for (int i = 0; i < kIncoming; ++i) l.peer->SendText("in" + std::to_string(i));
    });
    auto reader = std::async(std::launch::async, [&] {
      int n = 0;
      for (; n < kIncoming; ++n) {
        auto m = l.client->ReadText(Limited());
        // Stops at the first error or message out of order, which leaves the count below kIncoming
        // for the check at the end.
        if (!m || *m != "in" + std::to_string(n)) break;
      }
      return n;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Sizes grow from 1000 to 20500 bytes, and a writer uses one letter throughout, so a
          // frame mixed from two writers would show foreign letters.
          EXPECT_TRUE(
              l.client->WriteText(std::string(1000 + 500 * i, static_cast<char>('A' + t))).has_value());
        }
      });
    }
    // Frames received so far from each writer. The order between writers is open, but each one's
    // frames must arrive in the order sent, so the count gives the size expected next: after two
    // frames, 1000 + 500 * 2 = 2000.
    std::vector<int> seen(kWriters, 0);
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto f = l.peer->ReadFrame(kWait);
      ASSERT_TRUE(f.has_value()) << "frame " << i;
      ASSERT_EQ(f->opcode, 1);
      // The first byte names the writer: 'C' is writer 2.
      int t = f->payload[0] - 'A';
      ASSERT_TRUE(t >= 0 && t < kWriters);
      EXPECT_EQ(f->payload, std::string(1000 + 500 * seen[t], f->payload[0])) << "writer " << t;
      ++seen[t];
    }
    for (auto& w : writers) w.join();
    serverSends.join();
    EXPECT_EQ(reader.get(), kIncoming);
  }
}

// Writing into a connection the server has dropped must give an error, not a
// SIGPIPE that ends the program.
TEST(wsWrite, ServerGoneGivesAnError) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Link l = Open(Tls(tls));
    ASSERT_TRUE(l.client && l.peer);
    l.peer.reset();
    // The first writes may still fit in the socket's buffer before the reset.
    Result<> w = Ok();
    // Up to 4 MB in all, ending at the first failed write.
    for (int i = 0; i < 1000 && w; ++i) w = l.client->WriteText(std::string(4000, 'x'));
    ASSERT_FALSE(w.has_value());
    EXPECT_FALSE(l.client->WriteText("again").has_value());
  }
}

TEST(wsClose, SendsOneCloseFrameAndRefusesWrites) {
  Link l = Open();
  ASSERT_TRUE(l.client && l.peer);
  EXPECT_TRUE(l.client->Close(1000, "bye").has_value());
  // The second call finds the connection already closed and reports success without sending, so
  // the peer sees just the first code and reason.
  EXPECT_TRUE(l.client->Close(1001, "again").has_value());
  ExpectClosed(*l.peer, 1000, "bye");
  auto w = l.client->WriteText("late");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrClosed));
  EXPECT_EQ(w.error().Text(), "websocket closed");
  // ReadText does not check the closed flag; its error comes from the closed stream.
  EXPECT_FALSE(l.client->ReadText(Limited()).has_value());
}

TEST(wsClose, ReasonCutTo120Bytes) {
  Link l = Open();
  ASSERT_TRUE(l.client && l.peer);
  // The letter changes right at the limit, so a cut one byte off would show. With the two code
  // bytes the payload is 122, within the 125 a control frame may carry.
  EXPECT_TRUE(l.client->Close(1000, std::string(120, 'k') + std::string(80, 'x')).has_value());
  ExpectClosed(*l.peer, 1000, std::string(120, 'k'));
}

TEST(wsTLS, ConnectsWithTheTestCA) {
  Link l = Open(Tls(true));
  ASSERT_TRUE(l.client && l.peer);
  ASSERT_TRUE(l.client->WriteText("over tls").has_value());
  EXPECT_EQ(l.peer->ReadText(kWait), "over tls");
  l.peer->SendText("back");
  auto msg = l.client->ReadText(Limited());
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(*msg, "back");
  EXPECT_TRUE(l.client->Close(1000, "bye").has_value());
  ExpectClosed(*l.peer, 1000, "bye");
}

TEST(wsTLS, RefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    std::vector<std::string> certNames;
    // Also the name or address the certificate is checked against.
    const char* host;  // dialled as
    bool trustTestCA;  // false: the system's roots only
    const char* err;
  };
  const Case cases[] = {
      {"unknown CA",
       {"127.0.0.1", "localhost"},
       "127.0.0.1",
       false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"certificate for a name, dialled by address",
       {"localhost"},
       "127.0.0.1",
       true,
       "tls: failed to verify certificate: IP address mismatch"},
      {"certificate for an address, dialled by name",
       {"127.0.0.1"},
       "localhost",
       true,
       "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = WsServer::Start(Tls(true, c.certNames));
    std::optional<TLSConfig> cfg;
    // Without a config, Dial falls back to an empty TLSConfig, which means the system's roots, and
    // those do not include the test CA.
    if (c.trustTestCA) cfg = TLSConfig{server->CAFile()};
    // Built by hand because the host has to vary between address and name.
    std::string url = "wss://" + std::string(c.host) + ":" + std::to_string(server->Port()) + "/v1/agent";
    auto conn = Dial(Limited(), url, cfg);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.err);
  }

  auto server = WsServer::Start(Tls(true));
  auto conn = Dial(Limited(), server->Url(), TLSConfig{"/nonexistent/ca.pem"});
  ASSERT_FALSE(conn.has_value());
  // Only the start is compared; the rest is the reason the file could not be loaded.
  EXPECT_EQ(conn.error().Text().rfind("tls: cannot load root certificates from /nonexistent/ca.pem: ", 0), 0u)
      << conn.error().Text();
}

TEST(wsCancel, ReadTextEndsWithTheContext) {
  Link l = Open();
  ASSERT_TRUE(l.client && l.peer);
  // Both rounds share one connection, so the second also needs the first to have left it readable.
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    auto [ctx, cancel] =
        byDeadline ? WithTimeout(Context::Background(), 100ms) : WithCancel(Context::Background());
    // Gives the lambda a context of its own, named ctx, instead of a reference to the structured
    // binding.
    auto read = std::async(std::launch::async, [&, ctx = ctx] { return l.client->ReadText(ctx); });
    std::this_thread::sleep_for(50ms);  // lets the read block first
    if (!byDeadline) cancel();
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto msg = read.get();
    ASSERT_FALSE(msg.has_value());
    EXPECT_TRUE(Is(msg.error(), byDeadline ? ErrDeadlineExceeded : ErrCanceled)) << msg.error().Text();
    // In the cancel round this is the second call, so cancelling twice has to be harmless.
    cancel();
  }
  // Nothing was half read: the connection goes on.
  l.peer->SendText("after");
  // Both reads ended while waiting for the first byte of a frame with no message begun. ReadFrame
  // does not mark the connection broken in that case.
  auto msg = l.client->ReadText(Limited());
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(*msg, "after");
}

TEST(wsCancel, CanceledInsideAMessageLeavesTheConnectionUnreadable) {
  Link l = Open();
  ASSERT_TRUE(l.client && l.peer);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto read = std::async(std::launch::async, [&, ctx = ctx] { return l.client->ReadText(ctx); });
  l.peer->SendFrame(1, false, "first half");
  // The pong shows the client has taken the first fragment.
  l.peer->SendFrame(9, true, "sync");
  auto pong = l.peer->ReadFrame(kWait);
  ASSERT_TRUE(pong.has_value());
  ASSERT_EQ(pong->opcode, 10);
  // The client now waits between frames with a message unfinished. Those fragments are lost when
  // ReadText returns, so this cancel marks the connection broken, unlike one between messages.
  cancel();
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  auto got = read.get();
  EXPECT_TRUE(!got && Is(got.error(), ErrCanceled));
  l.peer->SendFrame(0, true, " second half");
  auto next = l.client->ReadText(Limited());
  ASSERT_FALSE(next.has_value());
  // The stored error is returned before anything is read. Otherwise the second half would be taken
  // as a continuation without a beginning.
  EXPECT_NE(next.error().Text().find("canceled in the middle of a message"), std::string::npos)
      << next.error().Text();
}

TEST(wsCancel, CloseFromAnotherThreadUnblocksReadText) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Link l = Open(Tls(tls));
    ASSERT_TRUE(l.client && l.peer);
    // This context never ends, so Close is what has to wake the reader.
    auto read = std::async(std::launch::async, [&] { return l.client->ReadText(Context::Background()); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(l.client->Close(1000, "bye").has_value());
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto msg = read.get();
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), "websocket read: use of closed network connection");
    // The close frame must still go out while another thread is blocked in a read, over TLS as
    // well.
    ExpectClosed(*l.peer, 1000, "bye");
  }
}

TEST(wsCancel, DialEndsWithTheContext) {
  struct Case {
    const char* name;
    const char* scheme;
    bool fillQueue;      // the TCP connect itself is never answered
    bool byDeadline;     // the context's deadline rather than a cancel
    const char* prefix;  // the step that was interrupted
  };
  const Case cases[] = {
      {"connect", "ws", true, false, "dial tcp 127.0.0.1:"},
      {"TLS handshake", "wss", false, false, "tls handshake: "},
      {"TLS handshake, deadline", "wss", false, true, "tls handshake: "},
      {"upgrade", "ws", false, false, "websocket handshake: "},
      {"upgrade, deadline", "ws", false, true, "websocket handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a backlog of 0, Fill can exhaust the queue; with 16, the connect succeeds and the dial
    // gets stuck at the next step.
    SilentListener silent(c.fillQueue ? 0 : 16);
    if (c.fillQueue) silent.Fill();
    std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/v1/agent";
    // A deadline far enough out that the dial surely reaches the silent step.
    auto [ctx, cancel] =
        c.byDeadline ? WithTimeout(Context::Background(), 500ms) : WithCancel(Context::Background());
    auto dial = std::async(std::launch::async, [&, ctx = ctx] { return Dial(ctx, url, std::nullopt); });
    if (c.fillQueue) {
      std::this_thread::sleep_for(200ms);  // nothing to observe: lets the connect start
    } else {
      // Proof that the dial is past the connect and waiting for an answer, so the cancel below
      // interrupts the step the case names.
      ASSERT_TRUE(silent.HeardFrom());
    }
    if (!c.byDeadline) cancel();
    ASSERT_EQ(dial.wait_for(kWait), std::future_status::ready);
    auto conn = dial.get();
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(Is(conn.error(), c.byDeadline ? ErrDeadlineExceeded : ErrCanceled)) << conn.error().Text();
    // A search backwards from position 0 can match only at the start, so this tests that the text
    // begins with the prefix.
    EXPECT_EQ(conn.error().Text().rfind(c.prefix, 0), 0u) << conn.error().Text();
    cancel();
  }
}

TEST(wsDial, ConnectFailures) {
  int port;
  {
    // Destroyed at the end of this block, which closes the socket. Nothing listens on the port any
    // more, and a connect to it is refused.
    SilentListener gone;  // a port that was just free
    port = gone.port();
  }
  struct Case {
    std::string url;
    std::string err;
  };
  // 99999 is above 65535, the largest port there is. The last URL has no host, and its error shows
  // port 80 filled in for "ws".
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(port) + "/",
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused"},
      {"ws://127.0.0.1:99999/", "dial tcp 127.0.0.1:99999: invalid port"},
      {"ws:///v1/agent", "dial tcp :80: missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = Dial(Limited(), c.url, std::nullopt);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace yvo::wsclient
