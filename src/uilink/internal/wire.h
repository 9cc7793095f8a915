// The link between the administrator copy and the customer's window: one
// JSON object a datagram on a SOCK_SEQPACKET socket, a descriptor at most
// riding along. What the window sends is read as outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"

namespace yvo::uilink {

// The largest datagram either side takes; a longer one is dropped whole.
inline constexpr size_t kMaxPacket = 64 * 1024;

// One datagram as it arrived, with the descriptor that came with it (if
// any; extra ones are closed).
struct Packet {
  std::string data;
  Fd fd;
};

// Sends one message, with `fd` when it is not -1. Never raises SIGPIPE and
// never blocks: a side that stops reading loses what doesn't fit.
Result<> SendPacket(int link, const Json& msg, int fd = -1);
// The same for a datagram as it stands, of any length and content (what a
// test sends as a hostile window would).
Result<> SendDatagram(int link, std::string_view data, int fd = -1);
// Blocks for the next datagram; none once the other side has gone or the
// link was shut down. An oversized or truncated one comes back empty.
std::optional<Packet> RecvPacket(int link);

// What the customer's window may ask of the administrator copy: answer the
// questions it shows, end or pause the session, chat, send a file (the
// descriptor of "file", opened by the window's side), and say where its
// downloads go (the descriptor of "hello") and whether it shows a question
// of its own.
struct FromWindow {
  enum class Kind { Hello, Answer, Consent, Chat, Pause, End, Question, File };
  Kind kind = Kind::End;
  int64_t id = 0;                  // Answer, Consent
  bool yes = false;                // Answer, Consent (allow), Pause (on), Question (open)
  std::vector<std::string> perms;  // Consent
  std::string text;                // Chat; File: the path that names it (a full path, never opened)
};

// Chat texts longer than this are dropped, as the page's are.
inline constexpr size_t kMaxChat = 2000;

// The message, when it is one of the above and well formed; anything else,
// codes among them, gives none.
std::optional<FromWindow> ParseFromWindow(std::string_view data);

}  // namespace yvo::uilink
