// An X display connection that outlives its server: the X11 parts of the
// agent that keep a connection of their own (the injector here, the
// clipboard watcher) use this one helper. Not a door of the input package:
// it carries Xlib types.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace yvo::input {

// One connection, used by one thread at a time. When its server goes away
// it is marked dead instead of Xlib ending the process; it can still be
// closed then.
class XConn {
 public:
  // Empty when the display can't be opened. name: such as ":1"; empty means $DISPLAY.
  static std::unique_ptr<XConn> Open(const std::string& name);
  ~XConn();
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  Display* Get() const { return d_; }
  // False once the server connection is lost.
  bool Ok() const { return !dead_; }

 private:
  explicit XConn(Display* d) : d_(d) {}
  static void OnIOExit(Display* d, void* self);

  Display* const d_;
  std::atomic<bool> dead_{false};
};

}  // namespace yvo::input
