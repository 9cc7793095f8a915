#include "base/mutex.h"
#include "portal/portal.h"

namespace yvo::portal {

Sharing::Sharing(Starter start) : start_(std::move(start)) {}

Sharing::~Sharing() { End(); }

void Sharing::Ask(Needs needs) {
  MutexLock ask(askMu_);
  stop();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  asking_ = std::jthread([this, ctx, needs] {
    Result<std::shared_ptr<ScreenCast>> started = start_(ctx, needs);
    {
      MutexLock lock(mu_);
      if (!ctx.Err()) {
        if (started)
          current_ = *started;
        else
          refusal_ = started.error().Text();
        return;
      }
    }
    // Overtaken by a newer question or End.
    if (started) (*started)->Close();
  });
}

std::shared_ptr<ScreenCast> Sharing::Current() const {
  MutexLock lock(mu_);
  if (current_ && current_->Closed().Fired()) return nullptr;
  return current_;
}

std::string Sharing::Refusal() const {
  MutexLock lock(mu_);
  return refusal_;
}

void Sharing::End() {
  MutexLock ask(askMu_);
  stop();
}

void Sharing::stop() {
  if (cancel_) cancel_();
  asking_ = {};  // joins: a question ends with its context
  std::shared_ptr<ScreenCast> ended;
  {
    MutexLock lock(mu_);
    ended = std::exchange(current_, nullptr);
    refusal_.clear();
  }
  if (ended) ended->Close();
}

}  // namespace yvo::portal
