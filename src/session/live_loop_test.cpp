// The live session loop against the test broker, with a fake transport,
// source and control handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "session/internal/live.h"
#include "testing/broker_session.h"
#include "testing/control_fakes.h"
#include "testing/fake_handler.h"
#include "testing/fake_media.h"
#include "testing/fake_transport.h"
#include "testing/fake_ui.h"
#include "testing/processes.h"
#include "testing/test_broker.h"
#include "testing/wait.h"

namespace yvo::session {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using yvo::testing::AgentLink;
using yvo::testing::EventLog;
using yvo::testing::FakeHandler;
using yvo::testing::FakeHandlers;
using yvo::testing::FakePointerSource;
using yvo::testing::FakeTransport;
using yvo::testing::FakeTransports;
using yvo::testing::RecordingUI;
using yvo::testing::ScriptedAsker;
using yvo::testing::SessionThread;
using yvo::testing::TestBroker;

const std::string kTicket(43, 'k');

// A front end with customer actions, restart answers and a record of what
// the plain recording UI does not keep.
class LiveUI : public RecordingUI {
 public:
  std::optional<Chan<UIEvent>> Events() override { return events; }
  void Status(const std::string& text) override {
    RecordingUI::Status(text);
    changes.Bump();
  }
  void Activity(const std::string& text) override { add("activity " + text); }
  void Recording(bool on) override { add(std::string("recording ") + (on ? "on" : "off")); }
  void SharingPaused(bool paused) override { add(std::string("paused ") + (paused ? "yes" : "no")); }
  bool Confirm(const Context&, const std::string& title, const std::string& question) override {
    add("confirm " + title + ": " + question);
    return confirm;
  }
  std::vector<std::string> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  bool Showed(const std::string& line) const {
    auto s = Shown();
    return std::find(s.begin(), s.end(), line) != s.end();
  }

  Chan<UIEvent> events{16};
  std::atomic<bool> confirm{true};
  yvo::testing::Changes changes;

 private:
  void add(const std::string& line) {
    {
      std::lock_guard lock(mu_);
      shown_.push_back(line);
    }
    changes.Bump();
  }
  mutable std::mutex mu_;
  std::vector<std::string> shown_;  // guarded by mu_
};

class LiveLoopTest : public ::testing::Test {
 protected:
  Config config() {
    Config c = yvo::testing::BrokerConfig(broker_, ui_);
    c.Consent = std::make_shared<ScriptedAsker>(consent::Answer{true, {"view", "chat", "files"}});
    c.NewTransport = transports_.Factory();
    c.Source = source_;
    c.FilesDir = "/tmp/varnelle-test";
    return c;
  }

  // Joins, allows and returns the broker's side of the live session.
  std::unique_ptr<AgentLink> goLive(Config c, std::vector<std::string> grantPerms = {}) {
    hooks hk;
    if (!realHandler_) hk.newHandler = handlers_.Factory();
    hk.times = times_;
    size_t handlers = handlers_.Count();
    session_.Start([c = std::move(c), hk](const Context& ctx) { return runWith(ctx, c, hk); });
    auto link = broker_.Accept();
    if (!link) return nullptr;
    link->SendJoinOk([&](Json& claims) {
      if (!grantPerms.empty()) claims["perms"] = grantPerms;
    });
    EXPECT_TRUE(link->ReadType("agent.consent"));
    if (!realHandler_) handler_ = handlers_.WaitFor(handlers + 1);
    return link;
  }

  // Sends "ice" and returns the transport once its offer reached the broker.
  std::shared_ptr<FakeTransport> connect(AgentLink& link, const std::string& stun = "stun:one") {
    size_t n = transports_.Count();
    link.Send({{"t", "ice"}, {"iceServers", {{{"urls", {stun}}}}}});
    EXPECT_TRUE(link.ReadType("rtc.offer"));
    return transports_.WaitFor(n + 1);
  }

  bool handlerGot(const std::string& call) {
    return handler_->Changed().WaitUntil([&] { return contains(handler_->Calls(), call); });
  }

  // Before derived fixtures' members go: their threads may wait on the session.
  void TearDown() override { session_.Cancel(); }

  TestBroker broker_;
  std::shared_ptr<LiveUI> ui_ = std::make_shared<LiveUI>();
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  FakeTransports transports_{log_};
  FakeHandlers handlers_{log_};
  std::shared_ptr<FakePointerSource> source_ = std::make_shared<FakePointerSource>(log_);
  timings times_;
  FakeHandler* handler_ = nullptr;
  bool realHandler_ = false;  // the control package's handler instead of the fake
  SessionThread session_;
};

// For state no fake reports a change of: looks every few milliseconds.
bool eventually(const std::function<bool()>& pred) {
  for (auto limit = Clock::now() + std::chrono::seconds(20); Clock::now() < limit;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (pred()) return true;
  }
  return false;
}

Candidate cand(const std::string& line) { return {line, "0", 0}; }

TEST_F(LiveLoopTest, OfferGoesBeforeCandidatesAndResetUsesTheLatestServers) {
  transports_.prepare = [](FakeTransport& t) { t.startCandidates = {cand("c1"), cand("c2"), std::nullopt}; };
  auto link = goLive(config());
  ASSERT_TRUE(link);
  link->Send({{"t", "ice"}, {"iceServers", {{{"urls", {"stun:one"}}, {"username", "u"}}}}});
  auto offer = link->Read();
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, Json({{"t", "rtc.offer"}, {"sdp", "v=0 fake offer"}}));
  for (Json want : {Json{{"candidate", "c1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}},
                    Json{{"candidate", "c2"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}, Json(nullptr)}) {
    auto got = link->Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json({{"t", "rtc.candidate"}, {"candidate", want}}));
  }
  auto first = transports_.WaitFor(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Servers().at(0).Username, "u");
  first->EmitCandidate(cand("late"));
  EXPECT_EQ((*link->ReadType("rtc.candidate"))["candidate"]["candidate"], "late");

  // A second "ice" while a transport runs only updates the servers.
  link->Send({{"t", "ice"}, {"iceServers", {{{"urls", {"turn:two"}}}}}});
  link->Send({{"t", "rtc.reset"}});
  EXPECT_TRUE(link->ReadType("rtc.offer"));
  auto second = transports_.WaitFor(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(second->Servers().at(0).URLs, std::vector<std::string>{"turn:two"});
  EXPECT_EQ(transports_.Count(), 2u);
}

TEST_F(LiveLoopTest, AnswerAndCandidatesReachOnlyARunningTransport) {
  auto link = goLive(config());
  ASSERT_TRUE(link);
  link->Send({{"t", "rtc.answer"}, {"sdp", "too early"}});
  link->Send({{"t", "rtc.candidate"}, {"candidate", {{"candidate", "early"}}}});
  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  link->Send({{"t", "rtc.answer"}, {"sdp", "answer"}});
  for (Json bad : {Json(nullptr), Json{{"candidate", ""}}, Json(5), Json{{"candidate", 7}}}) {
    link->Send({{"t", "rtc.candidate"}, {"candidate", bad}});
  }
  link->Send({{"t", "rtc.candidate"}});
  link->Send({{"t", "rtc.candidate"}, {"candidate", {{"candidate", "good"}, {"sdpMid", "v"}}}});
  ASSERT_TRUE(tr->Changed().WaitUntil([&] { return !tr->Added().empty(); }));
  EXPECT_EQ(tr->Answers(), std::vector<std::string>{"answer"});
  ASSERT_EQ(tr->Added().size(), 1u);
  EXPECT_EQ(tr->Added()[0].Candidate, "good");
  EXPECT_EQ(tr->Added()[0].SDPMid, "v");
  EXPECT_FALSE(tr->Added()[0].SDPMLineIndex);
}

TEST_F(LiveLoopTest, TransportErrorsEndTheSession) {
  struct Case {
    std::string name;
    std::function<void(FakeTransport&)> prepare;
  };
  for (const Case& tc : std::vector<Case>{
           {"start", [](FakeTransport& t) { t.startErr = Error("no ICE agent"); }},
           {"answer", [](FakeTransport& t) { t.answerErr = Error("bad answer"); }},
       }) {
    SCOPED_TRACE(tc.name);
    TestBroker broker;
    FakeTransports transports;
    transports.prepare = tc.prepare;
    Config c = config();
    c.BrokerURL = broker.Url();
    c.TrustedKeys = broker.TrustedKeys();
    c.NewTransport = transports.Factory();
    SessionThread session;
    session.Start([c](const Context& ctx) { return runWith(ctx, c, hooks{}); });
    auto link = broker.Accept();
    ASSERT_TRUE(link);
    link->SendJoinOk();
    ASSERT_TRUE(link->ReadType("agent.consent"));
    link->Send({{"t", "ice"}});
    if (tc.name == "answer") link->Send({{"t", "rtc.answer"}, {"sdp", "a"}});
    auto r = session.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.name == "start" ? "no ICE agent" : "bad answer");
    EXPECT_TRUE(transports.At(0)->Closed());
  }
}

// The broker closes while the transport is still starting, so the offer's
// write fails: what the broker said before closing decides the outcome.
TEST_F(LiveLoopTest, OfferWriteFailureLeavesTheOutcomeToTheBroker) {
  struct Case {
    std::string name;
    bool endFirst;  // "session.end" before the close
    std::string status;
    std::string err;  // empty: the session ends without an error
  };
  for (const Case& tc : std::vector<Case>{
           {"ended", true, "Session ended: your technician ended the session.", ""},
           {"lost", false, "", "connection to Halvorn lost: websocket closed: 1001 going away"},
       }) {
    SCOPED_TRACE(tc.name);
    session_.Stop();
    ui_ = std::make_shared<LiveUI>();
    auto link = goLive(config());
    ASSERT_TRUE(link);
    transports_.prepare = [&](FakeTransport& t) {
      t.whileStarting = [&] {
        if (tc.endFirst) link->Send({{"t", "session.end"}, {"reason", "ended_by_tech"}});
        link->Conn().SendFrame(8, true, std::string("\x03\xe9going away", 12));
        // The agent's answering close frame: its reader has taken everything before ours.
        while (auto f = link->Conn().ReadFrame(std::chrono::seconds(10))) {
          if (f->opcode == 8) break;
        }
      };
    };
    link->Send({{"t", "ice"}});
    auto r = session_.Wait();
    transports_.prepare = nullptr;
    ASSERT_TRUE(transports_.At(transports_.Count() - 1));
    EXPECT_TRUE(transports_.At(transports_.Count() - 1)->Closed());
    if (tc.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ui_->Statuses().back(), tc.status);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.err);
    }
  }
}

TEST_F(LiveLoopTest, RecordingScreenshotAndPointerDrawing) {
  auto link = goLive(config());
  ASSERT_TRUE(link);
  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  ASSERT_TRUE(source_->Changed().WaitUntil([&] { return !source_->InFrame().empty(); }));  // a new transport: the console draws nothing yet
  Chan<control::SessionEvent> console = handler_->Deps().Events;
  console.TrySend(control::ConsoleDrawsPointer{});
  // The console's events and the broker's messages are separate queues.
  ASSERT_TRUE(source_->Changed().WaitUntil([&] { return source_->InFrame().size() == 2; }));
  link->Send({{"t", "rec.state"}, {"on", true}});
  ASSERT_TRUE(ui_->changes.WaitUntil([&] { return ui_->Showed("recording on"); }));
  link->Send({{"t", "rec.state"}});
  link->Send({{"t", "shot.taken"}});
  ASSERT_TRUE(ui_->changes.WaitUntil(
      [&] { return ui_->Showed("activity Your technician saved a screenshot of your screen for your job record."); }));
  EXPECT_TRUE(ui_->Showed("recording off"));
  EXPECT_TRUE(contains(ui_->Statuses(), "This session is being recorded."));
  // Drawn unless the console draws it, and always while recording.
  EXPECT_THAT(source_->InFrame(), ElementsAre(true, false, true, false));
}

TEST_F(LiveLoopTest, DropThenResetKeepsTheSessionButDropThenIceEndsIt) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "ice");
    session_.Stop();
    ui_ = std::make_shared<LiveUI>();
    times_.reconnect = std::chrono::milliseconds(300);
    auto presence = std::make_shared<EventLog>();
    Config c = config();
    c.Presence = [presence](bool on) { presence->Add(on ? "on" : "off"); };
    auto link = goLive(c);
    ASSERT_TRUE(link);
    auto tr = connect(*link);
    ASSERT_TRUE(tr);
    tr->Drop();
    ASSERT_TRUE(ui_->changes.WaitUntil([&] {
      return contains(ui_->Statuses(),
                      "The connection to your technician dropped. Nothing is being shared while they reconnect…");
    }));
    EXPECT_TRUE(tr->Closed());
    EXPECT_EQ(presence->Events().back(), "off") << "the frame stayed while nothing is shared";
    // What the console held and the file it was sending don't wait for it.
    EXPECT_THAT(handler_->Calls(), Contains("transport stopped"));
    if (reset) {
      link->Send({{"t", "rtc.reset"}});
      ASSERT_TRUE(link->ReadType("rtc.offer"));
      std::this_thread::sleep_for(3 * times_.reconnect);  // long past the timer, had it stayed
      link->Send({{"t", "session.end"}, {"reason", "ended_by_tech"}});
      EXPECT_TRUE(session_.Wait());
    } else {
      link->Send({{"t", "ice"}});
      ASSERT_TRUE(link->ReadType("rtc.offer"));
      auto end = link->ReadType("session.end");
      ASSERT_TRUE(end);
      EXPECT_EQ((*end)["reason"], "peer_failed");
      auto r = session_.Wait();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "the connection to your technician failed");
      EXPECT_EQ(ui_->Statuses().back(), "Your technician didn't reconnect. Session ended.");
    }
  }
}

TEST_F(LiveLoopTest, CustomerActionsInTheirPrecedence) {
  auto link = goLive(config());
  ASSERT_TRUE(link);
  for (UIEvent e : {UIEvent{.Chat = "hi", .SendFile = "/a", .Pause = 1}, UIEvent{.SendFile = "/a", .Pause = 1},
                    UIEvent{.Pause = 1}, UIEvent{.Pause = 1}, UIEvent{.Pause = -1}, UIEvent{.Pause = -1},
                    UIEvent{}, UIEvent{.Chat = "done"}}) {
    ui_->events.TrySend(e);
  }
  ASSERT_TRUE(handlerGot("chat done"));
  EXPECT_THAT(handler_->Calls(), ElementsAre("chat hi", "offer /a", "release", "chat done"));
  session_.Cancel();
  std::vector<std::string> audits;
  for (;;) {
    auto m = link->Read();
    ASSERT_TRUE(m);
    if ((*m)["t"] == "session.end") break;
    if ((*m)["t"] == "agent.audit") audits.push_back((*m)["event"]);
  }
  EXPECT_THAT(audits, ElementsAre("share_paused", "share_resumed"));
  auto statuses = ui_->Statuses();
  EXPECT_TRUE(contains(statuses,
                       "Sharing is paused. Your technician can't see or control your screen until you press Resume."));
  EXPECT_TRUE(contains(statuses,
                       "Your screen is being shared with Alex Doe from Halvorn. Close this window to end the session."));
  EXPECT_TRUE(ui_->Showed("paused yes") && ui_->Showed("paused no"));
}

TEST_F(LiveLoopTest, TheFrameFollowsWhatTheTechnicianCanSeeAndTheMarksGoWithIt) {
  auto presence = std::make_shared<EventLog>();
  auto laser = std::make_shared<yvo::testing::FakeLaser>();
  Config c = config();
  c.Laser = laser;
  c.Presence = [presence](bool on) { presence->Add(on ? "on" : "off"); };
  auto link = goLive(c);
  ASSERT_TRUE(link);
  ui_->events.TrySend({.Pause = 1});
  ui_->events.TrySend({.Pause = -1});
  ui_->events.TrySend({.Chat = "done"});
  ASSERT_TRUE(handlerGot("chat done"));
  EXPECT_THAT(presence->Events(), ElementsAre("on", "off", "on"));
  EXPECT_THAT(laser->Calls(), ElementsAre("clear"));  // at the pause
  session_.Cancel();
  EXPECT_TRUE(session_.Wait());
  auto after = presence->Events();
  ASSERT_GT(after.size(), 3u);
  EXPECT_THAT(std::vector(after.begin() + 3, after.end()), Each("off"));
  EXPECT_EQ(laser->Calls().back(), "clear");
}

TEST_F(LiveLoopTest, FileOfferNeedsTheFolderAndThePermission) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "without the permission" : "without a folder");
    session_.Stop();
    Config c = config();
    if (folder) {
      c.Consent = std::make_shared<ScriptedAsker>(consent::Answer{true, {"view"}});
    } else {
      c.FilesDir.clear();
    }
    auto link = goLive(c);
    ASSERT_TRUE(link);
    ui_->events.TrySend({.SendFile = "/a"});
    ui_->events.TrySend({.Chat = "after"});
    ASSERT_TRUE(handlerGot("chat after"));
    EXPECT_THAT(handler_->Calls(), ElementsAre("chat after"));
  }
}

TEST_F(LiveLoopTest, HandlerDepsFollowTheCurrentTransport) {
  auto link = goLive(config());
  ASSERT_TRUE(link);
  const control::Deps& d = handler_->Deps();
  Bytes hello = {'h', 'i'};
  ASSERT_FALSE(d.Send("ctl", hello, true));
  EXPECT_EQ(d.Send("ctl", hello, true).error().Text(), "not connected");
  EXPECT_TRUE(d.Room("file", 0).Fired());  // nothing to wait for: the send fails
  EXPECT_EQ(d.FileRate(), 0);
  EXPECT_EQ(d.Info, Json({{"os", "linux"}, {"version", "1.2.3"}, {"elevated", false}}));
  EXPECT_EQ(d.TechName, "Alex Doe");
  EXPECT_TRUE(d.Screen);
  EXPECT_FALSE(d.Power);  // no restart hook
  EXPECT_EQ(d.FilesDir, "/tmp/varnelle-test");
  ASSERT_TRUE(d.Perms);
  EXPECT_EQ(d.Perms->List(), (std::vector<std::string>{"chat", "files", "view"}));
  EXPECT_FALSE(d.Asking());

  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  tr->SetBuffered(77);
  ASSERT_TRUE(eventually([&] { return !d.Room("file", 76).Fired(); }));  // the transport has become current
  Signal room = d.Room("file", 10);
  tr->SetBuffered(10);
  EXPECT_TRUE(room.Fired());
  EXPECT_TRUE(d.Send("term", hello, false));
  EXPECT_EQ(tr->SentOn("term").at(0).data, "hi");
  for (auto [target, rate] : {std::pair<int64_t, int64_t>{0, 0}, {400000, 300000}, {2000000, 1000000}}) {
    tr->SetBitrate(target);
    EXPECT_EQ(d.FileRate(), rate) << target;
  }
  Chan<control::SessionEvent> console = d.Events;
  console.TrySend(control::QualityChosen{"low"});
  auto audit = link->ReadType("agent.audit");
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, Json({{"t", "agent.audit"}, {"event", "quality"}, {"detail", {{"preset", "low"}}}}));
  ui_->events.TrySend({.Pause = 1});
  ASSERT_TRUE(handlerGot("release"));
  EXPECT_TRUE(d.Paused());
  Signal resumed = d.Resumed();
  EXPECT_FALSE(resumed.Fired());
  ui_->events.TrySend({.Pause = -1});
  EXPECT_TRUE(yvo::testing::WaitFor(resumed));
  EXPECT_FALSE(d.Paused());

  tr->Push("ctl", R"({"t":"hello"})");
  EXPECT_TRUE(handlerGot(R"(handle ctl {"t":"hello"})"));
}

TEST_F(LiveLoopTest, UnansweredPermissionQuestionIsRefusedAtItsLimit) {
  times_.permAsk = std::chrono::milliseconds(100);
  Config c = config();
  c.Consent = std::make_shared<ScriptedAsker>(consent::Answer{true, {"view"}});
  auto link = goLive(c);
  ASSERT_TRUE(link);
  link->Send({{"t", "perm.request"}, {"perm", "chat"}});
  EXPECT_EQ(*link->ReadType("perm.answer"), Json({{"t", "perm.answer"}, {"perm", "chat"}, {"allow", false}}));
  EXPECT_EQ(ui_->PermQuestions(), std::vector<std::string>{"chat"});
  ASSERT_TRUE(handlerGot("perms changed"));
}

// The customer gets one question at a time: "files" waits for "chat"'s
// answer (the limit, here), a repeat joins the open question or the line,
// and what this build can't do ("elevate") is refused without waiting.
TEST_F(LiveLoopTest, PermissionQuestionsComeOneAtATime) {
  times_.permAsk = std::chrono::milliseconds(100);
  ui_->AnswerPerm("files", true);
  Config c = config();
  c.Consent = std::make_shared<ScriptedAsker>(consent::Answer{true, {"view"}});
  auto link = goLive(c, {"view", "chat", "files", "elevate"});
  ASSERT_TRUE(link);
  for (const char* perm : {"chat", "files", "chat", "files", "elevate"}) {
    link->Send({{"t", "perm.request"}, {"perm", perm}});
  }
  std::vector<Json> answers;
  for (int i = 0; i < 3; ++i) {
    auto answer = link->ReadType("perm.answer");
    ASSERT_TRUE(answer);
    answers.push_back((*answer)["perm"]);
    EXPECT_EQ((*answer)["allow"], answers.back() == "files");
  }
  EXPECT_THAT(answers, ElementsAre("elevate", "chat", "files"));
  EXPECT_THAT(ui_->PermQuestions(), ElementsAre("chat", "files"));
}

// Input lost on its way in may have been a key going up: held input is let
// go. Every loss is audited with its channel.
TEST_F(LiveLoopTest, LostMessagesAreAuditedAndLostInputReleasesHeldInput) {
  auto link = goLive(config());
  ASSERT_TRUE(link);
  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  for (const char* label : {"file", "ctl"}) {
    tr->Lose(label);
    auto audit = link->ReadType("agent.audit");
    ASSERT_TRUE(audit);
    EXPECT_EQ(*audit, Json({{"t", "agent.audit"}, {"event", "drop"}, {"detail", {{"channel", label}}}}));
    // Released before the audit goes out.
    EXPECT_EQ(contains(handler_->Calls(), "release"), std::string(label) == "ctl") << label;
  }
}

TEST_F(LiveLoopTest, TeardownStopsTransportThenSourceThenHandler) {
  auto link = goLive(config());
  ASSERT_TRUE(link);
  ASSERT_TRUE(connect(*link));
  session_.Cancel();
  auto end = link->ReadType("session.end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["reason"], "ended_by_customer");
  EXPECT_TRUE(session_.Wait());
  EXPECT_THAT(log_->Events(), ElementsAre("transport closed", "source closed", "handler closed"));
  EXPECT_EQ(ui_->Statuses().back(), "Session ended.");
}

// The window's front end waits only so long for the session's end, which
// may hang on the network (here the transport's stop): the technician's
// command window dies as the session is cancelled, not after that.
TEST_F(LiveLoopTest, CancelEndsTheTerminalsWorkBeforeTheTransportStops) {
  realHandler_ = true;
  ui_->AnswerPerm("terminal", true);
  Config c = config();
  c.Shell = control::DefaultShell;
  auto link = goLive(c);
  ASSERT_TRUE(link);
  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  link->Send({{"t", "perm.request"}, {"perm", "terminal"}});
  ASSERT_EQ((*link->ReadType("perm.answer"))["allow"], true);
  Signal letGo;
  tr->HoldClose(letGo);
  const std::string mark = "sleep " + yvo::testing::UniqueMark() + " ";
  tr->Push("term", R"({"t":"open"})");
  tr->Push("term", Encode(Json{{"t", "in"}, {"data", "setsid " + mark + "&"}}));
  std::vector<pid_t> pids;
  ASSERT_TRUE(eventually([&] { return (pids = yvo::testing::ProcessesRunning(mark)).size() == 1; }));
  session_.Cancel();
  const bool ended = eventually([&] { return yvo::testing::Ended(pids[0]); });
  const bool closed = tr->Closed();
  letGo.Fire();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(session_.Wait());
}

TEST_F(LiveLoopTest, ControlHandlerAnswersTheConsoleOnTheCurrentTransport) {
  realHandler_ = true;
  auto link = goLive(config());
  ASSERT_TRUE(link);
  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  tr->Push("ctl", R"({"t":"hello","features":["pointer"]})");
  ASSERT_TRUE(tr->Changed().WaitUntil([&] { return !tr->Ctl("info").empty(); }));
  Json info = tr->Ctl("info")[0];
  EXPECT_EQ(info["perms"], Json({"chat", "files", "view"}));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["elevated"], false);
  EXPECT_TRUE(contains(info["features"].get<std::vector<std::string>>(), "files"));
  // The console draws the pointer now: no longer drawn into the frames.
  ASSERT_TRUE(source_->Changed().WaitUntil([&] { return source_->InFrame().size() >= 2; }));
  EXPECT_THAT(source_->InFrame(), ElementsAre(true, false));
}

// Permission requests that hand the session over, with fake platform hooks.
class HandoverTest : public LiveLoopTest {
 protected:
  Config hooked() {
    Config c = config();
    c.Platform.PrepareResume = [this](const std::string& ticket, const std::string& mode) -> Result<> {
      record("prepare " + ticket.substr(0, 3) + " " + mode);
      return Ok();
    };
    c.Platform.CancelResume = [this] { record("cancel"); };
    c.Platform.Restart = [this]() -> Result<> {
      record("restart");
      if (restartFails) return Fail("shutdown refused");
      return Ok();
    };
    c.Platform.RelaunchElevated = [this](const Context&, const std::string& ticket) -> Result<> {
      record("relaunch " + ticket.substr(0, 3));
      return Ok();
    };
    return c;
  }

  // Runs Reboot as the control handler would, on a thread of its own.
  void reboot(const std::string& mode) {
    reboots_.emplace_back([this, mode, power = handler_->Deps().Power] {
      auto r = power->Reboot(Context::Background(), mode);
      rebootResults_.TrySend(r ? "ok" : r.error().Text());
    });
  }
  std::string rebootResult() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto r = rebootResults_.Recv(ctx);
    return r && *r ? **r : "none";
  }

  void record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool restartFails = false;
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  Chan<std::string> rebootResults_{4};
  std::vector<std::jthread> reboots_;
};

TEST_F(HandoverTest, ElevationHandsTheSessionOver) {
  ui_->AnswerPerm("elevate", true);
  auto link = goLive(hooked(), {"view", "chat", "elevate"});
  ASSERT_TRUE(link);
  link->Send({{"t", "perm.request"}, {"perm", "elevate"}});
  auto resume = link->ReadType("agent.resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ(*resume, Json({{"t", "agent.resume"}, {"purpose", "elevate"}}));
  link->Send({{"t", "resume.ticket"}, {"ticket", kTicket}});
  auto audit = link->ReadType("agent.audit");
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, Json({{"t", "agent.audit"}, {"event", "elevated"}, {"detail", Json::object()}}));
  EXPECT_EQ(*link->ReadType("perm.answer"), Json({{"t", "perm.answer"}, {"perm", "elevate"}, {"allow", true}}));
  EXPECT_EQ((*link->ReadType("session.end"))["reason"], "elevating");
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrHandedOver));
  EXPECT_EQ(calls(), std::vector<std::string>{"relaunch kkk"});
}

TEST_F(HandoverTest, FailedElevationIsRefusedWithANotice) {
  struct Case {
    Json answer;
    std::string notice;
  };
  ui_->AnswerPerm("elevate", true);
  times_.resumeWait = std::chrono::milliseconds(200);
  auto link = goLive(hooked(), {"view", "chat", "elevate"});
  ASSERT_TRUE(link);
  auto tr = connect(*link);
  ASSERT_TRUE(tr);
  size_t notices = 0;
  for (const Case& tc : std::vector<Case>{
           {{{"t", "resume.error"}, {"code", "busy"}}, "Halvorn couldn't set up the reconnect (busy)"},
           {{{"t", "resume.ticket"}, {"ticket", std::string(42, 'k')}}, "Halvorn couldn't set up the reconnect ()"},
           {nullptr, "Halvorn didn't answer"},
       }) {
    SCOPED_TRACE(tc.notice);
    link->Send({{"t", "perm.request"}, {"perm", "elevate"}});
    ASSERT_TRUE(link->ReadType("agent.resume"));
    if (!tc.answer.is_null()) link->Send(tc.answer);
    EXPECT_EQ((*link->ReadType("perm.answer"))["allow"], false);
    notices++;
    ASSERT_TRUE(tr->Changed().WaitUntil([&] { return tr->Ctl("notice").size() >= notices; }));
    EXPECT_EQ(tr->Ctl("notice").back()["text"], "Admin mode didn't start: " + tc.notice);
    // Answer the timed-out request late, so the next case starts clean.
    if (tc.answer.is_null()) link->Send({{"t", "resume.error"}});
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(HandoverTest, RebootAsksRequestsTicketAuditsAndHandsOver) {
  struct Case {
    std::string mode;
    std::string question;
    std::string purpose;
    std::string audit;  // empty: none
  };
  for (const Case& tc : std::vector<Case>{
           {"normal",
            "Restart your computer now?\n\nSave anything you're working on first. Varnelle will reconnect after you "
            "sign in again.",
            "reboot", "reboot"},
       }) {
    SCOPED_TRACE(tc.mode);
    session_.Stop();
    reboots_.clear();
    {
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    auto link = goLive(hooked());
    ASSERT_TRUE(link);
    ASSERT_TRUE(handler_->Deps().Power);
    reboot(tc.mode);
    EXPECT_EQ(*link->ReadType("agent.resume"), Json({{"t", "agent.resume"}, {"purpose", tc.purpose}}));
    EXPECT_TRUE(ui_->Showed("confirm Restart computer: " + tc.question));
    link->Send({{"t", "resume.ticket"}, {"ticket", kTicket}});
    auto audit = link->ReadType("agent.audit");
    ASSERT_TRUE(audit);
    EXPECT_EQ(*audit, Json({{"t", "agent.audit"}, {"event", tc.audit}, {"detail", {{"mode", tc.mode}}}}));
    EXPECT_EQ((*link->ReadType("session.end"))["reason"], "rebooting");
    EXPECT_EQ(rebootResult(), "ok");
    auto r = session_.Wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRebooting));
    EXPECT_EQ(calls(), (std::vector<std::string>{"prepare kkk " + tc.mode, "restart"}));
  }
}

TEST_F(HandoverTest, SecondRebootWhileWaitingIsAlreadyRestarting) {
  restartFails = true;
  auto link = goLive(hooked());
  ASSERT_TRUE(link);
  reboot("normal");
  ASSERT_TRUE(link->ReadType("agent.resume"));
  reboot("normal");
  EXPECT_EQ(rebootResult(), "already restarting");
  link->Send({{"t", "resume.ticket"}, {"ticket", kTicket}});
  EXPECT_EQ(rebootResult(), "ok");
  auto r = session_.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "shutdown refused");
  EXPECT_EQ(calls(), (std::vector<std::string>{"prepare kkk normal", "restart", "cancel"}));
}

TEST_F(HandoverTest, RebootRefusals) {
  ui_->confirm = false;
  auto link = goLive(hooked());
  ASSERT_TRUE(link);
  reboot("normal");
  EXPECT_EQ(rebootResult(), "the customer chose not to restart");

  Config bareCfg;
  bareCfg.Platform.Restart = [] { return Ok(); };
  hooks bareHooks;
  brokerLink noBroker(nullptr, {});
  liveSession bare(bareCfg, bareHooks, noBroker, {});
  EXPECT_EQ(bare.Reboot(Context::Background(), "normal").error().Text(),
            "restarting isn't supported on this computer yet");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace yvo::session
