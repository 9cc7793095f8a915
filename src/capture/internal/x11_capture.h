// The X11 source's parts, shared by its files: monitors (x11_monitors.cpp),
// getting pixels out of the server (x11_image.cpp), the pointer
// (x11_pointer.cpp), the capture thread (x11_stream.cpp) and the screenshot
// path (x11_screenshots.cpp). Carries Xlib types: x11_source.h is the door.
#pragma once

#include <atomic>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/image.h"
#include "base/mutex.h"
#include "capture/pixels.h"
#include "capture/source.h"
#include "x11/conn.h"

namespace yvo::capture {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// --- Monitors --------------------------------------------------------------

struct MonitorList {
  std::vector<Monitor> mons;
  std::vector<unsigned long> ids;
};

// Active monitors: at most 16 as the server lists them, then primary first.
MonitorList ReadMonitors(x11::Conn& c);

// The rectangle of monitor `id` now, clipped to the screen.
std::optional<Rect> FindMonitor(x11::Conn& c, unsigned long id);

// --- Pixels out of the server ----------------------------------------------

// Our copy-out reads 32-bit little-endian pixels with red in bits 16-23.
bool PixelsAreBGRX(const XImage* img);

// A shared-memory segment attached to the server, with an image header of
// the current frame size. The segment grows to the largest frame and is reused.
class ShmBuffer {
 public:
  explicit ShmBuffer(x11::Conn& c) : c_(c) {}
  ~ShmBuffer() { Release(); }

  // Makes room for a w×h frame; false when shared memory does not work.
  bool Size(int w, int h);

  // Reads rectangle r of the root window into the segment.
  bool Read(const Rect& r);

  XImage* Image() const { return img_; }

 private:
  bool Fail();
  void DropHeader();
  void Detach();
  void Release();

  x11::Conn& c_;
  XShmSegmentInfo info_{};
  size_t cap_ = 0;
  XImage* img_ = nullptr;
};

// Frames handed out are reused once nobody but the pool holds them, so that a
// steady stream allocates (and faults in) no new frame memory.
class FramePool {
 public:
  std::shared_ptr<Image> Take(int w, int h);

 private:
  std::vector<std::shared_ptr<Image>> frames_;
};

// Copies a grabbed X image into an RGBA frame and draws the pointer.
void Finish(const XImage* img, Image& dst, const CursorImage* cursor, int px, int py);

// --- The pointer -----------------------------------------------------------

// The pointer's image now; null when the server gives none.
std::shared_ptr<const CursorImage> ReadCursor(x11::Conn& c);

// Where the pointer is on the root window and its image, in one request.
struct PointerNow {
  int x = 0, y = 0;
  std::shared_ptr<const CursorImage> image;
};

// The image is only converted when its serial is not known's; none when the
// server gives no pointer (or has no XFixes).
std::optional<PointerNow> ReadPointer(x11::Conn& c, const std::shared_ptr<const CursorImage>& known);

// Where the pointer is on the root window's screen; false when it is on
// another screen (x and y are still set).
bool QueryPointer(x11::Conn& c, int* x, int* y);

// --- The capture thread ----------------------------------------------------

// When the capture thread reads a changed screen. While the caller takes new
// frames at a steady cadence (the last at `copied`, `every` apart, within the
// last second), which a caller slower than the stream sets: so that the read
// ends just before the next take, and the frame it takes is fresh; never
// sooner than half an interval after the last read. Without a cadence (a
// change after a still moment): once an interval has passed since it.
std::chrono::steady_clock::time_point ReadDue(std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::time_point lastRead,
                                              std::chrono::steady_clock::duration readCost,
                                              std::chrono::steady_clock::time_point copied,
                                              std::chrono::steady_clock::duration every);

// Plays the part of a screen stream: its own connection, a thread that reads
// the monitor into one of two segments when XDamage reports a change, and the
// newest complete frame kept for Copy.
class Stream {
 public:
  // 0 and a running stream, or a negative code: -1 no such monitor or no
  // display, -2 shared memory or damage tracking unavailable. `changes` gets
  // a token after each new frame.
  static int Start(const std::string& display, unsigned long id, bool drawPointer, Chan<std::monostate> changes,
                   std::unique_ptr<Stream>& out);

  ~Stream();

  // As the native copy: 0 a new frame copied into dst (and *seq updated),
  // 1 nothing new since *seq, 2 dst does not fit the frame (*w, *h tell its
  // size), -1 the stream has stopped.
  int Copy(Image* dst, int* w, int* h, uint64_t* seq);

  // Whether frames carry the pointer; a change makes the next Copy a new frame.
  void DrawPointer(bool on);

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

  void Run(std::stop_token st);
  // ReadDue with the caller's cadence as Copy last saw it.
  std::chrono::steady_clock::time_point ReadDue(std::chrono::steady_clock::time_point lastRead,
                                                std::chrono::steady_clock::duration readCost) const;
  // Notes what the server's queued events report: damage, a new screen
  // layout, a new pointer image.
  void TakeEvents(Seen& seen);
  // One frame period: follows the monitor and the pointer, and reads the
  // screen when it changed. False when the stream must stop.
  bool Tick(Seen& seen);
  // Reads the monitor into the back buffer and makes it the front one. False
  // when the stream must stop.
  bool ReadScreen(Seen& seen);
  // Holding lock_.
  void Pointer(const std::shared_ptr<const CursorImage>& c, int x, int y, bool on) YVO_REQUIRES(lock_);
  void Stop();

  std::unique_ptr<x11::Conn> conn_;
  unsigned long id_ = 0;
  Damage damage_ = 0;
  int damageEvent_ = 0, rrEvent_ = 0, fixesEvent_ = 0;
  Rect rect_;  // capture thread only
  std::unique_ptr<ShmBuffer> bufs_[2];

  Mutex lock_;  // guards front_, origin_, seq_, stopped_, cursor_, ptr*_, drawPointer_ and the front buffer
  int front_ YVO_GUARDED_BY(lock_) = 1;
  Rect origin_ YVO_GUARDED_BY(lock_);
  uint64_t seq_ YVO_GUARDED_BY(lock_) = 0;
  bool stopped_ YVO_GUARDED_BY(lock_) = false;
  std::shared_ptr<const CursorImage> cursor_ YVO_GUARDED_BY(lock_);
  int ptrX_ YVO_GUARDED_BY(lock_) = 0;
  int ptrY_ YVO_GUARDED_BY(lock_) = 0;
  bool ptrOn_ YVO_GUARDED_BY(lock_) = false;
  bool drawPointer_ YVO_GUARDED_BY(lock_) = true;

  Chan<std::monostate> changes_;  // a token after each new frame

  // The caller's last two Copy calls that took a new frame, in steady-clock
  // nanoseconds: written by the caller, read by the capture thread.
  std::atomic<int64_t> copiedAt_{0}, copyEvery_{0};

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// --- The screenshot path ---------------------------------------------------

// Single grabs on the caller's thread over a connection of their own: shared
// memory where it works, plain XGetImage elsewhere.
class Screenshots {
 public:
  explicit Screenshots(std::string display) : display_(std::move(display)) {}

  // A single screenshot of monitor id, with the pointer drawn in or not.
  Result<std::shared_ptr<const Image>> Take(unsigned long id, bool pointer);

  void Close();

 private:
  const std::string display_;
  Mutex mu_;  // guards the members below
  std::unique_ptr<x11::Conn> conn_ YVO_GUARDED_BY(mu_);
  std::unique_ptr<ShmBuffer> shm_ YVO_GUARDED_BY(mu_);
  bool shmBroken_ YVO_GUARDED_BY(mu_) = false;
  FramePool pool_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::capture
