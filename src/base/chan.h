// Chan<T>: a queue between threads with a fixed capacity. Capacity 0 hands a
// value over only to a receiver that is waiting for it. Copies share the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "base/signal.h"

namespace yvo {

inline const Error ErrChanClosed{"send on closed channel"};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  // Queues the value when there is room (for capacity 0: when a receiver
  // waits and nothing else is being handed over); never blocks.
  bool TrySend(T v) {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      MutexLock lock(s_->mu);
      if (s_->closed || !s_->HasRoom()) return false;
      s_->items.push_back({++s_->nextId, std::move(v)});
      wake = s_->receivers.Snapshot();
    }
    WakeAll(wake);
    return true;
  }

  // Waits for room (capacity 0: until a receiver took the value). Fails with
  // the context's error, or ErrChanClosed.
  Result<> Send(const Context& ctx, T v) {
    SpaceCase space(s_);
    for (;;) {
      std::vector<std::shared_ptr<Waker>> wake;
      uint64_t id = 0;
      {
        MutexLock lock(s_->mu);
        if (s_->closed) return Fail(ErrChanClosed);
        if (s_->HasRoom(/*sender_waits=*/true)) {
          id = ++s_->nextId;
          s_->items.push_back({id, std::move(v)});
          wake = s_->receivers.Snapshot();
        }
      }
      if (id != 0) {
        WakeAll(wake);
        if (s_->cap > 0) return Ok();
        return AwaitTaken(ctx, id);
      }
      if (Select(space, On(ctx.Done())) == 1) return Fail(*ctx.Err());
    }
  }

  // A value when one is queued; empty when none is (or the queue is closed).
  std::optional<T> TryRecv() {
    std::optional<T> out;
    std::vector<std::shared_ptr<Waker>> wake;
    {
      MutexLock lock(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      out = std::move(s_->items.front().second);
      s_->items.pop_front();
      ++s_->taken;
      wake = s_->senders.Snapshot();
    }
    WakeAll(wake);
    return out;
  }

  // Waits for a value. Empty result: the queue is closed and drained.
  Result<std::optional<T>> Recv(const Context& ctx) {
    std::optional<T> got;
    if (Select(OnRecv([&](std::optional<T> v) { got = std::move(v); }), On(ctx.Done())) == 1) {
      return Fail(*ctx.Err());
    }
    return got;
  }

  // Receivers drain what is queued, then see the end. Later sends fail.
  void Close() {
    std::vector<std::shared_ptr<Waker>> wake, wake2;
    {
      MutexLock lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      wake = s_->receivers.Snapshot();
      wake2 = s_->senders.Snapshot();
    }
    WakeAll(wake);
    WakeAll(wake2);
  }

  size_t Len() const {
    MutexLock lock(s_->mu);
    return s_->items.size();
  }

  class RecvCase final : public SelectCase {
   public:
    RecvCase(Chan ch, std::function<void(std::optional<T>)> fn) : ch_(std::move(ch)), fn_(std::move(fn)) {}
    bool TryFire() override {
      std::optional<T> v = ch_.TryRecv();
      if (!v) {
        MutexLock lock(ch_.s_->mu);
        if (!ch_.s_->closed || !ch_.s_->items.empty()) return false;
      }
      if (fn_) fn_(std::move(v));
      return true;
    }
    void Subscribe(const std::shared_ptr<Waker>& w) override {
      std::vector<std::shared_ptr<Waker>> wake;
      {
        MutexLock lock(ch_.s_->mu);
        ch_.s_->receivers.Add(w);
        wake = ch_.s_->senders.Snapshot();  // a waiting hand-over may now go ahead
      }
      WakeAll(wake);
    }
    void Unsubscribe(const Waker* w) override {
      MutexLock lock(ch_.s_->mu);
      ch_.s_->receivers.Remove(w);
    }

   private:
    Chan ch_;
    std::function<void(std::optional<T>)> fn_;
  };

  // A Select case that receives one value (empty once closed and drained).
  RecvCase OnRecv(std::function<void(std::optional<T>)> fn) const { return RecvCase(*this, std::move(fn)); }

  bool SameAs(const Chan& other) const { return s_ == other.s_; }

 private:
  struct State {
    mutable Mutex mu;
    size_t cap = 0;
    std::deque<std::pair<uint64_t, T>> items YVO_GUARDED_BY(mu);
    bool closed YVO_GUARDED_BY(mu) = false;
    uint64_t nextId YVO_GUARDED_BY(mu) = 0;
    uint64_t taken YVO_GUARDED_BY(mu) = 0;
    WakerList receivers YVO_GUARDED_BY(mu);
    WakerList senders YVO_GUARDED_BY(mu);

    // Capacity 0 holds at most one value in hand-over; a non-blocking sender
    // also needs a receiver that is waiting right now.
    bool HasRoom(bool sender_waits = false) const YVO_REQUIRES(mu) {
      if (cap > 0) return items.size() < cap;
      return items.empty() && (sender_waits || receivers.Size() > 0);
    }
    bool Holds(uint64_t id) const YVO_REQUIRES(mu) {
      for (const auto& it : items)
        if (it.first == id) return true;
      return false;
    }
  };

  // Ready when the queue may have room, or the value handed over was taken.
  class SpaceCase final : public SelectCase {
   public:
    explicit SpaceCase(std::shared_ptr<State> s, uint64_t awaiting = 0) : s_(std::move(s)), awaiting_(awaiting) {}
    bool TryFire() override {
      MutexLock lock(s_->mu);
      if (s_->closed) return true;
      if (awaiting_ != 0) return !s_->Holds(awaiting_);
      return s_->HasRoom(true);
    }
    void Subscribe(const std::shared_ptr<Waker>& w) override {
      MutexLock lock(s_->mu);
      s_->senders.Add(w);
    }
    void Unsubscribe(const Waker* w) override {
      MutexLock lock(s_->mu);
      s_->senders.Remove(w);
    }

   private:
    std::shared_ptr<State> s_;
    uint64_t awaiting_;
  };

  // Waits until the receiver took the handed-over value; takes it back when
  // the context ends first.
  Result<> AwaitTaken(const Context& ctx, uint64_t id) {
    SpaceCase taken(s_, id);
    Select(taken, On(ctx.Done()));
    std::vector<std::shared_ptr<Waker>> wake;
    {
      MutexLock lock(s_->mu);
      auto it = s_->items.begin();
      while (it != s_->items.end() && it->first != id) ++it;
      if (it == s_->items.end()) return Ok();
      s_->items.erase(it);
      // The slot is free again: a sender waiting behind this one may go.
      wake = s_->senders.Snapshot();
    }
    WakeAll(wake);
    return Fail(ctx.Err() ? *ctx.Err() : ErrChanClosed);
  }

  std::shared_ptr<State> s_;
};

}  // namespace yvo
