#include "capture/x11_source.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/pixels.h"
#include "x11/conn.h"

namespace yvo::capture {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstFrameWait = 2s;
constexpr auto kBackOff = 30s;
constexpr int kFps = 30;
constexpr int kMaxMonitors = 16;
// The id of the one monitor made up for a server without RandR: no atom is this large.
constexpr unsigned long kWholeScreen = 0x3fffffff;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct MonitorList {
  std::vector<Monitor> mons;
  std::vector<unsigned long> ids;
};

// Active monitors: at most 16 as the server lists them, then primary first.
MonitorList ReadMonitors(x11::Conn& c) {
  MonitorList out;
  if (!c.Ok()) return out;
  struct Entry {
    unsigned long id;
    Rect r;
    bool primary;
  };
  std::vector<Entry> got;
  int evBase, errBase;
  if (XRRQueryExtension(c.Get(), &evBase, &errBase)) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(c.Get(), c.Root(), True, &n);
    for (int i = 0; i < n && i < kMaxMonitors; ++i)
      got.push_back(
          {info[i].name, {info[i].x, info[i].y, info[i].width, info[i].height}, info[i].primary != 0});
    if (info != nullptr) XRRFreeMonitors(info);
  } else {
    const int s = DefaultScreen(c.Get());
    got.push_back({kWholeScreen, {0, 0, DisplayWidth(c.Get(), s), DisplayHeight(c.Get(), s)}, true});
  }
  if (!c.Ok()) return out;
  for (bool primaryPass : {true, false}) {
    for (const Entry& e : got) {
      if (e.primary != primaryPass) continue;
      out.mons.push_back(Monitor{.Index = int(out.mons.size()),
                                 .X = e.r.x,
                                 .Y = e.r.y,
                                 .W = e.r.w,
                                 .H = e.r.h,
                                 .Primary = e.primary});
      out.ids.push_back(e.id);
    }
  }
  return out;
}

// The rectangle of monitor `id` now, clipped to the screen.
std::optional<Rect> FindMonitor(x11::Conn& c, unsigned long id) {
  if (!c.Ok()) return std::nullopt;
  const int s = DefaultScreen(c.Get());
  Rect screen{0, 0, DisplayWidth(c.Get(), s), DisplayHeight(c.Get(), s)};
  std::optional<Rect> r;
  if (id == kWholeScreen) {
    r = screen;
  } else {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(c.Get(), c.Root(), True, &n);
    for (int i = 0; i < n; ++i)
      if (info[i].name == id) r = Rect{info[i].x, info[i].y, info[i].width, info[i].height};
    if (info != nullptr) XRRFreeMonitors(info);
  }
  if (!r || !c.Ok()) return std::nullopt;
  const int x0 = std::max(r->x, 0), y0 = std::max(r->y, 0);
  const int x1 = std::min(r->x + r->w, screen.w), y1 = std::min(r->y + r->h, screen.h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// Our copy-out reads 32-bit little-endian pixels with red in bits 16-23.
bool PixelsAreBGRX(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

std::shared_ptr<const CursorImage> ReadCursor(x11::Conn& c) {
  XFixesCursorImage* ci = XFixesGetCursorImage(c.Get());
  if (ci == nullptr) return nullptr;
  auto out = std::make_shared<CursorImage>();
  out->W = ci->width;
  out->H = ci->height;
  out->HotX = ci->xhot;
  out->HotY = ci->yhot;
  out->Pix.resize(size_t(ci->width) * ci->height * 4);
  for (size_t i = 0; i < size_t(ci->width) * ci->height; ++i) {
    const unsigned long p = ci->pixels[i];  // premultiplied ARGB in a long
    out->Pix[i * 4 + 0] = uint8_t(p >> 16);
    out->Pix[i * 4 + 1] = uint8_t(p >> 8);
    out->Pix[i * 4 + 2] = uint8_t(p);
    out->Pix[i * 4 + 3] = uint8_t(p >> 24);
  }
  XFree(ci);
  return out;
}

// Where the pointer is on the root window's screen; false when it is on
// another screen (x and y are still set).
bool QueryPointer(x11::Conn& c, int* x, int* y) {
  Window root, child;
  int wx, wy;
  unsigned mask;
  return XQueryPointer(c.Get(), c.Root(), &root, &child, x, y, &wx, &wy, &mask) != 0;
}

// A shared-memory segment attached to the server, with an image header of
// the current frame size. The segment grows to the largest frame and is reused.
class ShmBuffer {
 public:
  explicit ShmBuffer(x11::Conn& c) : c_(c) {}
  ~ShmBuffer() { Release(); }

  // Makes room for a w×h frame; false when shared memory does not work.
  bool Size(int w, int h) {
    if (img_ != nullptr && img_->width == w && img_->height == h) return true;
    DropHeader();
    const int s = DefaultScreen(c_.Get());
    Visual* vis = DefaultVisual(c_.Get(), s);
    const int depth = DefaultDepth(c_.Get(), s);
    XShmSegmentInfo probe{};
    img_ = XShmCreateImage(c_.Get(), vis, depth, ZPixmap, nullptr, &probe, w, h);
    if (img_ == nullptr) return false;
    const size_t need = size_t(img_->bytes_per_line) * h;
    if (need > cap_) {
      Detach();
      const int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
      if (id < 0) return Fail();
      void* addr = shmat(id, nullptr, 0);
      if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return Fail();
      }
      info_ = {};
      info_.shmid = id;
      info_.shmaddr = static_cast<char*>(addr);
      info_.readOnly = False;
      x11::Trap trap;
      const Status attached = XShmAttach(c_.Get(), &info_);
      XSync(c_.Get(), False);
      // Removed now, the segment goes away with the last user, also if we or
      // the server die.
      shmctl(id, IPC_RMID, nullptr);
      if (!attached || trap.Code() != 0 || !c_.Ok()) {
        shmdt(info_.shmaddr);
        info_.shmaddr = nullptr;
        return Fail();
      }
      cap_ = need;
    }
    img_->data = info_.shmaddr;
    img_->obdata = reinterpret_cast<char*>(&info_);
    return true;
  }

  // Reads rectangle r of the root window into the segment.
  bool Read(const Rect& r) {
    if (!Size(r.w, r.h)) return false;
    x11::Trap trap;
    const Status ok = XShmGetImage(c_.Get(), c_.Root(), img_, r.x, r.y, AllPlanes);
    return ok && trap.Code() == 0 && c_.Ok();
  }

  XImage* Image() const { return img_; }

 private:
  bool Fail() {
    DropHeader();
    return false;
  }
  void DropHeader() {
    if (img_ == nullptr) return;
    img_->data = nullptr;  // the segment is ours, not the header's
    XDestroyImage(img_);
    img_ = nullptr;
  }
  void Detach() {
    if (info_.shmaddr == nullptr) return;
    if (c_.Ok()) {
      XShmDetach(c_.Get(), &info_);
      XSync(c_.Get(), False);
    }
    shmdt(info_.shmaddr);
    info_.shmaddr = nullptr;
    cap_ = 0;
  }
  void Release() {
    DropHeader();
    Detach();
  }

  x11::Conn& c_;
  XShmSegmentInfo info_{};
  size_t cap_ = 0;
  XImage* img_ = nullptr;
};

// Frames handed out are reused once nobody but the pool holds them, so that a
// steady stream allocates (and faults in) no new frame memory.
class FramePool {
 public:
  std::shared_ptr<Image> Take(int w, int h) {
    for (auto& f : frames_)
      if (f.use_count() == 1 && f->Width == w && f->Height == h) return f;
    auto f = std::make_shared<Image>(BlankImage(w, h));
    for (auto& slot : frames_)
      if (slot.use_count() == 1) return slot = f;
    if (frames_.size() < 4) frames_.push_back(f);
    return f;
  }

 private:
  std::vector<std::shared_ptr<Image>> frames_;
};

// Copies a grabbed X image into an RGBA frame and draws the pointer.
void Finish(const XImage* img, Image& dst, const CursorImage* cursor, int px, int py) {
  CopyOutBGRX(reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, img->width, img->height, dst);
  if (cursor != nullptr) DrawCursor(dst, *cursor, px, py);
}

// --- The capture thread ----------------------------------------------------

// Plays the part of a screen stream: its own connection, a thread that reads
// the monitor into one of two segments when XDamage reports a change, and the
// newest complete frame kept for Copy.
class Stream {
 public:
  // 0 and a running stream, or a negative code: -1 no such monitor or no
  // display, -2 shared memory or damage tracking unavailable.
  static int Start(const std::string& display, unsigned long id, std::unique_ptr<Stream>& out) {
    auto s = std::unique_ptr<Stream>(new Stream);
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
    if (XRRQueryExtension(c.Get(), &s->rrEvent_, &err))
      XRRSelectInput(c.Get(), c.Root(), RRScreenChangeNotifyMask);
    else
      s->rrEvent_ = -1000;
    if (XFixesQueryExtension(c.Get(), &s->fixesEvent_, &err))
      XFixesSelectCursorInput(c.Get(), c.Root(), XFixesDisplayCursorNotifyMask);
    else
      s->fixesEvent_ = -1000;
    XSync(c.Get(), False);
    if (trap.Code() != 0 || !c.Ok()) return -2;
    s->thread_ = std::jthread([p = s.get()](std::stop_token st) { p->Run(st); });
    out = std::move(s);
    return 0;
  }

  ~Stream() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (conn_ && conn_->Ok() && damage_ != 0) XDamageDestroy(conn_->Get(), damage_);
    for (auto& b : bufs_) b.reset();
  }

  // As the native copy: 0 a new frame copied into dst (and *seq updated),
  // 1 nothing new since *seq, 2 dst does not fit the frame (*w, *h tell its
  // size), -1 the stream has stopped.
  int Copy(Image* dst, int* w, int* h, uint64_t* seq) {
    std::lock_guard l(lock_);  // the copy-out and the swap exclude each other
    if (stopped_) return -1;
    if (seq_ == 0 || seq_ == *seq) return 1;
    const XImage* img = bufs_[front_]->Image();
    *w = img->width;
    *h = img->height;
    if (dst == nullptr || dst->Width != img->width || dst->Height != img->height) return 2;
    Finish(img, *dst, ptrOn_ ? cursor_.get() : nullptr, ptrX_ - origin_.x, ptrY_ - origin_.y);
    *seq = seq_;
    return 0;
  }

 private:
  Stream() = default;

  // What the capture thread has learned since it last looked; its own.
  struct Seen {
    bool dirty = true;             // the screen changed since the last read
    bool geometry = false;         // the screen's layout changed
    bool cursorDirty = false;      // the pointer's image changed
    int x = INT_MIN, y = INT_MIN;  // the pointer, when last asked
    bool on = false;               // the pointer is on this screen
    std::shared_ptr<const CursorImage> cursor;
  };

  void Run(std::stop_token st) {
    Display* d = conn_->Get();
    const int fd = ConnectionNumber(d);
    const auto interval = std::chrono::microseconds(1000000 / kFps);
    Seen seen{.cursorDirty = fixesEvent_ != -1000};
    auto next = Clock::now();
    while (!st.stop_requested()) {
      TakeEvents(seen);
      if (!conn_->Ok()) return Stop();
      const auto now = Clock::now();
      if (now >= next) {
        next = std::max(next + interval, now);
        if (!Tick(seen)) return Stop();
      }
      if (XEventsQueued(d, QueuedAlready) > 0) continue;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, int(std::clamp<long>(wait, 0, 1000)));
    }
  }

  // Notes what the server's queued events report: damage, a new screen
  // layout, a new pointer image.
  void TakeEvents(Seen& seen) {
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

  // One frame period: follows the monitor and the pointer, and reads the
  // screen when it changed. False when the stream must stop.
  bool Tick(Seen& seen) {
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
      std::lock_guard l(lock_);
      Pointer(seen.cursor, x, y, on);
      if (seq_ > 0) ++seq_;  // the pointer is part of the frame
    }
    return true;
  }

  // Reads the monitor into the back buffer and makes it the front one. False
  // when the stream must stop.
  bool ReadScreen(Seen& seen) {
    // Subtract first: a change during the read is reported again.
    XDamageSubtract(conn_->Get(), damage_, None, None);
    const int back = 1 - front_;
    if (bufs_[back]->Read(rect_)) {
      seen.dirty = false;
      std::lock_guard l(lock_);
      front_ = back;
      origin_ = rect_;
      Pointer(seen.cursor, seen.x, seen.y, seen.on);
      ++seq_;
      return true;
    }
    if (!conn_->Ok()) return false;
    seen.geometry = true;  // most likely the screen changed under us: look again
    return true;
  }

  // Holding lock_.
  void Pointer(const std::shared_ptr<const CursorImage>& c, int x, int y, bool on) {
    cursor_ = c;
    ptrX_ = x;
    ptrY_ = y;
    ptrOn_ = on;
  }

  void Stop() {
    std::lock_guard l(lock_);
    stopped_ = true;
  }

  std::unique_ptr<x11::Conn> conn_;
  unsigned long id_ = 0;
  Damage damage_ = 0;
  int damageEvent_ = 0, rrEvent_ = 0, fixesEvent_ = 0;
  Rect rect_;  // capture thread only
  std::unique_ptr<ShmBuffer> bufs_[2];

  std::mutex lock_;  // guards front_, origin_, seq_, stopped_, cursor_, ptr*_ and the front buffer
  int front_ = 1;
  Rect origin_;
  uint64_t seq_ = 0;
  bool stopped_ = false;
  std::shared_ptr<const CursorImage> cursor_;
  int ptrX_ = 0, ptrY_ = 0;
  bool ptrOn_ = false;

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// --- The screenshot path ---------------------------------------------------

// Single grabs on the caller's thread over a connection of their own: shared
// memory where it works, plain XGetImage elsewhere.
class Screenshots {
 public:
  explicit Screenshots(std::string display) : display_(std::move(display)) {}

  // A single screenshot of monitor id, the pointer drawn in.
  Result<std::shared_ptr<const Image>> Take(unsigned long id) {
    std::lock_guard l(mu_);
    if (conn_ && !conn_->Ok()) {
      shm_.reset();
      conn_.reset();
    }
    if (!conn_) {
      conn_ = x11::Conn::Open(display_);
      if (!conn_) return Fail("screen not available");
      int major, minor;
      Bool pixmaps;
      shmBroken_ = !XShmQueryVersion(conn_->Get(), &major, &minor, &pixmaps);
      if (!shmBroken_) shm_ = std::make_unique<ShmBuffer>(*conn_);
    }
    auto r = FindMonitor(*conn_, id);
    if (!r) return Fail("screen not available");
    std::shared_ptr<const CursorImage> cursor;
    int ev, err;
    if (XFixesQueryExtension(conn_->Get(), &ev, &err)) cursor = ReadCursor(*conn_);

    std::shared_ptr<Image> out;
    if (!shmBroken_ && shm_->Read(*r) && PixelsAreBGRX(shm_->Image())) {
      out = pool_.Take(r->w, r->h);
      Finish(shm_->Image(), *out, nullptr, 0, 0);
    } else {
      // Plain XGetImage: slower, but works where shared memory does not.
      if (!conn_->Ok()) return Fail("screen not available");
      x11::Trap trap;
      XImage* img = XGetImage(conn_->Get(), conn_->Root(), r->x, r->y, r->w, r->h, AllPlanes, ZPixmap);
      if (img == nullptr || trap.Code() != 0 || !PixelsAreBGRX(img)) {
        if (img != nullptr) XDestroyImage(img);
        return Fail("screen not available");
      }
      out = pool_.Take(r->w, r->h);
      Finish(img, *out, nullptr, 0, 0);
      XDestroyImage(img);
    }
    int x, y;
    if (cursor && QueryPointer(*conn_, &x, &y)) DrawCursor(*out, *cursor, x - r->x, y - r->y);
    if (!conn_->Ok()) return Fail("screen not available");
    return out;
  }

  void Close() {
    std::lock_guard l(mu_);
    shm_.reset();
    conn_.reset();
  }

 private:
  const std::string display_;
  std::mutex mu_;  // guards the members below
  std::unique_ptr<x11::Conn> conn_;
  std::unique_ptr<ShmBuffer> shm_;
  bool shmBroken_ = false;
  FramePool pool_;
};

}  // namespace

// --- The source --------------------------------------------------------------

struct X11Source::Impl {
  const std::string display;

  std::mutex mu;  // guards everything down to shots
  bool open = false;
  std::unique_ptr<x11::Conn> ctl;  // monitor queries
  std::vector<Monitor> mons;
  std::vector<unsigned long> ids;  // RandR monitor name atom of each entry of mons
  int selected = 0;
  unsigned long streamFor = 0;  // 0: no stream
  Clock::time_point streamAt, noStream;
  uint64_t seq = 0;
  std::shared_ptr<Image> last;
  FramePool pool;
  std::unique_ptr<Stream> stream;

  Screenshots shots{display};

  void Refresh() {
    MonitorList l = ctl ? ReadMonitors(*ctl) : MonitorList{};
    mons = std::move(l.mons);
    ids = std::move(l.ids);
  }

  void StopStream() {
    stream.reset();
    streamFor = 0;
  }

  // The stream path of Grab, holding mu: a frame, or none.
  std::shared_ptr<Image> FromStream(unsigned long id) {
    const auto now = Clock::now();
    if (now < noStream) return nullptr;
    if (id != streamFor) {
      stream.reset();
      if (Stream::Start(display, id, stream) != 0) {
        stream.reset();
        streamFor = 0;
        noStream = now + kBackOff;
        return nullptr;
      }
      streamFor = id;
      streamAt = now;
      seq = 0;
      last.reset();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::shared_ptr<Image> fresh = last ? pool.Take(last->Width, last->Height) : nullptr;
      int w = 0, h = 0;
      const int r = stream->Copy(fresh.get(), &w, &h, &seq);
      if (r == 0) return last = fresh;
      if (r == 1) {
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

X11Source::~X11Source() { Close(); }

Result<> X11Source::Open() {
  std::lock_guard l(impl_->mu);
  Impl& s = *impl_;
  if (!s.ctl || !s.ctl->Ok()) {
    s.ctl = x11::Conn::Open(s.display);
    if (!s.ctl) return Fail(ErrScreenPermission);
  }
  s.Refresh();
  if (s.mons.empty()) return Fail("no display");
  if (s.selected < 0 || s.selected >= int(s.mons.size())) s.selected = 0;
  s.open = true;
  return Ok();
}

Result<std::shared_ptr<const Image>> X11Source::Grab() {
  std::unique_lock l(impl_->mu);
  Impl& s = *impl_;
  if (!s.open) return Fail("capture not open");
  if (s.ids.empty()) return Fail("screen not available");
  const unsigned long id = s.ids[s.selected];
  if (auto frame = s.FromStream(id)) return frame;
  l.unlock();  // Monitors, Current and Select stay responsive during the screenshot
  return s.shots.Take(id);
}

Result<std::shared_ptr<const Image>> X11Source::Screenshot() {
  std::unique_lock l(impl_->mu);
  Impl& s = *impl_;
  if (!s.open) return Fail("capture not open");
  if (s.ids.empty()) return Fail("screen not available");
  const unsigned long id = s.ids[s.selected];
  l.unlock();
  return s.shots.Take(id);
}

Result<> X11Source::Close() {
  {
    std::lock_guard l(impl_->mu);
    impl_->StopStream();
    impl_->open = false;
    impl_->ctl.reset();
  }
  impl_->shots.Close();
  return Ok();
}

std::vector<Monitor> X11Source::Monitors() {
  std::lock_guard l(impl_->mu);
  return impl_->mons;
}

Result<> X11Source::Select(int index) {
  std::lock_guard l(impl_->mu);
  Impl& s = *impl_;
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
  std::lock_guard l(impl_->mu);
  if (impl_->selected >= 0 && impl_->selected < int(impl_->mons.size())) return impl_->mons[impl_->selected];
  return Monitor{};
}

std::string X11Source::Name() {
  std::lock_guard l(impl_->mu);
  return impl_->streamFor != 0 ? "X11 shared-memory stream" : "X11 screenshots";
}

}  // namespace yvo::capture
