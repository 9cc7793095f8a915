// The clipboard both ways: the technician's "clip" sets it, and a watcher
// sends the customer's copies, never echoing the technician's own.
#include <chrono>

#include "control/internal/core.h"
#include "control/internal/fit.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxClip = 1 << 20;
constexpr auto kClipPoll = std::chrono::milliseconds(700);

}  // namespace

void Core::clip(const ctlMsg& m) {
  if (!has("clipboard") || !d_.Clipboard) return drop("clipboard");
  if (m.Text.size() > kMaxClip) return;
  {
    std::lock_guard lock(mu_);
    settingClp_ = true;
    ++clpGen_;
  }
  bool ok = d_.Clipboard->Set(m.Text).has_value();
  // Read outside the lock: the watcher drops every reading that overlaps a
  // Set (settingClp_, clpGen_), so it can't take our change for the customer's.
  uint32_t seq = ok ? d_.Clipboard->Seq() : 0;
  {
    std::lock_guard lock(mu_);
    settingClp_ = false;
    if (ok) lastClp_ = seq;
  }
  if (ok) audit("clipboard", {{"direction", "to_customer"}, {"chars", codePoints(m.Text)}});
}

void Core::watchClipboard() {
  while (Sleep(ctx_, kClipPoll)) {
    if (!has("clipboard")) continue;
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      if (settingClp_) continue;
      gen = clpGen_;
    }
    uint32_t seq = d_.Clipboard->Seq();
    bool changed;
    {
      std::lock_guard lock(mu_);
      if (settingClp_ || gen != clpGen_) continue;
      changed = seq != lastClp_;
      lastClp_ = seq;
    }
    if (!changed || paused()) continue;
    Result<std::string> text = d_.Clipboard->Get();
    if (!text || text->empty() || text->size() > kMaxClip) continue;
    Json clip = {{"t", "clip"}, {"text", *text}};
    bool whole = CutTextToFit(clip, "text");
    const int64_t sent = codePoints(clip["text"].get_ref<const std::string&>());
    if (!sendJson("ctl", clip)) continue;  // not sent, so not audited as sent
    if (!whole) {
      notice("The customer copied " + std::to_string(codePoints(*text)) + " characters, more than one message " +
             "carries: only the first " + std::to_string(sent) + " were sent.");
    }
    audit("clipboard", {{"direction", "to_tech"}, {"chars", sent}});
  }
}

}  // namespace yvo::control
