// The opening handshake's pieces: the request, the accept value and the
// server's response head.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wsclient/internal/url.h"
#include "wsclient/wsclient.h"

namespace yvo::wsclient::detail {

// The request head, every line ending in CR LF; no Origin line when `origin`
// is empty.
std::string BuildRequest(const URL& u, std::string_view key, std::string_view origin);

// Base64 of the SHA-1 of the key and the protocol's GUID.
std::string AcceptValue(std::string_view key);

struct ResponseHead {
  int code = 0;
  std::string status;  // code and phrase as received, as in "403 Forbidden"
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased, values trimmed

  // The first value of the field, or "" when there is none. `name` is lower case.
  std::string Get(std::string_view name) const;
};

// The status line and header lines of a response, without line ends.
Result<ResponseHead> ParseResponseHead(const std::vector<std::string>& lines);

// Dial with an Origin line when `origin` is not empty.
Result<std::unique_ptr<Conn>> DialOrigin(const Context& ctx, const std::string& url,
                                         const std::optional<TLSConfig>& tls, const std::string& origin);

}  // namespace yvo::wsclient::detail
