#include "overlay/x11_end_keys.h"

#include "testing/xvfb_test.h"  // gtest before Xlib, whose macros break it

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace yvo::overlay {
namespace {

using namespace std::chrono_literals;

class X11EndKeysTest : public yvo::testing::XvfbTest {
 protected:
  // Presses the keys in order and releases them in reverse.
  void Press(const std::vector<KeySym>& keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, k), True, CurrentTime);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, *k), False, CurrentTime);
    XSync(d_, False);
  }

  // Waits (bounded) until presses_ reaches want; then a moment more, so that
  // a press counted twice shows.
  int PressesAfter(int want) {
    for (auto end = std::chrono::steady_clock::now() + 5s; presses_ < want && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    return presses_;
  }

  std::unique_ptr<X11EndKeys> Grab() {
    return X11EndKeys::Grab([this] { ++presses_; }, xvfb_->Display());
  }

  std::atomic<int> presses_{0};
};

TEST_F(X11EndKeysTest, TheCombinationAloneEndsAlsoWithCapsLockOn) {
  auto keys = Grab();
  ASSERT_TRUE(keys);
  Press({XK_Control_L, XK_Alt_L, XK_e});  // no Shift: not ours
  Press({XK_Shift_L, XK_e});
  Press({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_e});
  EXPECT_EQ(PressesAfter(1), 1);
  Press({XK_Caps_Lock});
  Press({XK_Shift_L, XK_Alt_R, XK_Control_R, XK_e});
  Press({XK_Caps_Lock});
  EXPECT_EQ(PressesAfter(2), 2);
}

TEST_F(X11EndKeysTest, HeldByAnotherProgramIsNoGrabAndReleasedOnceGone) {
  auto first = Grab();
  ASSERT_TRUE(first);
  EXPECT_FALSE(Grab()) << "two programs cannot hold the same combination";
  first.reset();
  auto second = Grab();
  ASSERT_TRUE(second) << "the combination was not let go";
  Press({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_e});
  EXPECT_EQ(PressesAfter(1), 1);
}

TEST(X11EndKeysNoServerTest, NoDisplayNoGrab) {
  EXPECT_FALSE(X11EndKeys::Grab([] {}, ":4987"));
}

}  // namespace
}  // namespace yvo::overlay
