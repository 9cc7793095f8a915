// The grab loop: paces the capture by the quality preset, reports pause and
// pointer to the console, scales each frame for the video, drops unchanged
// frames (but pushes one a second) and hands the newest to the send loop.
#include <chrono>
#include <set>
#include <tuple>

#include "base/encoding.h"
#include "stream/internal/loops.h"
#include "stream/internal/rate.h"
#include "stream/internal/ticker.h"
#include "video/scale.h"

namespace yvo::stream {
namespace {

Duration period(int fps) { return std::chrono::nanoseconds(std::chrono::seconds(1)) / fps; }

constexpr const char* kStoppedText =
    "Your desktop stopped sharing the screen. A locked screen or the login screen can't be shared on this "
    "desktop: unlock it, or end the session and start a new one.";
constexpr const char* kStoppedNotice =
    "The customer's desktop stopped sharing the screen (on Wayland a locked screen or the login screen can't "
    "be shared).";

class grabber {
 public:
  grabber(const Deps& d, loopShared& m)
      : d_(d),
        live_(*d.Live),
        m_(m),
        wake_(live_.Wake()),
        changes_(d.Source->NewPictures()),
        pointer_(live_.Pointer()) {}

  void run(const Context& ctx) {
    ticker tick(std::chrono::seconds(1));
    std::optional<Timer> room;  // a change waits until the rate allows the next frame
    for (;;) {
      if (int want = grabRate(presetNamed(live_.Preset()), d_.FPS, m_.useVideo); want != rate_) {
        tick.reset(period(want));
        rate_ = want;
        m_.fps = want;
      }
      bool changed = false;
      auto keyWanted = m_.keyWanted.OnRecv([&](std::optional<std::monostate>) { keyPending_ = true; });
      auto change = changes_.OnRecv([&](std::optional<std::monostate>) { changed = true; });
      // The end first: when a pass takes longer than a tick (a slow
      // machine), the tick is always due and would hide it.
      if (Select(On(ctx.Done()), wake_.OnRecv({}), keyWanted, On(tick.Fired(), [&] { tick.advance(); }), change,
                 On(room ? room->Fired() : never_)) == 0) {
        return;
      }
      if (changed) {
        if (Duration wait = lastPush_ + period(rate_) - Clock::now(); wait > Duration::zero()) {
          if (!room) room.emplace(wait);
          continue;
        }
        tick.reset(period(rate_));  // the ticks follow the change just taken
      }
      room.reset();
      pass();
    }
  }

 private:
  void pass() {
    if (live_.Paused()) {
      if (!wasPaused_) transport::SendCtl(m_.tr, {{"t", "share"}, {"paused", true}});
      wasPaused_ = true;
      return;
    }
    if (wasPaused_) {
      keyPending_ = true;
      transport::SendCtl(m_.tr, {{"t", "share"}, {"paused", false}});
      prev_.reset();  // the next frame counts as changed
      prevSource_.reset();
      wasPaused_ = false;
    }
    if (pointer_ && live_.PointerLocal()) reportPointer();
    grabFrame();
  }

  void grabFrame() {
    auto start = Clock::now();
    auto frame = d_.Source->Grab();
    if (!frame && Is(frame.error(), capture::ErrStreamStopped)) return stopped();
    if (!frame || !*frame) return;
    said_ = false;
    int w = (*frame)->Width, h = (*frame)->Height;
    if (m_.useVideo) {
      // A copy: GCC 14 takes a reference from a call on a temporary name
      // for a dangling one.
      const preset p = presetNamed(live_.Preset());
      std::tie(w, h) = video::FitSize(w, h, p.maxW, p.maxH);
    }
    // The source hands out the same image while nothing changed: then the
    // frame pushed last is still the picture, with no scaling or comparing.
    bool same = prev_ && *frame == prevSource_ && prev_->Width == w && prev_->Height == h;
    if (same && !pushDue()) return;
    auto result = same ? prev_ : video::ScaleInto(scaled_, *frame, w, h);
    if (!result) return;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    m_.stats.setCapture(d_.Source->Name());

    if (!same && prev_ && prev_->Pix == result->Pix) {
      same = true;
      prevSource_ = *frame;
    }
    if (same && !pushDue()) return;
    if (push(*result, {nullptr, !same, static_cast<double>(micros) / 1000.0, start})) {
      prevSource_ = *frame;
      lastPush_ = Clock::now();
    }
  }

  // Said once each time the desktop stops the picture: both sides would
  // otherwise watch a frozen screen.
  void stopped() {
    if (std::exchange(said_, true)) return;
    d_.ShowStatus(kStoppedText);
    transport::SendCtl(m_.tr, {{"t", "notice"}, {"text", kStoppedNotice}});
  }

  // An unchanged frame still goes out after a keyframe request and once per
  // still period.
  bool pushDue() const { return keyPending_ || Clock::now() - lastPush_ >= d_.Times.StillPush; }

  // Copies the frame into a free buffer and posts it with `about`; false
  // when every buffer is in use (the frame is dropped).
  bool push(const Image& frame, grabbed about) {
    auto free = m_.pool.TryRecv();
    if (!free) return false;
    std::shared_ptr<Image> buf = std::move(*free);
    if (buf.get() != &frame) {  // pushing the last frame again may find its own buffer free
      if (!buf || buf->Width != frame.Width || buf->Height != frame.Height) buf = std::make_shared<Image>();
      buf->Width = frame.Width;
      buf->Height = frame.Height;
      buf->Stride = frame.Stride;
      buf->Pix.assign(frame.Pix.begin(), frame.Pix.end());
    }
    prev_ = buf;
    about.img = std::move(buf);
    about.key = std::exchange(keyPending_, false);
    if (auto old = m_.box.put(std::move(about))) m_.pool.TrySend(std::move(old->img));
    return true;
  }

  void reportPointer() {
    auto p = pointer_->Pointer();
    if (!p) return;
    if (lastPtr_ && lastPtr_->X == p->X && lastPtr_->Y == p->Y && lastPtr_->Visible == p->Visible &&
        lastPtr_->Shape == p->Shape) {
      return;
    }
    if (p->Shape != 0 && !shapesSent_.contains(p->Shape)) {
      auto shape = pointer_->PointerShape();
      if (shape && shape->ID == p->Shape) {
        shapesSent_.insert(p->Shape);
        transport::SendCtl(m_.tr, {{"t", "curshape"},
                                   {"id", std::to_string(shape->ID)},
                                   {"png", Base64Std(shape->PNG.data(), shape->PNG.size())},
                                   {"hx", shape->HotX},
                                   {"hy", shape->HotY}});
      }
    }
    std::string cur = Encode({{"t", "cur"},
                              {"x", round4(p->X)},
                              {"y", round4(p->Y)},
                              {"v", p->Visible},
                              {"s", std::to_string(p->Shape)},
                              {"f", live_.Recording()}});
    (void)m_.tr.Send("ptr", Bytes(cur.begin(), cur.end()), true);
    lastPtr_ = *p;
  }

  const Deps& d_;
  const State& live_;
  loopShared& m_;
  Chan<std::monostate> wake_;     // the session's: a change to show at once
  Chan<std::monostate> changes_;  // the source's: a new picture to take
  Signal never_;
  capture::PointerSource* pointer_;
  int rate_ = 0;  // frames a second
  bool wasPaused_ = false;
  bool keyPending_ = false;  // the next frame pushed goes out as a keyframe
  bool said_ = false;        // the stop was said; again after a picture came back
  std::shared_ptr<Image> scaled_;
  // The frame pushed last. Only this loop writes frame buffers, and only the
  // one it pushes next, so the buffer keeps that frame while the send loop
  // reads it or the pool holds it.
  std::shared_ptr<const Image> prev_;
  std::shared_ptr<const Image> prevSource_;  // the source's image prev_ shows
  Clock::time_point lastPush_{};
  std::optional<capture::Pointer> lastPtr_;
  std::set<uint64_t> shapesSent_;
};

}  // namespace

void grabLoop(const Deps& d, loopShared& m, const Context& ctx) { grabber(d, m).run(ctx); }

}  // namespace yvo::stream
