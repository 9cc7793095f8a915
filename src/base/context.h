// Cancellation: a Context carries a Done signal and, once done, the reason.
// Every blocking step takes one and returns when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace yvo {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // Never done.
  static Context Background();

  // Fires when the context ends. The parent reaches a child only while some
  // copy of the child (or of its own children) lives: keep the Context, not
  // just this signal, for as long as you wait on it.
  Signal Done() const;
  // Empty while not done; ErrCanceled or ErrDeadlineExceeded afterwards.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when the parent ends or `cancel` is called (any number of
// times, from any thread).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Runs `fn` once when the context ends, on the thread that ends it. After the
// hook is destroyed `fn` is not running and never runs again. `fn` must not
// destroy its own hook.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  class Runner;
  Context ctx_;  // keeps the context linked to its parent while the hook waits
  Signal done_;
  std::shared_ptr<Runner> runner_;
};

// A signal that fires `after` from now, unless the timer is destroyed first:
// once the destructor has returned the signal no longer changes.
class Timer {
 public:
  explicit Timer(Duration after);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Signal Fired() const { return fired_; }

 private:
  Signal fired_;
  uint64_t id_;
};

// Runs `fn` on the timer thread at `when`; returns an id for CancelTimer.
// `fn` must be quick and must not block.
uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn);
// After this returns `fn` is not running and never runs. If `fn` is running
// right now it waits for it to end, so the caller must not hold a lock that
// `fn` takes; called from `fn` itself it returns at once.
void CancelTimer(uint64_t id);

// Waits for `d` or the context's end (returning its error).
Result<> Sleep(const Context& ctx, Duration d);

// Waits for the signal or the context's end (returning its error).
Result<> Wait(const Context& ctx, const Signal& s);

}  // namespace yvo
