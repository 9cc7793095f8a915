// The media path's start: waits for the console's screen channel, opens
// the source and runs the grab and send loops side by side.
#include <thread>

#include "stream/internal/loops.h"

namespace yvo::stream {

loopShared::loopShared(transport::Transport& t, transport::BitrateSource* estimate, bool video)
    : tr(t), bw(estimate), useVideo(video) {
  for (int i = 0; i < 4; i++) pool.TrySend(nullptr);
}

void Run(const Context& ctx, const Deps& d, transport::Transport& tr, transport::BitrateSource* estimate) {
  if (Select(On(tr.ScreenOpen()), On(ctx.Done())) == 1) return;
  if (!d.Source) return;
  if (auto opened = d.Source->Open(); !opened) {
    d.ShowStatus("Screen capture failed: " + opened.error().Text());
    return;
  }
  d.Live->ShowPointer();
  d.ShowStatus("Your screen is being shared with " + d.TechName +
               " from Halvorn. Close this window to end the session.");

  auto [loopCtx, cancel] = WithCancel(ctx);
  loopShared m(tr, estimate, tr.HasVideo() && static_cast<bool>(d.NewVideo));
  {
    std::jthread grab([&, c = loopCtx] { grabLoop(d, m, c); });
    std::jthread send([&, c = loopCtx] { sendLoop(d, m, c); });
  }
  cancel();
}

}  // namespace yvo::stream
