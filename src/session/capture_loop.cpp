// The capture loop of one transport: waits for the console's screen channel,
// opens the source and runs the grab and send loops side by side.
#include <thread>

#include "session/internal/media.h"
#include "session/screen_stream.h"

namespace yvo::session {

// Keeps only the newest frame and returns the one it replaces, so the caller can put that buffer
// back in the pool. If a waiting frame with key set is replaced by a plain one, the newer goes out
// with key set.
std::optional<grabbed> mailbox::put(grabbed g) {
  std::optional<grabbed> old;
  {
    std::lock_guard lock(mu_);
    if (f_) {  // what the replaced frame carried still holds for the newer one
      g.key = g.key || f_->key;
      g.changed = g.changed || f_->changed;
    }
    old = std::exchange(f_, std::move(g));
  }
  note.TrySend({});
  return old;
}

std::optional<grabbed> mailbox::take() {
  std::lock_guard lock(mu_);
  return std::exchange(f_, std::nullopt);
}

mediaShared::mediaShared(std::shared_ptr<Transport> t, bool video) : tr(std::move(t)), useVideo(video) {
  // These are empty slots: grabber::push allocates an image when it draws a null one, and drops
  // the frame when no slot is free.
  for (int i = 0; i < 4; i++) pool.TrySend(nullptr);
}

void sendCtl(Transport& tr, const Json& v) {
  std::string text = Encode(v);
  (void)tr.Send("ctl", Bytes(text.begin(), text.end()), true);
}

// With pointerLocal set the pointer is left out of the frames, unless a recording is running,
// which needs it in the picture.
void pointerInFrame(capture::Source* source, const liveState& live) {
  if (auto* ps = dynamic_cast<capture::PointerSource*>(source)) {
    ps->SetPointerInFrame(!live.pointerLocal || live.recording);
  }
}

void captureLoop(const Context& ctx, const mediaDeps& md, const std::string& techName,
                 const std::shared_ptr<Transport>& tr) {
  // Index 1 is the context's case: the session ended before the screen channel opened.
  if (Select(On(tr->ScreenOpen()), On(ctx.Done())) == 1) return;
  if (!md.source) return;
  if (auto opened = md.source->Open(); !opened) {
    md.status("Screen capture failed: " + opened.error().Text());
    return;
  }
  pointerInFrame(md.source.get(), *md.live);
  md.status("Your screen is being shared with " + techName + " from Halvorn. Close this window to end the session.");

  auto [loopCtx, cancel] = WithCancel(ctx);
  mediaShared m(tr, tr->HasVideo() && static_cast<bool>(md.newVideo));
  {
    // Both threads are joined at the end of this block, before m is destroyed. grabLoop returns
    // only when its context is done.
    std::jthread grab([&, c = loopCtx] { grabLoop(md, m, c); });
    std::jthread send([&, c = loopCtx] { sendLoop(md, m, c); });
  }
  cancel();
}

void StreamScreen(const Context& ctx, const ScreenStream& s, const std::shared_ptr<transport::Transport>& tr) {
  // md points to this local, which is fine because captureLoop joins its threads before returning.
  liveState live;
  mediaDeps md{.source = s.Source,
               .newVideo = s.NewVideo,
               .fps = s.FPS,
               .live = &live,
               .status = [](const std::string&) {},
               .frameSent = s.FrameSent};
  captureLoop(ctx, md, "", tr);
}

}  // namespace yvo::session
