#include "portal/portal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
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
    return startFor({.control = control}, limit);
  }
  Result<std::shared_ptr<ScreenCast>> startFor(Needs needs, Duration limit = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    return Start(ctx, options(), needs);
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
  EXPECT_TRUE(Is(s.error(), ErrDesktopFailed)) << s.error().Text();
  EXPECT_NE(s.error().Text(), ErrDismissed.Text()) << "a failure reads as the customer's cancel";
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

// The words of the question each desktop shows, as seen on GNOME 43 (portal
// 1.16), GNOME 48 (1.20, with the Clipboard interface) and Plasma 6.3.
TEST_F(PortalTest, TheQuestionIsNamedInTheDesktopsOwnWords) {
  struct Case {
    std::string desktop;
    unsigned clipboardVersion;
    Needs needs;
    Question words;
  };
  const Case cases[] = {
      {"GNOME", 0, {}, {.title = "Screen Share", .share = "Share"}},
      {"GNOME", 0, {.control = true, .clipboard = true},
       {.title = "Remote desktop", .share = "Share", .interaction = "Allow remote interaction"}},
      {"ubuntu:GNOME", 1, {}, {.title = "Share Screen", .share = "Share"}},
      {"GNOME", 1, {.control = true},
       {.title = "Remote Desktop", .share = "Share", .interaction = "Allow Remote Interaction"}},
      {"GNOME", 1, {.clipboard = true},
       {.title = "Remote Desktop", .share = "Share", .clipboard = "Allow Clipboard Access"}},
      {"KDE", 0, {.control = true}, {.title = "Remote control requested", .share = "Share"}},
      {"KDE", 0, {}, {.share = "Share"}},
      {"sway", 0, {.control = true}, {.share = "Share"}},
      {"GNOME-Flashback", 0, {.control = true}, {.share = "Share"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop + " " + std::to_string(c.clipboardVersion) + (c.needs.control ? " control" : ""));
    portal({.clipboardVersion = c.clipboardVersion});
    Options opts = options();
    opts.Desktop = c.desktop;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    const Question q = Words(ctx, opts, c.needs);
    EXPECT_EQ(std::vector<std::string>({q.title, q.share, q.interaction, q.clipboard}),
              std::vector<std::string>({c.words.title, c.words.share, c.words.interaction, c.words.clipboard}));
  }
}

// Input alone, for a desktop that can't cast its screen: no sources asked.
TEST_F(PortalTest, InputAloneAsksForNoScreen) {
  FakePortal& fake = portal();
  auto s = startFor({.screen = false, .control = true});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Controls());
  EXPECT_EQ(fake.Last("ScreenCast.SelectSources").size(), 0u);
  EXPECT_EQ(fake.Last("RemoteDesktop.SelectDevices").at("types"), "uint32 3");
}

// The portal shares its clipboard with remote-desktop sessions that asked
// before Start, and only from its Clipboard interface's first version: a
// session for the screen and the clipboard is a remote-desktop one that asks
// for no devices (and, as every remote-desktop session, is not remembered).
TEST_F(PortalTest, AsksForTheClipboardWhereThePortalHasIt) {
  struct Case {
    std::string name;
    Needs needs;
    unsigned clipboardVersion;
    bool enabled;  // what the customer left switched on
    std::string created;
    std::string devices;  // SelectDevices' types, "" when not called
    bool asked, shares, controls;
  };
  const Case cases[] = {
      {"control and clipboard", {.control = true, .clipboard = true}, 1, true, "RemoteDesktop", "uint32 3", true,
       true, true},
      {"the clipboard without control", {.clipboard = true}, 1, true, "RemoteDesktop", "", true, true, false},
      {"control alone", {.control = true}, 1, true, "RemoteDesktop", "uint32 3", false, false, true},
      {"a portal without the interface", {.clipboard = true}, 0, true, "ScreenCast", "", false, false, false},
      {"switched off in the question", {.clipboard = true}, 1, false, "RemoteDesktop", "", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal& fake = portal({.clipboardVersion = c.clipboardVersion, .clipboardEnabled = c.enabled});
    auto s = startFor(c.needs);
    ASSERT_TRUE(s) << s.error().Text();
    std::vector<std::string> methods;
    for (const auto& call : fake.Calls()) methods.push_back(call.method);
    EXPECT_EQ(methods.front(), c.created + ".CreateSession");
    const auto devices = fake.Last("RemoteDesktop.SelectDevices");
    EXPECT_EQ(devices.count("types") ? devices.at("types") : "", c.devices);
    const auto requested = std::ranges::find(methods, "Clipboard.RequestClipboard");
    EXPECT_EQ(requested != methods.end(), c.asked);
    if (c.asked) {
      EXPECT_LT(requested, std::ranges::find(methods, "RemoteDesktop.Start")) << "asked after Start";
    }
    EXPECT_EQ((*s)->SharesClipboard(), c.shares);
    EXPECT_EQ((*s)->Controls(), c.controls);
    (*s)->Close();
  }
}

// Another program's copies are counted and read in a text type it offers;
// ours are not counted, and each program that pastes gets our text.
TEST_F(PortalTest, TheClipboardGoesBothWays) {
  FakePortal& fake = portal({.clipboardVersion = 1});
  auto s = startFor({.clipboard = true});
  ASSERT_TRUE(s) << s.error().Text();
  ScreenCast& session = **s;
  const auto read = [&] { return session.ReadClipboard(Context::Background(), 1 << 20); };
  const auto readType = [&] {
    for (const auto& c : std::views::reverse(fake.Calls()))
      if (c.method == "Clipboard.SelectionRead") return c.args;
    return std::string();
  };

  fake.Copy("h\u00e9llo");
  eventually([&] { return session.ClipboardChanges() == 1; });
  EXPECT_EQ(session.ClipboardChanges(), 1u);
  EXPECT_EQ(read().value_or("failed"), "h\u00e9llo");
  EXPECT_EQ(readType(), "'text/plain;charset=utf-8'");

  // An X11 program through Xwayland.
  fake.Copy("from xterm", {"TARGETS", "UTF8_STRING", "STRING"});
  eventually([&] { return session.ClipboardChanges() == 2; });
  EXPECT_EQ(read().value_or("failed"), "from xterm");
  EXPECT_EQ(readType(), "'UTF8_STRING'");

  // A picture: a change, and no text to read.
  const size_t calls = fake.Calls().size();
  fake.Copy("\x89PNG", {"image/png"});
  eventually([&] { return session.ClipboardChanges() == 3; });
  EXPECT_EQ(read().value_or("failed"), "");
  EXPECT_EQ(fake.Calls().size(), calls) << "read a picture";

  ASSERT_TRUE(session.WriteClipboard(Context::Background(), "from the technician"));
  EXPECT_EQ(fake.Last("Clipboard.SetSelection").at("mime_types").find("'text/plain;charset=utf-8'") !=
                std::string::npos,
            true);
  EXPECT_EQ(fake.Paste(), "from the technician");
  EXPECT_EQ(fake.Paste(), "from the technician") << "a second program pastes it too";
  std::this_thread::sleep_for(100ms);  // the owner change our own write caused has come
  EXPECT_EQ(session.ClipboardChanges(), 3u) << "our own write counted as the customer's copy";
}

TEST_F(PortalTest, AClipboardReadIsCutAndBounded) {
  {
    FakePortal& fake = portal({.clipboardVersion = 1});
    auto s = startFor({.clipboard = true});
    ASSERT_TRUE(s) << s.error().Text();
    fake.Copy(std::string(2 << 20, 'x'));
    eventually([&] { return (*s)->ClipboardChanges() == 1; });
    auto text = (*s)->ReadClipboard(Context::Background(), 1 << 20);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(text->size(), size_t(1 << 20));
  }
  FakePortal& silent = portal({.clipboardVersion = 1, .ownerSends = false});
  auto s = startFor({.clipboard = true});
  ASSERT_TRUE(s) << s.error().Text();
  silent.Copy("never sent");
  eventually([&] { return (*s)->ClipboardChanges() == 1; });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto text = (*s)->ReadClipboard(ctx, 1 << 20);
  ASSERT_FALSE(text);
  EXPECT_TRUE(Is(text.error(), ErrDeadlineExceeded)) << text.error().Text();
}

// Without the clipboard, or once the session ended, reading and writing
// fail instead of reaching the portal.
TEST_F(PortalTest, NoClipboardIsSaid) {
  FakePortal& fake = portal({.clipboardVersion = 1});
  auto without = start(true);
  ASSERT_TRUE(without) << without.error().Text();
  EXPECT_FALSE((*without)->WriteClipboard(Context::Background(), "x"));
  EXPECT_FALSE((*without)->ReadClipboard(Context::Background(), 10));
  auto with = startFor({.clipboard = true});
  ASSERT_TRUE(with) << with.error().Text();
  (*with)->Close();
  EXPECT_FALSE((*with)->WriteClipboard(Context::Background(), "x"));
  EXPECT_EQ(fake.Last("Clipboard.SetSelection").size(), 0u);
}

}  // namespace
}  // namespace yvo::portal
