#include "session/internal/protocol.h"

#include <gtest/gtest.h>

#include "testing/nested_json.h"

namespace yvo::session {
namespace {

TEST(DecodeMsg, ReadsKnownMembersAndIgnoresOthers) {
  auto m = decodeMsg(R"({"t":"ice","iceServers":[{"urls":["stun:a"],"username":"u","credential":"c"}],)"
                     R"("now":1700000000,"on":true,"extra":{"x":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "ice");
  ASSERT_EQ(m->IceServers.size(), 1u);
  EXPECT_EQ(m->IceServers[0].URLs, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(m->IceServers[0].Username, "u");
  EXPECT_EQ(m->Now, 1700000000);
  EXPECT_TRUE(m->On);
}

// A missing "on" reads as false and a missing "now" as 0, so a receiver can't tell them from those
// values sent outright.
TEST(DecodeMsg, MissingMembersReadAsEmpty) {
  auto m = decodeMsg(R"({"t":"rec.state"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->On);
  EXPECT_EQ(m->Now, 0);
  EXPECT_FALSE(m->Candidate);
}

// "candidate" belongs to "rtc.candidate" and is decoded there; any other
// message's is ignored whatever it holds.
TEST(DecodeMsg, CandidateOnlyInRtcCandidate) {
  auto m = decodeMsg(R"({"t":"rtc.candidate","candidate":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":1}})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Candidate);
  EXPECT_EQ(m->Candidate->Candidate, "c1");
  EXPECT_EQ(m->Candidate->SDPMid, "0");
  EXPECT_EQ(m->Candidate->SDPMLineIndex, 1);
  // Both forms must decode to a message without a candidate; dropping them would lose the end of
  // candidates.
  for (const char* end : {R"({"t":"rtc.candidate"})", R"({"t":"rtc.candidate","candidate":null})"}) {
    auto got = decodeMsg(end);
    ASSERT_TRUE(got) << end;
    EXPECT_FALSE(got->Candidate) << end;
  }
  for (const char* other : {R"({"t":"ice","candidate":{"candidate":"c1"}})", R"({"t":"ice","candidate":5})"}) {
    auto got = decodeMsg(other);
    ASSERT_TRUE(got) << other;
    EXPECT_FALSE(got->Candidate) << other;
  }
}

TEST(DecodeMsg, DropsWhatIsNotAnEnvelope) {
  // The list mixes text that is no JSON object, known members of the wrong type, a fraction where
  // an integer is needed, urls as a bare string instead of an array, a second object after the
  // first, a byte that is not valid UTF-8 and a line index below zero.
  for (const char* text : {
           "", "null", "[1]", "\"t\"", "{", R"({"t":1})", R"({"t":"x","on":"yes"})", R"({"t":"x","now":1.5})",
           R"({"t":"x","now":"1"})", R"({"t":"x","iceServers":{}})", R"({"t":"x","iceServers":[{"urls":"stun:a"}]})",
           R"({"t":"x","iceServers":[{"urls":[1]}]})", R"({"t":"x","grant":{}})", R"({"t":"x"} {"t":"y"})",
           "{\"t\":\"\xff\"}", R"({"t":"rtc.candidate","candidate":5})",
           R"({"t":"rtc.candidate","candidate":"candidate:1"})", R"({"t":"rtc.candidate","candidate":{"candidate":5}})",
           R"({"t":"rtc.candidate","candidate":{"candidate":"c","sdpMid":0}})",
           R"({"t":"rtc.candidate","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
       }) {
    EXPECT_FALSE(decodeMsg(text)) << text;
  }
}

// The broker's messages are read whole before anything looks at them: a
// message nested deeper than the parser's limit is dropped, wherever the
// nesting sits.
TEST(DecodeMsg, DropsA64KiBMessageNested32KLevelsDeep) {
  // The nesting sits in the candidate itself, in an unknown member inside it, in the candidate of
  // a message that would ignore it, and in an unknown top-level member. The last two show that
  // content nobody reads is still held to the limit.
  const std::pair<std::string, std::string> envelopes[] = {
      {R"({"t":"rtc.candidate","candidate":)", "}"},
      {R"({"t":"rtc.candidate","candidate":{"candidate":"c","x":)", "}}"},
      {R"({"t":"ice","candidate":)", "}"},
      {R"({"t":"ice","extra":)", "}"},
  };
  for (const auto& [prefix, suffix] : envelopes) {
    for (const auto& m : testing::NestedMessages(prefix, suffix, 65536)) {
      SCOPED_TRACE(prefix + " " + m.shape);
      EXPECT_FALSE(decodeMsg(m.text));
    }
  }
}

TEST(Candidates, EncodeLeavesOutAbsentMembers) {
  EXPECT_EQ(Encode(encodeCandidate({.Candidate = "candidate:1"})), R"({"candidate":"candidate:1"})");
  // An index of 0 is written out: what counts is whether the member is set, not its value.
  EXPECT_EQ(Encode(encodeCandidate({.Candidate = "c", .SDPMid = "0", .SDPMLineIndex = 0})),
            R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0"})");
  EXPECT_EQ(Encode(candidateMsg(std::nullopt)), R"({"candidate":null,"t":"rtc.candidate"})");
}

TEST(Candidates, DecodeRefusesWrongTypes) {
  // Null is refused here. It means the end of candidates only inside a message, where it is
  // handled before this function is called.
  EXPECT_FALSE(decodeCandidate(nullptr));
  EXPECT_FALSE(decodeCandidate(Json::parse(R"({"candidate":5})")));
  // The index must fit 16 bits, so the largest accepted value is 65535.
  EXPECT_FALSE(decodeCandidate(Json::parse(R"({"candidate":"c","sdpMLineIndex":70000})")));
  auto c = decodeCandidate(Json::parse(R"({"candidate":"c","sdpMid":"v","sdpMLineIndex":1})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SDPMid, "v");
  EXPECT_EQ(c->SDPMLineIndex, 1);
}

TEST(ICEServers, EncodeWithUrlsAloneWhenNoCredentials) {
  EXPECT_EQ(Encode(encodeICEServer({.URLs = {"stun:s"}})), R"({"urls":["stun:s"]})");
  EXPECT_EQ(Encode(encodeICEServer({.URLs = {"turn:t"}, .Username = "u", .Credential = "p"})),
            R"({"credential":"p","urls":["turn:t"],"username":"u"})");
}

TEST(EndReasons, KnownAndUnknown) {
  EXPECT_EQ(endReasonText("consent_timeout"), "it wasn't allowed in time");
  EXPECT_EQ(endReasonText("peer_failed"), "the connection dropped");
  EXPECT_EQ(endReasonText("resume_timeout"), "your computer didn't reconnect in time");
  EXPECT_EQ(endReasonText(""), "it was ended");
  EXPECT_EQ(endReasonText("something_new"), "it was ended");
}

TEST(Outgoing, HelloAndConsentCarryExactlyTheirMembers) {
  Config cfg;
  cfg.Version = "1.0";
  cfg.OS = "linux";
  // The exact text also shows that an empty OSVersion leaves no member behind.
  EXPECT_EQ(Encode(helloMsg(cfg, "KEY")), R"({"key":"KEY","os":"linux","proto":1,"t":"agent.hello","version":"1.0"})");
  cfg.OSVersion = "Debian 12";
  EXPECT_EQ(helloMsg(cfg, "KEY")["osVersion"], "Debian 12");

  EXPECT_FALSE(consentMsg("decline", {}, 5, "S").contains("perms"));
  EXPECT_EQ(consentMsg("allow", {"chat", "view"}, 5, "S")["perms"], Json({"chat", "view"}));

  cfg.Code = "123456";
  EXPECT_EQ(Encode(joinMsg(cfg)), R"({"code":"123456","t":"agent.join"})");
  // The code has to go first, since joinMsg prefers it over a ticket.
  cfg.Code.clear();
  cfg.Ticket = "T";
  EXPECT_EQ(Encode(joinMsg(cfg)), R"({"t":"agent.join","ticket":"T"})");
  EXPECT_EQ(Encode(auditMsg("share_paused", nullptr)), R"({"detail":{},"event":"share_paused","t":"agent.audit"})");
}

TEST(Supported, FollowsTheConfiguration) {
  Config cfg;
  EXPECT_EQ(cfg.supported(), (std::vector<std::string>{"view", "chat", "record"}));
  cfg.Elevated = true;
  EXPECT_EQ(cfg.supported(), (std::vector<std::string>{"view", "chat", "record", "elevate"}));
  cfg.Elevated = false;
  cfg.FilesDir = "/tmp";
  cfg.Shell = [](const Context&) { return std::optional<control::Command>(); };
  cfg.Platform.RelaunchElevated = [](const Context&, const std::string&) { return Ok(); };
  EXPECT_EQ(cfg.supported(), (std::vector<std::string>{"view", "chat", "record", "files", "terminal", "elevate"}));
}

}  // namespace
}  // namespace yvo::session
