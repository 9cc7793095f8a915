// The part of URL parsing the client needs: scheme, host, port, path, query.
// Error texts follow the common "parse \"URL\": reason" shape.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yvo::wsclient::detail {

struct URL {
  std::string scheme;       // lower-cased
  std::string host;         // as written (without user info): name, IPv4 or [IPv6], with ":port" if given
  std::string hostname;     // host without brackets or port, percent escapes decoded
  std::string port;         // digits after the host; empty when the URL gives none
  std::string path;         // as written, escapes kept
  std::string rawQuery;     // after "?", as written
  bool forceQuery = false;  // a "?" with nothing after it
};

Result<URL> ParseURL(std::string_view raw);

// Path and query as sent in the request line; "/" when the path is empty.
std::string RequestURI(const URL& u);

// host:port to connect to: the URL's host unchanged when it has a port, else
// the host name (bracketed when it holds a colon) and 80 or 443.
std::string DialAddress(const URL& u);

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// A double-quoted string with escapes for quotes, backslashes and bytes that
// do not print.
std::string Quote(std::string_view s);

}  // namespace yvo::wsclient::detail
