#include "clipboard/x11_clipboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "clipboard/internal/run.h"
#include "x11/conn.h"
#include "x11/loop.h"

namespace yvo::clipboard {

namespace {

using namespace std::chrono_literals;

constexpr const char* kXclip = "/usr/bin/xclip";
constexpr size_t kMaxText = 1 << 20;
constexpr auto kXclipLimit = 5s;     // a clipboard owner that does not answer
constexpr auto kOwnChangeWait = 1s;  // the owner change that follows our own write

}  // namespace

struct X11Clipboard::Impl {
  std::string display;
  std::unique_ptr<x11::Conn> conn;  // the watcher's alone once it runs
  int fixesEvent = 0;

  Mutex mu;  // guards seq and owned
  std::condition_variable changed;
  uint32_t seq YVO_GUARDED_BY(mu) = 0;
  bool owned YVO_GUARDED_BY(mu) = false;  // whether some client owns CLIPBOARD

  std::unique_ptr<x11::Loop> watcher;  // last: stops before the members it uses go

  // With display ":1", {"-i"} becomes -selection clipboard -i -display :1; an empty display adds
  // nothing, which leaves xclip to use $DISPLAY.
  std::vector<std::string> XclipArgs(std::initializer_list<const char*> more) const {
    std::vector<std::string> args = {"-selection", "clipboard"};
    args.insert(args.end(), more.begin(), more.end());
    if (!display.empty()) args.insert(args.end(), {"-display", display});
    return args;
  }

  void Changed(bool hasOwner) {
    {
      MutexLock lock(mu);
      ++seq;
      owned = hasOwner;
    }
    changed.notify_all();
  }

  void HandlePending() {
    Display* d = conn->Get();
    while (conn->Ok() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == fixesEvent + XFixesSelectionNotify)
        Changed(reinterpret_cast<const XFixesSelectionNotifyEvent*>(&ev)->owner != None);
    }
  }
};

std::unique_ptr<X11Clipboard> X11Clipboard::Open(const std::string& display) {
  if (access(kXclip, X_OK) != 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->conn = x11::Conn::Open(display);
  if (!impl->conn) return nullptr;
  Display* d = impl->conn->Get();
  int errorBase = 0;
  if (!XFixesQueryExtension(d, &impl->fixesEvent, &errorBase)) return nullptr;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  {
    MutexLock lock(impl->mu);  // not shared yet: for the analysis only
    impl->owned = XGetSelectionOwner(d, clipboard) != None;
  }
  XSync(d, False);
  if (!impl->conn->Ok()) return nullptr;
  impl->watcher = std::make_unique<x11::Loop>(*impl->conn, [p = impl.get()] {
    p->HandlePending();
    return std::nullopt;
  });
  if (!impl->watcher->Ok()) return nullptr;
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

Result<std::string> X11Clipboard::Get() {
  {
    MutexLock lock(impl_->mu);
    if (!impl_->owned) return std::string();
  }
  return RunProgram({.path = kXclip,
                     .args = impl_->XclipArgs({"-o", "-t", "UTF8_STRING"}),
                     .readOutput = true,
                     .keepOutput = kMaxText,
                     .limit = kXclipLimit});
}

uint32_t X11Clipboard::Seq() {
  MutexLock lock(impl_->mu);
  return impl_->seq;
}

Result<> X11Clipboard::Set(const std::string& text) {
  const uint32_t before = Seq();
  // xclip -i leaves a child in the background that owns the selection;
  // RunProgram returns once the program it started has exited.
  auto r =
      RunProgram({.path = kXclip, .args = impl_->XclipArgs({"-i"}), .input = text, .limit = kXclipLimit});
  if (!r) return Fail(r.error());
  MutexLock lock(impl_->mu);
  lock.WaitFor(impl_->changed, kOwnChangeWait, [&]() YVO_REQUIRES(impl_->mu) { return impl_->seq != before; });
  return Ok();
}

}  // namespace yvo::clipboard
