// The TLS state of a Stream and OpenSSL's error texts, shared by the byte
// stream (socket.cpp) and the handshake (socket_tls.cpp).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "wsclient/internal/socket.h"

namespace yvo::wsclient::detail {

struct Stream::TLS {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
};

// The last OpenSSL error's reason, or `fallback`; clears the queue.
std::string SSLErrorText(const char* fallback);

}  // namespace yvo::wsclient::detail
