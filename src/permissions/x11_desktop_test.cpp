/*
 * Runs the X11 checks against an Xvfb server with XTEST, one without it, and a display that can't
 * be opened. The checks open whatever DISPLAY names at the time of the call, so a ScopedDisplay
 * has to live through them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "permissions/readiness.h"
#include "testing/xvfb_process.h"

namespace yvo::permissions {
namespace {

// setenv is not thread-safe; these tests run before any other thread starts.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& name) {
    // Copied, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", name.c_str(), 1);
  }
  ~ScopedDisplay() {
    // Empty stands for a DISPLAY that was unset or empty; both end up unset.
    if (old_.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

TEST(X11Desktop, GrantsBothOnADisplayWithXTest) {
  if (!yvo::testing::XvfbProcess::Available()) GTEST_SKIP() << "no Xvfb";
  yvo::testing::XvfbProcess x;
  ASSERT_FALSE(x.Display().empty());
  // Declared after `x`, so DISPLAY is restored before the server object goes.
  ScopedDisplay env(x.Display());
  auto desktop = X11Desktop();
  EXPECT_TRUE(desktop->ScreenGranted());
  EXPECT_TRUE(desktop->ControlGranted());
}

TEST(X11Desktop, RefusesControlWithoutXTest) {
  if (!yvo::testing::XvfbProcess::Available()) GTEST_SKIP() << "no Xvfb";
  yvo::testing::XvfbProcess x({"-extension", "XTEST"});
  ASSERT_FALSE(x.Display().empty());
  ScopedDisplay env(x.Display());
  auto desktop = X11Desktop();
  // Reading a pixel needs no XTEST, so only control is refused.
  EXPECT_TRUE(desktop->ScreenGranted());
  EXPECT_FALSE(desktop->ControlGranted());
}

TEST(X11Desktop, GrantsNothingWithoutADisplay) {
  ScopedDisplay env(":unreachable");
  auto desktop = X11Desktop();
  EXPECT_FALSE(desktop->ScreenGranted());
  EXPECT_FALSE(desktop->ControlGranted());
}

}  // namespace
}  // namespace yvo::permissions
