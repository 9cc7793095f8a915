#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/crypto.h"
#include "session/session.h"
#include "testing/broker_session.h"
#include "testing/fake_ui.h"
#include "testing/test_broker.h"

namespace yvo::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using yvo::testing::AgentLink;
using yvo::testing::RecordingUI;
using yvo::testing::ScriptedAsker;
using yvo::testing::SessionThread;
using yvo::testing::TestBroker;

consent::Answer allow(std::vector<std::string> perms) { return {true, std::move(perms)}; }

// Runs one session against the test broker on a thread of its own.
class JoinTest : public ::testing::Test {
 protected:
  // Reads ui_ at the moment of the call, so a test that replaces ui_ for a new case must do so
  // first.
  Config config(std::shared_ptr<consent::Asker> asker) {
    Config c = yvo::testing::BrokerConfig(broker_, ui_);
    c.Consent = std::move(asker);
    return c;
  }

  // A copy that comes back with a ticket, after a restart or as administrator.
  Config resumedConfig(std::shared_ptr<consent::Asker> asker, bool elevated) {
    Config c = config(std::move(asker));
    c.Code.clear();
    c.Ticket = std::string(43, 'T');
    c.Resume = true;
    c.Elevated = elevated;
    return c;
  }

  // Starts a session and accepts it at the broker.
  std::unique_ptr<AgentLink> join(Config c) {
    session_.Start([c = std::move(c)](const Context& ctx) { return session::Run(ctx, c); });
    auto link = broker_.Accept();
    // Only an EXPECT, because a function that returns a value can't use ASSERT; callers check the
    // link themselves.
    EXPECT_TRUE(link);
    return link;
  }

  TestBroker broker_;
  std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
  // Declared last so that it is destroyed first, before the broker and the UI the session uses.
  SessionThread session_;
};

TEST_F(JoinTest, AllowedSessionSendsSignedConsentAndEndsWithTheBroker) {
  auto asker = std::make_shared<ScriptedAsker>(allow({"chat", "view", "control"}));
  auto link = join(config(asker));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Hello()["t"], "agent.hello");
  EXPECT_EQ(link->Hello()["proto"], 1);
  EXPECT_EQ(link->Hello()["version"], "1.2.3");
  EXPECT_EQ(link->Hello()["os"], "linux");
  EXPECT_FALSE(link->Hello().contains("osVersion"));
  // 32 key bytes are 256 bits, which at 6 bits a character make 43 characters without padding; the
  // 64 signature bytes below make 86.
  EXPECT_EQ(link->Hello()["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(link->Join(), Json({{"t", "agent.join"}, {"code", "123456"}}));

  link->SendJoinOk([](Json& c) { c["job"] = {{"ref", "J-42"}}; });
  auto consent = link->ReadType("agent.consent");
  ASSERT_TRUE(consent);
  EXPECT_EQ((*consent)["decision"], "allow");
  // "control" was not offered: this configuration has no injector.
  EXPECT_EQ((*consent)["perms"], Json({"chat", "view"}));
  EXPECT_EQ((*consent)["sig"].get<std::string>().size(), 86u);
  EXPECT_TRUE(link->ConsentSignatureValid(*consent));

  auto req = asker->Requests().at(0);
  EXPECT_EQ(req.TechName, "Alex Doe");
  EXPECT_EQ(req.JobRef, "J-42");
  // The offer comes in the order of consent::ScreenPerms, while the consent message above is
  // sorted by name.
  EXPECT_EQ(req.Perms, (std::vector<std::string>{"view", "chat"}));

  link->Send({{"t", "session.end"}, {"reason", "ended_by_tech"}});
  // An end during the live phase counts as success; the same message before consent makes Run
  // fail.
  EXPECT_TRUE(session_.Wait());
  EXPECT_THAT(ui_->Statuses(), ElementsAre("Connecting to Halvorn…", "Waiting for you to allow or decline…",
                                           "Session ended: your technician ended the session."));
  ASSERT_EQ(ui_->ReadinessCalls().size(), 1u);
  EXPECT_TRUE(ui_->ReadinessCalls()[0].Screen);
  EXPECT_FALSE(ui_->ReadinessCalls()[0].Control);
  EXPECT_THAT(ui_->ConnectedCalls(), ElementsAre(ElementsAre("Chat with you", "See your screen")));
}

TEST_F(JoinTest, NeedsExactlyOneOfCodeAndTicket) {
  for (auto [code, ticket] : {std::pair{"", ""}, std::pair{"123456", "T"}}) {
    Config c = config(std::make_shared<ScriptedAsker>());
    c.Code = code;
    c.Ticket = ticket;
    auto r = session::Run(Context::Background(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "need exactly one of code or ticket");
  }
  // Neither call may have reached the broker; 100 ms without a connection is taken as proof.
  EXPECT_FALSE(broker_.Server().Accept(std::chrono::milliseconds(100)));
}

TEST_F(JoinTest, TicketJoinSendsTheTicket) {
  Config c = config(std::make_shared<ScriptedAsker>(consent::Answer{}));
  // The prepared configuration already has a code, and exactly one of the two may be set.
  c.Code.clear();
  c.Ticket = std::string(43, 'T');
  auto link = join(c);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Join(), Json({{"t", "agent.join"}, {"ticket", std::string(43, 'T')}}));
}

TEST_F(JoinTest, UnreachableBrokerIsReported) {
  Config c = config(std::make_shared<ScriptedAsker>());
  // A loopback port where nothing is expected to listen, so the dial fails.
  c.BrokerURL = "ws://127.0.0.1:1/v1/agent";
  auto r = session::Run(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("could not reach Halvorn: "));
}

// The copy it replaces may still hold the session when an administrator
// copy joins; any other copy takes "in_use" as the answer.
TEST_F(JoinTest, AnAdministratorCopyJoinsAgainWhileTheSessionIsStillHeld) {
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "administrator copy" : "resumed copy");
    auto link = join(resumedConfig(std::make_shared<ScriptedAsker>(consent::Answer{}), elevated));
    ASSERT_TRUE(link);
    link->Send({{"t", "join.error"}, {"code", "in_use"}});
    auto again = broker_.Accept(std::chrono::seconds(3));
    ASSERT_EQ(again != nullptr, elevated);
    if (again) {
      EXPECT_EQ(again->Join(), Json({{"t", "agent.join"}, {"ticket", std::string(43, 'T')}}));
      again->Send({{"t", "join.error"}, {"code", "expired"}});
    }
    auto r = session_.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), elevated ? "join failed: expired" : "join failed: in_use");
    session_.Stop();
  }
}

TEST_F(JoinTest, BrokerAnswersBeforeTheGrant) {
  struct Case {
    Json reply;
    std::string error;
    // An empty optional means the error is no JoinError; an empty string means it is one, but the
    // reply had no code.
    std::optional<std::string> joinCode;
  };
  for (const Case& tc : std::vector<Case>{
           {{{"t", "join.error"}, {"code", "expired"}}, "join failed: expired", "expired"},
           {{{"t", "join.error"}}, "join failed: ", ""},
           {{{"t", "session.end"}, {"reason", "cancelled"}}, "session ended: Halvorn cancelled it", std::nullopt},
           {{{"t", "session.end"}}, "session ended: it was ended", std::nullopt},
       }) {
    auto link = join(config(std::make_shared<ScriptedAsker>()));
    ASSERT_TRUE(link);
    link->Send({{"t", "ice"}, {"iceServers", Json::array()}});  // ignored before the join's answer
    link->Conn().SendText("not json");
    link->Send(tc.reply);
    auto r = session_.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.error);
    auto* join = As<JoinError>(r.error());
    EXPECT_EQ(join ? std::optional(join->Code) : std::nullopt, tc.joinCode);
    // Ends this case's session before the next one starts on the same SessionThread.
    session_.Stop();
  }
}

TEST_F(JoinTest, RefusedGrantNeverReachesTheQuestion) {
  struct Case {
    std::function<void(Json&)> edit;
    std::string code;
  };
  for (const Case& tc : std::vector<Case>{
           {[](Json& c) { c["cnf"]["k"] = Base64Url(Bytes(32, 7)); }, "cnf_mismatch"},
           {[](Json& c) { c["aud"] = "console"; }, "wrong_audience"},
           {[](Json& c) {
              // Shifts the whole window back: exp lands 40 s before the original iat (-100 + 60),
              // and nbf moves along with iat so that the expiry is what fails.
              int64_t iat = c["iat"].get<int64_t>() - 100;
              c["iat"] = c["nbf"] = iat;
              c["exp"] = iat + 60;  // 30 s beyond the leeway
            },
            "expired"},
       }) {
    // Would allow if asked, so the empty request list below shows that the refusal came first.
    auto asker = std::make_shared<ScriptedAsker>(allow({"view"}));
    auto link = join(config(asker));
    ASSERT_TRUE(link);
    link->SendJoinOk(tc.edit);
    auto r = session_.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Halvorn's reply could not be verified (grant: " + tc.code + ") — session refused");
    ASSERT_TRUE(As<grant::Error>(r.error()));
    EXPECT_TRUE(asker->Requests().empty());
    session_.Stop();
  }
}

TEST_F(JoinTest, UntrustedSignerIsRefused) {
  Config c = config(std::make_shared<ScriptedAsker>(allow({"view"})));
  // Replaces the trusted keys, so the grant names a signing key this configuration doesn't know.
  c.TrustedKeys = {{"other-1", Bytes(32, 1)}};
  auto link = join(c);
  ASSERT_TRUE(link);
  link->SendJoinOk();
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("(grant: unknown_kid)"));
}

TEST_F(JoinTest, BrokerClockIsUsedForTheGrant) {
  struct Case {
    int64_t ahead;
    std::optional<std::string> note;
  };
  for (const Case& tc : std::vector<Case>{
           {90, "Note: this computer's clock is about 2 minutes out. Varnelle has allowed for it."},
           {-130, "Note: this computer's clock is about 3 minutes out. Varnelle has allowed for it."},
           {60, std::nullopt},
       }) {
    ui_ = std::make_shared<RecordingUI>();
    auto link = join(config(std::make_shared<ScriptedAsker>(consent::Answer{})));
    ASSERT_TRUE(link);
    int64_t brokerNow = yvo::testing::UnixNow() + tc.ahead;
    // Valid by the broker's clock only: "nbf" lies in the local clock's future.
    link->SendJoinOk(
        [&](Json& c) {
          c["iat"] = brokerNow - 20;
          c["nbf"] = brokerNow - 20;
          c["exp"] = brokerNow + 20;
        },
        brokerNow);
    auto consent = link->ReadType("agent.consent");
    ASSERT_TRUE(consent) << tc.ahead;
    EXPECT_NEAR((*consent)["ts"].get<int64_t>(), brokerNow, 2);
    auto statuses = ui_->Statuses();
    bool noted = std::any_of(statuses.begin(), statuses.end(), [](auto& s) { return s.starts_with("Note:"); });
    EXPECT_EQ(noted, tc.note.has_value());
    if (tc.note) {
      EXPECT_THAT(statuses, ::testing::Contains(*tc.note));
    }
    Result<> ended = session_.Wait();
    EXPECT_TRUE(!ended && Is(ended.error(), ErrDeclined));
    session_.Stop();
  }
}

TEST_F(JoinTest, DeclineAndAllowWithoutViewSendSignedDecline) {
  // The second answer allows something but not "view", without which the session counts as
  // declined.
  for (const consent::Answer& answer : {consent::Answer{}, allow({"chat"})}) {
    ui_ = std::make_shared<RecordingUI>();
    auto link = join(config(std::make_shared<ScriptedAsker>(answer)));
    ASSERT_TRUE(link);
    link->SendJoinOk();
    auto consent = link->ReadType("agent.consent");
    ASSERT_TRUE(consent);
    EXPECT_EQ((*consent)["decision"], "decline");
    // The member is left out, yet the signature still covers the empty list.
    EXPECT_FALSE(consent->contains("perms"));
    EXPECT_TRUE(link->ConsentSignatureValid(*consent));
    auto r = session_.Wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeclined));
    EXPECT_EQ(ui_->Statuses().back(), "You declined. Nothing was shared.");
    EXPECT_TRUE(ui_->ReadinessCalls().empty());
    session_.Stop();
  }
}

TEST_F(JoinTest, OfferHoldsOnlyScreenPermissionsTheGrantLists) {
  auto asker = std::make_shared<ScriptedAsker>(consent::Answer{});
  Config c = config(asker);
  c.Input = nullptr;
  auto link = join(c);
  ASSERT_TRUE(link);
  link->SendJoinOk([](Json& c) { c["perms"] = {"view", "terminal", "record"}; });
  Result<> ended = session_.Wait();
  EXPECT_TRUE(!ended && Is(ended.error(), ErrDeclined));
  EXPECT_EQ(asker->Requests().at(0).Perms, std::vector<std::string>{"view"});
}

TEST_F(JoinTest, ResumingAdministratorCopyKeepsElevate) {
  auto asker = std::make_shared<ScriptedAsker>(allow({"view"}));
  auto link = join(resumedConfig(asker, true));
  ASSERT_TRUE(link);
  link->SendJoinOk([](Json& c) { c["perms"] = {"view", "elevate"}; });
  auto consent = link->ReadType("agent.consent");
  ASSERT_TRUE(consent);
  EXPECT_EQ((*consent)["perms"], Json({"elevate", "view"}));
  EXPECT_TRUE(asker->Requests().at(0).Resume);
  EXPECT_TRUE(asker->Requests().at(0).Elevated);
}

TEST_F(JoinTest, SessionEndWhileAskingWithdrawsTheQuestion) {
  // No answer is scripted, so the question stays open until it is withdrawn.
  auto asker = std::make_shared<ScriptedAsker>();
  auto link = join(config(asker));
  ASSERT_TRUE(link);
  link->SendJoinOk();
  // Makes sure the question has been asked before the end arrives, so there is one to withdraw.
  yvo::WaitUninterruptible(asker->Asked());
  link->Send({{"t", "ice"}});  // ignored while the question is open
  link->Send({{"t", "session.end"}, {"reason", "consent_timeout"}});
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "session ended: it wasn't allowed in time");
  // Can be checked at once: ask joins the asker's thread before it returns.
  EXPECT_TRUE(asker->Withdrawn().Fired());
}

TEST_F(JoinTest, CancelWhileAskingClosesWithBye) {
  auto asker = std::make_shared<ScriptedAsker>();
  auto link = join(config(asker));
  ASSERT_TRUE(link);
  link->SendJoinOk();
  yvo::WaitUninterruptible(asker->Asked());
  session_.Cancel();
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  // While the question is open a cancel is an error; in the live phase it ends the session
  // normally.
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // The next frame is the close itself, so no "session.end" or other message went out before it.
  auto frame = link->Conn().ReadFrame(std::chrono::seconds(5));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
  // A close payload starts with its code as two big-endian bytes: 0x03e8 is 1000.
  EXPECT_EQ(frame->payload, std::string("\x03\xe8", 2) + "bye");
}

TEST_F(JoinTest, LostConnectionWhileAskingEndsWithTheReadError) {
  auto asker = std::make_shared<ScriptedAsker>();
  auto link = join(config(asker));
  ASSERT_TRUE(link);
  link->SendJoinOk();
  yvo::WaitUninterruptible(asker->Asked());
  // 0x03e9 is 1001. The reader hands this over as its error and closes the inbox, and ask returns
  // that error as the result.
  link->Conn().SendFrame(8, true, std::string("\x03\xe9", 2) + "going away");
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "websocket closed: 1001 going away");
}

TEST_F(JoinTest, ReadinessFailureEndsTheSession) {
  ui_->FailReadiness(Error("screen not ready"));
  auto link = join(config(std::make_shared<ScriptedAsker>(allow({"view"}))));
  ASSERT_TRUE(link);
  link->SendJoinOk();
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "screen not ready");
}

// After consent: the interim live stage follows the broker and answers
// permission requests.
class LiveTest : public JoinTest {
 protected:
  std::unique_ptr<AgentLink> goLive(std::vector<std::string> grantPerms) {
    Config c = config(std::make_shared<ScriptedAsker>(allow({"view", "chat"})));
    c.Shell = [](const Context&) { return std::optional<control::Command>(); };
    auto link = join(c);
    if (!link) return nullptr;
    link->SendJoinOk([&](Json& c) { c["perms"] = grantPerms; });
    // Reads past the consent, so the next message a test reads belongs to the live phase.
    EXPECT_TRUE(link->ReadType("agent.consent"));
    return link;
  }
};

TEST_F(LiveTest, PermissionRequestsAreAnsweredByGrantRecordAndCustomer) {
  ui_->AnswerPerm("terminal", true);
  auto link = goLive({"view", "chat", "terminal", "elevate"});
  ASSERT_TRUE(link);
  struct Case {
    std::string perm;
    bool allow;
  };
  for (const Case& tc : std::vector<Case>{
           {"files", false},    // not in the grant
           {"view", true},      // already granted
           {"elevate", false},  // not supported here: refused without a question
           {"terminal", true},  // asked and allowed
       }) {
    link->Send({{"t", "perm.request"}, {"perm", tc.perm}});
    // Each answer is read before the next request goes out, so it can't be matched to the wrong
    // case.
    auto answer = link->ReadType("perm.answer");
    ASSERT_TRUE(answer) << tc.perm;
    EXPECT_EQ(*answer, Json({{"t", "perm.answer"}, {"perm", tc.perm}, {"allow", tc.allow}}));
  }
  // One question for four requests: the other three were settled without the customer.
  EXPECT_EQ(ui_->PermQuestions(), std::vector<std::string>{"terminal"});
  link->Send({{"t", "perm.request"}, {"perm", "terminal"}});
  EXPECT_EQ((*link->ReadType("perm.answer"))["allow"], true);
  auto calls = ui_->ConnectedCalls();
  // The last call shows the enlarged set, in the order of the names "chat", "terminal", "view".
  EXPECT_THAT(calls.back(), ElementsAre("Chat with you", "Run commands and diagnostic tools (every command is logged)",
                                        "See your screen"));
}

TEST_F(LiveTest, RepeatedRequestWhileAskingStartsOneQuestion) {
  auto link = goLive({"view", "chat", "terminal"});
  ASSERT_TRUE(link);
  link->Send({{"t", "perm.request"}, {"perm", "terminal"}});
  link->Send({{"t", "perm.request"}, {"perm", "terminal"}});
  // Sent after both requests on the same connection, so they are taken from the inbox before the
  // end is.
  link->Send({{"t", "session.end"}, {"reason", "time_limit"}});
  EXPECT_TRUE(session_.Wait());
  EXPECT_EQ(ui_->PermQuestions(), std::vector<std::string>{"terminal"});
  EXPECT_EQ(ui_->Statuses().back(), "Session ended: it reached its time limit.");
}

TEST_F(LiveTest, CustomerEndSendsEndedByCustomer) {
  auto link = goLive({"view", "chat"});
  ASSERT_TRUE(link);
  session_.Cancel();
  auto end = link->ReadType("session.end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["reason"], "ended_by_customer");
  EXPECT_TRUE(session_.Wait());
  EXPECT_EQ(ui_->Statuses().back(), "Session ended.");
}

TEST_F(LiveTest, LostBrokerEndsTheSession) {
  auto link = goLive({"view", "chat"});
  ASSERT_TRUE(link);
  link->Conn().Close();
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  // The live phase puts its own words before the read error; during the question that error comes
  // back bare.
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("connection to Halvorn lost: "));
}

}  // namespace
}  // namespace yvo::session
