// A small WebSocket client (RFC 6455) for the one connection to the broker:
// text messages only, no extensions, cancellable through a Context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace yvo::wsclient {

// TLS settings for "wss". The server's chain is always verified and its name
// checked.
struct TLSConfig {
  std::string RootCAFile;  // PEM roots to trust instead of the system's; empty: the system's
};

// Returned by ReadText when the server closed: "websocket closed: %d %s".
struct CloseError {
  int Code = 0;
  std::string Reason;
};

inline const Error ErrClosed{"websocket closed"};

class Conn {
 public:
  virtual ~Conn() = default;
  // One whole text message. One caller at a time. Ends with the context's
  // error when it ends, the stream's error after Close.
  virtual Result<std::string> ReadText(const Context& ctx) = 0;
  // One unfragmented text frame; any thread.
  virtual Result<> WriteText(std::string_view msg) = 0;
  // Sends a close frame and closes the stream; later calls do nothing. Any thread.
  virtual Result<> Close(int code, std::string_view reason) = 0;
};

// Connects and performs the opening handshake; every step ends when the
// context does.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const std::optional<TLSConfig>& tls);

}  // namespace yvo::wsclient
