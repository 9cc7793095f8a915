/*
 * Checks that Tasks limits both the jobs running at once and those waiting, and that Wait finishes
 * what was accepted. Blockers hold jobs at a gate, so the counts stand still while the test looks.
 */
#include "control/internal/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/signal.h"
#include "testing/control_fakes.h"
#include "testing/wait.h"

namespace yvo::control {
namespace {

// Tasks that wait for one gate, counting how many run at once.
struct Blockers {
  Signal gate;
  std::atomic<int> running{0}, most{0}, done{0};

  std::function<void()> task() {
    return [this] {
      int now = ++running;
      // Raises most to now unless it is already as high; a failed exchange reloads seen, so a
      // larger value from another thread ends the loop.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      (void)testing::WaitFor(gate);
      --running;
      ++done;
    };
  }
};

TEST(Tasks, ABurstRunsOnAFewWorkersWithABoundedLine) {
  struct Case {
    size_t workers, line;
  };
  for (Case c : {Case{2, 3}, Case{3, 0}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, line " + std::to_string(c.line));
    Blockers b;
    Tasks tasks(c.workers, c.line);
    size_t accepted = 0;
    // Nothing finishes while the gate is shut, so 20 tries overfill each case: 2 + 3 accepts 5, 3
    // + 0 accepts 3, 1 + 1 accepts 2.
    for (int i = 0; i < 20; ++i) {
      Result<> started = tasks.Go(b.task());
      if (started) {
        ++accepted;
      } else {
        EXPECT_EQ(started.error().Text(), kTooManyRequests);
      }
    }
    EXPECT_EQ(accepted, c.workers + c.line);
    EXPECT_TRUE(testing::WaitUntil([&] { return b.running.load() == static_cast<int>(c.workers); }));
    b.gate.Fire();
    EXPECT_TRUE(testing::WaitUntil([&] { return b.done.load() == static_cast<int>(accepted); }));
    EXPECT_EQ(b.most.load(), static_cast<int>(c.workers));
    // Free again once the burst is through.
    EXPECT_TRUE(testing::WaitUntil([&] { return tasks.Go([] {}).has_value(); }));
  }
}

TEST(Tasks, WaitRunsWhatWasAcceptedAndRefusesTheRest) {
  std::atomic<int> ran{0};
  Tasks tasks(1, 4);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tasks.Go([&] { ++ran; }));
  // Joins the worker after the line is empty, so ran can be read without polling.
  tasks.Wait();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(tasks.Go([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace yvo::control
