#include "portal/portal.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_portal.h"

namespace yvo::portal {
namespace {

using namespace std::chrono_literals;
using testing::FakePortal;
using Opts = std::map<std::string, std::string>;

// Polls, bounded by a safety limit so that a lost call fails instead of hanging.
void eventually(const std::function<bool()>& cond) {
  for (const auto until = Clock::now() + 20s; Clock::now() < until && !cond();)
    std::this_thread::sleep_for(5ms);
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  FakePortal& portal(FakePortal::Setup setup = {}) {
    fake_.reset();  // lets go of the name first
    fake_ = std::make_unique<FakePortal>(bus_.address(), setup);
    EXPECT_TRUE(fake_->Ready());
    return *fake_;
  }

  Options options() {
    return {.BusAddress = bus_.address(),
            .LoadToken = [this] { return saved_; },
            .SaveToken = [this](const std::string& t) { saved_ = t; }};
  }

  Result<std::shared_ptr<ScreenCast>> start(bool control, Duration limit = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    return Start(ctx, options(), control);
  }

  testing::PrivateBus bus_;
  std::unique_ptr<FakePortal> fake_;
  std::string saved_;
};

// Remembering a session is asked for only where the interface's version has
// it, and never on the sources of a remote-desktop session, which the
// portal refuses.
TEST_F(PortalTest, AsksForWhatTheDesktopCanGive) {
  struct Case {
    std::string name;
    bool control;
    unsigned remoteVersion, castVersion;
    std::string created;
    Opts devices, sources;
    bool controls;
    std::string keptToken;  // the token saved after the session started
  };
  const Opts plainSources = {{"types", "uint32 1"}, {"multiple", "false"}, {"cursor_mode", "uint32 2"}};
  Opts persistedSources = plainSources;
  persistedSources["persist_mode"] = "uint32 2";
  persistedSources["restore_token"] = "'saved'";
  const Case cases[] = {
      // A remembered remote-desktop session would be a standing grant of
      // input to whoever reads the token: never asked for, never kept.
      {"control on a current portal", true, 2, 4, "RemoteDesktop.CreateSession", {{"types", "uint32 3"}},
       plainSources, true, "saved"},
      {"control on RemoteDesktop 1", true, 1, 4, "RemoteDesktop.CreateSession", {{"types", "uint32 3"}},
       plainSources, true, "saved"},
      {"screen only", false, 2, 4, "ScreenCast.CreateSession", {}, persistedSources, false, "token-1"},
      {"screen only on ScreenCast 3", false, 2, 3, "ScreenCast.CreateSession", {}, plainSources, false, "saved"},
      {"control without RemoteDesktop", true, 0, 4, "ScreenCast.CreateSession", {}, persistedSources, false,
       "token-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal& fake = portal({.remoteVersion = c.remoteVersion, .castVersion = c.castVersion});
    saved_ = "saved";
    auto s = start(c.control);
    ASSERT_TRUE(s) << s.error().Text();
    std::vector<std::string> methods;
    for (const auto& call : fake.Calls()) methods.push_back(call.method);
    EXPECT_EQ(methods.front(), c.created);
    EXPECT_EQ(fake.Last("RemoteDesktop.SelectDevices"), c.devices);
    EXPECT_EQ(fake.Last("ScreenCast.SelectSources"), c.sources);
    EXPECT_EQ((*s)->Controls(), c.controls);
    EXPECT_EQ(saved_, c.keptToken);
    ASSERT_EQ((*s)->Streams().size(), 1u);
    const Stream st = (*s)->Streams()[0];
    EXPECT_EQ(std::vector<int>({int(st.Node), st.X, st.Y, st.W, st.H}),
              std::vector<int>({42, 100, 50, 640, 480}));
    (*s)->Close();
  }
}

// Tokens are single-use: each Start's token is the one the next session
// restores.
TEST_F(PortalTest, KeepsTheNewestRestoreToken) {
  FakePortal& fake = portal();
  for (const std::string expected : {"token-1", "token-2"}) {
    const std::string before = saved_;
    auto s = start(false);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(fake.Last("ScreenCast.SelectSources").count("restore_token"), before.empty() ? 0u : 1u);
    EXPECT_EQ(saved_, expected);
  }
}

TEST_F(PortalTest, TheCustomersCancelIsSaidAndNothingIsKept) {
  portal({.startResponse = 1});
  saved_ = "saved";
  auto s = start(true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDismissed)) << s.error().Text();
  EXPECT_EQ(saved_, "saved");

  portal({.startResponse = 2});
  s = start(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the desktop refused to share the screen");
}

TEST_F(PortalTest, AQuestionLeftOpenEndsWithTheContext) {
  portal({.answerStart = false});
  auto s = start(true, 300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().Text();
}

// Whatever is installed, the test's bus starts none of it: with a desktop
// around (DISPLAY set), the installed portal would answer otherwise.
TEST_F(PortalTest, TheTestsBusStartsNothingOfItsOwn) {
  EXPECT_EQ(bus_.ActivatableNames(), std::vector<std::string>{"org.freedesktop.DBus"});
}

TEST_F(PortalTest, WithoutAPortalTheErrorSaysSo) {
  auto s = start(true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNoPortal)) << s.error().Text();
}

TEST_F(PortalTest, TheDesktopEndingTheSessionIsSeen) {
  FakePortal& fake = portal();
  auto s = start(true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE((*s)->Closed().Fired());
  fake.CloseSession();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(Wait(ctx, (*s)->Closed()));
}

TEST_F(PortalTest, InputGoesOutInOrderOnlyWhenControlWasGranted) {
  FakePortal& fake = portal();
  auto s = start(true);
  ASSERT_TRUE(s) << s.error().Text();
  auto fd = (*s)->OpenPipeWire(Context::Background());
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_TRUE(fd->Valid());
  (*s)->PointerTo(42, 10.5, 20);
  (*s)->PointerButton(0x110, true);
  (*s)->Scroll(-2, 0);
  (*s)->Key(30, false);
  (*s)->Keysym(0xe9, true);
  const auto input = [&] {
    std::vector<std::string> got;
    for (const auto& c : fake.Calls())
      if (!c.args.empty()) got.push_back(c.method.substr(c.method.find('.') + 1) + " " + c.args);
    return got;
  };
  eventually([&] { return input().size() >= 9; });
  // First the warm-up, which makes the desktop's keyboard and pointer.
  EXPECT_EQ(input(), (std::vector<std::string>{"NotifyKeyboardKeycode 42 1", "NotifyKeyboardKeycode 42 0",
                                               "NotifyPointerMotion 0.0 0.0", "NotifyKeyboardKeycode 42 0",
                                               "NotifyPointerMotionAbsolute 42 10.5 20.0",
                                               "NotifyPointerButton 272 1", "NotifyPointerAxisDiscrete 0 -2",
                                               "NotifyKeyboardKeycode 30 0", "NotifyKeyboardKeysym 233 1"}));

  auto screenOnly = start(false);
  ASSERT_TRUE(screenOnly);
  (*screenOnly)->Key(30, true);
  (*s)->Key(31, true);  // after the other, on the session with control
  eventually([&] { return input().size() >= 10; });
  EXPECT_EQ(input().size(), 10u) << "a key went out without control";
  EXPECT_EQ(input().back(), "NotifyKeyboardKeycode 31 1");
}

// A pasted line of 1,500 characters into a desktop that takes each call in
// a millisecond: all 3,000 calls reach it, in order, and no key stays down.
TEST_F(PortalTest, APasteReachesABusyDesktopWhole) {
  FakePortal& fake = portal({.inputDelay = 1ms});
  auto s = start(true);
  ASSERT_TRUE(s) << s.error().Text();
  const auto keysyms = [&] {
    std::vector<std::string> got;
    for (const auto& c : fake.Calls())
      if (c.method == "RemoteDesktop.NotifyKeyboardKeysym") got.push_back(c.args);
    return got;
  };
  for (int i = 0; i < 1500; ++i) {
    (*s)->Keysym(0x61 + i % 26, true);
    (*s)->Keysym(0x61 + i % 26, false);
  }
  (*s)->ReleaseAll();
  (*s)->Key(31, true);  // the last call, once everything before it went
  eventually([&] { return fake.Calls().back().args == "31 1"; });
  const std::vector<std::string> got = keysyms();
  ASSERT_EQ(got.size(), 3000u);
  for (int i = 0; i < 1500; ++i) {
    const std::string sym = std::to_string(0x61 + i % 26);
    ASSERT_EQ(got[2 * i], sym + " 1") << i;
    ASSERT_EQ(got[2 * i + 1], sym + " 0") << i;
  }
}

}  // namespace
}  // namespace yvo::portal
