// The desktop portal (xdg-desktop-portal) on Wayland: one session that
// shares the screens the customer chooses in the system's own question and,
// when control is allowed, their keyboard and pointer. The screen source,
// the injector and the readiness checks of the Wayland path are built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/signal.h"

namespace yvo::portal {

// One shared monitor: its PipeWire node and its place on the desktop.
struct Stream {
  uint32_t Node = 0;
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
};

inline const Error ErrDismissed{"the system's question was closed without sharing the screen"};
inline const Error ErrNoPortal{"this desktop has no screen-sharing portal"};

struct Options {
  std::string BusAddress;  // empty: the session bus
  // The newest restore token, which lets the desktop skip its question next
  // time; tokens are single-use. Either may be absent.
  std::function<std::string()> LoadToken;
  std::function<void(const std::string&)> SaveToken;
};

// A started portal session: the streams of the screens the customer shared
// and, when allowed, remote input. Any thread may use it. The input goes to
// the desktop one call at a time, in order: while the desktop is behind, a
// call waits for room (a second at most; then a press is dropped, a release
// never).
class ScreenCast {
 public:
  virtual ~ScreenCast() = default;
  virtual std::vector<Stream> Streams() const = 0;
  // Whether the customer let the technician use the keyboard and pointer.
  virtual bool Controls() const = 0;
  // The PipeWire connection through which the streams' frames arrive.
  virtual Result<Fd> OpenPipeWire(const Context& ctx) = 0;
  // Fires when the desktop ends the session, or Close did.
  virtual Signal Closed() const = 0;
  virtual void Close() = 0;

  // Absolute position in the stream's pixels.
  virtual void PointerTo(uint32_t node, double x, double y) = 0;
  // Linux evdev codes (BTN_LEFT, KEY_A, ...).
  virtual void PointerButton(int code, bool down) = 0;
  // Wheel clicks; positive: down and right.
  virtual void Scroll(int vertical, int horizontal) = 0;
  virtual void Key(int code, bool down) = 0;
  virtual void Keysym(uint32_t keysym, bool down) = 0;
  // Lets go of every key and button the desktop has down from us, also one
  // whose release it never took. Does not wait.
  virtual void ReleaseAll() = 0;
};

// Asks the desktop, which shows the customer its own question (for the
// screen, and with `control` for remote input too); blocks until the
// customer answered or ctx ended. ErrDismissed when the customer cancelled.
Result<std::shared_ptr<ScreenCast>> Start(const Context& ctx, const Options& opts, bool control);

// The portal session of the agent's current session, shared by the
// readiness checks that start it, and the screen source and injector that
// use it. Any thread may call it; Ask returns at once.
class Sharing {
 public:
  using Starter = std::function<Result<std::shared_ptr<ScreenCast>>(const Context&, bool control)>;
  explicit Sharing(Starter start);
  ~Sharing();
  Sharing(const Sharing&) = delete;
  Sharing& operator=(const Sharing&) = delete;

  // Ends the session or question there is and asks the desktop anew.
  void Ask(bool control);
  // The started session; null while asking, after a refusal and once the
  // desktop ended it.
  std::shared_ptr<ScreenCast> Current() const;
  // Why the last question ended without a session; empty while none did.
  std::string Refusal() const;
  // Ends the session or question there is.
  void End();

 private:
  void stop() YVO_REQUIRES(askMu_);

  const Starter start_;
  // One Ask or End at a time. Taken before mu_ (stop holds both); the
  // question's thread takes only mu_, so joining it under askMu_ is safe.
  Mutex askMu_ YVO_ACQUIRED_BEFORE(mu_);
  std::jthread asking_ YVO_GUARDED_BY(askMu_);
  CancelFunc cancel_ YVO_GUARDED_BY(askMu_);  // ends the question in progress
  mutable Mutex mu_;
  std::shared_ptr<ScreenCast> current_ YVO_GUARDED_BY(mu_);
  std::string refusal_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::portal
