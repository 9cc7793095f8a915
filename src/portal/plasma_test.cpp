// KDE Plasma 6 through its real portal, in a rig of its own
// (YVO_RIG_DESKTOP=plasma devkit/wayland/with-rig.sh): the portal's question
// answered by the hand, input reaching a window in a session without the
// screen, and the screen, which KWin can't cast without a GPU, said to have
// failed rather than refused. Nothing is ever put in the permission store.
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/spawn.h"
#include "dbus/bus.h"
#include "portal/portal.h"

namespace yvo::portal {
namespace {

using namespace std::chrono_literals;

std::string rigPath(const std::string& name) { return std::string(std::getenv("YVO_RIG")) + "/" + name; }

// A helper of the rig's kit, ended with the test.
class helper {
 public:
  explicit helper(std::vector<std::string> args) {
    auto pid = Spawn({.path = "/usr/bin/python3", .args = std::move(args)});
    if (pid) pid_ = *pid;
  }
  ~helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Its exit status, once it has ended within the limit; -1 otherwise.
  int Wait(Duration limit) {
    for (const auto until = Clock::now() + limit; pid_ > 0 && Clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
};

// The test window's log has a line with all of `parts`.
bool logged(const std::string& log, const std::vector<std::string>& parts, Duration limit = 10s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
  }
  return false;
}

class Plasma : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("YVO_RIG"), nullptr) << "run in devkit/wayland/with-rig.sh with YVO_RIG_DESKTOP=plasma";
    opts_.Desktop = std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "";
  }

  Result<std::shared_ptr<ScreenCast>> share(Needs needs, const std::string& answer = "share") {
    helper hand({rigPath("kit/kde_hand.py"), answer, "--wait", "30"});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 40s);
    return Start(ctx, opts_, needs);
  }

  Options opts_;
};

TEST_F(Plasma, InputReachesAWindowWithoutTheScreen) {
  const std::string log = rigPath("tmp/plasma-window.jsonl");
  helper window({rigPath("kit/test_window.py"), log});
  ASSERT_TRUE(logged(log, {"\"ready\""}, 20s)) << "the test window did not come up";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_EQ(Words(ctx, opts_, {.control = true}),
            (Question{.title = "Remote control requested", .share = "Share"}))
      << "the hand found the dialog by this title";

  auto s = share({.screen = false, .control = true});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Controls());
  (*s)->Key(KEY_A, true);
  (*s)->Key(KEY_A, false);
  EXPECT_TRUE(logged(log, {"\"key-press\"", "\"keyval\": \"a\""})) << "the key never came";
  (*s)->Keysym(0x62, true);  // b
  (*s)->Keysym(0x62, false);
  EXPECT_TRUE(logged(log, {"\"key-press\"", "\"keyval\": \"b\""})) << "the keysym never came";
  (*s)->PointerButton(BTN_LEFT, true);
  (*s)->PointerButton(BTN_LEFT, false);
  EXPECT_TRUE(logged(log, {"\"button-release\"", "\"button\": 1"})) << "the click never came";
  (*s)->Close();
}

TEST_F(Plasma, TheCustomersCancelAndTheScreensFailureAreToldApart) {
  auto cancelled = share({.screen = false, .control = true}, "cancel");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrDismissed)) << cancelled.error().Text();

  auto screen = share({.control = true});
  ASSERT_FALSE(screen) << "KWin cast its screen: is there a render node?";
  EXPECT_TRUE(Is(screen.error(), ErrDesktopFailed)) << screen.error().Text();
}

// Portal 1.20 gives every unsandboxed program the same empty app id: an
// entry for it would let them all in without a question.
TEST_F(Plasma, NothingIsPreauthorised) {
  auto bus = dbus::Bus::Open(dbus::Bus::Kind::Session);
  ASSERT_TRUE(bus) << bus.error().Text();
  auto found = (*bus)->Invoke(Context::Background(),
                              {.dest = "org.freedesktop.impl.portal.PermissionStore",
                               .path = "/org/freedesktop/impl/portal/PermissionStore",
                               .iface = "org.freedesktop.impl.portal.PermissionStore",
                               .method = "Lookup",
                               .args = g_variant_new("(ss)", "kde-authorized", "remote-desktop")});
  ASSERT_FALSE(found) << "the permission store lets programs share without asking";
  EXPECT_NE(found.error().Text().find("No entry"), std::string::npos)
      << "no permission store to look in: " << found.error().Text();
}

}  // namespace
}  // namespace yvo::portal
