// An X display connection that outlives its server, and traps for the
// protocol errors of calls made on it: the one place that sets Xlib's
// process-wide error handlers, for every package that keeps an X connection
// of its own (capture, the injector, the clipboard watcher). Not a door of
// any package: it carries Xlib types.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace yvo::x11 {

// One connection, used by one thread at a time. Protocol errors on it never
// end the process (outside a Trap they are ignored), and when its server goes
// away it is marked dead instead; it can still be closed then. Displays that
// others open keep the handlers the program had before.
class Conn {
 public:
  // Empty when the display can't be opened. name: such as ":1"; empty means $DISPLAY.
  static std::unique_ptr<Conn> Open(const std::string& name);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Display* Get() const { return d_; }
  Window Root() const { return DefaultRootWindow(d_); }
  // False once the server connection is lost.
  bool Ok() const { return !dead_; }

 private:
  explicit Conn(Display* d) : d_(d) {}
  static void OnIOExit(Display* d, void* self);

  Display* const d_;
  std::atomic<bool> dead_{false};
};

// While it lives, records the first protocol error that reaches this thread.
// Errors arrive late: XSync before reading Code. Traps nest; the innermost
// one records.
class Trap {
 public:
  Trap();
  ~Trap();
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;

  // The X error code; 0 while there was none.
  int Code() const { return code_; }

 private:
  int code_ = 0;
  int* prev_;
};

}  // namespace yvo::x11
