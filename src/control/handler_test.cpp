#include "control/handler.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "control/internal/msg.h"
#include "testing/control_rig.h"
#include "testing/nested_json.h"
#include "testing/wait.h"
#include "transport/transport.h"

namespace yvo::control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using yvo::testing::bytesOf;
using yvo::testing::Rig;

// One request per row: with its permission and capability it takes effect;
// without either it is refused with `reason` and has no effect.
struct GateCase {
  std::string name;
  std::string label;
  Json msg;
  std::string perm;
  // Takes away just the one dependency this request relies on, so the refusal can't come from
  // anything else. It runs on the Deps before Start.
  std::function<void(Deps&)> removeCapability;
  // Evaluated in the refused variants too, so it must be false when the handler did nothing, even
  // though Close has run by then.
  std::function<bool(Rig&)> effect;  // checked after Close, which waits for background work
  // The text the refusal reports. It is often the permission's name but not by rule: "reboot"
  // needs "control" and is refused as "reboot".
  std::string reason;
};

std::vector<GateCase> gateCases() {
  // Compares only the first recorded call. Close appends its own release after it, and a combo
  // goes on to press and release further keys, so an exact list would tie each row to more than
  // its request.
  auto injected = [](std::string call) {
    return [call](Rig& r) {
      auto calls = r.input->Calls();
      return !calls.empty() && calls.front() == call;
    };
  };
  // With no injector in the Deps, the rig's fake records nothing at all, not even the release from
  // Close, so the effect of every input row comes out false.
  auto noInput = [](Deps& d) { d.Input = nullptr; };
  auto noLaser = [](Deps& d) { d.Laser = nullptr; };
  return {
      {"btn", "ctl", {{"t", "btn"}, {"b", 2}, {"down", true}, {"x", 0}, {"y", 0}}, "control", noInput,
       injected("button 2 down"), "control"},
      {"key", "ctl", {{"t", "key"}, {"code", "KeyA"}, {"down", true}}, "control", noInput, injected("key KeyA down"),
       "control"},
      {"type", "ctl", {{"t", "type"}, {"text", "hi"}}, "control", noInput, injected("text hi"), "control"},
      {"combo", "ctl", {{"t", "combo"}, {"name", "win_r"}}, "control", noInput, injected("key MetaLeft down"),
       "control"},
      {"wheel", "ctl", {{"t", "wheel"}, {"dx", 1}, {"dy", -2}}, "control", noInput, injected("wheel 1,-2"), "control"},
      {"release", "ctl", {{"t", "release"}}, "control", noInput,
       [](Rig& r) { return r.input->Calls().size() == 2; },  // the message's and Close's
       "control"},
      {"chat", "ctl", {{"t", "chat"}, {"text", "hello"}}, "chat", [](Deps& d) { d.UI = nullptr; },
       [](Rig& r) { return r.ui->Chats().size() == 1; }, "chat"},
      {"clip", "ctl", {{"t", "clip"}, {"text", "copied"}}, "clipboard", [](Deps& d) { d.Clipboard = nullptr; },
       [](Rig& r) { return r.clipboard->Text() == "copied"; }, "clipboard"},
      {"tool", "ctl", {{"t", "tool"}, {"op", "sysinfo"}, {"seq", 1}}, "terminal", [](Deps& d) { d.Tools = nullptr; },
       [](Rig& r) { return r.wire.Texts("ctl").size() == 1; }, "terminal"},
      {"mark", "ctl", {{"t", "mark"}, {"pts", {{0, 0}, {1, 1}}}}, "control", noLaser,
       [](Rig& r) { return r.laser->Calls().size() == 1; }, "control"},
      {"mark.clear", "ctl", {{"t", "mark.clear"}}, "control", noLaser,
       [](Rig& r) { return r.laser->Calls().size() == 1; }, "control"},
      {"laser", "ptr", {{"t", "laser"}, {"x", 0.5}, {"y", 0.5}}, "control", noLaser,
       [](Rig& r) { return r.laser->Calls().size() == 1; }, "control"},
      {"pointer move", "ptr", {{"x", 0.5}, {"y", 0.5}}, "control", noInput, injected("move 0,0,1920,1080 0.5,0.5"),
       "control"},
      {"file list", "file", {{"t", "list"}, {"path", ""}}, "files", [](Deps& d) { d.FilesDir.clear(); },
       [](Rig& r) { return r.wire.Texts("file").size() == 1; }, "files"},
      {"reboot", "ctl", {{"t", "reboot"}, {"mode", "normal"}}, "control", [](Deps& d) { d.Power = nullptr; },
       [](Rig& r) { return r.power->Modes().size() == 1; }, "reboot"},
  };
}

TEST(HandlerGate, EachRequestNeedsItsPermissionAndCapability) {
  for (const GateCase& c : gateCases()) {
    for (int variant = 0; variant < 3; ++variant) {  // allowed, no permission, no capability
      SCOPED_TRACE(c.name + " variant " + std::to_string(variant));
      Rig r;
      Deps d = r.Full();
      d.FilesDir = ::testing::TempDir() + "/gate";
      if (variant == 1) d.Perms = std::make_shared<testing::FakePerms>();
      if (variant == 2) c.removeCapability(d);
      r.Start(d);
      r.Send(c.label, Encode(c.msg));
      r.h->Close();
      EXPECT_EQ(c.effect(r), variant == 0);
      EXPECT_EQ(r.Dropped(), variant == 0 ? 0 : 1);
      if (variant != 0) {
        EXPECT_THAT(r.Refusals(), ElementsAre(c.reason));
      }
    }
  }
}

TEST(HandlerDispatch, MalformedAndUnknownMessagesAreRefused) {
  struct Case {
    std::string label, data, reason;
  };
  std::string chatOf65536 = R"({"t":"chat","text":")" + std::string(65536 - 22, 'a') + R"("})";
  ASSERT_EQ(chatOf65536.size(), 65536u);
  std::vector<Case> cases = {
      {"ctl", "not json", "bad message"},
      {"ctl", R"({"t":"btn","b":"1"})", "bad message"},  // a member of the wrong type
      {"ctl", R"({"t":5})", "bad message"},
      {"ctl", R"({"t":"btn","x":"0.5"})", "bad message"},
      {"ctl", R"({"t":"hello","features":[1]})", "bad message"},
      {"ctl", R"({"t":"mark","pts":[[0,"a"]]})", "bad message"},
      {"ctl", R"({"t":"key","b":1.5})", "bad message"},
      {"ctl", "[1,2]", "bad message"},
      {"ctl", chatOf65536 + " ", "bad message"},
      {"ctl", R"({"t":"dance"})", "unknown message"},
      {"ctl", R"({})", "unknown message"},
      {"ptr", "{" + std::string(250, ' ') + R"("x":1})", "bad pointer message"},  // 257 bytes
      {"ptr", R"({"x":true})", "bad pointer message"},
      {"screen", "{}", "channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    Rig r;
    r.Start(r.Full());
    r.Send(c.label, c.data);
    EXPECT_EQ(r.Dropped(), 1);
    EXPECT_THAT(r.Refusals(), ElementsAre(c.reason));
  }
  Rig r;
  r.Start(r.Full());
  r.Send("ctl", chatOf65536);
  EXPECT_EQ(r.Dropped(), 0);
  EXPECT_EQ(r.ui->Chats().at(0).second.size(), 2000u);
  r.Send("ptr", "{" + std::string(249, ' ') + R"("x":1})");  // 256 bytes
  EXPECT_EQ(r.Dropped(), 0);
}

// Each channel's largest message, otherwise one the handler acts on, nested
// past the parser's limit: refused as malformed.
TEST(HandlerDispatch, DeeplyNestedMessagesAreRefused) {
  struct Case {
    std::string label, prefix;
    size_t size;  // the channel's largest message
    std::string reason;
  };
  const Case cases[] = {
      {"ctl", R"({"t":"chat","text":"hi","pad":)", 65536, "bad message"},
      {"ptr", R"({"x":0.5,"y":0.5,"pad":)", 256, "bad pointer message"},
      {"file", R"({"t":"list","path":"","pad":)", 8192, "bad file message"},
      {"term", R"({"t":"in","data":"","pad":)", 16384, "bad terminal message"},
  };
  for (const Case& c : cases) {
    for (const auto& m : testing::NestedMessages(c.prefix, "}", c.size)) {
      if (m.levels <= kMaxJsonDepth) continue;  // "ptr" has no room for objects that deep
      SCOPED_TRACE(c.label + " " + m.shape);
      Rig r;
      Deps d = r.Full();
      d.FilesDir = ::testing::TempDir() + "/nested";
      r.Start(d);
      r.Send(c.label, m.text);
      r.h->Close();
      EXPECT_EQ(r.Dropped(), 1);
      EXPECT_THAT(r.Refusals(), ElementsAre(c.reason));
    }
  }
}

TEST(HandlerDispatch, RefusalsAreAuditedAtOneAndEveryHundred) {
  Rig r;
  r.Start(r.Full());
  for (int i = 0; i < 250; ++i) r.Send("ctl", "x");
  EXPECT_EQ(r.Dropped(), 250);
  std::vector<int64_t> counts;
  for (auto& a : r.wire.Audits("perm_refused")) {
    EXPECT_EQ(a.detail["what"], "bad message");
    counts.push_back(a.detail["count"]);
  }
  EXPECT_THAT(counts, ElementsAre(1, 100, 200));
}

// The info message is compared whole, so a member that is added, renamed or reordered within
// "features" shows up here. Permissions and features are separate lists: the first says what the
// customer allows, the second what this session can do.
TEST(HandlerDispatch, InfoMessage) {
  Rig r;
  r.Start(r.Full());
  r.Ctl({{"t", "hello"}, {"features", {"pointer"}}});
  std::vector<Json> sent = r.wire.Texts("ctl");
  ASSERT_EQ(sent.size(), 1u);
  Json want = {{"t", "info"},
               {"perms", {"chat", "clipboard", "control", "elevate", "files", "terminal", "view"}},
               {"os", "linux"},
               {"version", "1.0"},
               {"elevated", false},
               {"monitors",
                {{{"i", 0}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}, {"primary", true}},
                 {{"i", 1}, {"x", 1920}, {"y", 0}, {"w", 1280}, {"h", 1024}, {"primary", false}}}},
               {"monitor", 0},
               {"features", {"control", "clipboard", "terminal", "tools", "reboot", "laser", "pause", "quality",
                             "pointer"}}};
  EXPECT_EQ(sent[0], want);
  EXPECT_THAT(r.SessionEvents(), ElementsAre("pointer"));

  // With no optional dependency the message shrinks: "perms" is null, the monitor members are left
  // out altogether, and only the three features that depend on no capability remain.
  Rig bare;
  bare.Start(bare.wire.Deps());
  bare.h->PermsChanged();
  Json info = bare.wire.Texts("ctl").at(0);
  EXPECT_EQ(info, Json({{"t", "info"}, {"perms", nullptr}, {"features", {"pause", "quality", "pointer"}}}));
}

// Only the first sixteen features of a hello count.
TEST(HandlerDispatch, HelloReadsSixteenFeatures) {
  // Positions 0 and 15 are the ends of the part that is read; 16 is the first one past it.
  for (int at : {0, 15, 16, 19}) {
    SCOPED_TRACE(at);
    Rig r;
    r.Start(r.Full());
    Json features = Json::array();
    for (int i = 0; i < 20; ++i) features.push_back(i == at ? "pointer" : "f" + std::to_string(i));
    r.Ctl({{"t", "hello"}, {"features", features}});
    EXPECT_EQ(r.SessionEvents(), at < 16 ? std::vector<std::string>{"pointer"} : std::vector<std::string>{});
    // The hello is answered with an info message even when "pointer" came too late to count.
    EXPECT_EQ(r.wire.Texts("ctl").size(), 1u);
  }
}

TEST(HandlerDispatch, MonitorAndQuality) {
  Rig r;
  r.Start(r.Full());
  r.Ctl({{"t", "monitor"}, {"i", 5}});
  r.Ctl({{"t", "monitor"}, {"i", 1}});
  std::vector<Json> infos = r.wire.Texts("ctl");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]["monitor"], 0);  // refused selection: still an info message
  EXPECT_EQ(infos[1]["monitor"], 1);
  EXPECT_THAT(r.SessionEvents(), ElementsAre("monitor 1"));
  ASSERT_EQ(r.wire.Audits("monitor").size(), 1u);
  EXPECT_EQ(r.wire.Audits("monitor")[0].detail, Json({{"monitor", 1}}));

  for (const char* q : {"auto", "sharp", "smooth", "low", "ultra", ""}) r.Ctl({{"t", "quality"}, {"name", q}});
  EXPECT_THAT(r.SessionEvents(), ElementsAre("quality auto", "quality sharp", "quality smooth", "quality low"));
  EXPECT_EQ(r.Dropped(), 0);
}

TEST(HandlerInput, ButtonMovesFirstUnlessAtOriginOrNegative) {
  struct Case {
    Json msg;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      {{{"t", "btn"}, {"b", 0}, {"down", true}, {"x", 0}, {"y", 0}}, {"button 0 down"}},
      {{{"t", "btn"}, {"b", 0}, {"down", true}, {"x", 0.5}, {"y", 0}}, {"move 0,0,1920,1080 0.5,0", "button 0 down"}},
      {{{"t", "btn"}, {"b", 1}, {"x", -0.1}, {"y", 0.5}}, {"button 1 up"}},
      {{{"t", "key"}, {"code", "KeyQ"}}, {"key KeyQ up"}},
      {{{"t", "key"}, {"code", "NoSuchKey"}, {"down", true}}, {}},
      {{{"t", "combo"}, {"name", "ctrl_alt_del"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Encode(c.msg));
    Rig r;
    r.Start(r.Full());
    r.Ctl(c.msg);
    EXPECT_EQ(r.input->Calls(), c.calls);
    EXPECT_EQ(r.Dropped(), 0);
  }
  Rig r;
  r.Start(r.Full());
  r.Ctl({{"t", "combo"}, {"name", "ctrl_alt_del"}});
  EXPECT_EQ(r.wire.Texts("ctl").at(0),
            Json({{"t", "notice"},
                  {"text",
                   "Ctrl+Alt+Del can't be sent from here. Use Tools to end a program, or ask the customer to "
                   "press it."}}));
}

TEST(HandlerInput, PointerNeedsAMonitorWithASize) {
  Rig r;
  Deps d = r.Full();
  // A monitor of width 0 and height 1080. A relative position can't be mapped onto it, so the
  // pointer move is dropped, while the laser still gets its point, with 1.7 and -0.2 clamped to 1
  // and 0.
  d.Screen = std::make_shared<testing::FakeScreen>(std::vector<capture::Monitor>{{0, 0, 0, 0, 1080, true}});
  r.Start(d);
  r.Send("ptr", R"({"x":0.5,"y":0.5})");
  r.Send("ptr", R"({"t":"laser","x":1.7,"y":-0.2})");
  EXPECT_THAT(r.input->Calls(), IsEmpty());
  EXPECT_THAT(r.laser->Calls(), ElementsAre("point 1,0"));
}

TEST(HandlerInput, BlockedWhilePausedOrAskingAndReleasedOnce) {
  for (bool byPause : {true, false}) {
    SCOPED_TRACE(byPause ? "paused" : "question open");
    Rig r;
    r.Start(r.Full());
    auto hold = [&](bool on) { byPause ? r.Pause(on) : r.asking.store(on); };
    hold(true);
    r.Ctl({{"t", "btn"}, {"b", 0}, {"down", true}});
    r.Ctl({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
    r.Send("ptr", R"({"x":0.5,"y":0.5})");
    EXPECT_THAT(r.input->Calls(), ElementsAre("release"));
    EXPECT_EQ(r.Dropped(), 0);
    hold(false);
    r.Ctl({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
    hold(true);
    r.Ctl({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
    EXPECT_THAT(r.input->Calls(), ElementsAre("release", "key KeyA down", "release"));
  }
  Rig r;  // without the permission a pointer move is refused even while a question is open
  Deps d = r.Full();
  d.Perms = std::make_shared<testing::FakePerms>(std::vector<std::string>{"view"});
  r.Start(d);
  r.asking = true;
  r.Send("ptr", R"({"x":0.5,"y":0.5})");
  EXPECT_THAT(r.Refusals(), ElementsAre("control"));
}

TEST(HandlerPaused, WhatStillWorksAndWhatIsAnswered) {
  Rig r;
  r.Start(r.Full());
  r.Pause(true);
  const std::string pausedNotice = "The customer has paused sharing.";
  for (const char* t : {"clip", "tool", "reboot"}) r.Ctl({{"t", t}, {"text", "x"}, {"op", "sysinfo"}, {"mode", "normal"}});
  r.Ctl({{"t", "chat"}, {"text", "still here"}});
  r.Ctl({{"t", "quality"}, {"name", "low"}});
  r.Ctl({{"t", "mark.clear"}});
  r.Send("ptr", R"({"t":"laser","x":0.5,"y":0.5})");
  r.Send("file", R"({"t":"list","path":""})");
  r.Send("term", R"({"t":"open"})");
  r.h->Close();
  std::vector<Json> ctl = r.wire.Texts("ctl");
  ASSERT_EQ(ctl.size(), 3u);
  for (const Json& j : ctl) EXPECT_EQ(j, Json({{"t", "notice"}, {"text", pausedNotice}}));
  EXPECT_EQ(r.clipboard->Sets(), 0);
  EXPECT_THAT(r.power->Modes(), IsEmpty());
  EXPECT_EQ(r.ui->Chats().size(), 1u);
  EXPECT_THAT(r.SessionEvents(), ElementsAre("quality low"));
  EXPECT_THAT(r.laser->Calls(), IsEmpty());
  EXPECT_THAT(r.Refusals(), ElementsAre("control"));  // the mark.clear
  EXPECT_EQ(r.Dropped(), 1);
  EXPECT_THAT(r.wire.Texts("file"), IsEmpty());
  EXPECT_THAT(r.wire.Texts("term"), IsEmpty());
}

TEST(HandlerMarks, PointCountsAndClamping) {
  auto points = [](int n) {
    Json pts = Json::array();
    // Every x lies outside the range, alternating -1 and 1.5, so a stroke of accepted length is
    // drawn although its points need clamping, and only the number of points decides the outcome.
    for (int i = 0; i < n; ++i) pts.push_back({i % 2 ? 1.5 : -1, 0.25});
    return pts;
  };
  // A mark needs 2 to 2000 points; 1 and 2001 lie just outside and are refused as a whole, not
  // shortened.
  for (auto [n, drawn] : std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {2000, true}, {2001, false}}) {
    SCOPED_TRACE(n);
    Rig r;
    r.Start(r.Full());
    r.Ctl({{"t", "mark"}, {"pts", points(n)}});
    EXPECT_EQ(r.laser->Calls().size(), drawn ? 1u : 0u);
    if (!drawn) {
      EXPECT_THAT(r.Refusals(), ElementsAre("bad mark"));
    }
  }
  Rig r;
  r.Start(r.Full());
  // The point (-1, 2) is clamped to (0, 1), and a coordinate that isn't a number arrives as 0
  // instead of spoiling the stroke.
  r.Ctl({{"t", "mark"}, {"pts", {{-1, 2}, {0.5, std::nan("")}}}});
  EXPECT_THAT(r.laser->LastMark(), ElementsAre(std::pair(0.0, 1.0), std::pair(0.5, 0.0)));
}

// Control characters and text-direction marks are removed in both directions, since they could
// disguise what the reader sees; tab and newline stay. A message with nothing left is neither
// shown nor sent.
TEST(HandlerChat, CleanedBothWays) {
  Rig r;
  r.Start(r.Full());
  r.Ctl({{"t", "chat"}, {"text", "\x01\r\x7f\u202e"}});
  EXPECT_THAT(r.ui->Chats(), IsEmpty());
  r.Ctl({{"t", "chat"}, {"text", "a\tb\nc\rd\u2066e"}});
  EXPECT_THAT(r.ui->Chats(), ElementsAre(std::pair<std::string, std::string>("Sam", "a\tb\ncde")));
  r.h->CustomerChat("hi\x1b there");
  r.h->CustomerChat("\x02");
  EXPECT_THAT(r.wire.Texts("ctl"), ElementsAre(Json({{"t", "chat"}, {"text", "hi there"}})));

  Rig noChat;
  Deps d = noChat.Full();
  d.Perms = std::make_shared<testing::FakePerms>(std::vector<std::string>{"view"});
  noChat.Start(d);
  noChat.h->CustomerChat("hello");
  EXPECT_THAT(noChat.wire.Texts("ctl"), IsEmpty());
}

TEST(HandlerChat, CleanChatLimitsAndInvalidBytes) {
  EXPECT_EQ(codePoints(cleanChat(std::string(3000, 'x'))), 2000);
  // The limit counts before removal: 1,999 letters and then controls leave 1,999.
  EXPECT_EQ(cleanChat(std::string(1999, 'x') + std::string(10, '\x01') + "y").size(), 1999u);
  // A byte that isn't valid UTF-8 becomes the three-byte replacement character U+FFFD, so the text
  // can still be encoded as JSON.
  EXPECT_EQ(cleanChat("a\xff"), "a\xEF\xBF\xBD");
  // Names have a fallback where chat has none: a name with nothing left after cleaning reads
  // "unknown". Long names are cut to 60 characters.
  EXPECT_EQ(shortName("\x01"), "unknown");
  EXPECT_EQ(codePoints(shortName(std::string(100, 'p'))), 60);
}

// A list that one message cannot carry keeps the processes that use the
// most memory, which the console shows first, and says so.
TEST(HandlerTools, AProcessListOverOneMessageKeepsTheLargest) {
  Rig r;
  std::vector<Process> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back({i + 5, "process-" + std::to_string(i), double((i * 7919) % 3000), 1, std::string(40, 't'), true});
  }
  r.tools->SetProcesses(many);
  r.Start(r.Full());
  r.Ctl({{"t", "tool"}, {"op", "processes"}, {"seq", 1}});
  Json reply = r.wire.WaitType("ctl", "tool.result");
  Json note = r.wire.WaitType("ctl", "notice");
  ASSERT_FALSE(reply.is_null()) << "no result arrived";
  EXPECT_LE(Encode(reply).size(), transport::kMaxMessage);
  const Json& rows = reply["data"];
  ASSERT_GT(rows.size(), 100u);
  ASSERT_LT(rows.size(), many.size());
  const double least = rows.back()["memMB"];
  EXPECT_EQ(std::count_if(many.begin(), many.end(), [&](const Process& p) { return p.MemMB > least; }),
            std::count_if(rows.begin(), rows.end(), [&](const Json& p) { return p["memMB"] > least; }));
  EXPECT_EQ(note["text"], "Only the " + std::to_string(rows.size()) +
                              " of 3000 processes that use the most memory fit in one message and are shown.");
}

TEST(HandlerTools, Results) {
  Rig r;
  r.Start(r.Full());
  // The name the console gives is its own: what is reported is the name of
  // the process that was ended.
  r.tools->Run(4242, "edit\u202eor");
  r.Ctl({{"t", "tool"}, {"op", "kill"}, {"pid", 4}, {"seq", 3}});
  r.Ctl({{"t", "tool"}, {"op", "processes"}, {"seq", 7}});
  r.Ctl({{"t", "tool"}, {"op", "kill"}, {"pid", 4242}, {"name", "notepad"}, {"seq", 8}});
  r.Ctl({{"t", "tool"}, {"op", "format"}, {"seq", 9}});
  r.Ctl({{"t", "tool"}, {"op", "kill"}, {"pid", 4343}, {"name", "notepad"}, {"seq", 10}});
  // Replies come from background workers in no fixed order, so each is found by the "seq" it
  // echoes, not by its position.
  auto bySeq = [&](int seq) { return r.wire.WaitText("ctl", [&](const Json& j) { return j.value("seq", -1) == seq; }); };
  EXPECT_EQ(bySeq(3), Json({{"t", "tool.result"}, {"op", "kill"}, {"seq", 3}, {"error", "that process can't be ended"}}));
  Json procs = bySeq(7);
  ASSERT_EQ(procs["data"].size(), 2u);
  EXPECT_EQ(procs["data"][0], Json({{"pid", 1}, {"name", "init"}, {"memMB", 1.5}, {"cpuS", 2.0}, {"user", false}}));
  EXPECT_EQ(procs["data"][1]["title"], "notes.txt");
  EXPECT_EQ(bySeq(8), Json({{"t", "tool.result"}, {"op", "kill"}, {"seq", 8}, {"data", nullptr}}));
  EXPECT_EQ(bySeq(9)["error"], "unknown tool");
  EXPECT_EQ(bySeq(10),
            Json({{"t", "tool.result"}, {"op", "kill"}, {"seq", 10}, {"error", "no such process"}}));
  r.h->Close();
  EXPECT_THAT(r.tools->Killed(), ElementsAre(4242));
  // The customer sees the cleaned name of the process, without its direction mark and not the
  // console's "notepad". The audit event below keeps the name as it was.
  EXPECT_THAT(r.ui->Activities(), ElementsAre("Sam ended a program (editor)."));
  std::vector<std::string> ops;
  for (auto& a : r.wire.Audits("tool")) ops.push_back(a.detail["op"]);
  // Two workers may record their audits in either order. Kill requests don't appear under "tool"
  // at all: the one that succeeded is recorded as "process_ended".
  std::sort(ops.begin(), ops.end());
  EXPECT_THAT(ops, ElementsAre("format", "processes"));
  EXPECT_THAT(r.wire.Audits("process_ended"), SizeIs(1));
  EXPECT_EQ(r.wire.Audits("process_ended").at(0).detail, Json({{"pid", 4242}, {"name", "edit\u202eor"}}));
}

// The blocked request ends only because Close cancels its context. Its reply is still sent before
// Close returns, so no waiting is needed for the check.
TEST(HandlerTools, CloseEndsARunningRequest) {
  Rig r;
  r.tools->Block(true);
  r.Start(r.Full());
  r.Ctl({{"t", "tool"}, {"op", "sysinfo"}, {"seq", 1}});
  r.h->Close();  // returns only once the request has ended
  EXPECT_EQ(r.wire.Texts("ctl").at(0)["error"], "context canceled");
}

// A burst of tool requests runs on two workers with four more in line; the
// rest are answered at once.
TEST(HandlerTools, ABurstBeyondTheWorkersAndTheLineIsRefused) {
  Rig r;
  r.tools->Block(true);
  r.Start(r.Full());
  for (int seq = 1; seq <= 20; ++seq) r.Ctl({{"t", "tool"}, {"op", "sysinfo"}, {"seq", seq}});
  std::vector<Json> refused = r.wire.Texts("ctl");
  // Of 20 requests, 2 run and 4 wait in line, which leaves 14. They are refused inside the call
  // that delivers them, so all of them are already on the wire here.
  ASSERT_THAT(refused, SizeIs(14));
  for (const Json& reply : refused) {
    EXPECT_EQ(reply["error"], "Too many requests at once; try again when the others are done.");
    EXPECT_EQ(reply["op"], "sysinfo");
  }
  // Both workers must hold a request before the block is lifted; otherwise one could finish them
  // in turn and MostBusy might never reach 2.
  ASSERT_TRUE(testing::WaitUntil([&] { return r.tools->Busy() == 2; }));
  r.tools->Block(false);
  ASSERT_TRUE(testing::WaitUntil([&] { return r.wire.Texts("ctl").size() == 20; }));
  EXPECT_EQ(r.tools->MostBusy(), 2);
  std::set<int64_t> answered;
  for (const Json& reply : r.wire.Texts("ctl")) answered.insert(reply["seq"].get<int64_t>());
  // The 14 refusals and the 6 results carry 20 different "seq" values: each request is answered
  // once, and none is lost or answered twice.
  EXPECT_EQ(answered.size(), 20u);
}

TEST(HandlerReboot, ModesPermissionsAndNotices) {
  const std::string kNoSafeMode = "Restart didn't happen: this computer has no Safe Mode.";
  struct Case {
    std::string mode;
    std::vector<std::string> perms;
    std::optional<Error> fail;
    std::vector<std::string> notices;
    std::vector<std::string> rebooted;
    std::string refusal;
  };
  // A missing permission gives both a notice and a refusal, an unknown mode only a refusal. When
  // the restart itself fails, the request was accepted: the mode is recorded, the error text goes
  // into the notice and nothing counts as refused.
  std::vector<Case> cases = {
      {"normal", {"control"}, std::nullopt, {}, {"normal"}, ""},
      {"normal", {}, std::nullopt, {"Restarting needs the customer's permission (control)."}, {}, "reboot"},
      {"sideways", {"control", "elevate"}, std::nullopt, {}, {}, "reboot mode"},
      {"normal", {"control"}, Error("the customer chose not to restart"),
       {"Restart didn't happen: the customer chose not to restart"}, {"normal"}, ""},
      // No Safe Mode on Linux: refused whatever the permissions, before the
      // session is asked for anything.
      {"safe", {"control", "elevate"}, std::nullopt, {kNoSafeMode}, {}, ""},
      {"safe", {"control"}, std::nullopt, {kNoSafeMode}, {}, ""},
      {"exit_safe", {"control", "elevate"}, std::nullopt, {kNoSafeMode}, {}, ""},
      {"exit_safe", {}, std::nullopt, {kNoSafeMode}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Rig r;
    r.power = std::make_shared<testing::FakePower>(c.fail);
    Deps d = r.Full();
    d.Perms = std::make_shared<testing::FakePerms>(c.perms);
    r.Start(d);
    r.Ctl({{"t", "reboot"}, {"mode", c.mode}});
    r.h->Close();
    std::vector<std::string> notices;
    for (const Json& j : r.wire.Texts("ctl")) notices.push_back(j["text"]);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(r.power->Modes(), c.rebooted);
    EXPECT_EQ(r.Refusals(), c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
  }
}

TEST(HandlerClipboard, WatcherSendsCustomerCopiesOnly) {
  Rig r;
  r.Start(r.Full());
  r.clipboard->Copy("from customer");
  Json sent = r.wire.WaitType("ctl", "clip");
  EXPECT_EQ(sent, Json({{"t", "clip"}, {"text", "from customer"}}));

  // The technician's text is set and never sent back.
  r.Ctl({{"t", "clip"}, {"text", "from tech"}});
  EXPECT_EQ(r.clipboard->Text(), "from tech");
  int reads = r.clipboard->SeqReads();
  // The watcher polls the clipboard's change count. Two more reads after each step let it notice
  // the change and deal with it before the next step overwrites the clipboard.
  ASSERT_TRUE(testing::WaitUntil([&] { return r.clipboard->SeqReads() >= reads + 2; }));
  // A picture moves the count without text; then text over the limit.
  r.clipboard->CopyPicture();
  reads = r.clipboard->SeqReads();
  ASSERT_TRUE(testing::WaitUntil([&] { return r.clipboard->SeqReads() >= reads + 2; }));
  r.clipboard->Copy(std::string((1 << 20) + 1, 'x'));
  reads = r.clipboard->SeqReads();
  ASSERT_TRUE(testing::WaitUntil([&] { return r.clipboard->SeqReads() >= reads + 2; }));
  // Shows that the watcher carries on after content it had to skip.
  r.clipboard->Copy("second");
  r.wire.WaitText("ctl", [](const Json& j) { return j.value("text", "") == "second"; });
  r.h->Close();
  std::vector<std::string> clips;
  for (const Json& j : r.wire.Texts("ctl")) clips.push_back(j["text"]);
  EXPECT_THAT(clips, ElementsAre("from customer", "second"));
  std::vector<Json> audits;
  for (auto& a : r.wire.Audits("clipboard")) audits.push_back(a.detail);
  // The order is left open because the watcher's task and the thread calling Handle both write
  // these events. The picture and the oversized text leave none, and "chars" gives a length, never
  // the text: "from customer" has 13.
  EXPECT_THAT(audits, ::testing::UnorderedElementsAre(Json({{"direction", "to_tech"}, {"chars", 13}}),
                                                      Json({{"direction", "to_customer"}, {"chars", 9}}),
                                                      Json({{"direction", "to_tech"}, {"chars", 6}})));
}

// A copy that one message cannot carry goes cut, between code points and
// no shorter than it must, with a note for the technician; the audit
// counts what was sent.
TEST(HandlerClipboard, ACopyOverOneMessageGoesCutWithANote) {
  Rig r;
  r.Start(r.Full());
  std::string text;
  while (text.size() < 70000) text += "\u00e9\"";  // "é" and a quote, which JSON escapes
  r.clipboard->Copy(text);
  Json clip = r.wire.WaitType("ctl", "clip");
  Json note = r.wire.WaitType("ctl", "notice");
  r.h->Close();
  ASSERT_FALSE(clip.is_null()) << "no clip arrived";
  const std::string sent = clip["text"];
  EXPECT_TRUE(text.starts_with(sent));
  EXPECT_LE(Encode(clip).size(), transport::kMaxMessage);
  EXPECT_GT(Encode(clip).size(), transport::kMaxMessage - 4);
  const int64_t chars = codePoints(sent);
  EXPECT_EQ(note["text"], "The customer copied " + std::to_string(codePoints(text)) +
                              " characters, more than one message carries: only the first " + std::to_string(chars) +
                              " were sent.");
  std::vector<Json> audits;
  for (auto& a : r.wire.Audits("clipboard")) audits.push_back(a.detail);
  EXPECT_THAT(audits, ElementsAre(Json({{"direction", "to_tech"}, {"chars", chars}})));
}

TEST(HandlerClipboard, PausedAndUngrantedCopies) {
  Rig r;
  auto perms = std::make_shared<testing::FakePerms>(std::vector<std::string>{"view"});
  Deps d = r.Full();
  d.Perms = perms;
  r.Start(d);
  r.clipboard->Copy("before the grant");
  int reads = r.clipboard->SeqReads();
  perms->Grant("clipboard");
  r.wire.WaitType("ctl", "clip");
  ASSERT_GT(r.clipboard->SeqReads(), reads);
  r.Pause(true);
  r.clipboard->Copy("while paused");
  reads = r.clipboard->SeqReads();
  ASSERT_TRUE(testing::WaitUntil([&] { return r.clipboard->SeqReads() >= reads + 2; }));
  r.Pause(false);
  reads = r.clipboard->SeqReads();
  ASSERT_TRUE(testing::WaitUntil([&] { return r.clipboard->SeqReads() >= reads + 2; }));
  r.h->Close();
  std::vector<std::string> clips;
  for (const Json& j : r.wire.Texts("ctl")) clips.push_back(j["text"]);
  EXPECT_THAT(clips, ElementsAre("before the grant"));
}

TEST(HandlerClipboard, ConsoleTextUpToAWholeMessage) {
  // A "ctl" message holds at most 64 KiB, so that limit comes before the
  // clipboard's own 1 MiB.
  Rig r;
  r.Start(r.Full());
  std::string text(65536 - 22, 'a');
  r.Ctl({{"t", "clip"}, {"text", text}});
  // One byte more makes the message 65537 bytes. It is refused before the clipboard is touched, so
  // the earlier text stays.
  r.Ctl({{"t", "clip"}, {"text", text + "b"}});
  EXPECT_EQ(r.clipboard->Sets(), 1);
  EXPECT_EQ(r.clipboard->Text(), text);
  EXPECT_THAT(r.Refusals(), ElementsAre("bad message"));
}

TEST(HandlerClose, ReleasesInputAndStopsTheWatcher) {
  Rig r;
  r.Start(r.Full());
  r.h->Close();
  EXPECT_THAT(r.input->Calls(), ElementsAre("release"));
  // Taken after Close, which has waited for the watcher to end, so the number must stay the same
  // despite the new copy.
  int reads = r.clipboard->SeqReads();
  r.clipboard->Copy("after close");
  r.h->Close();  // acts once
  // A message after Close reaches neither the injector nor anything else, so the single release
  // from Close remains the only call.
  r.Send("ctl", R"({"t":"release"})");
  EXPECT_THAT(r.input->Calls(), ElementsAre("release"));
  EXPECT_EQ(r.clipboard->SeqReads(), reads);
}

// The console's connection dropped with a key and a button down: they go up
// at once, not after the reconnect window.
TEST(HandlerClose, AStoppedTransportReleasesHeldInput) {
  Rig r;
  r.Start(r.Full());
  r.Ctl({{"t", "key"}, {"code", "ControlLeft"}, {"down", true}});
  r.Ctl({{"t", "btn"}, {"b", 0}, {"down", true}, {"x", -1}, {"y", -1}});
  r.h->TransportStopped();
  EXPECT_THAT(r.input->Calls(), ElementsAre("key ControlLeft down", "button 0 down", "release"));
}

// A folder listing whose reply hangs, deaf to cancellation, like a read on
// a dead network share: Close lets go of the held key before it waits for it.
TEST(HandlerClose, ReleasesInputBeforeWaitingForAStuckFileTask) {
  Rig r;
  Deps d = r.Full();
  d.FilesDir = "/nonexistent/received";  // nothing is received here
  r.Start(d);
  Signal stuck, letGo;
  // Blocks the task that sends the listing, inside its send. Other channels pass through, so only
  // the file task hangs.
  r.wire.OnText([&](const testing::ControlWire::Sent& m) {
    if (m.label != "file") return;
    stuck.Fire();
    (void)testing::WaitFor(letGo);
  });
  r.Ctl({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  r.Send("file", R"({"t":"list","path":"/"})");
  ASSERT_TRUE(testing::WaitFor(stuck));
  // Close can't return while the file task hangs, so it runs on its own thread and this one
  // watches for the release.
  std::jthread closing([&] { r.h->Close(); });
  bool released = testing::WaitUntil([&] { return r.input->Calls().size() == 2; });
  // Comes before any check, whatever the wait above gave: without it the file task would keep
  // Close waiting and the join would hang. The result is kept in "released" and checked
  // afterwards.
  letGo.Fire();
  closing.join();
  EXPECT_TRUE(released);
  EXPECT_THAT(r.input->Calls(), ElementsAre("key KeyA down", "release"));
}

}  // namespace
}  // namespace yvo::control
