#include "portal/internal/input_queue.h"

#include <linux/input-event-codes.h>

#include <vector>

namespace yvo::portal {
namespace {

using Kind = InputEvent::Kind;

bool modifier(const std::pair<Kind, int32_t>& k) {
  if (k.first != Kind::Keycode) return false;
  switch (k.second) {
    case KEY_LEFTSHIFT: case KEY_RIGHTSHIFT: case KEY_LEFTCTRL: case KEY_RIGHTCTRL:
    case KEY_LEFTALT: case KEY_RIGHTALT: case KEY_LEFTMETA: case KEY_RIGHTMETA:
      return true;
    default:
      return false;
  }
}

// The order in which a person lets go: keys, then modifiers, then buttons.
int releaseRank(const std::pair<Kind, int32_t>& k) {
  if (k.first == Kind::Button) return 2;
  return modifier(k) ? 1 : 0;
}

}  // namespace

bool InputQueue::put(const InputEvent& e) {
  if (e.kind == Kind::Motion && !queued_.empty() && queued_.back().kind == Kind::Motion) {
    queued_.back() = e;  // only where the pointer ends up matters
    return true;
  }
  if (queued_.size() >= capacity_) return false;
  queued_.push_back(e);
  return true;
}

bool InputQueue::Push(const InputEvent& e) {
  const Clock::time_point until = Clock::now() + roomWait_;
  {
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return false;
      if (put(e)) break;
      // Once a wait ran out, no other waits until the desktop takes a call:
      // a paste into a stalled desktop must not hold the console's input
      // for a second a key.
      if (stalled_ || Clock::now() >= until) {
        stalled_ = true;
        if (!e.Release()) return false;
        queued_.push_back(e);
        break;
      }
      lock.WaitUntil(cv_, until);
    }
  }
  cv_.notify_all();
  return true;
}

void InputQueue::ReleaseAll() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // What the desktop will have down once the queue reached it.
    std::set<std::pair<Kind, int32_t>> held = down_;
    auto apply = [&](const InputEvent& e) {
      if (e.Press()) held.insert(e.Key());
      if (e.Release()) held.erase(e.Key());
    };
    if (sending_) apply(*sending_);
    for (const InputEvent& e : queued_) apply(e);
    for (int rank = 0; rank < 3; ++rank)
      for (const auto& [kind, code] : held)
        if (releaseRank({kind, code}) == rank) queued_.push_back({.kind = kind, .code = code, .down = false});
  }
  cv_.notify_all();
}

std::optional<InputEvent> InputQueue::Next() {
  MutexLock lock(mu_);
  lock.Wait(cv_, [&]() YVO_REQUIRES(mu_) { return closed_ || !queued_.empty(); });
  if (closed_) return std::nullopt;
  sending_ = queued_.front();
  queued_.pop_front();
  stalled_ = false;
  cv_.notify_all();  // room for a waiting Push
  return sending_;
}

void InputQueue::Done(bool reached) {
  MutexLock lock(mu_);
  if (!sending_) return;
  if (reached && sending_->Press()) down_.insert(sending_->Key());
  if (reached && sending_->Release()) down_.erase(sending_->Key());
  sending_.reset();
}

size_t InputQueue::Len() {
  MutexLock lock(mu_);
  return queued_.size();
}

void InputQueue::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace yvo::portal
