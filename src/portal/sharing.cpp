#include "portal/portal.h"

namespace yvo::portal {

Sharing::Sharing(Starter start) : start_(std::move(start)) {}

Sharing::~Sharing() { End(); }

void Sharing::Ask(Needs needs) {
  std::lock_guard ask(askMu_);
  stop();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  asking_ = std::jthread([this, ctx, needs] {
    Result<std::shared_ptr<Session>> started = start_(ctx, needs);
    {
      std::lock_guard lock(mu_);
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

std::shared_ptr<Session> Sharing::Current() const {
  std::lock_guard lock(mu_);
  if (current_ && current_->Closed().Fired()) return nullptr;
  return current_;
}

std::string Sharing::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

void Sharing::End() {
  std::lock_guard ask(askMu_);
  stop();
}

// Under askMu_.
void Sharing::stop() {
  if (cancel_) cancel_();
  asking_ = {};  // joins: a question ends with its context
  std::shared_ptr<Session> ended;
  {
    std::lock_guard lock(mu_);
    ended = std::exchange(current_, nullptr);
    refusal_.clear();
  }
  if (ended) ended->Close();
}

}  // namespace yvo::portal
