#include "control/internal/clipboard_sync.h"

#include <chrono>

#include "control/internal/fit.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxClip = 1 << 20;
constexpr auto kClipPoll = std::chrono::milliseconds(700);

}  // namespace

ClipboardSync::ClipboardSync(Env& env) : env_(env) {
  if (!env_.deps.Clipboard) return;
  {
    MutexLock lock(mu_);
    last_ = env_.deps.Clipboard->Seq();
  }
  watcher_ = std::jthread([this] { watch(); });
}

void ClipboardSync::Wait() {
  if (watcher_.joinable()) watcher_.join();
}

void ClipboardSync::Clip(const ctlMsg& m) {
  Clipboard* board = env_.deps.Clipboard.get();
  if (!env_.has("clipboard") || !board) return env_.drop("clipboard");
  if (m.Text.size() > kMaxClip) return;
  {
    MutexLock lock(mu_);
    setting_ = true;
    ++sets_;
  }
  bool ok = board->Set(m.Text).has_value();
  // Read outside the lock: the watcher drops every reading that overlaps a
  // Set (setting_, sets_), so it can't take our change for the customer's.
  uint32_t seq = ok ? board->Seq() : 0;
  {
    MutexLock lock(mu_);
    setting_ = false;
    if (ok) last_ = seq;
  }
  if (ok) env_.audit("clipboard", {{"direction", "to_customer"}, {"chars", codePoints(m.Text)}});
}

bool ClipboardSync::changed() {
  uint64_t sets;
  {
    MutexLock lock(mu_);
    if (setting_) return false;
    sets = sets_;
  }
  uint32_t seq = env_.deps.Clipboard->Seq();
  MutexLock lock(mu_);
  if (setting_ || sets != sets_) return false;
  return std::exchange(last_, seq) != seq;
}

void ClipboardSync::watch() {
  while (Sleep(env_.ctx, kClipPoll)) {
    if (!env_.has("clipboard")) continue;
    if (!changed() || env_.paused()) continue;
    Result<std::string> text = env_.deps.Clipboard->Get();
    if (!text || text->empty() || text->size() > kMaxClip) continue;
    Json clip = {{"t", "clip"}, {"text", *text}};
    bool whole = CutTextToFit(clip, "text");
    const int64_t sent = codePoints(clip["text"].get_ref<const std::string&>());
    if (!env_.port.SendJson("ctl", clip)) continue;  // not sent, so not audited as sent
    if (!whole) {
      env_.port.Notice("The customer copied " + std::to_string(codePoints(*text)) + " characters, more than one " +
                       "message carries: only the first " + std::to_string(sent) + " were sent.");
    }
    env_.audit("clipboard", {{"direction", "to_tech"}, {"chars", sent}});
  }
}

}  // namespace yvo::control
