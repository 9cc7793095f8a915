// The screenshot path: single grabs on the caller's thread.
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include "base/mutex.h"
#include "capture/internal/x11_capture.h"

namespace yvo::capture {

Result<std::shared_ptr<const Image>> Screenshots::Take(unsigned long id, bool pointer) {
  MutexLock l(mu_);
  if (conn_ && !conn_->Ok()) {
    // shm_ was built on *conn_, so it has to go before the connection does.
    shm_.reset();
    conn_.reset();
  }
  if (!conn_) {
    conn_ = x11::Conn::Open(display_);
    if (!conn_) return Fail("screen not available");
    int major, minor;
    Bool pixmaps;
    // Settled once per connection: while conn_ is set and shmBroken_ is false, shm_ is not null,
    // which the read below relies on.
    shmBroken_ = !XShmQueryVersion(conn_->Get(), &major, &minor, &pixmaps);
    if (!shmBroken_) shm_ = std::make_unique<ShmBuffer>(*conn_);
  }
  auto r = FindMonitor(*conn_, id);
  if (!r) return Fail("screen not available");
  std::shared_ptr<const CursorImage> cursor;
  int ev, err;
  if (pointer && XFixesQueryExtension(conn_->Get(), &ev, &err)) cursor = ReadCursor(*conn_);

  std::shared_ptr<Image> out;
  if (!shmBroken_ && shm_->Read(*r) && PixelsAreBGRX(shm_->Image())) {
    out = pool_.Take(r->w, r->h);
    Finish(shm_->Image(), *out, nullptr, 0, 0);
  } else {
    // Plain XGetImage: slower, but works where shared memory does not.
    if (!conn_->Ok()) return Fail("screen not available");
    // XGetImage raises BadMatch when the rectangle reaches outside the root window, as it can
    // after a layout change; the trap's code turns that into a failed grab.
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
  // Root coordinates less the monitor's origin: a pointer at x = 2000 on a monitor starting at
  // 1920 is drawn at 80.
  if (cursor && QueryPointer(*conn_, &x, &y)) DrawCursor(*out, *cursor, x - r->x, y - r->y);
  // Asked last, so that a connection lost on the way gives an error and no doubtful picture.
  if (!conn_->Ok()) return Fail("screen not available");
  return out;
}

// Not final: the next Take connects again.
void Screenshots::Close() {
  MutexLock l(mu_);
  shm_.reset();
  conn_.reset();
}

}  // namespace yvo::capture
