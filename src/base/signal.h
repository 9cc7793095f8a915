// Waiting primitives: wakers, a fire-once Signal, and Select over several
// waitable cases (signals, channel receives, channel sends).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace yvo {

// Something to poke when a waitable may have become ready. Wake may run on
// any thread and must not block.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// The wakers subscribed to one waitable; guarded by the waitable's own mutex.
class WakerList {
 public:
  void Add(std::shared_ptr<Waker> w) { list_.push_back(std::move(w)); }
  void Remove(const Waker* w);
  size_t Size() const { return list_.size(); }
  // A copy to wake once the waitable's mutex is released, so that wakers
  // never run under it and stay alive while they run.
  std::vector<std::shared_ptr<Waker>> Snapshot() const { return list_; }

 private:
  std::vector<std::shared_ptr<Waker>> list_;
};

void WakeAll(const std::vector<std::shared_ptr<Waker>>& wakers);

// One case of Select: TryFire does the case's work when it is ready.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual bool TryFire() = 0;
  virtual void Subscribe(const std::shared_ptr<Waker>& w) = 0;
  virtual void Unsubscribe(const Waker* w) = 0;
};

// Fired once, stays fired. Copies share the same state.
class Signal {
 public:
  Signal();

  // Fires the signal; later calls do nothing. Wakes every waiter.
  void Fire();
  bool Fired() const;

  void Subscribe(const std::shared_ptr<Waker>& w) const;
  void Unsubscribe(const Waker* w) const;

  bool SameAs(const Signal& other) const { return state_ == other.state_; }

 private:
  struct State {
    mutable Mutex mu;
    bool fired YVO_GUARDED_BY(mu) = false;
    WakerList wakers YVO_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

// A signal fired already: for a wait that has nothing to wait for.
Signal FiredSignal();

// Open or shut, and a signal for "open". Thread-safe; fires outside its lock.
class Gate {
 public:
  explicit Gate(bool open = true);
  void Set(bool open) YVO_EXCLUDES(mu_);
  // Fires once the gate is open; fired already while it is.
  Signal Opened() const YVO_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Signal opened_ YVO_GUARDED_BY(mu_);
};

// Blocks the calling thread until the signal fires; no cancellation. Only for
// signals that are certain to fire (a thread's own exit report, say).
void WaitUninterruptible(const Signal& s);

namespace detail {

class SignalCase final : public SelectCase {
 public:
  SignalCase(Signal s, std::function<void()> fn) : s_(std::move(s)), fn_(std::move(fn)) {}
  bool TryFire() override;
  void Subscribe(const std::shared_ptr<Waker>& w) override { s_.Subscribe(w); }
  void Unsubscribe(const Waker* w) override { s_.Unsubscribe(w); }

 private:
  Signal s_;
  std::function<void()> fn_;
};

size_t SelectImpl(SelectCase* const* cases, size_t n);

}  // namespace detail

// A case that fires when `s` has fired, running `fn`.
inline detail::SignalCase On(Signal s, std::function<void()> fn = {}) {
  return detail::SignalCase(std::move(s), std::move(fn));
}

// Waits for the first ready case, checked in the order given, runs its work
// and returns its index.
template <class... Cases>
size_t Select(Cases&&... cases) {
  SelectCase* list[] = {&cases...};
  return detail::SelectImpl(list, sizeof...(Cases));
}

}  // namespace yvo
