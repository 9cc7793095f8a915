/*
 * Lets a thread sleep until one of several waitables is ready. SelectImpl tries its cases in
 * order, subscribes one Notifier to all of them, tries again, and only then sleeps; Fire sets the
 * flag and wakes the subscribers it found. A wake-up is only a hint to try the cases again, never
 * proof that one is ready. Gate builds on this by swapping in a new Signal when an open gate
 * shuts.
 */
#include "base/signal.h"

#include "base/mutex.h"

#include <algorithm>
#include <condition_variable>

namespace yvo {

void WakerList::Remove(const Waker* w) {
  auto it = std::find_if(list_.begin(), list_.end(), [w](const auto& p) { return p.get() == w; });
  if (it != list_.end()) list_.erase(it);
}

void WakeAll(const std::vector<std::shared_ptr<Waker>>& wakers) {
  for (const auto& w : wakers) w->Wake();
}

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Fire() {
  std::vector<std::shared_ptr<Waker>> wake;
  {
    MutexLock lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    // Taken under the same lock that sets the flag: a waker added later belongs to a waiter that
    // will see the flag when it checks again.
    wake = state_->wakers.Snapshot();
  }
  WakeAll(wake);
}

Signal FiredSignal() {
  Signal s;
  s.Fire();
  return s;
}

Gate::Gate(bool open) {
  if (open) opened_.Fire();
}

void Gate::Set(bool open) {
  Signal opened;
  {
    MutexLock lock(mu_);
    if (open) {
      // The copy shares its state with opened_, so it can be fired after mu_ is released.
      opened = opened_;
    } else if (opened_.Fired()) {
      // A fired signal can't be undone, so shutting needs a new one. An unfired one is kept, or
      // its waiters would miss the next opening.
      opened_ = Signal();
    }
  }
  if (open) opened.Fire();
}

Signal Gate::Opened() const {
  MutexLock lock(mu_);
  return opened_;
}

bool Signal::Fired() const {
  MutexLock lock(state_->mu);
  return state_->fired;
}

void Signal::Subscribe(const std::shared_ptr<Waker>& w) const {
  MutexLock lock(state_->mu);
  state_->wakers.Add(w);
}

void Signal::Unsubscribe(const Waker* w) const {
  MutexLock lock(state_->mu);
  state_->wakers.Remove(w);
}

namespace detail {

bool SignalCase::TryFire() {
  if (!s_.Fired()) return false;
  if (fn_) fn_();
  return true;
}

namespace {

// Remembers a poke, so a Wake that comes before Wait makes Wait return at once.
class Notifier final : public Waker {
 public:
  void Wake() override {
    MutexLock lock(mu_);
    poked_ = true;
    cv_.notify_all();
  }
  void Wait() {
    MutexLock lock(mu_);
    while (!poked_) lock.Wait(cv_);
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool poked_ YVO_GUARDED_BY(mu_) = false;
};

}  // namespace

size_t SelectImpl(SelectCase* const* cases, size_t n) {
  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      if (cases[i]->TryFire()) return i;
    }
    // A new one each round, since poked_ is never set back.
    auto notifier = std::make_shared<Notifier>();
    for (size_t i = 0; i < n; ++i) cases[i]->Subscribe(notifier);
    auto unsubscribe = [&] {
      for (size_t i = 0; i < n; ++i) cases[i]->Unsubscribe(notifier.get());
    };
    // Checked again after subscribing so that no wake-up is lost between.
    for (size_t i = 0; i < n; ++i) {
      if (cases[i]->TryFire()) {
        unsubscribe();
        return i;
      }
    }
    notifier->Wait();
    unsubscribe();
  }
}

}  // namespace detail

void WaitUninterruptible(const Signal& s) { Select(On(s)); }

}  // namespace yvo
