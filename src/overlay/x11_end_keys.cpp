#include "overlay/x11_end_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "x11/conn.h"
#include "x11/loop.h"

namespace yvo::overlay {

namespace {

constexpr unsigned kMods = ControlMask | Mod1Mask | ShiftMask;
// A grab matches the exact modifier state: also take the combination with
// Caps Lock and Num Lock (Mod2 on common layouts) on.
constexpr unsigned kLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

struct X11EndKeys::Impl {
  std::function<void()> onPress;
  std::unique_ptr<x11::Conn> conn;
  KeyCode key = 0;
  bool grabbed = false;
  std::unique_ptr<x11::Loop> loop;  // last: stops before the members it uses go

  ~Impl() {
    loop.reset();
    if (grabbed && conn->Ok()) {
      for (unsigned lock : kLocks) XUngrabKey(conn->Get(), key, kMods | lock, conn->Root());
      XSync(conn->Get(), False);
    }
  }

  bool Take() {
    Display* d = conn->Get();
    key = XKeysymToKeycode(d, XK_e);
    if (key == 0) return false;
    x11::Trap trap;
    for (unsigned lock : kLocks) XGrabKey(d, key, kMods | lock, conn->Root(), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    grabbed = true;
    return trap.Code() == 0 && conn->Ok();  // BadAccess: another program holds it
  }

  void Serve() {
    Display* d = conn->Get();
    while (conn->Ok() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress && ev.xkey.keycode == key) onPress();
    }
  }
};

std::unique_ptr<X11EndKeys> X11EndKeys::Grab(std::function<void()> onPress, const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->onPress = std::move(onPress);
  impl->conn = x11::Conn::Open(display);
  if (!impl->conn || !impl->Take()) return nullptr;
  impl->loop = std::make_unique<x11::Loop>(*impl->conn, [p = impl.get()] {
    p->Serve();
    return std::nullopt;
  });
  if (!impl->loop->Ok()) return nullptr;
  return std::unique_ptr<X11EndKeys>(new X11EndKeys(std::move(impl)));
}

X11EndKeys::X11EndKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11EndKeys::~X11EndKeys() = default;

}  // namespace yvo::overlay
