// A WebSocket server on 127.0.0.1 for tests: it performs the opening
// handshake (its answer can be replaced) and then lets the test read and send
// frames one by one, including ones no real server would send.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yvo::testing {

struct WsServerOptions {
  // Serve wss with a certificate from a CA made at start (see CAFile).
  bool tls = false;
  // What the certificate is valid for: IP addresses and host names.
  std::vector<std::string> certNames = {"127.0.0.1", "localhost"};
  // Produces the raw HTTP response to the client's request head; `accept` is
  // the correct Sec-WebSocket-Accept. Empty: a proper 101. Anything after the
  // head goes out in the same write.
  std::function<std::string(const std::string& request, const std::string& accept)> respond;
};

// One accepted connection, after the handshake. One reader and any number of
// writers may use it at the same time.
class WsServerConn {
 public:
  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string payload;  // unmasked
    bool masked = false;
    int lengthBytes = 0;  // extended length bytes on the wire: 0, 2 or 8
  };

  ~WsServerConn();
  WsServerConn(const WsServerConn&) = delete;
  WsServerConn& operator=(const WsServerConn&) = delete;

  // The raw request head the client sent, up to and including the empty line.
  const std::string& Request() const;

  // The next text message, reassembled; pings are answered and pongs
  // skipped on the way. nullopt on a close frame, the end of the stream, an
  // error or the time-out.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout);

  // The next frame exactly as received. nullopt at the end of the stream, on
  // an error or at the time-out (a frame is taken only once it is whole, so a
  // time-out loses nothing).
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);

  // True when the client ends the stream within the time-out; frames before
  // the end are dropped.
  bool WaitEOF(std::chrono::milliseconds timeout);

  void SendText(std::string_view text);
  // One frame with the shortest length form; `mask` masks it as a client would.
  void SendFrame(int opcode, bool fin, std::string_view payload, bool rsv1 = false, bool mask = false);
  // Any bytes, for misbehaving on purpose.
  void SendRaw(std::string_view bytes);
  // Ends the TCP stream at once, with no close frame.
  void Close();

  struct State;

 private:
  friend class WsServer;
  explicit WsServerConn(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

class WsServer {
 public:
  // Listens on 127.0.0.1 with a free port; handshakes run in the background.
  // Aborts the test program when it cannot start.
  static std::unique_ptr<WsServer> Start(WsServerOptions opts = {});
  // Stops, and ends every connection it made.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int Port() const;
  // "ws://127.0.0.1:PORT" + path, or "wss://..." with tls.
  std::string Url(const std::string& path = "/v1/agent") const;
  // The PEM file of the test CA (tls only), in a temporary folder removed by
  // the destructor.
  std::string CAFile() const;
  // The next connection whose handshake is done; nullptr at the time-out.
  std::unique_ptr<WsServerConn> Accept(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  WsServer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::testing
