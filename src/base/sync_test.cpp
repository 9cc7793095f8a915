/*
 * Tests Signal, Gate, Select and Chan, from single-threaded rules up to many threads racing on one
 * channel. Blocking calls run on a jthread that reports through a Signal or a counter, and the
 * main thread checks the outcome after that report or after the join. The short sleeps only make
 * the wanted interleaving likely: when a thread is late the test still passes, it just exercises
 * less.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/signal.h"
#include "testing/wait.h"

namespace yvo {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// ---- Signal and Select ----

TEST(Signal, FiresOnceAndCopiesShare) {
  Signal s;
  Signal copy = s;
  EXPECT_FALSE(copy.Fired());
  EXPECT_TRUE(copy.SameAs(s));
  // Both are unfired, yet they differ: SameAs compares the shared state itself, not whether it has
  // fired.
  EXPECT_FALSE(Signal().SameAs(s));
  s.Fire();
  s.Fire();
  EXPECT_TRUE(copy.Fired());
}

TEST(Gate, OpenedFiresWhileOpenAndOnceReopened) {
  Gate gate;
  EXPECT_TRUE(gate.Opened().Fired());
  gate.Set(false);
  gate.Set(false);  // shut twice: still the one signal
  // Held across the reopening below, to show that Set(true) fires the signal handed out earlier
  // and not a new one.
  Signal waiting = gate.Opened();
  EXPECT_FALSE(waiting.Fired());
  EXPECT_TRUE(waiting.SameAs(gate.Opened()));
  gate.Set(true);
  EXPECT_TRUE(waiting.Fired());
  gate.Set(false);
  EXPECT_FALSE(gate.Opened().Fired()) << "a signal fired by the last opening stays fired";
  EXPECT_FALSE(Gate(false).Opened().Fired());
}

TEST(Select, FirstReadyCaseInOrderRunsOnlyItsWork) {
  Signal a, b, c;
  b.Fire();
  c.Fire();
  int ran = -1;
  // The unfired a is skipped and b wins with index 1. c has fired too, but its work must not run,
  // so ran stays 1 and doesn't become 2.
  size_t i = Select(On(a, [&] { ran = 0; }), On(b, [&] { ran = 1; }), On(c, [&] { ran = 2; }));
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(ran, 1);
}

TEST(Select, WakesWhenAnotherThreadFires) {
  Signal a, b;
  // The lambda fires its own copy, which reaches the waiter because copies share state; it is
  // mutable because Fire is not const.
  std::jthread firer([b]() mutable {
    std::this_thread::sleep_for(5ms);  // lets the select block first
    b.Fire();
  });
  // Listed last, so a lost wake-up makes Select return 2 and fail the check where it would
  // otherwise hang.
  Timer safety(testing::kSafety);
  EXPECT_EQ(Select(On(a), On(b), On(safety.Fired())), 1u);
}

// Fires race the subscription in Select; a lost wake-up hangs a round.
TEST(Select, NoLostWakeUpUnderRaces) {
  constexpr int kRounds = 300;
  std::vector<Signal> signals(kRounds);
  // Both threads walk the signals in the same order, so a fire may land before, during or after
  // the subscription. The vector is declared first and so outlives the thread using it.
  std::jthread firer([&] {
    for (auto& s : signals) s.Fire();
  });
  for (auto& s : signals) ASSERT_TRUE(WaitFor(s)) << "a wake-up was lost";
}

TEST(Select, ManyWaitersOnOneSignal) {
  Signal s;
  std::atomic<int> woken{0};
  {
    // The inner scope joins all eight waiters before woken is read. One that starts only after the
    // Fire finds the signal fired and still counts.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&] {
        if (WaitFor(s)) ++woken;
      });
    }
    s.Fire();
  }
  EXPECT_EQ(woken, 8);
}

// ---- Chan ----

struct CancelOnExit {
  CancelFunc cancel;
  // Also runs when a failed ASSERT returns early. Declared after a jthread, it is destroyed before
  // it, so the cancel comes before the join.
  ~CancelOnExit() { cancel(); }
};

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3)) << "full queue drops";
  EXPECT_EQ(c.Len(), 2u);
  // With 1 and 2 queued the capacity of 2 is used up. Taking 1 makes room, and the 3 sent then
  // comes out behind the 2.
  EXPECT_EQ(c.TryRecv(), 1);
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_EQ(c.TryRecv(), 2);
  auto got = c.Recv(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(c.TryRecv(), std::nullopt);

  Chan<int> shared = c;  // copies share the queue
  EXPECT_TRUE(shared.SameAs(c));
  ASSERT_TRUE(shared.Send(Context::Background(), 9).has_value());
  EXPECT_EQ(c.TryRecv(), 9);
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> c(1);
  ASSERT_TRUE(c.Send(Context::Background(), std::make_unique<int>(5)).has_value());
  auto got = c.Recv(Context::Background());
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The three stars open the Result, then the optional that would be empty at the end of a closed
  // channel, then the unique_ptr.
  EXPECT_EQ(***got, 5);
}

TEST(Chan, UnbufferedTrySendNeedsAWaitingReceiver) {
  Chan<int> c;
  // With no receiver waiting and no buffer there is nowhere to put the value, and Len must show
  // that it was not kept.
  EXPECT_FALSE(c.TrySend(1));
  EXPECT_EQ(c.Len(), 0u);

  Signal received;
  int value = 0;
  std::jthread receiver([&] {
    auto got = c.Recv(Context::Background());
    // Written before received fires and read only after the wait for it, so value needs no lock.
    if (got && *got) value = **got;
    received.Fire();
  });
  // Keeps trying until the receiver is waiting; each refusal must leave
  // nothing behind.
  auto give_up = Clock::now() + testing::kSafety;
  while (!c.TrySend(42) && Clock::now() < give_up) {
    EXPECT_EQ(c.Len(), 0u);
    std::this_thread::yield();
  }
  ASSERT_TRUE(WaitFor(received));
  EXPECT_EQ(value, 42);
}

TEST(Chan, UnbufferedSendReturnsOnlyOnceTaken) {
  Chan<int> c;
  Signal sent;
  std::jthread sender([&] {
    EXPECT_TRUE(c.Send(Context::Background(), 7).has_value());
    sent.Fire();
  });
  std::this_thread::sleep_for(10ms);  // gives a wrong Send the chance to return
  EXPECT_FALSE(sent.Fired()) << "Send returned before any receiver took the value";
  // Taking the value is what lets the sender return; without it the jthread's join would never
  // end.
  auto got = c.Recv(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(WaitFor(sent));
}

TEST(Chan, CancelledSendTakesItsValueBack) {
  struct Case {
    const char* name;
    size_t capacity;
    int prefill;  // values queued before the send
  };
  // In both cases a send has to wait: the first has no receiver, and in the second the single slot
  // is taken by 100.
  const Case cases[] = {{"unbuffered", 0, 0}, {"full buffer", 1, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chan<int> c(tc.capacity);
    for (int i = 0; i < tc.prefill; ++i) ASSERT_TRUE(c.TrySend(100 + i));

    // This context is done before Send starts. The timed one below is normally still live then, so
    // that Send has already offered its value or queued up when it must withdraw.
    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = c.Send(done, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled));

    auto [timed, cancel2] = WithTimeout(Context::Background(), 5ms);
    r = c.Send(timed, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));

    // Neither 1 nor 2 may be counted, and the values queued earlier must still come out in order.
    EXPECT_EQ(c.Len(), static_cast<size_t>(tc.prefill));
    for (int i = 0; i < tc.prefill; ++i) EXPECT_EQ(c.TryRecv(), 100 + i);
    EXPECT_EQ(c.TryRecv(), std::nullopt) << "a cancelled value was left in the queue";
  }
}

// A cancelled hand-over frees the slot: a sender queued behind it must go
// ahead and be seen by a receiver that only polls.
TEST(Chan, CancelledHandOverLetsTheNextSenderIn) {
  Chan<int> c;
  auto [first_ctx, cancel_first] = WithCancel(Context::Background());
  Signal first_done, second_done;
  std::jthread first([&, ctx = first_ctx] {
    EXPECT_FALSE(c.Send(ctx, 1).has_value());
    first_done.Fire();
  });
  auto give_up = Clock::now() + testing::kSafety;
  while (c.Len() == 0 && Clock::now() < give_up) std::this_thread::yield();
  // Len counts the value a blocked sender has on offer even without a buffer, so 1 means the first
  // sender holds the slot.
  ASSERT_EQ(c.Len(), 1u);

  auto [second_ctx, cancel_second] = WithCancel(Context::Background());
  std::jthread second([&, ctx = second_ctx] {
    EXPECT_TRUE(c.Send(ctx, 2).has_value());
    second_done.Fire();
  });
  CancelOnExit unblock_second{cancel_second};  // a failure must not hang the join
  std::this_thread::sleep_for(5ms);            // lets the second sender block behind the first
  cancel_first();
  // Once the first sender has returned, its 1 is withdrawn, so the polling below can only find the
  // second sender's 2.
  ASSERT_TRUE(WaitFor(first_done));

  std::optional<int> got;
  while (!(got = c.TryRecv()) && Clock::now() < give_up) std::this_thread::yield();
  // Still empty if the time ran out; the check then fails and unblock_second frees the sender.
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(WaitFor(second_done));
}

TEST(Chan, RecvUnderContext) {
  Chan<int> c(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(c.TrySend(3));
  cancel();
  // A ready value still wins over a done context.
  auto got = c.Recv(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3);
  // The same context again, but with the queue now empty the cancellation shows.
  auto none = c.Recv(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrCanceled));

  auto [timed, cancel2] = WithTimeout(Context::Background(), 5ms);
  auto late = c.Recv(timed);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> c(3);
  ASSERT_TRUE(c.TrySend(1));
  ASSERT_TRUE(c.TrySend(2));
  c.Close();
  c.Close();  // a second close does nothing
  // Two of the three slots are used, so this refusal comes from the close and not from a full
  // queue.
  EXPECT_FALSE(c.TrySend(3));
  auto r = c.Send(Context::Background(), 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrChanClosed));

  EXPECT_EQ(*c.Recv(Context::Background()), 1);
  EXPECT_EQ(*c.Recv(Context::Background()), 2);
  // Asked twice, because the end must be a lasting state and not a single message that the first
  // receiver uses up.
  for (int i = 0; i < 2; ++i) {
    auto end = c.Recv(Context::Background());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, std::nullopt);
  }
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  struct Case {
    const char* name;
    size_t capacity;
  };
  for (const Case& tc : {Case{"unbuffered", 0}, Case{"buffered", 1}}) {
    SCOPED_TRACE(tc.name);
    // Nobody receives from full and nobody sends to empty, so the sender and the receiver can each
    // be released only by Close.
    Chan<int> full(tc.capacity), empty(tc.capacity);
    if (tc.capacity > 0) {
      ASSERT_TRUE(full.TrySend(0));
    }
    Signal sender_done, receiver_done;
    std::optional<Error> send_err;
    bool receiver_saw_end = false;
    std::jthread sender([&] {
      auto r = full.Send(Context::Background(), 1);
      if (!r) send_err = r.error();
      sender_done.Fire();
    });
    std::jthread receiver([&] {
      auto r = empty.Recv(Context::Background());
      // The end counts as success: the Result holds a value, and that value is an empty optional.
      receiver_saw_end = r.has_value() && !r->has_value();
      receiver_done.Fire();
    });
    std::this_thread::sleep_for(5ms);  // lets both block
    full.Close();
    empty.Close();
    // send_err and receiver_saw_end are plain variables, so they may be read only after the
    // threads that write them have reported.
    ASSERT_TRUE(WaitFor(sender_done));
    ASSERT_TRUE(WaitFor(receiver_done));
    ASSERT_TRUE(send_err.has_value());
    EXPECT_TRUE(Is(*send_err, ErrChanClosed));
    EXPECT_TRUE(receiver_saw_end);
    // The refused value is not delivered after the end.
    if (tc.capacity > 0) {
      EXPECT_EQ(full.TryRecv(), 0);
    }
    EXPECT_EQ(full.TryRecv(), std::nullopt);
  }
}

TEST(Chan, OnRecvInSelect) {
  Chan<int> a(1), b(1);
  Signal stop;
  ASSERT_TRUE(b.TrySend(20));
  ASSERT_TRUE(a.TrySend(10));
  std::optional<int> got_a, got_b;
  // b was filled first, but the order of the arguments decides, so a wins with index 0.
  size_t i = Select(a.OnRecv([&](std::optional<int> v) { got_a = v; }),
                    b.OnRecv([&](std::optional<int> v) { got_b = v; }), On(stop));
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(got_a, 10);
  EXPECT_EQ(got_b, std::nullopt);
  EXPECT_EQ(b.Len(), 1u) << "a case that did not fire must not consume";

  a.Close();
  // Set to a value so that the empty result below can only come from the callback.
  got_a = 99;
  i = Select(a.OnRecv([&](std::optional<int> v) { got_a = v; }), On(stop));
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(got_a, std::nullopt) << "a closed, drained queue fires with no value";
}

// Every value that a Send reported as delivered arrives exactly once, and no
// value whose Send failed arrives, with sends and receives racing their
// deadlines.
void StressOneChannel(size_t capacity, bool with_deadlines) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 400;
  Chan<int> c(capacity);
  // Taken after the channel call has returned, never around it, so the counting can't block the
  // threads in the channel.
  std::mutex mu;
  std::vector<int> sent_count(kProducers * kPerProducer, 0);  // guarded by mu
  std::vector<int> got_count(kProducers * kPerProducer, 0);   // guarded by mu

  std::vector<std::jthread> consumers;
  for (int k = 0; k < kConsumers; ++k) {
    consumers.emplace_back([&, k] {
      std::minstd_rand rng(k);
      for (;;) {
        Result<std::optional<int>> r;
        if (with_deadlines) {
          // Between 0 and 299 microseconds: some contexts end almost at once, others while the
          // call is waiting or being served.
          auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 300));
          r = c.Recv(ctx);
        } else {
          r = c.Recv(Context::Background());
        }
        // A timed-out receive is just tried again; a consumer leaves only when the channel is
        // closed and drained.
        if (!r) continue;
        if (!r->has_value()) return;  // closed and drained
        std::lock_guard lock(mu);
        ++got_count[**r];
      }
    });
  }
  {
    // Leaving this scope joins the producers, so Close comes after the last send and no send fails
    // because of it.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        std::minstd_rand rng(100 + p);
        for (int i = 0; i < kPerProducer; ++i) {
          // Each producer has its own range, so a number is sent at most once: producer 2 at i = 5
          // sends 2 * 400 + 5 = 805.
          int v = p * kPerProducer + i;
          bool ok;
          // Every fifth value, 80 of a producer's 400, goes through TrySend, mixing sends that may
          // be refused at once with those that wait.
          if (i % 5 == 0) {
            ok = c.TrySend(v);
          } else if (with_deadlines) {
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 300));
            ok = c.Send(ctx, v).has_value();
          } else {
            ok = c.Send(Context::Background(), v).has_value();
          }
          if (ok) {
            std::lock_guard lock(mu);
            ++sent_count[v];
          }
        }
      });
    }
  }
  c.Close();
  // Destroying the jthreads joins them. This must follow Close, or the consumers would wait for
  // values for ever.
  consumers.clear();
  std::lock_guard lock(mu);
  int delivered = 0;
  for (size_t v = 0; v < sent_count.size(); ++v) {
    // Sent 1 and got 0 is a lost value, sent 0 and got 1 a failed send that was delivered after
    // all, and got 2 a duplicate.
    ASSERT_EQ(got_count[v], sent_count[v]) << "value " << v;
    delivered += sent_count[v];
  }
  if (!with_deadlines) {
    // Without deadlines only TrySend can be refused, 320 of the 1600 values, so at least 1280 must
    // arrive. With deadlines any number of sends may time out, so there is no lower bound.
    EXPECT_GE(delivered, kProducers * kPerProducer * 4 / 5);
  }
}

TEST(ChanStress, ManyProducersAndConsumers) {
  // Capacity 0 tests the direct hand-over, 1 a buffer that is soon full, and 8 one with room for
  // several values.
  for (size_t capacity : {0, 1, 8}) {
    SCOPED_TRACE(capacity);
    StressOneChannel(capacity, /*with_deadlines=*/false);
  }
}

TEST(ChanStress, SendsAndReceivesRacingDeadlines) {
  for (size_t capacity : {0, 2}) {
    SCOPED_TRACE(capacity);
    StressOneChannel(capacity, /*with_deadlines=*/true);
  }
}

}  // namespace
}  // namespace yvo
