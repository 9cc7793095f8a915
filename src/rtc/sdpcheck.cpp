#include "rtc/internal/sdpcheck.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace yvo::rtc {
namespace {

struct Section {
  std::string media;
  std::string port;
  std::vector<std::string> attrs;  // the text after "a="
};

// SDP as lines of "<letter>=<value>", the first "v=0"; the sections that
// follow the session part, each opened by an "m=" line.
std::optional<std::vector<Section>> Parse(std::string_view sdp) {
  std::vector<Section> sections;
  bool first = true;
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) return std::nullopt;
    if (first && line != "v=0") return std::nullopt;
    first = false;
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      size_t sp1 = value.find(' ');
      if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
      size_t sp2 = value.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return std::nullopt;
      sections.push_back({std::string(value.substr(0, sp1)), std::string(value.substr(sp1 + 1, sp2 - sp1 - 1)), {}});
    } else if (line[0] == 'a' && !sections.empty()) {
      sections.back().attrs.emplace_back(value);
    }
  }
  if (first) return std::nullopt;
  return sections;
}

// The attribute's name: the text before the first ':'.
std::string_view AttrName(std::string_view attr) { return attr.substr(0, attr.find(':')); }

std::string_view AttrValue(std::string_view attr) {
  size_t colon = attr.find(':');
  return colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
}

std::string Mid(const Section& s) {
  for (const auto& a : s.attrs)
    if (AttrName(a) == "mid") return std::string(AttrValue(a));
  return "";
}

bool Decide(const Section& s) {
  // The port may carry "/count"; only a plain 0 refuses.
  if (s.port.substr(0, s.port.find('/')) == "0") return false;
  auto has = [&](std::string_view name) {
    return std::any_of(s.attrs.begin(), s.attrs.end(), [&](const std::string& a) { return AttrName(a) == name; });
  };
  if (has("inactive") || has("sendonly")) return false;
  for (const auto& a : s.attrs) {
    if (AttrName(a) != "rtpmap") continue;
    std::string upper(AttrValue(a));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.find(" H264/90000") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool VideoAccepted(std::string_view answer, std::string_view mid) {
  auto sections = Parse(answer);
  if (!sections) return false;
  for (const auto& s : *sections) {
    if (s.media != "video" || Mid(s) != mid) continue;
    return Decide(s);
  }
  return false;
}

}  // namespace yvo::rtc
