#include "wsclient/internal/handshake.h"

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace yvo::wsclient::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of an HTTP token (a field name).
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidVersion(std::string_view v) {
  if (v == "HTTP/1.1" || v == "HTTP/1.0") return true;
  // The size test comes first and keeps the indexing in range: "HTTP/2.0" passes, "HTTP/2" has six
  // characters and fails.
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && IsDigit(v[5]) && v[6] == '.' && IsDigit(v[7]);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string BuildRequest(const URL& u, std::string_view key, std::string_view origin) {
  std::string req = "GET " + RequestURI(u) + " HTTP/1.1\r\n";
  req += "Host: " + u.host + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  req += "User-Agent: Yvolink-Agent\r\n";
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  req += "\r\n";
  return req;
}

std::string AcceptValue(std::string_view key) {
  Bytes sum = crypto::Sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return Base64Std(sum.data(), sum.size());
}

std::string ResponseHead::Get(std::string_view name) const {
  // The match is exact, so a name with capitals finds nothing. A field that is present but empty
  // looks the same as a missing one.
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

Result<ResponseHead> ParseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return Fail("malformed HTTP response \"\"");
  ResponseHead head;
  const std::string& first = lines[0];
  size_t sp = first.find(' ');
  if (sp == std::string::npos) return Fail("malformed HTTP response " + Quote(first));
  std::string_view proto = std::string_view(first).substr(0, sp);
  std::string_view status = std::string_view(first).substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) {
    return Fail("malformed HTTP status code " + Quote(code));
  }
  if (!ValidVersion(proto)) return Fail("malformed HTTP version " + Quote(proto));
  head.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head.status = std::string(status);

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    bool ok = colon != std::string_view::npos && !name.empty();
    for (char c : name) ok = ok && TokenChar(c);
    if (!ok) return Fail("malformed MIME header line: " + std::string(line));
    head.fields.emplace_back(AsciiLower(name), std::string(Trim(line.substr(colon + 1))));
  }
  return head;
}

}  // namespace yvo::wsclient::detail
