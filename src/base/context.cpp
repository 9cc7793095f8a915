#include "base/context.h"

#include "base/mutex.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace yvo {

struct Context::State {
  Mutex mu;
  std::optional<Error> err YVO_GUARDED_BY(mu);
  // Children to cancel with this one; a child removes itself when it goes.
  std::map<const State*, std::weak_ptr<State>> children YVO_GUARDED_BY(mu);
  Signal done;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  uint64_t timer = 0;

  ~State() {
    if (timer != 0) CancelTimer(timer);
    if (parent) {
      MutexLock lock(parent->mu);
      parent->children.erase(this);
    }
  }

  void Cancel(const Error& why) {
    std::map<const State*, std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    done.Fire();
    for (auto& [_, weak] : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }
};

Context Context::Background() {
  static const Context background(std::make_shared<State>());
  return background;
}

Signal Context::Done() const { return state_->done; }

std::optional<Error> Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = *ctx.state_;
  if (!st.deadline || deadline < *st.deadline) {
    st.deadline = deadline;
    // Already past: done before the caller sees it, not a moment later.
    if (deadline <= Clock::now()) {
      st.Cancel(ErrDeadlineExceeded);
      return {ctx, cancel};
    }
    std::weak_ptr<Context::State> weak = ctx.state_;
    st.timer = ScheduleAt(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent.state_;
  child->deadline = parent.state_->deadline;
  std::optional<Error> parentErr;
  {
    MutexLock lock(parent.state_->mu);
    parentErr = parent.state_->err;
    if (!parentErr) parent.state_->children[child.get()] = child;
  }
  if (parentErr) child->Cancel(*parentErr);
  std::weak_ptr<Context::State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Runs the hook's function at most once, and never after Stop has returned.
class CancelHook::Runner final : public Waker {
 public:
  explicit Runner(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Wake() override {
    MutexLock lock(mu_);
    if (!active_) return;
    active_ = false;
    fn_();
  }
  void Stop() {
    MutexLock lock(mu_);
    active_ = false;
  }

 private:
  Mutex mu_;
  bool active_ YVO_GUARDED_BY(mu_) = true;
  std::function<void()> fn_;
};

CancelHook::CancelHook(const Context& ctx, std::function<void()> fn)
    : ctx_(ctx), done_(ctx.Done()), runner_(std::make_shared<Runner>(std::move(fn))) {
  done_.Subscribe(runner_);
  if (done_.Fired()) runner_->Wake();
}

CancelHook::~CancelHook() {
  done_.Unsubscribe(runner_.get());
  runner_->Stop();
}

namespace {

// One thread for every timer of the process.
class TimerService {
 public:
  static TimerService& Get() {
    static auto* service = new TimerService();  // never destroyed: may run until exit
    return *service;
  }

  uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    MutexLock lock(mu_);
    uint64_t id = ++next_;
    entries_.emplace(std::make_pair(when, id), std::move(fn));
    cv_.notify_one();
    return id;
  }

  // When the function is running on the timer thread, waits for it to end,
  // so that it never runs after this returns; from inside the function
  // itself it cannot wait and returns at once.
  void Remove(uint64_t id) {
    std::function<void()> fn;  // destroyed after the lock: its captures may call back in
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first.second == id) {
        fn = std::move(it->second);
        entries_.erase(it);
        lock.Unlock();
        return;
      }
    }
    if (std::this_thread::get_id() != thread_) {
      while (running_ == id) lock.Wait(ran_);
    }
  }

 private:
  TimerService() {
    std::thread t([this] { Loop(); });
    thread_ = t.get_id();
    t.detach();
  }

  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        lock.Wait(cv_);
        continue;
      }
      auto first = entries_.begin();
      // A copy: wait_until reads the time again after waking, and the entry
      // may be removed meanwhile.
      const Clock::time_point when = first->first.first;
      if (when > Clock::now()) {
        lock.WaitUntil(cv_, when);
        continue;
      }
      auto fn = std::move(first->second);
      running_ = first->first.second;
      entries_.erase(first);
      lock.Unlock();
      fn();
      fn = nullptr;  // its captures go before Remove may return
      lock.Lock();
      running_ = 0;
      ran_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;   // new entries
  std::condition_variable ran_;  // running_ went back to 0
  std::thread::id thread_;       // set before any caller can see the service
  uint64_t next_ YVO_GUARDED_BY(mu_) = 0;
  uint64_t running_ YVO_GUARDED_BY(mu_) = 0;         // the entry whose function runs now
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries_ YVO_GUARDED_BY(mu_);
};

}  // namespace

uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn) {
  return TimerService::Get().Add(when, std::move(fn));
}

void CancelTimer(uint64_t id) { TimerService::Get().Remove(id); }

Timer::Timer(Duration after) {
  Signal s = fired_;
  id_ = ScheduleAt(Clock::now() + after, [s]() mutable { s.Fire(); });
}

Timer::~Timer() { CancelTimer(id_); }

Result<> Sleep(const Context& ctx, Duration d) {
  Timer t(d);
  return Wait(ctx, t.Fired());
}

Result<> Wait(const Context& ctx, const Signal& s) {
  if (Select(On(s), On(ctx.Done())) == 0) return Ok();
  return Fail(*ctx.Err());
}

}  // namespace yvo
