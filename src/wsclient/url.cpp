/*
 * Parses a URL, derives from it the address to dial and the target of the request line, and quotes
 * text for error messages. ParseURL strips the fragment, scheme and query, then hands the
 * authority to ParseHost and keeps what remains as the path. It checks the path's escapes but
 * stores them undecoded, which lets RequestURI copy "%" through as it stands. DialAddress builds a
 * host:port text of the kind that SplitHostPort takes apart again.
 */
#include "wsclient/internal/url.h"
#include "base/ascii.h"


#include <cstdint>
#include <cstdio>
#include <optional>

namespace yvo::wsclient::detail {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked IsHex, since anything that is not a digit or a lower-case letter is
// treated as "A" to "F". "C" gives 12.
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Characters a host may hold besides unreserved ones and escapes.
bool HostChar(char c) {
  // Bytes from 0x80 up are accepted, so a host name in UTF-8 passes as written.
  if (static_cast<unsigned char>(c) >= 0x80 || IsUnreserved(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Characters that may stand unescaped in a request path.
bool PathChar(char c) {
  // "%" is included because a parsed path holds complete escapes; escaping it again would turn
  // "%20" into "%2520".
  return IsUnreserved(c) || std::string_view("!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

Error ParseError(std::string_view raw, const std::string& why) {
  return Error("parse " + Quote(raw) + ": " + why);
}

// Checks every "%" starts a two-digit hex escape; returns the bad escape.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Too short counts as bad too: in "a%4" the "%" is at 1 and there is no index 3, so "%4" is
    // returned, as substr stops at the end.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return std::nullopt;
}

// Relies on BadEscape having passed the text, because the two digits are not checked again. "%41"
// becomes 4 * 16 + 1 = 65, the letter "A".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes an empty string, a lone ":" or ":" with digits. The range is not checked here; ValidPort
// does that when the stream connects.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// Splits the authority's host into name and port, checking both.
std::optional<std::string> ParseHost(std::string_view host, URL* u) {
  std::string_view name = host, colonPort;
  if (!host.empty() && host[0] == '[') {
    // For "[::1]:8080" the bracket is at 4, so the port part is ":8080" and the name "::1".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return "invalid port " + Quote(colonPort) + " after host";
    name = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return "invalid port " + Quote(colonPort) + " after host";
    name = host.substr(0, colon);
  }
  if (auto bad = BadEscape(host)) return "invalid URL escape " + Quote(*bad);
  for (char c : host) {
    if (c != '%' && !HostChar(c)) return "invalid character " + Quote(std::string(1, c)) + " in host name";
  }
  // `host` keeps the brackets, escapes and port as written, while `hostname` is the bare, decoded
  // name. For "example.com:" the port is empty although `host` still ends in a colon.
  u->host = std::string(host);
  u->hostname = Unescape(name);
  u->port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  return std::nullopt;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  // The fragment never reaches the server.
  std::string_view rest = raw.substr(0, raw.find('#'));
  // Kept for the error messages, because `rest` shrinks as parts are taken off.
  std::string_view whole = rest;
  // The scan covers the fragment too, even though the fragment is dropped.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(ParseError(whole, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return Fail(ParseError(whole, "missing protocol scheme"));
      u.scheme = AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // The first character that cannot belong to a scheme ends the search, so "/chat" leaves `rest`
    // whole and the scheme empty.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Records a bare "?", so that "/a?" is not sent as "/a".
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    // The query is already gone, so the authority ends at the first "/" or at the end of the text.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User info is never sent: only the host stays.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto why = ParseHost(authority, &u)) return Fail(ParseError(whole, *why));
  }
  if (auto bad = BadEscape(rest)) return Fail(ParseError(whole, "invalid URL escape " + Quote(*bad)));
  u.path = std::string(rest);
  return u;
}

std::string RequestURI(const URL& u) {
  static const char kHex[] = "0123456789ABCDEF";
  // Bytes that cannot stand in a request line are escaped; the rest is kept
  // as written so that the server sees the path the URL names.
  auto escape = [](std::string_view s, bool (*keep)(char)) {
    std::string out;
    for (char c : s) {
      if (keep(c)) {
        out += c;
      } else {
        auto b = static_cast<unsigned char>(c);
        out += '%';
        // The two halves of the byte index the digits: 0xC3 gives "C" and "3", so "é" in UTF-8
        // becomes "%C3%A9".
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    return out;
  };
  std::string out = escape(u.path, PathChar);
  if (out.empty()) out = "/";
  if (u.forceQuery || !u.rawQuery.empty()) {
    out += '?';
    out += escape(u.rawQuery, [](char c) {
      auto b = static_cast<unsigned char>(c);
      // Keeps printable ASCII other than the space, including "%", so escapes already in the query
      // are not doubled.
      return b > 0x20 && b < 0x7f;
    });
  }
  return out;
}

// A URL with a port already has the full address in `host`. Otherwise "wss" gets 443 and other
// schemes 80; ParseURL lower-cases the scheme, so the exact comparison works. "::1" under "wss"
// becomes "[::1]:443".
std::string DialAddress(const URL& u) {
  if (!u.port.empty()) return u.host;
  std::string port = u.scheme == "wss" ? "443" : "80";
  if (u.hostname.find(':') != std::string::npos) return "[" + u.hostname + "]:" + port;
  return u.hostname + ":" + port;
}

// "[::1]:443" gives "::1" and "443", while "::1:443" is refused because the port cannot be told
// from the address. On false the outputs are left untouched. An empty host or port is passed on
// for the caller to judge.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Characters with a one-letter escape, and their letters.
    static constexpr std::string_view kSpecial = "\"\\\a\b\f\n\r\t\v", kLetter = "\"\\abfnrtv";
    // The two strings run in parallel: a newline is at index 5 in the first, and the second has
    // "n" there.
    if (size_t k = kSpecial.find(static_cast<char>(b)); k != std::string_view::npos) {
      out += '\\';
      out += kLetter[k];
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // A multi-byte UTF-8 sequence is kept when well formed; stray bytes are escaped.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    // The lead byte's payload bits start the code point and each further byte adds six: E2 82 AC
    // gives 2, then 0x82, then 0x20AC.
    uint32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by that length. It rejects overlong forms: C0
    // 80 decodes to 0, below the 0x80 that two bytes need. Surrogates and values over 0x10FFFF are
    // refused as well.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      // Just this one byte is escaped and `i` stays put, so the bytes after it are examined on
      // their own.
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else if (cp < 0xA0) {  // C1 controls do not print
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
      // The loop's own step adds the last one, so the whole sequence is skipped.
      i += len - 1;
    } else {
      out.append(s.substr(i, len));
      i += len - 1;
    }
  }
  return out + "\"";
}

}  // namespace yvo::wsclient::detail
