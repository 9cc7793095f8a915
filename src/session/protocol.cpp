/*
 * Turns the broker's JSON text into msg values and builds the JSON messages that go the other way.
 * Decoding parses the whole text first, then reads the known members with a type check on each;
 * one wrong type drops the whole message, while an absent member reads as empty, zero or false.
 * Candidates are decoded and encoded by a matching pair, which the message functions call for the
 * nested object. The builders only return JSON: they send nothing and keep no state between calls.
 */
#include "session/internal/protocol.h"

#include <map>

namespace yvo::session {
namespace {

// Null counts as an empty list. On failure the strings before the bad one are already in out, so
// the caller must throw the target away, as decodeICEServer does.
bool readStrings(const Json& v, std::vector<std::string>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const Json& s : v) {
    if (!s.is_string()) return false;
    out->push_back(s.get<std::string>());
  }
  return true;
}

std::optional<ICEServer> decodeICEServer(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ICEServer s;
  bool bad = false;
  if (auto it = v.find("urls"); it != v.end() && !readStrings(*it, &s.URLs)) return std::nullopt;
  s.Username = StringMember(v, "username", &bad).value_or("");
  s.Credential = StringMember(v, "credential", &bad).value_or("");
  if (bad) return std::nullopt;
  return s;
}

// An "rtc.candidate"'s member: absent or null for the end of candidates.
bool readCandidate(const Json& obj, std::optional<Candidate>* out) {
  auto it = obj.find("candidate");
  if (it == obj.end() || it->is_null()) return true;
  *out = decodeCandidate(*it);
  // A candidate that is present but malformed fails the message; otherwise its empty result would
  // pass for the end of candidates.
  return out->has_value();
}

}  // namespace

std::optional<msg> decodeMsg(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return std::nullopt;
  msg m;
  // One flag gathers the type errors of the member reads below and is looked at once, before m is
  // returned. A message with "on":"yes" is therefore dropped, not read as on being false.
  bool bad = false;
  m.T = StringMember(*obj, "t", &bad).value_or("");
  m.Grant = StringMember(*obj, "grant", &bad).value_or("");
  m.Code = StringMember(*obj, "code", &bad).value_or("");
  m.Reason = StringMember(*obj, "reason", &bad).value_or("");
  m.SDP = StringMember(*obj, "sdp", &bad).value_or("");
  m.Perm = StringMember(*obj, "perm", &bad).value_or("");
  m.Now = IntMember(*obj, "now", &bad).value_or(0);
  m.Ticket = StringMember(*obj, "ticket", &bad).value_or("");
  m.On = BoolMember(*obj, "on", &bad).value_or(false);
  if (m.T == "rtc.candidate" && !readCandidate(*obj, &m.Candidate)) return std::nullopt;
  if (auto it = obj->find("iceServers"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& s : *it) {
      auto server = decodeICEServer(s);
      // One malformed server drops the whole message, not just that entry.
      if (!server) return std::nullopt;
      m.IceServers.push_back(std::move(*server));
    }
  }
  if (bad) return std::nullopt;
  return m;
}

Json encodeCandidate(const Candidate& c) {
  Json v = {{"candidate", c.Candidate}};
  if (c.SDPMid) v["sdpMid"] = *c.SDPMid;
  if (c.SDPMLineIndex) v["sdpMLineIndex"] = *c.SDPMLineIndex;
  return v;
}

std::optional<Candidate> decodeCandidate(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Candidate c;
  bool bad = false;
  c.Candidate = StringMember(v, "candidate", &bad).value_or("");
  // Kept optional, unlike the candidate text, so that encodeCandidate can tell an absent member
  // from an empty one and leave it out.
  c.SDPMid = StringMember(v, "sdpMid", &bad);
  if (auto idx = IntMember(v, "sdpMLineIndex", &bad)) {
    // Checked before the cast, which would wrap silently: 70000 would become 4464.
    if (*idx < 0 || *idx > 65535) return std::nullopt;
    c.SDPMLineIndex = static_cast<uint16_t>(*idx);
  }
  if (bad) return std::nullopt;
  return c;
}

Json encodeICEServer(const ICEServer& s) {
  Json v = {{"urls", s.URLs}};
  if (!s.Username.empty()) v["username"] = s.Username;
  if (!s.Credential.empty()) v["credential"] = s.Credential;
  return v;
}

std::string endReasonText(const std::string& reason) {
  static const std::map<std::string, std::string> texts = {
      {"ended_by_tech", "your technician ended the session"},
      {"ended_by_customer", "you ended the session"},
      {"consent_timeout", "it wasn't allowed in time"},
      {"consent_rejected", "Halvorn couldn't confirm your answer — please try again"},
      {"declined", "you declined"},
      {"console_disconnected", "your technician's connection dropped"},
      {"cancelled", "Halvorn cancelled it"},
      {"hub_unavailable", "Halvorn's service didn't respond — please try again"},
      {"broker_shutdown", "Halvorn's service restarted — please try again"},
      {"time_limit", "it reached its time limit"},
      {"agent_disconnected", "the connection dropped"},
      {"peer_failed", "the connection dropped"},
      {"resume_timeout", "your computer didn't reconnect in time"},
  };
  auto it = texts.find(reason);
  // Unlisted reasons, the empty one included, get a general text instead of the raw code.
  return it == texts.end() ? "it was ended" : it->second;
}

Json helloMsg(const Config& cfg, const std::string& key) {
  Json v = {{"t", "agent.hello"}, {"proto", 1}, {"version", cfg.Version}, {"os", cfg.OS}, {"key", key}};
  if (!cfg.OSVersion.empty()) v["osVersion"] = cfg.OSVersion;
  return v;
}

Json joinMsg(const Config& cfg) {
  // The code wins when both are set. With neither, the message carries an empty ticket.
  if (!cfg.Code.empty()) return {{"t", "agent.join"}, {"code", cfg.Code}};
  return {{"t", "agent.join"}, {"ticket", cfg.Ticket}};
}

Json consentMsg(const std::string& decision, const std::vector<std::string>& perms, int64_t ts,
                const std::string& sig) {
  Json v = {{"t", "agent.consent"}, {"decision", decision}, {"ts", ts}, {"sig", sig}};
  // The list is left out for any other decision, even if the caller passed one.
  if (decision == "allow") v["perms"] = perms;
  return v;
}

Json offerMsg(const std::string& sdp) { return {{"t", "rtc.offer"}, {"sdp", sdp}}; }

Json candidateMsg(const std::optional<Candidate>& c) {
  // The member is written even without a candidate: null is how the end of candidates is told.
  return {{"t", "rtc.candidate"}, {"candidate", c ? encodeCandidate(*c) : Json(nullptr)}};
}

Json permAnswerMsg(const std::string& perm, bool allow) {
  return {{"t", "perm.answer"}, {"perm", perm}, {"allow", allow}};
}

Json resumeMsg(const std::string& purpose) { return {{"t", "agent.resume"}, {"purpose", purpose}}; }

Json auditMsg(const std::string& event, const Json& detail) {
  // A detail that is not an object, such as null or a string, is replaced by an empty one, so the
  // member keeps one type.
  return {{"t", "agent.audit"}, {"event", event}, {"detail", detail.is_object() ? detail : Json::object()}};
}

Json endMsg(const std::string& reason) { return {{"t", "session.end"}, {"reason", reason}}; }

}  // namespace yvo::session
