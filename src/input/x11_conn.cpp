#include "input/x11_conn.h"

#include <mutex>

// LockDisplay, for the I/O error exit; last, since it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace yvo::input {

namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }
int IgnoreXIOError(Display*) { return 0; }

// Xlib's default handlers end the process on any protocol error and when a
// server goes away. Put ones that return in their place, unless the program
// already has its own; each connection's exit handler then decides.
void KeepXErrorsQuiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (XErrorHandler prev = XSetErrorHandler(IgnoreXError); prev != _XDefaultError) XSetErrorHandler(prev);
    if (XIOErrorHandler prev = XSetIOErrorHandler(IgnoreXIOError); prev != _XDefaultIOError)
      XSetIOErrorHandler(prev);
  });
}

}  // namespace

std::unique_ptr<XConn> XConn::Open(const std::string& name) {
  KeepXErrorsQuiet();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return nullptr;
  auto c = std::unique_ptr<XConn>(new XConn(d));
  XSetIOErrorExitHandler(d, &XConn::OnIOExit, c.get());
  return c;
}

XConn::~XConn() { XCloseDisplay(d_); }

void XConn::OnIOExit(Display* d, void* self) {
  static_cast<XConn*>(self)->dead_ = true;
  // Xlib calls this with its display lock released and the user lock taken,
  // and unlocks again once we return: balance the locks so that the dead
  // connection can still be closed.
  XUnlockDisplay(d);
  LockDisplay(d);
}

}  // namespace yvo::input
