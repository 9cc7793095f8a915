#include "input/xtest_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"
#include "input/internal/held.h"
#include "input/internal/linux_keys.h"
#include "input/keys.h"
#include "x11/conn.h"

namespace yvo::input {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kClickSeries = 400ms;
constexpr int kEvdevToX = 8;  // X keycode = evdev code + 8
constexpr KeyCode kReturn = KEY_ENTER + kEvdevToX;

// A display connection that has XTEST; empty without.
std::unique_ptr<x11::Conn> OpenWithXTest(const std::string& name) {
  std::unique_ptr<x11::Conn> c = x11::Conn::Open(name);
  int evBase, errBase, major, minor;
  if (!c || !XTestQueryExtension(c->Get(), &evBase, &errBase, &major, &minor)) return nullptr;
  return c;
}

// Keycodes that have no keysym, remapped to the characters being typed. A
// client looks the mapping up when it handles an event, possibly after we
// have remapped again: reusing a keycode that already has the keysym and
// otherwise rotating through all spare keycodes keeps each mapping in place
// for as long as possible.
class SpareKeys {
 public:
  void Find(Display* d) {
    codes_.clear();
    int min = 0, max = 0, perCode = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &perCode);
    if (map == nullptr) return;
    for (int kc = min; kc <= max; ++kc) {
      const KeySym* syms = map + size_t(kc - min) * perCode;
      if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; }))
        codes_.push_back(KeyCode(kc));
    }
    XFree(map);
    syms_.assign(codes_.size(), NoSymbol);
    next_ = 0;
  }

  // A keycode that types `ks` (mapped the same with and without Shift), or 0
  // when the keyboard has no spare keycode.
  KeyCode For(Display* d, KeySym ks) {
    if (codes_.empty()) return 0;
    for (size_t i = 0; i < codes_.size(); ++i)
      if (syms_[i] == ks) return codes_[i];
    const size_t i = next_;
    next_ = (next_ + 1) % codes_.size();
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(d, codes_[i], 2, both, 1);
    syms_[i] = ks;
    return codes_[i];
  }

  // Gives the keycodes we remapped their empty mapping back.
  void Restore(Display* d) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (size_t i = 0; i < codes_.size(); ++i)
      if (syms_[i] != NoSymbol) XChangeKeyboardMapping(d, codes_[i], 2, none, 1);
    syms_.assign(codes_.size(), NoSymbol);
  }

 private:
  std::vector<KeyCode> codes_;
  std::vector<KeySym> syms_;  // the keysym each spare keycode has now
  size_t next_ = 0;
};

void Tap(Display* d, KeyCode kc) {
  XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XTestFakeKeyEvent(d, kc, False, CurrentTime);
}

void Click(Display* d, unsigned button, int times) {
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

}  // namespace

bool XTestAvailable(const std::string& display) { return OpenWithXTest(display) != nullptr; }

struct XTestInjector::Impl {
  const std::string display;

  Mutex mu;  // guards everything below
  std::unique_ptr<x11::Conn> conn YVO_GUARDED_BY(mu);
  SpareKeys spare YVO_GUARDED_BY(mu);
  Held held YVO_GUARDED_BY(mu);                     // button numbers (0, 1, 2) and key names
  Clock::time_point lastDown YVO_GUARDED_BY(mu) {};  // the last button press
  int lastBtn YVO_GUARDED_BY(mu) = 0;
  int clicks YVO_GUARDED_BY(mu) = 0;

  ~Impl() {
    if (conn && conn->Ok()) {
      spare.Restore(conn->Get());
      XSync(conn->Get(), False);
    }
  }

  // The display, opened on first use and after the connection was lost.
  Result<Display*> Ready() YVO_REQUIRES(mu) {
    if (conn && conn->Ok()) return conn->Get();
    conn.reset();
    conn = OpenWithXTest(display);
    if (!conn) return Fail(ErrNoXTest);
    spare.Find(conn->Get());
    return conn->Get();
  }

  // Runs `post` with the display under the mutex, then waits until the
  // server has handled its events, so that the next request of any client
  // sees them. Each `post` states that it needs impl_->mu, which the
  // analysis cannot match with this mutex here: unchecked, and short.
  template <class F>
  Result<> Post(F post) YVO_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(mu);
    auto d = Ready();
    if (!d) return Fail(d.error());
    Result<> r = post(*d);
    XSync(*d, False);
    return r;
  }

  void CountClick(int b) YVO_REQUIRES(mu) {
    const Clock::time_point now = Clock::now();
    clicks = (b == lastBtn && now - lastDown < kClickSeries) ? clicks + 1 : 1;
    lastDown = now;
    lastBtn = b;
  }
};

XTestInjector::XTestInjector(std::string display) : impl_(new Impl{.display = std::move(display)}) {}
XTestInjector::~XTestInjector() { ReleaseAll(); }

Result<> XTestInjector::Move(const Rect& r, double xFrac, double yFrac) {
  return impl_->Post([&](Display* d) YVO_REQUIRES(impl_->mu) {
    const double x = Clamp01(xFrac) * (r.W - 1) + r.X;
    const double y = Clamp01(yFrac) * (r.H - 1) + r.Y;
    XTestFakeMotionEvent(d, -1, int(std::lround(x)), int(std::lround(y)), CurrentTime);
    return Ok();
  });
}

Result<> XTestInjector::Button(int button, bool down) {
  return impl_->Post([&](Display* d) YVO_REQUIRES(impl_->mu) {
    if (button < 0 || button > 2) return Ok();
    if (down) impl_->CountClick(button);
    impl_->held.Button(button, down);
    // X buttons 1, 2, 3 are left, middle, right, as the console's 0, 1, 2.
    XTestFakeButtonEvent(d, unsigned(button + 1), down, CurrentTime);
    return Ok();
  });
}

Result<> XTestInjector::Wheel(int dx, int dy) {
  return impl_->Post([&](Display* d) YVO_REQUIRES(impl_->mu) {
    const WheelClicks c = impl_->held.Wheel(dx, dy);
    Click(d, c.up > 0 ? 4 : 5, std::abs(c.up));
    Click(d, c.left > 0 ? 6 : 7, std::abs(c.left));
    return Ok();
  });
}

Result<> XTestInjector::Key(const std::string& name, bool down) {
  return impl_->Post([&](Display* d) YVO_REQUIRES(impl_->mu) -> Result<> {
    auto it = linuxKeys.find(name);
    if (it == linuxKeys.end()) return Fail("unknown key");
    impl_->held.Key(name, down);
    XTestFakeKeyEvent(d, it->second + kEvdevToX, down, CurrentTime);
    return Ok();
  });
}

Result<> XTestInjector::Text(const std::string& text) {
  const std::string clean = CleanText(text);
  return impl_->Post([&](Display* d) YVO_REQUIRES(impl_->mu) -> Result<> {
    for (size_t i = 0; i < clean.size();) {
      const int32_t cp = NextCodePoint(clean, i);
      const KeyCode kc = cp == '\n' ? kReturn : impl_->spare.For(d, KeysymFor(cp));
      if (kc == 0) return Fail("no spare keycode to type with");
      Tap(d, kc);
    }
    return Ok();
  });
}

void XTestInjector::ReleaseAll() {
  MutexLock lock(impl_->mu);
  const auto [keys, buttons] = impl_->held.TakeAll();
  // Nothing to release on a server we can't reach; its state went with it.
  if (!impl_->conn || !impl_->conn->Ok()) return;
  Display* d = impl_->conn->Get();
  for (const std::string& k : keys) XTestFakeKeyEvent(d, linuxKeys.at(k) + kEvdevToX, False, CurrentTime);
  for (int b : buttons) XTestFakeButtonEvent(d, unsigned(b + 1), False, CurrentTime);
  XSync(d, False);
}

int XTestInjector::ClickCount() const {
  MutexLock lock(impl_->mu);
  return impl_->clicks;
}

}  // namespace yvo::input
