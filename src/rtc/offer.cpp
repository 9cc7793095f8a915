#include "rtc/internal/offer.h"

#include <cctype>
#include <sstream>

namespace yvo::rtc {
namespace {

// Calls fn(line) for each line without its line end.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string FixOffer(std::string_view sdp, int payloadType, std::string_view streamId, std::string_view trackId) {
  const std::string fmtp = "a=fmtp:" + std::to_string(payloadType) + " ";
  const std::string ids = std::string(streamId) + " " + std::string(trackId);
  std::string out;
  bool video = false;
  ForEachLine(sdp, [&](std::string_view line) {
    if (line.empty()) return;
    if (StartsWith(line, "m=")) video = StartsWith(line, "m=video ");
    if (video && StartsWith(line, "a=msid:")) return;  // written once, after the mid
    std::string fixed(line);
    if (video && StartsWith(line, fmtp)) {
      fixed = fmtp + std::string(kH264Fmtp);
    } else if (video && StartsWith(line, "a=ssrc:") && line.find(" msid:") != std::string_view::npos) {
      fixed = std::string(line.substr(0, line.find(" msid:"))) + " msid:" + ids;
    }
    out += fixed + "\r\n";
    if (video && StartsWith(line, "a=mid:")) out += "a=msid:" + ids + "\r\n";
  });
  return out;
}

std::vector<std::string> Mids(std::string_view sdp) {
  std::vector<std::string> mids;
  ForEachLine(sdp, [&](std::string_view line) {
    if (StartsWith(line, "m=")) mids.emplace_back();
    if (StartsWith(line, "a=mid:") && !mids.empty() && mids.back().empty()) mids.back() = line.substr(6);
  });
  return mids;
}

IceURIs ToIceURIs(const std::vector<transport::ICEServer>& servers) {
  IceURIs out;
  for (const auto& s : servers) {
    for (const auto& url : s.URLs) {
      size_t colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      if (StartsWith(rest, "//")) rest = rest.substr(2);
      if (rest.empty()) continue;
      if (scheme == "stun") {
        if (out.stun.empty()) out.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(scheme + "://" + PercentEncode(s.Username) + ":" + PercentEncode(s.Credential) + "@" + rest);
      }
    }
  }
  return out;
}

bool IsMDNSCandidate(std::string_view candidate) {
  // candidate:<foundation> <component> <transport> <priority> <address> ...
  std::istringstream in{std::string(candidate)};
  std::string field;
  for (int i = 0; i < 5 && in >> field; ++i) {
  }
  return field.size() > 6 && field.substr(field.size() - 6) == ".local";
}

Result<> CheckCandidate(std::string_view candidate) {
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> [<name> <value>]...
  std::istringstream in{std::string(candidate)};
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(std::move(field));
  if (fields.size() < 3 || lowerASCII(fields[2]) != "tcp") return Ok();
  for (size_t i = 8; i + 1 < fields.size(); i += 2) {
    if (fields[i] == "tcptype") return Ok();
  }
  return Fail("a TCP candidate without its tcptype");
}

}  // namespace yvo::rtc
