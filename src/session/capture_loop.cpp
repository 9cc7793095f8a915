// The capture loop of one transport: waits for the console's screen channel,
// opens the source and runs the grab and send loops side by side.
#include <thread>

#include "session/media.h"

namespace yvo::session {

std::optional<grabbed> mailbox::put(grabbed g) {
  std::optional<grabbed> old;
  {
    std::lock_guard lock(mu_);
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
  for (int i = 0; i < 4; i++) pool.TrySend(nullptr);
}

void runner::captureLoop(const Context& ctx, const std::shared_ptr<Transport>& tr) {
  if (Select(On(tr->ScreenOpen()), On(ctx.Done())) == 1) return;
  if (!has("view") || !cfg.Source) return;
  if (auto opened = cfg.Source->Open(); !opened) {
    status("Screen capture failed: " + opened.error().Text());
    return;
  }
  pointerInFrame();
  status("Your screen is being shared with " + techName + " from Halvorn. Close this window to end the session.");

  auto [loopCtx, cancel] = WithCancel(ctx);
  mediaShared m(tr, tr->HasVideo() && static_cast<bool>(cfg.NewVideo));
  {
    std::jthread grab([&, c = loopCtx] { grabLoop(*this, m, c); });
    std::jthread send([&, c = loopCtx] { sendLoop(*this, m, c); });
  }
  cancel();
}

}  // namespace yvo::session
