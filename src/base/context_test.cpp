#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace yvo {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

bool IsDone(const Context& ctx) { return ctx.Done().Fired(); }

// Waits until every timer due by now has run: the timer thread runs them in
// order of their time, so a marker due later runs after them.
void DrainTimersDueBy(Clock::time_point when) {
  Signal marker;
  uint64_t id = ScheduleAt(when, [marker]() mutable { marker.Fire(); });
  ASSERT_TRUE(WaitFor(marker));
  CancelTimer(id);
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(IsDone(bg));
  EXPECT_EQ(bg.Err(), std::nullopt);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_TRUE(bg.Done().SameAs(Context::Background().Done()));
}

TEST(Context, CancelPropagatesDownOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(IsDone(child));
  EXPECT_TRUE(IsDone(grandchild));
  EXPECT_FALSE(IsDone(parent));
  EXPECT_FALSE(IsDone(sibling));
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(IsDone(sibling));
  EXPECT_TRUE(Is(*sibling.Err(), ErrCanceled));
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(IsDone(child));
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));

  auto [expired, cancel_expired] = WithTimeout(Context::Background(), 0s);
  auto [late_child, cancel_late] = WithTimeout(expired, 1h);
  ASSERT_TRUE(IsDone(expired)) << "a deadline already past ends the context at once";
  ASSERT_TRUE(IsDone(late_child));
  EXPECT_TRUE(Is(*expired.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*late_child.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineFiresWithDeadlineExceeded) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [later, cancel_later] = WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), parent.Deadline()) << "a child never outlives its parent's deadline";
  EXPECT_EQ(plain.Deadline(), parent.Deadline());

  // The timer thread cancels the children one after another: wait for each.
  for (const Context* c : {&parent, &later, &plain}) {
    ASSERT_TRUE(WaitFor(c->Done()));
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_TRUE(Is(*c->Err(), ErrDeadlineExceeded));
    EXPECT_EQ(c->Err()->Text(), "context deadline exceeded");
  }
  cancel_later();  // canceling a done context keeps the first reason
  EXPECT_TRUE(Is(*later.Err(), ErrDeadlineExceeded));
}

TEST(Context, EarlierChildDeadlineWins) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 5ms);
  ASSERT_TRUE(child.Deadline() < parent.Deadline());
  ASSERT_TRUE(WaitFor(child.Done()));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(IsDone(parent));
}

TEST(Context, CancelFromManyThreadsIsIdempotent) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(ctx);
    std::atomic<int> hook_runs{0};
    CancelHook hook(child, [&] { ++hook_runs; });
    {
      std::vector<std::jthread> cancelers;
      for (int i = 0; i < 6; ++i) {
        cancelers.emplace_back([&, i] { (i % 2 ? cancel : cancel_child)(); });
      }
    }
    EXPECT_EQ(hook_runs, 1);
    EXPECT_TRUE(IsDone(ctx));
    EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  }
}

TEST(Context, CancelAfterContextIsGoneDoesNothing) {
  CancelFunc cancel;
  {
    auto made = WithTimeout(Context::Background(), 1h);
    cancel = made.second;
  }
  cancel();  // the state is gone; must not crash or leak into others
  SUCCEED();
}

TEST(CancelHook, RunsOnceOnCancelAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    CancelHook hook(ctx, [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    cancel();
    cancel();
    EXPECT_EQ(runs, 1);
  }
  CancelHook late(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 2) << "a hook on a done context runs in its constructor";
}

TEST(CancelHook, NeverRunsAfterDestruction) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    CancelHook hook(ctx, [&] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
}

// Destroying a hook while another thread cancels: once the destructor has
// returned, the function is not running and never starts.
TEST(CancelHook, DestructionRacingCancel) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto hook_gone = std::make_shared<std::atomic<bool>>(false);
    auto ran_after = std::make_shared<std::atomic<bool>>(false);
    auto hook = std::make_unique<CancelHook>(ctx, [hook_gone, ran_after] {
      std::this_thread::yield();
      if (*hook_gone) *ran_after = true;
    });
    std::jthread canceler([cancel = cancel] { cancel(); });
    hook.reset();
    *hook_gone = true;
    canceler.join();
    ASSERT_FALSE(*ran_after) << "round " << round;
  }
}

// The hook keeps its context linked to the parent: dropping every other copy
// of the context must not lose the parent's cancel.
TEST(CancelHook, OutlivesTheContextItWasMadeFrom) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::unique_ptr<CancelHook> hook;
  {
    auto [child, cancel_child] = WithCancel(parent);
    hook = std::make_unique<CancelHook>(child, [&] { ++runs; });
  }
  cancel_parent();
  EXPECT_EQ(runs, 1);
}

TEST(Timer, FiresAndSleepWaits) {
  Timer t(1ms);
  EXPECT_TRUE(WaitFor(t.Fired()));
  EXPECT_TRUE(Sleep(Context::Background(), 1ms).has_value());
}

TEST(Timer, SleepAndWaitEndWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceler([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto slept = Sleep(ctx, 1h);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrCanceled));

  Signal never;
  auto waited = Wait(ctx, never);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrCanceled));

  Signal fired;
  fired.Fire();
  EXPECT_TRUE(Wait(ctx, fired).has_value()) << "a fired signal wins over a done context";
}

TEST(Timer, DestroyedBeforeFiringNeverFires) {
  Signal s;
  // Long enough that a slow (sanitized, loaded) machine still destroys the
  // timer before it is due.
  auto due = Clock::now() + 200ms;
  {
    Timer t(200ms);
    s = t.Fired();
  }
  DrainTimersDueBy(due + 5ms);
  EXPECT_FALSE(s.Fired());
}

// A timer destroyed while it is due: whatever the destructor found, the
// signal does not change afterwards.
TEST(Timer, DestructionRacingItsDueTime) {
  for (int round = 0; round < 1000; ++round) {
    Signal s;
    bool fired_before;
    {
      Timer t(0s);
      s = t.Fired();
      // Spins a little longer each round to land in different phases of the
      // timer thread's work.
      auto until = Clock::now() + std::chrono::microseconds(round % 60);
      while (Clock::now() < until) {
      }
    }
    fired_before = s.Fired();
    DrainTimersDueBy(Clock::now());
    ASSERT_EQ(s.Fired(), fired_before) << "round " << round;
  }
}

TEST(ScheduleAt, CancelWaitsForARunningFunction) {
  struct Shared {
    Signal started, release;
    std::atomic<bool> finished{false};
  };
  auto sh = std::make_shared<Shared>();
  uint64_t id = ScheduleAt(Clock::now(), [sh] {
    sh->started.Fire();
    WaitFor(sh->release);
    sh->finished = true;
  });
  ASSERT_TRUE(WaitFor(sh->started));
  std::jthread releaser([sh] {
    std::this_thread::sleep_for(10ms);  // lets CancelTimer start waiting
    sh->release.Fire();
  });
  CancelTimer(id);
  EXPECT_TRUE(sh->finished) << "CancelTimer returned while the function still ran";
}

TEST(ScheduleAt, RunsInTimeOrderAndCancelFromInside) {
  std::vector<int> order;  // written on the timer thread only
  Signal done;
  auto now = Clock::now();
  uint64_t self = 0;
  std::atomic<bool> self_set{false};
  // The timer thread waits at the gate until every entry is in, so that
  // their order is the order of their times alone.
  Signal gate;
  ScheduleAt(now, [gate] { WaitFor(gate); });
  ScheduleAt(now + 3ms, [&] { order.push_back(3); });
  ScheduleAt(now + 1ms, [&] { order.push_back(1); });
  uint64_t cancelled = ScheduleAt(now + 2ms, [&] { order.push_back(2); });
  CancelTimer(cancelled);
  self = ScheduleAt(now + 4ms, [&] {
    while (!self_set) std::this_thread::yield();
    CancelTimer(self);  // from its own function: must not wait for itself
    order.push_back(4);
    done.Fire();
  });
  self_set = true;
  gate.Fire();
  ASSERT_TRUE(WaitFor(done));
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace yvo
