/*
 * Reads SDP as plain lines and fits the console's answer to what the stack accepts. PrepareAnswer
 * parses answer and offer, compares their sections, and then either returns the answer unchanged,
 * rewrites a rejected video lead as inactive, or fails. ConsoleTransportMLine, BundledMids and
 * CandidateMLine work out to which section ICE candidates belong when sections are bundled. The
 * lead, the first mid of the offer's bundle group, is what these decisions turn on. Nothing is
 * kept between calls.
 */
#include "rtc/internal/sdpcheck.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace yvo::rtc {
namespace {

// media and port repeat what the "m=" line says, so a change to one must be made to the other as
// well; AsInactive relies on their lengths.
struct Section {
  std::string media;
  std::string port;
  std::vector<std::string> lines;  // the "m=" line first, without line ends
};

struct Sdp {
  std::vector<std::string> session;  // the lines before the first section
  std::vector<Section> sections;
};

// SDP as lines of "<letter>=<value>", the first "v=0"; the sections that
// follow the session part, each opened by an "m=" line.
std::optional<Sdp> Parse(std::string_view sdp) {
  Sdp out;
  bool first = true;
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // One malformed line refuses the whole text; nothing is skipped but blank lines.
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) return std::nullopt;
    if (first && line != "v=0") return std::nullopt;
    first = false;
    if (line[0] == 'm') {
      std::string_view value = line.substr(2);
      size_t sp1 = value.find(' ');
      if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
      // Something must follow the port: "video 9 RTP/AVP 102" gives media "video" and port "9",
      // while "video 9" is refused.
      size_t sp2 = value.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return std::nullopt;
      std::string port(value.substr(sp1 + 1, sp2 - sp1 - 1));
      // Opened before the line is stored, so that the "m=" line becomes the first line of its own
      // section and lines.front() exists for each parsed section.
      out.sections.push_back({std::string(value.substr(0, sp1)), std::move(port), {}});
    }
    (out.sections.empty() ? out.session : out.sections.back().lines).emplace_back(line);
  }
  // Still true when the text is empty or holds blank lines only.
  if (first) return std::nullopt;
  return out;
}

// The attribute's name: the text after "a=" and before the first ':'.
std::string_view AttrName(std::string_view line) {
  // A line that is no attribute has the empty name, which matches none of the names looked for.
  if (!line.starts_with("a=")) return {};
  line.remove_prefix(2);
  return line.substr(0, line.find(':'));
}

std::string_view AttrValue(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
}

bool Has(const Section& s, std::string_view name) {
  return std::any_of(s.lines.begin(), s.lines.end(), [&](const std::string& l) { return AttrName(l) == name; });
}

// An absent mid reads as "", so sections without one match each other and an empty mid asked for.
std::string Mid(const Section& s) {
  for (const auto& l : s.lines)
    if (AttrName(l) == "mid") return std::string(AttrValue(l));
  return "";
}

// The port may carry "/count"; only a plain 0 refuses.
bool Rejected(const Section& s) { return s.port.substr(0, s.port.find('/')) == "0"; }

bool Decide(const Section& s) {
  // A section with no direction passes, since SDP then means sendrecv.
  if (Rejected(s) || Has(s, "inactive") || Has(s, "sendonly")) return false;
  for (const auto& l : s.lines) {
    if (AttrName(l) != "rtpmap") continue;
    // Encoding names ignore case, so h264 counts. The blank in the search text keeps
    // "102XH264/90000" from matching.
    std::string upper(AttrValue(l));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.find(" H264/90000") != std::string::npos) return true;
  }
  return false;
}

Section* FindMid(Sdp& sdp, std::string_view mid) {
  for (auto& s : sdp.sections)
    if (Mid(s) == mid) return &s;
  return nullptr;
}

// The bundle group's line and its mids, in order.
struct Group {
  std::string* line = nullptr;
  std::vector<std::string> mids;
};

// The line pointer leads into sdp.session and holds only while that vector is left alone. Only the
// first bundle group is read; with none, line is null and mids is empty. A group without mids has
// a line but no mids.
Group BundleGroup(Sdp& sdp) {
  static constexpr std::string_view kTag = "a=group:BUNDLE";
  Group g;
  for (auto& l : sdp.session) {
    // The tag must end the line or be followed by a blank, so a longer word beginning with BUNDLE
    // does not count.
    if (!l.starts_with(kTag) || (l.size() > kTag.size() && l[kTag.size()] != ' ')) continue;
    g.line = &l;
    std::string_view rest = std::string_view(l).substr(kTag.size());
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      // An empty piece arises from the blank after the tag and from doubled blanks; it is no mid.
      if (sp != 0) g.mids.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    break;
  }
  return g;
}

// `video`, rejected, said as an inactive section on the bundle's transport:
// a port, "a=inactive" for its direction, and the transport attributes of
// `donor`: in place of its own when `donor` is the console's transport (it
// leads the answer's group), else only where it has none.
void AsInactive(Section& video, const Section* donor, bool donorLeads) {
  static const std::string_view kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
  static const std::string_view kTransport[] = {"ice-ufrag", "ice-pwd", "ice-options", "fingerprint", "setup"};
  auto isTransport = [](const std::string& l) {
    return std::find(std::begin(kTransport), std::end(kTransport), AttrName(l)) != std::end(kTransport);
  };
  std::string& mline = video.lines.front();
  // The tail is found from the old port's length, so video.port may change only afterwards. In
  // "m=video 0 RTP/AVP 102" the first 2 + 5 + 1 + 1 = 9 characters go, which gives "m=video 9
  // RTP/AVP 102".
  mline = "m=" + video.media + " 9" + mline.substr(2 + video.media.size() + 1 + video.port.size());
  video.port = "9";
  // Old directions go first, so that "a=inactive" is the only one left.
  std::erase_if(video.lines, [](const std::string& l) {
    return std::find(std::begin(kDirections), std::end(kDirections), AttrName(l)) != std::end(kDirections);
  });
  video.lines.emplace_back("a=inactive");
  if (!donor) return;
  if (donorLeads) std::erase_if(video.lines, isTransport);
  for (std::string_view name : kTransport) {
    // Asked once per name, before copying: an attribute the section has stays, and one it lacks is
    // taken with each line the donor has for it, such as several fingerprints.
    if (Has(video, name)) continue;
    for (const auto& l : donor->lines)
      if (AttrName(l) == name) video.lines.push_back(l);
  }
}

// The mid of the offer's lead: the first of its bundle group, else of its
// sections.
std::string LeadMid(Sdp& offer) {
  Group group = BundleGroup(offer);
  if (!group.mids.empty()) return group.mids.front();
  return offer.sections.empty() ? "" : Mid(offer.sections.front());
}

// Where the answer's sections are not the offer's one for one (number,
// order, media type, mid), what differs; nullopt where they are.
std::optional<std::string> Mismatch(const Sdp& answer, const Sdp& offer) {
  if (answer.sections.size() != offer.sections.size()) {
    return std::to_string(answer.sections.size()) + " media sections where the offer has " +
           std::to_string(offer.sections.size());
  }
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const Section& a = answer.sections[i];
    const Section& o = offer.sections[i];
    // Compared by position, so the same sections in another order are a mismatch too.
    if (a.media != o.media || Mid(a) != Mid(o)) {
      return "section " + std::to_string(i + 1) + " is " + a.media + " \"" + Mid(a) + "\" where the offer has " +
             o.media + " \"" + Mid(o) + "\"";
    }
  }
  return std::nullopt;
}

// Lines end in CRLF whatever they ended in before, and blank lines are gone.
std::string Render(const Sdp& sdp) {
  std::string out;
  for (const auto& l : sdp.session) out += l + "\r\n";
  for (const auto& s : sdp.sections)
    for (const auto& l : s.lines) out += l + "\r\n";
  return out;
}

}  // namespace

bool VideoAccepted(std::string_view answer, std::string_view mid) {
  auto sdp = Parse(answer);
  if (!sdp) return false;
  for (const auto& s : sdp->sections) {
    // The first video section with this mid decides; a later one with the same mid is not
    // consulted.
    if (s.media != "video" || Mid(s) != mid) continue;
    return Decide(s);
  }
  return false;
}

Result<std::string> PrepareAnswer(std::string_view answer, std::string_view offer) {
  auto sdp = Parse(answer);
  if (!sdp) return Fail("could not read the answer");
  auto ours = Parse(offer);
  if (!ours) return Fail("could not read our own offer");
  // Comes before the bundle is looked at: from here on the answer has the offer's sections in the
  // offer's order.
  if (auto differs = Mismatch(*sdp, *ours)) return Fail("the answer does not match the offer: " + *differs);
  const std::string leadMid = LeadMid(*ours);
  Group group = BundleGroup(*sdp);
  Section* lead = FindMid(*sdp, leadMid);
  if (lead && lead->media == "video" && Rejected(*lead)) {
    // The first bundled section other than the lead is the donor. If it stands first in the group,
    // the console's transport is its own, and its attributes replace the video's. An empty group
    // gives no donor, and AsInactive then ignores the last argument.
    auto other = std::find_if(group.mids.begin(), group.mids.end(), [&](const auto& m) { return m != leadMid; });
    AsInactive(*lead, other == group.mids.end() ? nullptr : FindMid(*sdp, *other), other == group.mids.begin());
    // A group is only reordered, never added. "d1" and "d1 v0" both become "v0 d1".
    if (group.line) {
      std::string line = "a=group:BUNDLE " + leadMid;
      for (const auto& m : group.mids)
        if (m != leadMid) line += " " + m;
      *group.line = line;
    }
    return Render(*sdp);
  }
  // No group at all passes. A group that is empty or begins with another mid does not, as the lead
  // was not rejected here.
  if (group.line && (group.mids.empty() || group.mids.front() != leadMid)) {
    return Fail("the answer bundles its sections otherwise than offered");
  }
  // Returned byte for byte, with its own line ends.
  return std::string(answer);
}

// Needs the answer as the console sent it: once PrepareAnswer has put our lead first, the
// difference sought here is gone. With an offer of v0, d1 and a group that begins with d1, the
// result is 1.
std::optional<unsigned> ConsoleTransportMLine(std::string_view answer, std::string_view offer) {
  auto sdp = Parse(answer);
  auto ours = Parse(offer);
  if (!sdp || !ours) return std::nullopt;
  Group group = BundleGroup(*sdp);
  if (group.mids.empty() || group.mids.front() == LeadMid(*ours)) return std::nullopt;
  for (size_t i = 0; i < ours->sections.size(); ++i)
    if (Mid(ours->sections[i]) == group.mids.front()) return static_cast<unsigned>(i);
  return std::nullopt;
}

// Empty for an unreadable answer as well as for one without a group.
std::vector<std::string> BundledMids(std::string_view answer) {
  auto sdp = Parse(answer);
  if (!sdp) return {};
  return BundleGroup(*sdp).mids;
}

Result<unsigned> CandidateMLine(const std::vector<std::string>& offered, const std::vector<std::string>& bundle,
                                const std::optional<std::string>& mid, std::optional<uint16_t> mline) {
  auto indexOf = [&](const std::string& m) -> std::optional<unsigned> {
    auto it = std::find(offered.begin(), offered.end(), m);
    if (it == offered.end()) return std::nullopt;
    return static_cast<unsigned>(it - offered.begin());
  };
  unsigned index = 0;
  // The index wins, and the mid is then not looked at. With neither, the first section is meant.
  if (mline) {
    index = *mline;
  } else if (mid) {
    auto found = indexOf(*mid);
    if (!found) return Fail("no media section \"" + *mid + "\"");
    index = *found;
  }
  // An index past the offer goes through unchanged, and this test also guards offered[index]
  // below. An empty bundle means the candidate stays where it was named.
  if (index >= offered.size() || bundle.empty()) return index;
  if (std::find(bundle.begin(), bundle.end(), offered[index]) == bundle.end()) return index;
  // With v0, d1 bundled, a candidate for d1 goes to index 0. If the offer lacks the group's first
  // mid, the candidate keeps its own index.
  return indexOf(bundle.front()).value_or(index);
}

}  // namespace yvo::rtc
