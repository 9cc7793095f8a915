/*
 * Runs the overlay against an Xvfb server and judges it by pixels and clicks seen through the
 * fixture's own connection. The tests supply the monitor's rectangle through a locked variable, so
 * changing it acts as a monitor switch. Because drawing happens on another thread, an expected
 * colour is polled for; a check that something is absent mostly follows such a wait and reads the
 * screen once.
 */
#include "overlay/x11_overlay.h"

#include "testing/xvfb_test.h"  // gtest before Xlib, whose macros break it

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

namespace yvo::overlay {
namespace {

using namespace std::chrono_literals;

// The laser and frame colours must equal those MakeWindows allocates, since pixels are compared
// exactly.
constexpr unsigned long kBlack = 0x000000, kLaser = 0xe53935, kFrame = 0xffb300;

class X11OverlayTest : public yvo::testing::XvfbTest {
 protected:
  void TearDown() override {
    // The overlay goes before the fixture is torn down, so its destructor can still reach the
    // server.
    overlay_.reset();
    XvfbTest::TearDown();
  }

  X11Overlay& Open() {
    // The returned reference is valid until overlay_ is reset or replaced.
    overlay_ = X11Overlay::Open(
        [this] {
          std::lock_guard l(mu_);
          return monitor_;
        },
        xvfb_->Display());
    EXPECT_TRUE(overlay_);
    return *overlay_;
  }

  unsigned long PixelAt(int x, int y) {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    // No masked 24-bit pixel can equal this, so a failed read matches no colour.
    if (img == nullptr) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  // The overlay draws on its own thread: wait (bounded) for the screen to show it.
  bool Shows(int x, int y, unsigned long rgb) {
    // Five seconds leave room for the 500 ms monitor check and the dot's 2 s.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (PixelAt(x, y) == rgb) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "(" << x << ", " << y << ") shows " << std::hex << PixelAt(x, y) << ", not " << rgb;
    return false;
  }

  std::mutex mu_;  // guards monitor_, which the overlay's thread reads
  capture::Monitor monitor_{.W = 1920, .H = 1080};
  std::unique_ptr<X11Overlay> overlay_;
};

TEST_F(X11OverlayTest, MarksDotAndFrameShowOnTheSharedMonitor) {
  struct Case {
    capture::Monitor m;
  };
  // The second monitor doesn't start at the screen's origin, so drawing that ignored its offset
  // would fail.
  for (Case c : {Case{{.W = 1920, .H = 1080}}, Case{{.X = 960, .W = 960, .H = 540}}}) {
    SCOPED_TRACE(::testing::Message() << "monitor at " << c.m.X << "," << c.m.Y << " " << c.m.W << "x" << c.m.H);
    {
      std::lock_guard l(mu_);
      monitor_ = c.m;
    }
    X11Overlay& o = Open();
    auto at = [&](double fx, double fy) {
      // The same rounding as ToPixel: on the second monitor (0.5, 0.5) is 960 + 480 = 1440 across
      // and 270 down.
      return std::pair{c.m.X + int(std::lround(fx * (c.m.W - 1))), c.m.Y + int(std::lround(fy * (c.m.H - 1)))};
    };
    o.Mark({{0.25, 0.5}, {0.75, 0.5}});
    auto [midX, midY] = at(0.5, 0.5);
    EXPECT_TRUE(Shows(midX, midY, kLaser));
    EXPECT_EQ(PixelAt(midX, midY - 20), kBlack);
    EXPECT_EQ(PixelAt(at(0.1, 0.5).first, midY), kBlack) << "the stroke ends where its points do";

    o.Point(0.1, 0.9);
    auto [dotX, dotY] = at(0.1, 0.9);
    EXPECT_TRUE(Shows(dotX, dotY, kLaser));
    // The dot reaches only 9 pixels from its centre.
    EXPECT_EQ(PixelAt(dotX + 20, dotY), kBlack);

    o.Frame(true);
    EXPECT_TRUE(Shows(c.m.X + 1, c.m.Y + 1, kFrame));
    EXPECT_TRUE(Shows(midX, c.m.Y + c.m.H - 2, kFrame));
    // The frame is 4 pixels thick, so 1 pixel in is on it and 10 pixels in is inside it.
    EXPECT_EQ(PixelAt(c.m.X + 10, c.m.Y + 10), kBlack);
    if (c.m.X > 0) {
      EXPECT_EQ(PixelAt(c.m.X - 2, c.m.Y + 1), kBlack) << "nothing beyond the monitor";
    }

    o.Clear();
    EXPECT_TRUE(Shows(midX, midY, kBlack));
    EXPECT_TRUE(Shows(dotX, dotY, kBlack));
    EXPECT_EQ(PixelAt(c.m.X + 1, c.m.Y + 1), kFrame) << "Clear leaves the frame";
    o.Frame(false);
    EXPECT_TRUE(Shows(c.m.X + 1, c.m.Y + 1, kBlack));
    // Closed here so that the next case doesn't open its overlay while this one is still on
    // screen.
    overlay_.reset();
  }
}

// The source opens after the session has asked for the frame, and the
// technician may switch monitors: the overlay follows without being told.
TEST_F(X11OverlayTest, FollowsTheSharedMonitorAndForgetsMarksOfAnother) {
  {
    std::lock_guard l(mu_);
    monitor_ = {};  // the source is not open yet
  }
  X11Overlay& o = Open();
  o.Frame(true);
  // Nothing is expected to appear, so there is no colour to wait for and a fixed pause has to do.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(PixelAt(1, 1), kBlack);
  {
    std::lock_guard l(mu_);
    monitor_ = {.W = 960, .H = 540};
  }
  // No call announces the new size; the overlay finds it at its next periodic check.
  EXPECT_TRUE(Shows(1, 1, kFrame));
  o.Mark({{0.25, 0.5}, {0.75, 0.5}});
  EXPECT_TRUE(Shows(480, 270, kLaser));
  {
    std::lock_guard l(mu_);
    monitor_ = {.X = 960, .W = 960, .H = 540};
  }
  EXPECT_TRUE(Shows(961, 1, kFrame));
  EXPECT_TRUE(Shows(1, 1, kBlack));
  // One read is enough: Serve drops the strokes before it draws the frame at the new place, and
  // that frame has been seen.
  EXPECT_EQ(PixelAt(960 + 480, 270), kBlack) << "a mark followed to another monitor";
  EXPECT_EQ(PixelAt(480, 270), kBlack);
}

TEST_F(X11OverlayTest, ClicksGoToTheWindowBeneath) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ButtonPressMask;
  // Covers the screen and asks for button presses, so any click the overlay lets through lands
  // here.
  const Window beneath = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapWindow(d_, beneath);
  XSync(d_, False);
  X11Overlay& o = Open();
  o.Mark({{0.0, 0.5}, {1.0, 0.5}});
  o.Point(0.5, 0.5);
  o.Frame(true);
  ASSERT_TRUE(Shows(959, 539, kLaser));
  ASSERT_TRUE(Shows(1, 1, kFrame));
  // In turn a point on the dot, on the stroke alone and on the frame.
  for (auto [x, y] : {std::pair{959, 539}, std::pair{300, 539}, std::pair{1, 1}}) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
    XEvent ev;
    bool got = false;
    for (auto end = std::chrono::steady_clock::now() + 5s; !got && std::chrono::steady_clock::now() < end;) {
      // Takes only this window's presses; the loop waits because the event may still be on its
      // way.
      if (XCheckTypedWindowEvent(d_, beneath, ButtonPress, &ev))
        got = true;
      else
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(got) << "a click at " << x << "," << y << " was taken by the overlay";
    EXPECT_EQ(ev.xbutton.x_root, x);
    EXPECT_EQ(ev.xbutton.y_root, y);
  }
}

TEST_F(X11OverlayTest, TheDotGoesAfterAWhileAndOnlyTheNewestStrokesStay) {
  X11Overlay& o = Open();
  o.Point(0.5, 0.5);
  EXPECT_TRUE(Shows(960, 540, kLaser));
  EXPECT_TRUE(Shows(960, 540, kBlack));  // within a few seconds, with no new position

  // 100 strokes, each a row of its own: the first 36 go.
  for (int i = 0; i < 100; ++i) o.Mark({{0.1, (i + 1) / 102.0}, {0.9, (i + 1) / 102.0}});
  auto row = [](int i) { return int(std::lround((i + 1) / 102.0 * 1079)); };
  EXPECT_TRUE(Shows(960, row(99), kLaser));
  // Strokes 36 to 99 are the 64 kept. Row 36 is at y = 391 and row 35, the last one dropped, at y
  // = 381.
  EXPECT_TRUE(Shows(960, row(36), kLaser));
  EXPECT_EQ(PixelAt(960, row(35)), kBlack);
  EXPECT_EQ(PixelAt(960, row(0)), kBlack);
}

TEST(X11OverlayNoServerTest, NoDisplayNoOverlay) {
  // No server is expected at this display, so Open returns empty before it ever uses the callback.
  EXPECT_FALSE(X11Overlay::Open([] { return capture::Monitor{}; }, ":4987"));
}

}  // namespace
}  // namespace yvo::overlay
