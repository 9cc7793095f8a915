// The broker's messages: the incoming envelope, the outgoing messages, end
// reasons. Private to the session package.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "session/config.h"

namespace yvo::session {

// One incoming broker message. Missing members read as empty values.
struct msg {
  std::string T;
  std::string Grant;
  std::string Code;
  std::string Reason;
  std::string SDP;
  // Read for "rtc.candidate" only; empty for the console's end of candidates.
  std::optional<transport::Candidate> Candidate;
  std::vector<ICEServer> IceServers;
  std::string Perm;
  int64_t Now = 0;
  std::string Ticket;
  bool On = false;
};

// Empty when the text is not a JSON object whose known members have their
// types; "candidate" is known in an "rtc.candidate" only.
std::optional<msg> decodeMsg(std::string_view text);

Json encodeCandidate(const Candidate& c);
// Empty for null, a non-object or a member of the wrong type.
std::optional<Candidate> decodeCandidate(const Json& v);
Json encodeICEServer(const ICEServer& s);

// The customer's words for a "session.end" reason.
std::string endReasonText(const std::string& reason);

inline bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Outgoing messages.
Json helloMsg(const Config& cfg, const std::string& key);
Json joinMsg(const Config& cfg);
Json consentMsg(const std::string& decision, const std::vector<std::string>& perms, int64_t ts,
                const std::string& sig);
Json offerMsg(const std::string& sdp);
Json candidateMsg(const std::optional<Candidate>& c);
Json permAnswerMsg(const std::string& perm, bool allow);
Json resumeMsg(const std::string& purpose);
Json auditMsg(const std::string& event, const Json& detail);
Json endMsg(const std::string& reason);

}  // namespace yvo::session
