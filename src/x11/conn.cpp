#include "x11/conn.h"

#include "base/mutex.h"

#include <mutex>
#include <set>

// LockDisplay and Xlib's default handlers; last, since it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace yvo::x11 {

namespace {

// The innermost open trap of this thread.
thread_local int* tlsTrap = nullptr;

// Xlib's handlers are process-wide, and its defaults end the process on any
// protocol error (a BadMatch from a grab that raced a resolution change, say)
// and when a server goes away. Ours decide for our own displays and pass the
// others on to the handlers the program had (a GUI toolkit's, say), or ignore
// them where that was Xlib's default.
struct Handlers {
  std::atomic<XErrorHandler> prevError{nullptr};
  std::atomic<XIOErrorHandler> prevIO{nullptr};
  Mutex mu;
  // A multiset: a closed display's address may be reused by a new one
  // before the closing thread removes it.
  std::multiset<Display*> ours YVO_GUARDED_BY(mu);

  bool Ours(Display* d) {
    MutexLock lock(mu);
    return ours.contains(d);
  }
};

// Never destroyed: a handler may run while the process exits.
Handlers& handlers() {
  static Handlers* h = new Handlers;
  return *h;
}

int OnError(Display* d, XErrorEvent* e) {
  if (tlsTrap != nullptr) {
    if (*tlsTrap == 0) *tlsTrap = e->error_code;
    return 0;
  }
  XErrorHandler prev = handlers().prevError;
  if (prev == nullptr || handlers().Ours(d)) return 0;
  return prev(d, e);
}

// Returning lets the display's exit handler decide: ours marks the
// connection dead, Xlib's default one ends the process.
int OnIOError(Display* d) {
  XIOErrorHandler prev = handlers().prevIO;
  if (prev == nullptr || handlers().Ours(d)) return 0;
  return prev(d);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (XErrorHandler prev = XSetErrorHandler(OnError); prev != _XDefaultError) handlers().prevError = prev;
    if (XIOErrorHandler prev = XSetIOErrorHandler(OnIOError); prev != _XDefaultIOError) handlers().prevIO = prev;
  });
}

}  // namespace

std::unique_ptr<Conn> Conn::Open(const std::string& name) {
  InstallHandlers();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return nullptr;
  {
    MutexLock lock(handlers().mu);
    handlers().ours.insert(d);
  }
  auto c = std::unique_ptr<Conn>(new Conn(d));
  XSetIOErrorExitHandler(d, &Conn::OnIOExit, c.get());
  return c;
}

Conn::~Conn() {
  // Still ours while closing: closing a dead connection may report its loss again.
  XCloseDisplay(d_);
  MutexLock lock(handlers().mu);
  handlers().ours.erase(handlers().ours.find(d_));
}

void Conn::OnIOExit(Display* d, void* self) {
  static_cast<Conn*>(self)->dead_ = true;
  // Xlib calls this with its display lock released and the user lock taken,
  // and its caller unlocks again once we return. Give back the user lock and
  // retake the display lock, so that the locks balance and the dead
  // connection can still be closed, from another thread too.
  XUnlockDisplay(d);
  LockDisplay(d);
}

Trap::Trap() : prev_(tlsTrap) { tlsTrap = &code_; }

Trap::~Trap() { tlsTrap = prev_; }

}  // namespace yvo::x11
