/*
 * Runs the injector against a private Xvfb server and judges it only by what that server shows to
 * a second connection, d_: events at a focused window, pointer position and mask, and the keyboard
 * mapping. A typical test calls an operation, then reads what arrived through Events or
 * QueryPointer. Events empties the queue, so each check covers what came since the check before.
 * The tests without the fixture start their own servers, because they need one without XTEST or
 * one that dies midway.
 */
#include "input/xtest_injector.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None and friends as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <memory>
#include <thread>
#include <vector>

#include "testing/xvfb_process.h"

namespace yvo::input {
namespace {

using yvo::testing::XvfbProcess;

struct Pointer {
  int x, y;
  unsigned mask;
};

// A private X server with a focused full-screen window whose events the test
// reads, and the injector under test.
class XTestInjectorTest : public ::testing::Test {
 protected:
  // Without Xvfb the skip returns here, so d_ and inj_ are still null when TearDown runs.
  void SetUp() override {
    if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed: the XTest injector is not tested";
    xvfb_ = std::make_unique<XvfbProcess>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(xvfb_->Display().c_str());
    ASSERT_NE(d_, nullptr);
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, 0, 0);
    // StructureNotifyMask has to be selected before the window is mapped, or the MapNotify that
    // the loop below waits for would not be delivered.
    XSelectInput(d_, win_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(d_, win_);
    XEvent ev;
    do XNextEvent(d_, &ev);
    while (ev.type != MapNotify);
    // X refuses the focus to a window that isn't viewable yet, hence the wait for MapNotify first.
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    // Requests on separate connections have no order between them. The round trip makes sure the
    // focus is set before the injector sends its first key.
    XSync(d_, False);
    inj_ = std::make_unique<XTestInjector>(xvfb_->Display());
  }

  void TearDown() override {
    // The injector's destructor still talks to the server to release keys and restore keycodes, so
    // it goes first. xvfb_ lives until the fixture itself is destroyed.
    inj_.reset();
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // The events of `type` that reached the window so far. The injector has
  // synced, so a round trip of ours follows all of its events.
  std::vector<XEvent> Events(int type) {
    XSync(d_, False);
    std::vector<XEvent> out;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      // Events of other types are dropped, not kept: after Events(KeyPress), the releases that had
      // arrived with the presses can't be read any more.
      if (ev.type == type) out.push_back(ev);
    }
    return out;
  }

  // What the server's keyboard mapping gives for `kc` now (no modifiers).
  KeySym KeysymOf(unsigned kc) {
    // Asks the server each time, so keycodes the injector has remapped through its own connection
    // show their present keysym.
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(d_, KeyCode(kc), 1, &perCode);
    const KeySym ks = syms != nullptr && perCode > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return ks;
  }

  // Keysyms are looked up after the presses. If a keycode were remapped between two presses, both
  // would show the later keysym.
  std::vector<KeySym> PressedKeysyms() {
    std::vector<KeySym> out;
    for (const XEvent& ev : Events(KeyPress)) out.push_back(KeysymOf(ev.xkey.keycode));
    return out;
  }

  std::vector<unsigned> PressedButtons() {
    std::vector<unsigned> out;
    for (const XEvent& ev : Events(ButtonPress)) out.push_back(ev.xbutton.button);
    return out;
  }

  Pointer QueryPointer() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask};
  }

  std::unique_ptr<XvfbProcess> xvfb_;
  Display* d_ = nullptr;
  Window win_ = 0;
  std::unique_ptr<XTestInjector> inj_;
};

TEST_F(XTestInjectorTest, MoveLandsOnTheRectangle) {
  struct Case {
    Rect r;
    double fx, fy;
    int x, y;
  };
  // The expected pixel is the origin plus fraction * (size - 1), rounded: 0.25 * 1919 = 479.75
  // gives 480, and 0.75 * 1079 = 809.25 gives 809.
  const Case cases[] = {
      {{100, 50, 800, 600}, 0, 0, 100, 50},
      {{100, 50, 800, 600}, 1, 1, 899, 649},      // the last column and row, not beyond
      {{100, 50, 800, 600}, 0.5, 0.5, 500, 350},  // 499.5 and 349.5 rounded
      {{100, 50, 800, 600}, -3, 7, 100, 649},     // clamped
      {{0, 0, 1920, 1080}, 0.25, 0.75, 480, 809},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(inj_->Move(c.r, c.fx, c.fy));
    const Pointer p = QueryPointer();
    EXPECT_EQ(p.x, c.x) << c.fx << "," << c.fy;
    EXPECT_EQ(p.y, c.y) << c.fx << "," << c.fy;
  }
}

TEST_F(XTestInjectorTest, ButtonsMapToXButtonsAndCountClicks) {
  ASSERT_TRUE(inj_->Move({0, 0, 1920, 1080}, 0.5, 0.5));
  // 3 and -1 have no X button: the calls succeed but no press may arrive.
  for (int b : {0, 1, 2, 3, -1}) {
    ASSERT_TRUE(inj_->Button(b, true));
    ASSERT_TRUE(inj_->Button(b, false));
  }
  EXPECT_EQ(PressedButtons(), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(inj_->ClickCount(), 1);  // the last press was button 2 after button 1

  // Second press of button 2 in a row. The ignored 3 and -1 came in between and must not have
  // ended the series.
  ASSERT_TRUE(inj_->Button(2, true));
  ASSERT_TRUE(inj_->Button(2, false));
  EXPECT_EQ(inj_->ClickCount(), 2);
  ASSERT_TRUE(inj_->Button(0, true));
  EXPECT_EQ(inj_->ClickCount(), 1);
  // X numbers buttons from 1, so button 0 shows as Button1Mask and the released button 2 as
  // Button3Mask.
  EXPECT_EQ(QueryPointer().mask & (Button1Mask | Button3Mask), unsigned(Button1Mask));
  ASSERT_TRUE(inj_->Button(0, false));
}

TEST_F(XTestInjectorTest, WheelClicksPerFortyPixelsCarryingTheRest) {
  ASSERT_TRUE(inj_->Move({0, 0, 1920, 1080}, 0.5, 0.5));
  struct Step {
    int dx, dy;
    std::vector<unsigned> buttons;
  };
  // The steps share one injector, so their order matters. Each axis keeps its own rest: the 10
  // pixels left over by -150 sideways are still there in the last step, where -90 adds 30 and
  // completes a click.
  const Step steps[] = {
      {0, 2, {}},            // -2/3 is 0 pixels
      {0, 60, {}},           // -20 pixels: not yet a click
      {0, 60, {5}},          // -40 in all: one click down
      {0, 120, {5}},         // one browser notch
      {0, -360, {4, 4, 4}},  // +120 pixels up
      {0, -45, {}},          // +15 carried
      {0, -75, {4}},         // +40
      {240, 0, {7, 7}},      // -80 pixels: right
      {-150, 0, {6}},        // +50: one click left, 10 carried
      {-90, -120, {4, 6}},   // vertical first
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(inj_->Wheel(s.dx, s.dy));
    EXPECT_EQ(PressedButtons(), s.buttons) << s.dx << "," << s.dy;
  }
  // A hostile amount scrolls a bounded number of clicks, not millions.
  ASSERT_TRUE(inj_->Wheel(0, 2'000'000'000));
  // Unbounded, 2,000,000,000 / 3 / 40 would be over 16 million clicks.
  EXPECT_EQ(PressedButtons(), std::vector<unsigned>(50, 5));
}

TEST_F(XTestInjectorTest, KeysReachTheFocusedWindow) {
  struct Case {
    const char* name;
    KeySym sym;
  };
  const Case cases[] = {
      {"KeyA", XK_a},
      {"Digit1", XK_1},
      {"Enter", XK_Return},
      {"ArrowUp", XK_Up},
      {"NumpadEnter", XK_KP_Enter},
      {"ControlRight", XK_Control_R},
      {"Delete", XK_Delete},
      {"PrintScreen", XK_Print},
      {"ScrollLock", XK_Scroll_Lock},
      {"ContextMenu", XK_Menu},
      {"MetaLeft", XK_Super_L},
      {"F12", XK_F12},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(inj_->Key(c.name, true)) << c.name;
    ASSERT_TRUE(inj_->Key(c.name, false)) << c.name;
    // Comparing the whole list also shows that no extra key, such as a modifier, was pressed along
    // with the named one.
    EXPECT_EQ(PressedKeysyms(), std::vector<KeySym>{c.sym}) << c.name;
  }
  // Key names are case-sensitive.
  Result<> bad = inj_->Key("keya", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown key");
}

TEST_F(XTestInjectorTest, HeldModifierAppliesToTheNextKey) {
  ASSERT_TRUE(inj_->Key("ShiftLeft", true));
  ASSERT_TRUE(inj_->Key("KeyA", true));
  ASSERT_TRUE(inj_->Key("KeyA", false));
  ASSERT_TRUE(inj_->Key("ShiftLeft", false));
  const std::vector<XEvent> presses = Events(KeyPress);
  ASSERT_EQ(presses.size(), 2u);
  // KeysymOf gives the unshifted symbol, so this is XK_a even with Shift down. The modifier shows
  // only in the event's state.
  EXPECT_EQ(KeysymOf(presses[1].xkey.keycode), unsigned(XK_a));
  EXPECT_TRUE(presses[1].xkey.state & ShiftMask);
}

TEST_F(XTestInjectorTest, TextTypesEveryCharacter) {
  // Unicode keysyms are 0x01000000 + the code point.
  ASSERT_TRUE(inj_->Text("a\u00e9\u20ac\u0436\r\nb\tb\U0001F600"));
  // The mapping is read after all the typing, so the seven different characters besides Return
  // must still have their keysyms then. The carriage return gives no press of its own, and U+00E9
  // has the Latin-1 keysym instead of a 0x01000000 one.
  const std::vector<XEvent> presses = Events(KeyPress);
  std::vector<KeySym> typed;
  for (const XEvent& ev : presses) typed.push_back(KeysymOf(ev.xkey.keycode));
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_eacute, 0x010020ac, 0x01000436, XK_Return, XK_b, 0x01000009,
                                        XK_b, 0x0101f600}));

  inj_.reset();  // the spare keycodes are empty again
  for (const XEvent& ev : presses) {
    // An X keycode is the kernel's key code plus 8 here. Return is typed with the real Enter key,
    // whose mapping has to survive.
    if (ev.xkey.keycode != KEY_ENTER + 8) {
      EXPECT_EQ(KeysymOf(ev.xkey.keycode), unsigned(NoSymbol));
    }
  }
}

TEST_F(XTestInjectorTest, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  ASSERT_TRUE(inj_->Move({0, 0, 1920, 1080}, 0.5, 0.5));
  ASSERT_TRUE(inj_->Key("ControlLeft", true));
  ASSERT_TRUE(inj_->Key("ShiftLeft", true));
  ASSERT_TRUE(inj_->Key("KeyQ", true));
  ASSERT_TRUE(inj_->Button(0, true));
  ASSERT_TRUE(inj_->Button(2, true));
  const unsigned held = ControlMask | ShiftMask | Button1Mask | Button3Mask;
  EXPECT_EQ(QueryPointer().mask & held, held);
  // Empties the queue, so that the releases read below come from ReleaseAll alone.
  Events(KeyRelease);

  inj_->ReleaseAll();
  EXPECT_EQ(QueryPointer().mask & held, 0u);
  std::vector<KeySym> released;
  for (const XEvent& ev : Events(KeyRelease)) released.push_back(KeysymOf(ev.xkey.keycode));
  ASSERT_EQ(released.size(), 3u);
  // Only the ordinary key's place is checked; the two modifiers may follow in either order.
  EXPECT_EQ(released[0], unsigned(XK_q));  // modifiers last

  inj_->ReleaseAll();  // nothing held: nothing sent
  EXPECT_TRUE(Events(KeyRelease).empty());

  ASSERT_TRUE(inj_->Key("AltLeft", true));
  ASSERT_TRUE(inj_->Button(1, true));
  inj_.reset();  // the injector goes with nothing held
  // d_ is a separate connection, so the server's state can still be read after the injector is
  // gone.
  EXPECT_EQ(QueryPointer().mask & (Mod1Mask | Button2Mask), 0u);
}

TEST(XTestAvailableTest, NeedsADisplayWithXTest) {
  EXPECT_FALSE(XTestAvailable(":2147483"));
  if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbProcess with;
  XvfbProcess without({"-extension", "XTEST"});
  ASSERT_FALSE(with.Display().empty());
  ASSERT_FALSE(without.Display().empty());
  EXPECT_TRUE(XTestAvailable(with.Display()));
  EXPECT_FALSE(XTestAvailable(without.Display()));

  // Constructing succeeds even here; the error comes from the first operation, which opens the
  // display.
  XTestInjector inj(without.Display());
  Result<> r = inj.Key("KeyA", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoXTest));
  inj.ReleaseAll();
}

TEST_F(XTestInjectorTest, ConcurrentCallersAreSerialised) {
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    // The threads share one KeyZ, so a press may find it already down and a release may find it
    // already up. Both must still succeed.
    callers.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k) {
        EXPECT_TRUE(inj_->Move({0, 0, 1920, 1080}, k / 20.0, i / 4.0));
        EXPECT_TRUE(inj_->Key("KeyZ", k % 2 == 0));
        EXPECT_TRUE(inj_->Text("\u00e9"));
        inj_->ReleaseAll();
      }
    });
  }
  // Destroying a jthread joins it, so all callers have finished before the mask is read.
  callers.clear();
  EXPECT_EQ(QueryPointer().mask & ShiftMask, 0u);
}

TEST(XTestInjectorServerTest, LostServerIsAnErrorNotAnExit) {
  if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbProcess xvfb;
  ASSERT_FALSE(xvfb.Display().empty());
  XTestInjector inj(xvfb.Display());
  // Leaves a key held when the server dies, so the last ReleaseAll runs after a connection was
  // lost with something still down.
  ASSERT_TRUE(inj.Key("ShiftLeft", true));
  // Xlib's default answer to a lost connection is to exit the process, so reaching the checks
  // below is part of the test.
  xvfb.Kill();
  (void)inj.Move({0, 0, 100, 100}, 0.5, 0.5);  // finds the connection gone
  Result<> r = inj.Text("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoXTest));
  inj.ReleaseAll();
}

}  // namespace
}  // namespace yvo::input
