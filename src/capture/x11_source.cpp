/*
 * Serves the selected monitor's frames from a capture stream and falls back to single screenshots
 * while the stream has none to give. Open connects ctl, which answers monitor and pointer queries,
 * and reads the monitor list; Grab starts the stream on demand and replaces it once the selection
 * has changed. The shared state sits in Impl under one mutex, which Grab releases before a
 * screenshot, since the screenshot path has a lock and a connection of its own. Grab, Screenshot
 * and Pointer fail until Open has succeeded.
 */
#include "capture/x11_source.h"

#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <mutex>

#include "base/mutex.h"
#include "capture/internal/x11_capture.h"

namespace yvo::capture {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstFrameWait = 2s;
// How long Grab keeps to screenshots after a stream failed to start or brought no first frame in
// time.
constexpr auto kBackOff = 30s;

}  // namespace

// display has to stay ahead of shots, whose initialiser reads it.
struct X11Source::Impl {
  const std::string display;

  Mutex mu;  // guards everything down to shots
  bool open YVO_GUARDED_BY(mu) = false;
  std::unique_ptr<x11::Conn> ctl YVO_GUARDED_BY(mu);  // monitor and pointer queries
  bool fixes YVO_GUARDED_BY(mu) = false;              // ctl's server has XFixes
  std::vector<Monitor> mons YVO_GUARDED_BY(mu);
  std::vector<unsigned long> ids YVO_GUARDED_BY(mu);  // RandR monitor name atom of each entry of mons
  // Index into both mons and ids. Select stores it unchecked while the source is closed; Open sets
  // it back to 0 if it is outside the list.
  int selected YVO_GUARDED_BY(mu) = 0;
  unsigned long streamFor YVO_GUARDED_BY(mu) = 0;  // 0: no stream
  Clock::time_point streamAt YVO_GUARDED_BY(mu);
  Clock::time_point noStream YVO_GUARDED_BY(mu);
  uint64_t seq YVO_GUARDED_BY(mu) = 0;
  std::shared_ptr<Image> last YVO_GUARDED_BY(mu);
  FramePool pool YVO_GUARDED_BY(mu);
  std::unique_ptr<Stream> stream YVO_GUARDED_BY(mu);
  bool pointerInFrame YVO_GUARDED_BY(mu) = true;
  std::shared_ptr<const CursorImage> cursor YVO_GUARDED_BY(mu);  // the pointer's image Pointer saw last
  capture::PointerShape shape YVO_GUARDED_BY(mu);                // cursor as PNG, once asked for
  Chan<std::monostate> changes{1};                                // every stream's new frames

  Screenshots shots{display};  // safe for concurrent use on its own

  // The empty Monitor has W and H of 0, which Pointer refuses before it divides by them.
  Monitor CurrentLocked() const YVO_REQUIRES(mu) {
    return selected >= 0 && selected < int(mons.size()) ? mons[selected] : Monitor{};
  }

  void Refresh() YVO_REQUIRES(mu) {
    MonitorList l = ctl ? ReadMonitors(*ctl) : MonitorList{};
    mons = std::move(l.mons);
    ids = std::move(l.ids);
  }

  // With streamFor at 0 the next FromStream finds a different id and starts a new stream, unless
  // noStream still holds it back.
  void StopStream() YVO_REQUIRES(mu) {
    stream.reset();
    streamFor = 0;
  }

  // The stream path of Grab: a frame, or none.
  std::shared_ptr<Image> FromStream(unsigned long id) YVO_REQUIRES(mu) {
    const auto now = Clock::now();
    if (now < noStream) return nullptr;
    if (id != streamFor) {
      stream.reset();
      if (Stream::Start(display, id, pointerInFrame, changes, stream) != 0) {
        stream.reset();
        streamFor = 0;
        noStream = now + kBackOff;
        return nullptr;
      }
      streamFor = id;
      streamAt = now;
      seq = 0;
      // The old monitor's picture must not be returned for the new one, nor its size used for the
      // next buffer.
      last.reset();
    }
    // Two passes, because the frame size is unknown at first. With no last, Copy gets a null
    // buffer and answers 2 with, say, 1920 x 1080; a blank image in last carries that size to the
    // second pass, which takes a fitting buffer from the pool. A changed monitor size goes the
    // same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::shared_ptr<Image> fresh = last ? pool.Take(last->Width, last->Height) : nullptr;
      int w = 0, h = 0;
      const int r = stream->Copy(fresh.get(), &w, &h, &seq);
      if (r == 0) return last = fresh;
      if (r == 1) {
        // Only a stream that has not yet brought a picture is given up; later a still screen may
        // go without new frames for any length of time. Until then the null result makes Grab take
        // screenshots.
        if (!last && Clock::now() - streamAt > kFirstFrameWait) {
          StopStream();
          noStream = Clock::now() + kBackOff;
        }
        break;
      }
      if (r == 2) {
        last = std::make_shared<Image>(BlankImage(w, h));
        continue;
      }
      StopStream();  // the stream died; the next grab starts a new one
      return nullptr;
    }
    return last;
  }
};

X11Source::X11Source(std::string display) : impl_(new Impl{.display = std::move(display)}) {}

X11Source::~X11Source() { (void)Close(); }  // nobody left to tell

// May be called again while open: a working ctl is kept and the monitor list read anew.
Result<> X11Source::Open() {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  if (!s.ctl || !s.ctl->Ok()) {
    s.ctl = x11::Conn::Open(s.display);
    if (!s.ctl) return Fail(ErrScreenPermission);
    int event, error;
    s.fixes = XFixesQueryExtension(s.ctl->Get(), &event, &error);
  }
  s.Refresh();
  if (s.mons.empty()) return Fail("no display");
  if (s.selected < 0 || s.selected >= int(s.mons.size())) s.selected = 0;
  s.open = true;
  return Ok();
}

Result<std::shared_ptr<const Image>> X11Source::Grab() {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  if (!s.open) return Fail("capture not open");
  if (s.ids.empty()) return Fail("screen not available");
  const unsigned long id = s.ids[s.selected];
  if (auto frame = s.FromStream(id)) return frame;
  // Copied under the lock, like id, because Select and SetPointerInFrame may change both once it
  // is released.
  const bool pointer = s.pointerInFrame;
  l.Unlock();  // Monitors, Current and Select stay responsive during the screenshot
  return s.shots.Take(id, pointer);
}

Result<std::shared_ptr<const Image>> X11Source::Screenshot() {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  if (!s.open) return Fail("capture not open");
  if (s.ids.empty()) return Fail("screen not available");
  const unsigned long id = s.ids[s.selected];
  const bool pointer = s.pointerInFrame;
  l.Unlock();
  return s.shots.Take(id, pointer);
}

// The monitor list and the selection stay, so Monitors and Current still answer after it and the
// next Open resumes with the same index if it is in range.
Result<> X11Source::Close() {
  {
    MutexLock l(impl_->mu);
    impl_->StopStream();
    impl_->open = false;
    impl_->ctl.reset();
  }
  // Outside mu: waiting here for a screenshot's lock would otherwise hold up Monitors and Pointer
  // too.
  impl_->shots.Close();
  return Ok();
}

// The list as the last Open or Select read it; the server is not asked.
std::vector<Monitor> X11Source::Monitors() {
  MutexLock l(impl_->mu);
  return impl_->mons;
}

// Leaves the stream alone: the next Grab sees the other id and swaps it.
Result<> X11Source::Select(int index) {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  if (s.open) {
    s.Refresh();
    // A list that shrank must not leave the selection outside it.
    if (s.selected >= int(s.mons.size())) s.selected = 0;
    if (index < 0 || index >= int(s.mons.size())) return Fail("no such monitor");
  }
  s.selected = index;
  return Ok();
}

Monitor X11Source::Current() {
  MutexLock l(impl_->mu);
  return impl_->CurrentLocked();
}

Result<capture::Pointer> X11Source::Pointer() {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  // The order matters: ctl is set while open is true and null after Close.
  if (!s.open || !s.fixes || !s.ctl->Ok()) return Fail("pointer not available");
  auto now = ReadPointer(*s.ctl, s.cursor);
  const Monitor m = s.CurrentLocked();
  if (!now || m.W <= 0 || m.H <= 0) return Fail("pointer not available");
  s.cursor = now->image;
  // With the monitor at X = 1920 and W = 1920, a pointer at 2400 gives 480 / 1920 = 0.25; at 3840
  // it gives 1, which already belongs to a neighbour and is not Visible.
  const double x = double(now->x - m.X) / m.W, y = double(now->y - m.Y) / m.H;
  return capture::Pointer{.X = x, .Y = y, .Visible = x >= 0 && x < 1 && y >= 0 && y < 1, .Shape = s.cursor->Serial};
}

Result<capture::PointerShape> X11Source::PointerShape() {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  if (!s.cursor) return Fail("pointer not available");
  // Encoded again only for a new serial. The test for an empty PNG covers a first call where the
  // serial equals the initial ID of 0.
  if (s.shape.ID != s.cursor->Serial || s.shape.PNG.empty())
    s.shape = {.ID = s.cursor->Serial, .PNG = CursorPNG(*s.cursor), .HotX = s.cursor->HotX, .HotY = s.cursor->HotY};
  return s.shape;
}

void X11Source::SetPointerInFrame(bool on) {
  MutexLock l(impl_->mu);
  impl_->pointerInFrame = on;
  // Without a stream the stored flag is enough: the next stream or screenshot reads it.
  if (impl_->stream) impl_->stream->DrawPointer(on);
}

Chan<std::monostate> X11Source::NewPictures() { return impl_->changes; }

std::string X11Source::Name() {
  MutexLock l(impl_->mu);
  return impl_->streamFor != 0 ? "X11 shared-memory stream" : "X11 screenshots";
}

}  // namespace yvo::capture
