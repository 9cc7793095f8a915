// Getting pixels out of the server: the shared-memory segment, the frame
// pool and the copy-out.
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "capture/internal/x11_capture.h"

namespace yvo::capture {

// Moves screen pixels from the X server into RGBA frames. ShmBuffer::Read first has Size fit the
// header and segment to the rectangle, then lets the server write into shared memory. Finish
// converts that image into a frame, such as one from FramePool, and adds the pointer. The
// conversion does not check the pixel format itself; this predicate tells whether it applies.
bool PixelsAreBGRX(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

bool ShmBuffer::Size(int w, int h) {
  if (img_ != nullptr && img_->width == w && img_->height == h) return true;
  DropHeader();
  const int s = DefaultScreen(c_.Get());
  Visual* vis = DefaultVisual(c_.Get(), s);
  const int depth = DefaultDepth(c_.Get(), s);
  // The header comes first because its bytes_per_line gives the segment size needed; the real
  // segment info replaces this temporary one at the end.
  XShmSegmentInfo probe{};
  img_ = XShmCreateImage(c_.Get(), vis, depth, ZPixmap, nullptr, &probe, w, h);
  if (img_ == nullptr) return false;
  const size_t need = size_t(img_->bytes_per_line) * h;
  // A 1920×1080 segment at 4 bytes per pixel holds 8294400 bytes, so a later 1280×720 frame
  // (3686400) only gets a new header.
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
    // Attach errors arrive asynchronously; without this round trip the trap could be read too
    // early.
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
  // XShmGetImage finds the segment through obdata, so it must point at the member, not at probe,
  // which dies on return.
  img_->obdata = reinterpret_cast<char*>(&info_);
  return true;
}

bool ShmBuffer::Read(const Rect& r) {
  if (!Size(r.w, r.h)) return false;
  x11::Trap trap;
  const Status ok = XShmGetImage(c_.Get(), c_.Root(), img_, r.x, r.y, AllPlanes);
  return ok && trap.Code() == 0 && c_.Ok();
}

bool ShmBuffer::Fail() {
  DropHeader();
  return false;
}

void ShmBuffer::DropHeader() {
  if (img_ == nullptr) return;
  img_->data = nullptr;  // the segment is ours, not the header's
  XDestroyImage(img_);
  img_ = nullptr;
}

void ShmBuffer::Detach() {
  if (info_.shmaddr == nullptr) return;
  // A dead connection gets no request, but the local mapping is still removed below.
  if (c_.Ok()) {
    XShmDetach(c_.Get(), &info_);
    XSync(c_.Get(), False);
  }
  shmdt(info_.shmaddr);
  info_.shmaddr = nullptr;
  cap_ = 0;
}

void ShmBuffer::Release() {
  DropHeader();
  Detach();
}

// A reused frame keeps its old pixels, so the caller must overwrite all of it.
std::shared_ptr<Image> FramePool::Take(int w, int h) {
  for (auto& f : frames_)
    if (f.use_count() == 1 && f->Width == w && f->Height == h) return f;
  auto f = std::make_shared<Image>(BlankImage(w, h));
  // No free frame has this size: a free one of another size gives up its slot. If all four are
  // held, the new frame is returned without being pooled.
  for (auto& slot : frames_)
    if (slot.use_count() == 1) return slot = f;
  if (frames_.size() < 4) frames_.push_back(f);
  return f;
}

void Finish(const XImage* img, Image& dst, const CursorImage* cursor, int px, int py) {
  CopyOutBGRX(reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, img->width, img->height, dst);
  // px and py are relative to the frame: with a monitor at x = 1920, a pointer at root x = 2000
  // needs px = 80.
  if (cursor != nullptr) DrawCursor(dst, *cursor, px, py);
}

}  // namespace yvo::capture
