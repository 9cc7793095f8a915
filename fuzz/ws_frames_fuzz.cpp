// What a broker sends after a good upgrade answer, read by the client.
#include <chrono>
#include <mutex>
#include <string>

#include "testing/ws_server.h"
#include "wsclient/wsclient.h"

using namespace yvo;

namespace {

std::mutex mu;
std::string input;  // guarded by mu; the server's handshake thread reads it

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(mu);
    input.assign(reinterpret_cast<const char*>(data), size);
  }
  static auto server = testing::WsServer::Start({.respond = [](const std::string&, const std::string& accept) {
    std::lock_guard lock(mu);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + input;
  }});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto conn = wsclient::Dial(ctx, server->Url(), std::nullopt);
  auto peer = server->Accept(std::chrono::seconds(5));
  if (!conn) return 0;
  if (peer) peer->Close();  // the input is all there is
  while ((*conn)->ReadText(ctx)) {
  }
  return 0;
}
