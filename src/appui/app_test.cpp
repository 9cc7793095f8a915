/*
 * Runs an App against a fake host, which records the scripts it is given, and a fake desktop,
 * whose grants the tests change. Page messages mostly go straight into Receive on the test's
 * thread. Calls that block until the customer answers run on a std::async task; the test waits for
 * their message at the host, takes the id from it and replies with that id. Each test has its own
 * App, whose messages stay queued until Ready() is called.
 */
#include "appui/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fake_host.h"
#include "testing/nested_json.h"
#include "testing/wait.h"

namespace yvo::appui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using yvo::testing::FakeDesktop;
using yvo::testing::FakeHost;

std::vector<std::string> types(const std::vector<Json>& msgs) {
  std::vector<std::string> out;
  for (const Json& m : msgs) out.push_back(m.value("t", ""));
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  // Screen and control are both granted at first, so set-up appears just in tests that take one
  // away.
  AppTest() { desktop->Grant(true, true); }

  // Receive handles the message before it returns, so most tests can check the effect on the next
  // line without waiting.
  void Page(const Json& msg) { app->Receive(msg.dump()); }
  void Ready() { Page({{"t", "ready"}}); }
  // The messages evaluated after the first `n`.
  std::vector<Json> After(size_t n) {
    std::vector<Json> all = host->Messages();
    // The min keeps the start inside the list: an n beyond the count gives an empty result.
    return std::vector<Json>(all.begin() + std::min(n, all.size()), all.end());
  }

  // Runs Confirm on a task; the question's id once it reaches the page.
  std::future<bool> AskAsync(const Context& ctx) {
    return std::async(std::launch::async,
                      [this, ctx] { return app->Confirm(ctx, "Restart?", "Restart now?"); });
  }
  // nth counts from zero among messages of type t. With nth 1 the first match compares 0 and goes
  // on, and the second compares 1 and ends the wait.
  int64_t WaitQuestionId(const std::string& t, size_t nth = 0) {
    host->WaitMessages([&](const std::vector<Json>& msgs) {
      size_t seen = 0;
      for (const Json& m : msgs)
        if (m.value("t", "") == t && seen++ == nth) return true;
      return false;
    });
    return host->OfType(t).at(nth).value("id", int64_t{0});
  }

  // host and desktop stand before app because its initializer uses them, and members are
  // initialized in the order they are declared.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  // A short poll keeps the set-up tests quick, while an hour for slow means that no step of this
  // App is reported as slow.
  std::shared_ptr<App> app = std::make_shared<App>(host, desktop,
                                                   ReadyTimes{.poll = std::chrono::milliseconds(5),
                                                              .limit = std::chrono::seconds(60),
                                                              .slow = std::chrono::hours(1)});
};

TEST_F(AppTest, QueuesUntilReadyThenReplaysTheCurrentScreenAfterAReload) {
  app->Version("1.2.3");
  app->DevNotice("DEVELOPMENT BUILD");
  app->ShowCodeEntry("");
  app->Status("queued");
  // Nothing may reach the host before the page says it is ready; the four messages wait in the
  // App.
  EXPECT_THAT(host->Scripts(), IsEmpty());

  Ready();
  EXPECT_THAT(types(host->Messages()), ElementsAre("version", "dev", "code", "status"));

  app->Status("after ready");
  EXPECT_EQ(host->Messages().back().value("text", ""), "after ready");

  // A reload gets version, dev and the screen's history, not the whole past.
  app->Version("1.2.4");
  const size_t before = host->Scripts().size();
  Ready();
  std::vector<Json> replayed = After(before);
  // The new version took the place of 1.2.3 instead of adding an entry, and both statuses follow
  // "code" because no later screen cleared them.
  EXPECT_THAT(types(replayed), ElementsAre("version", "dev", "code", "status", "status"));
  EXPECT_EQ(replayed[0].value("text", ""), "1.2.4");
}

TEST_F(AppTest, ReplayLeavesOutAnsweredQuestionsAndStartsAtTheLastScreen) {
  Ready();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto consent = std::async(std::launch::async, [&, c = ctx] {
    return app->Ask(c, {.TechName = "Sam", .Perms = {"view", "control"}});
  });
  const int64_t consentId = WaitQuestionId("consent");
  Page({{"t", "consent"}, {"id", consentId}, {"allow", true}, {"perms", {"control"}}});
  ASSERT_TRUE(consent.get().has_value());

  // "live" is a new screen, so it clears the consent request from the history.
  app->Connected("Sam", {"See your screen"});
  auto answered = AskAsync(ctx);
  const int64_t first = WaitQuestionId("ask");
  Page({{"t", "ask"}, {"id", first}, {"yes", true}});
  EXPECT_TRUE(answered.get());
  auto open = AskAsync(ctx);
  const int64_t second = WaitQuestionId("ask", 1);

  // Counted while the second question is open, so what follows is the replay: the live screen and
  // that question.
  const size_t before = host->Scripts().size();
  Ready();
  // The task that posted the open question may still be handing scripts to
  // the host; then it, not Ready, delivers the replay.
  host->WaitMessages([&](const std::vector<Json>& msgs) { return msgs.size() >= before + 2; });
  std::vector<Json> replayed = After(before);
  // The first question is still in the history, but its id stopped waiting when it was answered,
  // so replay leaves it out.
  EXPECT_THAT(types(replayed), ElementsAre("live", "ask"));
  // No early return: the open question must still be cancelled below.
  if (replayed.size() == 2) {
    EXPECT_EQ(replayed[1].value("id", 0), second);
  }

  // The future's destructor waits for its task, so a question left open would hang the test here.
  cancel();
  EXPECT_FALSE(open.get());
}

TEST_F(AppTest, HistoryIsTrimmedToItsFirstEntryAndTheLast200) {
  Ready();
  app->Connected("Sam", {});
  for (int i = 1; i <= 300; ++i) app->Activity("a" + std::to_string(i));

  const size_t before = host->Scripts().size();
  Ready();
  std::vector<Json> replayed = After(before);
  // "live" and a1 to a299 make 300 entries, so a300 triggers the trim: a1 to a99 go, 201 entries
  // stay, and a300 makes 202.
  ASSERT_EQ(replayed.size(), 202u);
  EXPECT_EQ(replayed[0].value("t", ""), "live");
  EXPECT_EQ(replayed[1].value("text", ""), "a100");
  EXPECT_EQ(replayed[200].value("text", ""), "a299");
  EXPECT_EQ(replayed[201].value("text", ""), "a300");
}

TEST_F(AppTest, AcceptsOnlySixDigitCodesOneAtATime) {
  // White space around a code is trimmed, but not inside it. Six Arabic-Indic digits are refused
  // although they are digits, and so is a JSON number with the right value.
  struct Case {
    Json code;
    std::optional<std::string> accepted;
  } cases[] = {
      {" 123456 ", "123456"},   {"\t654321\n", "654321"}, {"12345", std::nullopt},  {"1234567", std::nullopt},
      {"12a456", std::nullopt}, {"12 456", std::nullopt}, {"١٢٣٤٥٦", std::nullopt}, {123456, std::nullopt},
  };
  for (const Case& c : cases) {
    Page({{"t", "code"}, {"code", c.code}});
    // TryRecv also empties the channel, which holds one code, so that each case starts with room
    // for its own.
    EXPECT_EQ(app->Codes().TryRecv(), c.accepted) << c.code.dump();
  }
  Page({{"t", "code"}, {"code", "111111"}});
  // The first code has not been taken yet, so this one is dropped: it neither replaces the first
  // nor blocks the page's thread.
  Page({{"t", "code"}, {"code", "222222"}});
  EXPECT_EQ(app->Codes().TryRecv(), "111111");
  EXPECT_EQ(app->Codes().TryRecv(), std::nullopt);
}

TEST_F(AppTest, ConsentGrantsOnlyWhatWasOfferedWithViewFirst) {
  // In "filters" the reply names control twice, terminal, which was requested but not offered, and
  // chat, which was not requested. What remains is view and control, once each. An accepted
  // request includes view even when the reply lists nothing.
  struct Case {
    std::string name;
    Json reply;  // without id
    consent::Answer want;
  } cases[] = {
      {"filters",
       {{"allow", true}, {"perms", {"control", "terminal", "view", "chat", "control"}}},
       {true, {"view", "control"}}},
      {"view always", {{"allow", true}, {"perms", Json::array()}}, {true, {"view"}}},
      {"no perms member", {{"allow", true}}, {true, {"view"}}},
      {"declined", {{"allow", false}, {"perms", {"control"}}}, {false, {}}},
  };
  Ready();
  for (const Case& c : cases) {
    // The host keeps the requests of earlier cases, so their number is the index of the one this
    // case is about to cause.
    const size_t before = host->OfType("consent").size();
    auto answer = std::async(std::launch::async, [&] {
      return app->Ask(Context::Background(),
                      {.TechName = "Sam", .Perms = {"view", "control", "files", "terminal"}});
    });
    const int64_t id = WaitQuestionId("consent", before);
    const Json shown = host->OfType("consent").back();
    ASSERT_EQ(shown["perms"].size(), 3u) << "terminal is never offered here";
    // View comes first and is locked, which matches the answers: the customer cannot allow the
    // session without it.
    EXPECT_TRUE(shown["perms"][0].value("locked", false));
    EXPECT_EQ(shown["perms"][2].value("hint", ""), "Saved in Downloads › Varnelle");

    // An unknown id must not settle the open request; in the "declined" case it would turn a
    // refusal into consent.
    Page({{"t", "consent"}, {"id", id + 1000}, {"allow", true}});  // never issued
    Json reply = c.reply;
    reply["t"] = "consent";
    reply["id"] = id;
    Page(reply);
    // The first reply has settled the request, so this refusal must change nothing.
    Page({{"t", "consent"}, {"id", id}, {"allow", false}});  // already answered
    auto got = answer.get();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Allow, c.want.Allow) << c.name;
    EXPECT_EQ(got->Perms, c.want.Perms) << c.name;
  }
}

TEST_F(AppTest, ConsentEndsWithTheContextOrTheWindow) {
  Ready();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto byContext = std::async(std::launch::async, [&, c = ctx] { return app->Ask(c, {.Perms = {"view"}}); });
  // Waiting for the request to reach the page makes sure that the cancel below meets an Ask that
  // is already blocked.
  WaitQuestionId("consent");
  EXPECT_TRUE(app->QuestionOpen());
  cancel();
  auto got = byContext.get();
  ASSERT_FALSE(got.has_value());
  // The two endings differ: a context that ends gives its error, while a closed window gives a
  // proper answer that refuses.
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_FALSE(app->QuestionOpen());

  auto byWindow =
      std::async(std::launch::async, [&] { return app->Ask(Context::Background(), {.Perms = {"view"}}); });
  WaitQuestionId("consent", 1);
  app->Closed();
  auto refused = byWindow.get();
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->Allow);
  // Neither ending sends askCancel, which belongs to questions and not to consent requests.
  EXPECT_THAT(host->OfType("askCancel"), IsEmpty());
}

TEST_F(AppTest, WithdrawnQuestionSendsAskCancelAndIgnoresLateReplies) {
  Ready();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto answer = AskAsync(ctx);
  const int64_t id = WaitQuestionId("ask");
  const Json ask = host->OfType("ask").at(0);
  EXPECT_EQ(ask.value("icon", ""), "restart");
  EXPECT_EQ(ask.value("yes", ""), "Yes");
  EXPECT_TRUE(app->QuestionOpen());

  cancel();
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(host->WaitType("askCancel").value("id", 0), id);
  // The id was withdrawn with the question, so a yes that was already on its way has no effect.
  Page({{"t", "ask"}, {"id", id}, {"yes", true}});
  EXPECT_FALSE(app->QuestionOpen());

  // The window going away withdraws a question the same way.
  auto perm =
      std::async(std::launch::async, [&] { return app->AskPerm(Context::Background(), "Sam", "files"); });
  const int64_t permId = WaitQuestionId("ask", 1);
  EXPECT_EQ(host->OfType("ask").at(1).value("title", ""), "Sam is asking for permission");
  app->Closed();
  auto got = perm.get();
  ASSERT_TRUE(got.has_value());
  // A closed window counts as a plain no and not as an error, unlike in EnsureReady.
  EXPECT_FALSE(*got);
  EXPECT_EQ(host->OfType("askCancel").back().value("id", 0), permId);
}

TEST_F(AppTest, QuestionOpenFollowsThePagesEndConfirmation) {
  Ready();
  EXPECT_FALSE(app->QuestionOpen());
  Page({{"t", "confirm"}, {"yes", true}});
  EXPECT_TRUE(app->QuestionOpen());
  Page({{"t", "confirm"}, {"yes", false}});
  EXPECT_FALSE(app->QuestionOpen());

  // A reload takes the page's confirmation as closed.
  Page({{"t", "confirm"}, {"yes", true}});
  // The dialog went with the old page, which can no longer report it closed; without this reset
  // the question would count as open for good.
  Ready();
  EXPECT_FALSE(app->QuestionOpen());
}

TEST_F(AppTest, ShowCodeEntryTellsErrorsFromCautionsAndNotices) {
  struct Case {
    std::string msg;
    std::vector<Json> want;
  } cases[] = {
      {"", {{{"t", "code"}}}},
      {"Only use Varnelle while you are talking to Halvorn.", {{{"t", "code"}}}},
      {"DEVELOPMENT BUILD: trusts development keys. Not for customers.",
       {{{"t", "dev"}, {"text", "DEVELOPMENT BUILD: trusts development keys. Not for customers."}},
        {{"t", "code"}}}},
      {"That code wasn't recognised.", {{{"t", "code"}, {"error", "That code wasn't recognised."}}}},
  };
  Ready();
  for (const Case& c : cases) {
    const size_t before = host->Scripts().size();
    app->ShowCodeEntry(c.msg);
    std::vector<Json> sent = After(before);
    // Whole messages are compared, so a caution must leave no trace on the code screen, and a
    // notice must arrive as "dev" before "code".
    EXPECT_EQ(sent, c.want) << c.msg;
  }
}

TEST_F(AppTest, FloatsTheWindowOnlyWhileLive) {
  Ready();
  app->Connected("Sam", {"See your screen"});
  app->Connected("Sam", {"See your screen"});
  app->Ended("Session ended.");
  app->ShowCodeEntry("");
  // Four calls give two changes: the second Connected finds the window live already, and
  // ShowCodeEntry finds it no longer live after Ended.
  EXPECT_THAT(host->TopmostCalls(), ElementsAre(true, false));
  EXPECT_EQ(host->OfType("live").at(0)["perms"], Json({"See your screen"}));
}

TEST_F(AppTest, TheLiveCardNamesTheEndKeysOnlyWhenHeld) {
  Ready();
  app->EndKeys("Ctrl+Alt+Shift+E");
  app->Connected("Sam", {"See your screen"});
  // The keys are read when Connected builds its message, so clearing them shows in the next live
  // card and leaves the first as it was.
  app->EndKeys("");
  app->Connected("Sam", {"See your screen"});
  auto live = host->OfType("live");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]["keys"], "Ctrl+Alt+Shift+E");
  EXPECT_FALSE(live[1].contains("keys"));
}

TEST_F(AppTest, PageActionsBecomeEventsWithinTheirLimits) {
  Ready();
  auto events = *app->Events();
  Page({{"t", "chat"}, {"text", "  hello  "}});
  Page({{"t", "chat"}, {"text", "   "}});
  Page({{"t", "chat"}, {"text", std::string(2001, 'x')}});
  Page({{"t", "chat"}, {"text", std::string(2000, 'y')}});
  Page({{"t", "pause"}});
  Page({{"t", "resume"}});
  // Six messages leave four events: the blank chat and the one of 2001 characters are dropped,
  // while 2000 characters are just allowed.
  EXPECT_EQ(events.TryRecv()->Chat, "hello");
  EXPECT_EQ(events.TryRecv()->Chat.size(), 2000u);
  EXPECT_EQ(events.TryRecv()->Pause, 1);
  EXPECT_EQ(events.TryRecv()->Pause, -1);
  EXPECT_FALSE(events.TryRecv());

  // The event channel holds eight, so the last two pauses are dropped. Nothing reads it meanwhile,
  // so a send that waited for room would hang here.
  for (int i = 0; i < 10; ++i) Page({{"t", "pause"}});
  EXPECT_EQ(events.Len(), 8u);
}

TEST_F(AppTest, DropsMalformedPageMessages) {
  Ready();
  const std::string tooLong = R"({"t":"chat","text":")" + std::string(16384, 'x') + R"("})";
  // Several of these carry a valid code beside one bad member, so it is the bad member that must
  // get the whole message dropped.
  const std::string malformed[] = {
      tooLong,
      R"({"t":"chat","text":"hi")",
      R"(["chat"])",
      R"({"t":"chat","text":5})",
      R"({"t":"code","code":"123456","id":"7"})",
      R"({"t":"code","code":"123456","perms":["view",1]})",
      R"({"t":"code","code":"123456","id":1.5})",
      R"({"t":"nonsense","code":"123456"})",
      "\xff\xfe",
  };
  for (const std::string& raw : malformed) app->Receive(raw);
  EXPECT_FALSE(app->Events()->TryRecv());
  EXPECT_FALSE(app->Codes().TryRecv());

  // Unknown members are ignored, whatever their value, and the malformed messages before this one
  // have not stopped the App from accepting codes.
  app->Receive(R"({"t":"code","code":"123456","extra":{"x":[1,2]}})");
  EXPECT_EQ(app->Codes().TryRecv(), "123456");
}

TEST_F(AppTest, DropsDeeplyNestedPageMessages) {
  Ready();
  // The text before the nesting is a valid chat, so a message that got past the depth check would
  // show up as an event.
  for (const auto& m : testing::NestedMessages(R"({"t":"chat","text":"hi","pad":)", "}", 16384)) {
    SCOPED_TRACE(m.shape);
    app->Receive(m.text);
    EXPECT_FALSE(app->Events()->TryRecv());
  }
}

TEST_F(AppTest, FilePickerSendsAPathUnlessCancelled) {
  Ready();
  // An empty path is how the host reports a cancelled chooser.
  host->SetPick("");
  Page({{"t", "file"}});
  host->SetPick("/home/me/report.pdf");
  // The first pick may still run: wait until it reported nothing, by waiting
  // for the second to arrive.
  for (;;) {
    Page({{"t", "file"}});
    auto [ctx, cancel] = WithTimeout(Context::Background(), yvo::testing::kSafety);
    auto got = app->Events()->Recv(ctx);
    ASSERT_TRUE(got.has_value());
    if (*got) {
      // An event sent for the cancelled pick would come out first, with an empty path, and fail
      // here.
      EXPECT_EQ((*got)->SendFile, "/home/me/report.pdf");
      break;
    }
  }
}

TEST_F(AppTest, EndAndCloseReachTheFrontEnd) {
  Ready();
  int ended = 0;
  app->OnEnd([&] { ++ended; });
  Page({{"t", "end"}});
  // "end" runs the action although the window stays open, so the count is 1 before Closed adds its
  // own run.
  EXPECT_EQ(ended, 1);
  app->Closed();
  app->Closed();
  // The second Closed does nothing: 1 from "end" and 1 from the first Closed.
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(app->Done().Fired());

  Page({{"t", "close"}});
  app->Close();
  // One from the page's "close" and one from Close() itself.
  EXPECT_EQ(host->Quits(), 2);
  app->Message("Varnelle", "Bye");
  EXPECT_EQ(host->Alerts().at(0), std::make_pair(std::string("Varnelle"), std::string("Bye")));
}

TEST_F(AppTest, ScriptsStayScriptsWhateverTheText) {
  Ready();
  app->Status("</script><b>&\u2028\u2029");
  const std::string js = host->Scripts().back();
  const std::string prefix = "window.yvo&&window.yvo.recv(";
  ASSERT_TRUE(js.starts_with(prefix));
  // The search starts after the prefix because the prefix itself contains "&&".
  EXPECT_EQ(js.find_first_of("<>&", prefix.size()), std::string::npos);
  EXPECT_EQ(js.find("\u2028"), std::string::npos);
  EXPECT_NE(js.find("\\u2029"), std::string::npos);
  // The escapes are part of the JSON, so the page decodes them back to exactly the text that was
  // sent.
  EXPECT_EQ(host->Messages().back().value("text", ""), "</script><b>&\u2028\u2029");
}

TEST_F(AppTest, PostedMessagesAreHandledInOrderByTheInbox) {
  // Post hands the messages to the inbox task, which handles them on its own thread, so the code
  // has to be awaited below and not just polled.
  app->Post(R"({"t":"ready"})");
  app->Post(R"({"t":"code","code":"123456"})");
  auto [ctx, cancel] = WithTimeout(Context::Background(), yvo::testing::kSafety);
  auto code = app->Codes().Recv(ctx);
  // Both levels are checked: the wait can fail by its timeout, and its result can still hold no
  // code.
  ASSERT_TRUE(code.has_value() && *code);
  EXPECT_EQ(**code, "123456");
}

// ---- readiness ----

TEST_F(AppTest, ReadyAtOnceWhenEverythingIsGranted) {
  Ready();
  EXPECT_TRUE(app->EnsureReady(Context::Background(), {.Screen = true, .Control = true}).has_value());
  EXPECT_THAT(host->Scripts(), IsEmpty());
  // The desktop is told what is wanted even when nothing is missing, but no permission is
  // requested.
  EXPECT_THAT(desktop->Calls(), ElementsAre("begin with control"));
}

TEST_F(AppTest, SetUpPromptsOnceAndFinishesWhenGranted) {
  Ready();
  desktop->Grant(false, true);
  auto ready = std::async(std::launch::async, [&] {
    return app->EnsureReady(Context::Background(), {.Screen = true, .Control = true});
  });
  const Json setup = host->WaitType("setup");
  EXPECT_EQ(setup["steps"], Json::parse(R"([{"id":"screen","done":false},{"id":"control","done":true}])"));
  // The set-up message and two steps for each tick: 1 + 2 + 2 = 5.
  host->WaitMessages([](const std::vector<Json>& m) { return m.size() >= 5; });  // two ticks
  desktop->Grant(true, true);
  ASSERT_TRUE(ready.get().has_value());

  std::vector<Json> msgs = host->Messages();
  EXPECT_EQ(msgs.back(), Json({{"t", "setup-done"}}));
  // The last tick sends screen, then control, and "setup-done" ends the list, so the screen step
  // is third from the end.
  EXPECT_EQ(msgs[msgs.size() - 3],
            Json::parse(R"({"t":"setup-step","id":"screen","done":true,"slow":false})"));
  EXPECT_EQ(msgs[1], Json::parse(R"({"t":"setup-step","id":"screen","done":false,"slow":false})"));
  // Several ticks saw the screen missing, yet it was requested once; control was granted already
  // and was not requested.
  EXPECT_THAT(desktop->Calls(), ElementsAre("begin with control", "request screen"));

  Page({{"t", "open-setting"}, {"which", "control"}});
  // A setting with an unknown name must not reach the desktop, so the calls below list control
  // alone.
  Page({{"t", "open-setting"}, {"which", "elsewhere"}});
  EXPECT_THAT(desktop->Calls(),
              ElementsAre("begin with control", "request screen", "request control", "open control"));
}

// The portal's one question asks for the screen and input together: the page
// is told so, a turned-down question reaches the steps, and asking again
// goes to the desktop.
TEST_F(AppTest, SetUpThroughTheSystemsQuestion) {
  Ready();
  desktop->AskInQuestion();
  desktop->Grant(false, false);
  auto ready = std::async(std::launch::async, [&] {
    return app->EnsureReady(Context::Background(), {.Screen = true, .Control = true});
  });
  const Json setup = host->WaitType("setup");
  EXPECT_EQ(setup["question"], true);
  // In the words of the desktop's question (the fake's are GNOME 48's).
  EXPECT_EQ(setup["say"],
            Json({{"screen",
                   "Your computer now asks whether to share your screen (\u201cRemote Desktop\u201d): choose "
                   "\u201cShare\u201d."},
                  {"control",
                   "In that question, switch on \u201cAllow Remote Interaction\u201d before you choose \u201cShare\u201d."}}));
  desktop->Refuse("the system's question was closed without sharing the screen");
  // The refusal travels with a later tick's steps, so the test has to wait for it.
  host->WaitMessages([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) { return j.contains("refused"); });
  });
  for (const Json& step : host->OfType("setup-step")) {
    // Steps sent before the refusal carry no such member and are passed over.
    if (step.contains("refused")) {
      EXPECT_EQ(step["refused"], "the system's question was closed without sharing the screen");
    }
  }
  Page({{"t", "open-setting"}, {"which", "screen"}});
  // The refusal is cleared before the grant, as when the customer accepts the second question.
  desktop->Refuse("");
  desktop->Grant(true, true);
  ASSERT_TRUE(ready.get().has_value());
  // The first request comes from the set-up and the second from the page. Control is missing too
  // but is not requested by itself, as the one question covers both.
  EXPECT_THAT(desktop->Calls(),
              ElementsAre("begin with control", "request screen", "request screen", "open screen"));
}

TEST_F(AppTest, SetUpConsidersOnlyWhatWasRequested) {
  Ready();
  desktop->Grant(true, false);
  EXPECT_TRUE(app->EnsureReady(Context::Background(), {.Screen = true, .Control = false}).has_value());
  // Control is missing, but this session did not ask for it, so no set-up screen appears.
  EXPECT_THAT(host->Scripts(), IsEmpty());
}

TEST_F(AppTest, SetUpEndsByLimitWindowOrContext) {
  desktop->Grant(true, false);
  const session::Readiness control{.Control = true};
  // This App shares the fixture's host. Its slow time is zero, so its steps count as slow from the
  // start, and it gives up after 30 milliseconds.
  auto slowApp = std::make_shared<App>(
      host, desktop,
      ReadyTimes{.poll = std::chrono::milliseconds(1), .limit = std::chrono::milliseconds(30), .slow = {}});
  // Without this the set-up messages would stay queued and the host would have none to check.
  slowApp->Receive(R"({"t":"ready"})");
  auto limited = slowApp->EnsureReady(Context::Background(), control);
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(Is(limited.error(), ErrDeadlineExceeded));
  EXPECT_THAT(host->OfType("setup-done"), IsEmpty());
  for (const Json& step : host->OfType("setup-step")) EXPECT_TRUE(step.value("slow", false));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before the call, which must still return its error and not start
  // waiting.
  cancel();
  auto byContext = app->EnsureReady(ctx, control);
  ASSERT_FALSE(byContext.has_value());
  EXPECT_TRUE(Is(byContext.error(), ErrCanceled));

  auto byWindow =
      std::async(std::launch::async, [&] { return app->EnsureReady(Context::Background(), control); });
  // Closed may run before EnsureReady starts or while it waits, and the result must be ErrCanceled
  // in both cases.
  app->Closed();
  auto got = byWindow.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}

}  // namespace
}  // namespace yvo::appui
