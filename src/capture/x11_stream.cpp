// The capture thread: keeps the newest frame of one monitor, read when
// XDamage reports a change, with the pointer drawn in on the way out.
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "base/mutex.h"
#include "capture/internal/x11_capture.h"

namespace yvo::capture {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr auto kInterval = std::chrono::microseconds(1000000 / kFps);
// How long before the caller's next copy a read should end.
constexpr auto kCopyLead = std::chrono::milliseconds(3);

}  // namespace

// Returns 0 with the running stream in out, -1 when the display or the monitor cannot be had, and
// -2 when an extension, the pixel format or a request fails. out is set only on 0.
int Stream::Start(const std::string& display, unsigned long id, bool drawPointer, Chan<std::monostate> changes,
                  std::unique_ptr<Stream>& out) {
  auto s = std::unique_ptr<Stream>(new Stream);
  s->changes_ = std::move(changes);
  {
    MutexLock l(s->lock_);  // not shared yet: for the analysis only
    s->drawPointer_ = drawPointer;
  }
  s->conn_ = x11::Conn::Open(display);
  if (!s->conn_) return -1;
  x11::Conn& c = *s->conn_;
  int major, minor, err;
  Bool pixmaps;
  if (!XShmQueryVersion(c.Get(), &major, &minor, &pixmaps) ||
      !XDamageQueryExtension(c.Get(), &s->damageEvent_, &err))
    return -2;
  s->rect_ = FindMonitor(c, id).value_or(Rect{});
  if (s->rect_.w == 0) return -1;
  s->id_ = id;
  for (auto& b : s->bufs_) b = std::make_unique<ShmBuffer>(c);
  if (!s->bufs_[0]->Size(s->rect_.w, s->rect_.h) || !PixelsAreBGRX(s->bufs_[0]->Image())) return -2;
  x11::Trap trap;
  s->damage_ = XDamageCreate(c.Get(), c.Root(), XDamageReportNonEmpty);
  // Without the extension the base becomes -1000, so the sums compared in TakeEvents match no
  // event type, as those are never negative.
  if (XRRQueryExtension(c.Get(), &s->rrEvent_, &err))
    XRRSelectInput(c.Get(), c.Root(), RRScreenChangeNotifyMask);
  else
    s->rrEvent_ = -1000;
  if (XFixesQueryExtension(c.Get(), &s->fixesEvent_, &err))
    XFixesSelectCursorInput(c.Get(), c.Root(), XFixesDisplayCursorNotifyMask);
  else
    s->fixesEvent_ = -1000;
  // The requests above are only queued; this round trip brings their errors back while the trap is
  // still in place.
  XSync(c.Get(), False);
  if (trap.Code() != 0 || !c.Ok()) return -2;
  s->thread_ = std::jthread([p = s.get()](std::stop_token st) { p->Run(st); });
  out = std::move(s);
  return 0;
}

Stream::~Stream() {
  // The thread works on this connection and these buffers, so it must end before they are
  // released.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (conn_ && conn_->Ok() && damage_ != 0) XDamageDestroy(conn_->Get(), damage_);
  for (auto& b : bufs_) b.reset();
}

// Returns 0 after a copy, 1 when there is no frame yet or *seq is already the newest, 2 when dst
// is null or of another size, and -1 once the thread has stopped. On 2, *w and *h hold the size
// needed and *seq is unchanged, so a second call with a fitting image gets the frame.
int Stream::Copy(Image* dst, int* w, int* h, uint64_t* seq) {
  MutexLock l(lock_);  // the copy-out and the swap exclude each other
  if (stopped_) return -1;
  if (seq_ == 0 || seq_ == *seq) return 1;
  const XImage* img = bufs_[front_]->Image();
  *w = img->width;
  *h = img->height;
  if (dst == nullptr || dst->Width != img->width || dst->Height != img->height) return 2;
  // The pointer is kept in root coordinates: on a monitor starting at x 960, root x 1440 is drawn
  // at 480.
  Finish(img, *dst, ptrOn_ && drawPointer_ ? cursor_.get() : nullptr, ptrX_ - origin_.x, ptrY_ - origin_.y);
  *seq = seq_;
  const int64_t now = Clock::now().time_since_epoch().count();
  if (const int64_t before = copiedAt_.exchange(now); before != 0) copyEvery_ = now - before;
  return 0;
}

void Stream::DrawPointer(bool on) {
  bool newFrame = false;
  {
    MutexLock l(lock_);
    if (drawPointer_ == on) return;
    drawPointer_ = on;
    newFrame = seq_ > 0;
    // The screen's pixels are the same but the finished picture differs; a new number makes Copy
    // hand it out again.
    if (newFrame) ++seq_;
  }
  if (newFrame) changes_.TrySend({});
}

void Stream::Run(std::stop_token st) {
  Display* d = conn_->Get();
  const int fd = ConnectionNumber(d);
  Seen seen{.cursorDirty = fixesEvent_ != -1000};
  auto next = Clock::now();
  auto lastRead = Clock::time_point{};
  auto readCost = Clock::duration{};
  while (!st.stop_requested()) {
    TakeEvents(seen);
    if (!conn_->Ok()) return Stop();
    const auto now = Clock::now();
    // A change is read when it is due, not at the next tick: the ticks keep
    // following the pointer and the layout.
    if (now >= next || (seen.dirty && now >= ReadDue(lastRead, readCost))) {
      next = std::max(next + kInterval, now);
      const bool reading = seen.dirty;
      if (!Tick(seen)) return Stop();
      if (reading) lastRead = now, readCost = Clock::now() - now;
    }
    // Round trips in Tick may have moved events from the socket into Xlib's queue, where poll
    // would not see them.
    if (XEventsQueued(d, QueuedAlready) > 0) continue;
    const auto wake = seen.dirty ? std::min(next, ReadDue(lastRead, readCost)) : next;
    // Rounded up, since a wait cut to 0 ms would spin until the time comes. The clamp below keeps
    // out negative values, which poll takes as endless, and bounds how long a stop request goes
    // unnoticed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int(std::clamp<long>(wait, 0, 1000)));
  }
}

Clock::time_point ReadDue(Clock::time_point now, Clock::time_point lastRead, Clock::duration readCost,
                          Clock::time_point copied, Clock::duration every) {
  // The caller's rhythm counts only if its copies are half an interval to 1 s apart and the last
  // is at most 1 s old. With a read at 0 ms costing 2 ms, a copy at 20 ms and 50 ms between
  // copies, the next read is due at 20 + 50 - 2 - 3 = 65 ms.
  const bool cadence = every >= kInterval / 2 && every <= std::chrono::seconds(1) && now - copied <= std::chrono::seconds(1);
  if (!cadence) return lastRead + kInterval;
  return std::max(lastRead + kInterval / 2, copied + every - readCost - kCopyLead);
}

Clock::time_point Stream::ReadDue(Clock::time_point lastRead, Clock::duration readCost) const {
  return capture::ReadDue(Clock::now(), lastRead, readCost, Clock::time_point{Clock::duration{copiedAt_.load()}},
                          Clock::duration{copyEvery_.load()});
}

void Stream::TakeEvents(Seen& seen) {
  Display* d = conn_->Get();
  while (conn_->Ok() && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == damageEvent_ + XDamageNotify)
      seen.dirty = true;
    else if (ev.type == rrEvent_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      seen.geometry = true;
    } else if (ev.type == fixesEvent_ + XFixesCursorNotify)
      seen.cursorDirty = true;
  }
}

// False ends the stream. The layout comes first because a changed rectangle forces a read, and the
// cursor next because ReadScreen publishes it together with the image.
bool Stream::Tick(Seen& seen) {
  if (seen.geometry) {
    seen.geometry = false;
    auto r = FindMonitor(*conn_, id_);
    if (!r) return false;  // the monitor is gone: a new stream must look again
    if (*r != rect_) rect_ = *r, seen.dirty = true;
  }
  bool pointerMoved = false;
  if (seen.cursorDirty) {
    seen.cursorDirty = false;
    seen.cursor = ReadCursor(*conn_);
    pointerMoved = true;
  }
  int x = 0, y = 0;
  const bool on = QueryPointer(*conn_, &x, &y);
  if (!conn_->Ok()) return false;
  if (x != seen.x || y != seen.y || on != seen.on) pointerMoved = true;
  seen.x = x, seen.y = y, seen.on = on;
  if (seen.dirty) return ReadScreen(seen);
  if (pointerMoved) {
    bool newFrame = false;
    {
      MutexLock l(lock_);
      // With the pointer left out of frames its position is still stored, but the number stays, so
      // Copy reports nothing new.
      Pointer(seen.cursor, x, y, on);
      newFrame = seq_ > 0 && drawPointer_;  // the pointer is part of the frame
      if (newFrame) ++seq_;
    }
    if (newFrame) changes_.TrySend({});
  }
  return true;
}

bool Stream::ReadScreen(Seen& seen) {
  // Subtract first: a change during the read is reported again.
  XDamageSubtract(conn_->Get(), damage_, None, None);
  int back;
  {
    MutexLock l(lock_);
    // Only this thread changes front_, so the index stays right after unlocking. Copy uses the
    // front buffer alone, which lets the slow read run without the lock.
    back = 1 - front_;
  }
  if (bufs_[back]->Read(rect_)) {
    seen.dirty = false;
    {
      MutexLock l(lock_);
      front_ = back;
      origin_ = rect_;
      Pointer(seen.cursor, seen.x, seen.y, seen.on);
      ++seq_;
    }
    changes_.TrySend({});
    return true;
  }
  if (!conn_->Ok()) return false;
  seen.geometry = true;  // most likely the screen changed under us: look again
  return true;
}

void Stream::Pointer(const std::shared_ptr<const CursorImage>& c, int x, int y, bool on) {
  cursor_ = c;
  ptrX_ = x;
  ptrY_ = y;
  ptrOn_ = on;
}

void Stream::Stop() {
  MutexLock l(lock_);
  stopped_ = true;
}

}  // namespace yvo::capture
