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
inline const Error ErrDesktopFailed{"the desktop failed to share the screen"};

struct Options {
  std::string BusAddress;  // empty: the session bus
  std::string Desktop;     // XDG_CURRENT_DESKTOP, which names the question's words
  // The newest restore token, which lets the desktop skip its question next
  // time; tokens are single-use. Either may be absent.
  std::function<std::string()> LoadToken;
  std::function<void(const std::string&)> SaveToken;
};

// A started portal session: the streams of the screens the customer shared
// and, when allowed, remote input and the clipboard. Any thread may use it.
// The input goes to the desktop one call at a time, in order: while the
// desktop is behind, a call waits for room (a second at most; then a press is
// dropped, a release never).
class ScreenCast {
 public:
  virtual ~ScreenCast() = default;
  virtual std::vector<Stream> Streams() const = 0;
  // Whether the customer let the technician use the keyboard and pointer.
  virtual bool Controls() const = 0;
  // The PipeWire connection through which the streams' frames arrive.
  virtual Result<Fd> OpenPipeWire(const Context& ctx) = 0;
  // The desktop's clipboard, where the portal shares it (portal 1.17 and
  // later) with a session that asked for it.
  virtual bool SharesClipboard() const { return false; }
  // Counts the clipboard's changes by other programs since Start.
  virtual uint32_t ClipboardChanges() const { return 0; }
  // The clipboard's text, cut to `limit` bytes; "" when it holds no text.
  // Blocks until the owner has sent it or ctx ended.
  virtual Result<std::string> ReadClipboard(const Context& ctx, size_t limit);
  // Puts `text` on the clipboard; the desktop fetches it from us whenever a
  // program pastes it. Not counted as a change.
  virtual Result<> WriteClipboard(const Context& ctx, const std::string& text);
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

// What a session asks the desktop for besides the screen.
struct Needs {
  // False: input alone, as a desktop that can't cast its screen still gives
  // (Plasma without a GPU).
  bool screen = true;
  bool control = false;    // the keyboard and pointer
  bool clipboard = false;  // the clipboard, where the portal shares it
  bool operator==(const Needs&) const = default;
};

// The system's question as the desktop that asks it words it, for the
// customer to find: its title and the choices to make in it; each empty
// where the question lacks it (or where we don't know the desktop).
struct Question {
  std::string title;        // "Remote Desktop"
  std::string share;        // the button that shares: "Share"
  std::string interaction;  // the switch that allows input, for a session with control
  std::string clipboard;    // the switch that shares the clipboard, for one with the clipboard
  bool operator==(const Question&) const = default;
};
// Blocks for a few calls on the bus.
Question Words(const Context& ctx, const Options& opts, Needs needs);
// Whether this desktop's portal can share its clipboard (portal 1.17 and
// later); blocks for one call on the bus.
bool OffersClipboard(const Context& ctx, const Options& opts);

// Asks the desktop, which shows the customer its own question; blocks until
// the customer answered or ctx ended. ErrDismissed when the customer
// cancelled the question, ErrDesktopFailed when the desktop could not share.
Result<std::shared_ptr<ScreenCast>> Start(const Context& ctx, const Options& opts, Needs needs);

// The portal session of the agent's current session, shared by the
// readiness checks that start it, and the screen source and injector that
// use it. Any thread may call it; Ask returns at once.
class Sharing {
 public:
  using Starter = std::function<Result<std::shared_ptr<ScreenCast>>(const Context&, Needs needs)>;
  explicit Sharing(Starter start);
  ~Sharing();
  Sharing(const Sharing&) = delete;
  Sharing& operator=(const Sharing&) = delete;

  // Ends the session or question there is and asks the desktop anew.
  void Ask(Needs needs);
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
