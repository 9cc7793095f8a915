/*
 * Closes a loop around the real controller in simulated time: its target sets the gap between
 * packets, the link turns them into arrivals or losses, and reports of these move the target
 * again. Most tests vary capacity and loss, then check ranges for the target at the end of each
 * phase. The first and last tests call the controller without a link.
 */
#include "rtc/internal/gcc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace yvo::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1000 * kMs;

// A sender that paces 1200-byte packets at the controller's target through
// a bottleneck with a drop-tail queue, random loss and a fixed base delay;
// the receiver reports every 50 ms. All in simulated time.
class LinkSim {
 public:
  struct Phase {
    int64_t durationNs;
    double capacityBps;
    double loss = 0;
  };

  explicit LinkSim(CongestionController& cc) : cc_(cc) {}

  // Runs the phases in turn; returns the target at the end of each.
  std::vector<int64_t> Run(const std::vector<Phase>& phases) {
    std::vector<int64_t> ends;
    for (const auto& ph : phases) {
      // Only the link changes between phases: the clock, the queue and the packets in flight carry
      // over into the next one.
      const int64_t end = now_ + ph.durationNs;
      while (now_ < end) Step(ph);
      ends.push_back(cc_.Target());
    }
    return ends;
  }

  int64_t lowest = INT64_MAX, highest = 0;

 private:
  static constexpr uint32_t kSize = 1200;
  static constexpr int64_t kBaseDelay = 20 * kMs;
  static constexpr int64_t kMaxQueue = 300 * kMs;
  static constexpr int64_t kFeedbackEvery = 50 * kMs;

  struct InFlight {
    PacketResult r;
    int64_t reportAt;
  };

  void Step(const Phase& ph) {
    if (now_ >= nextSend_) {
      Send(ph);
      // At the starting target of 2.5 Mbit/s the gap is 9600 bits / 2,500,000 = 3.84 ms.
      nextSend_ = now_ + static_cast<int64_t>(kSize * 8 * 1e9 / cc_.Target());
    }
    if (now_ >= nextFeedback_) {
      Feedback();
      nextFeedback_ += kFeedbackEvery;
    }
    // Both times now lie ahead, so the clock jumps to the nearer event and the loop in Run always
    // advances.
    now_ = std::min(nextSend_, nextFeedback_);
  }

  void Send(const Phase& ph) {
    PacketResult r{.sendNs = now_, .recvNs = std::nullopt, .size = kSize};
    const int64_t start = std::max(now_, linkFree_);
    const int64_t done = start + static_cast<int64_t>(kSize * 8 * 1e9 / ph.capacityBps);
    // The wait includes the packet's own sending time, 9.6 ms at 1 Mbit/s: an idle link takes a
    // burst of 31 packets (297.6 ms) and drops the 32nd (307.2 ms). A dropped packet uses no link
    // time.
    const bool dropped = done - now_ > kMaxQueue || std::bernoulli_distribution(ph.loss)(rng_);
    if (!dropped) {
      linkFree_ = done;
      r.recvNs = done + kBaseDelay;
    }
    // The report reaches us one base delay after the receiver's next report time.
    const int64_t seenAt = r.recvNs.value_or(now_ + kBaseDelay);
    // A loss is reportable 40 ms after sending, while an arrival also waits out the queue, so a
    // loss can be reported before packets sent earlier.
    inFlight_.push_back({r, seenAt + kBaseDelay});
  }

  void Feedback() {
    std::vector<PacketResult> batch;
    auto ready = [&](const InFlight& f) { return f.reportAt <= now_; };
    for (const auto& f : inFlight_)
      if (ready(f)) batch.push_back(f.r);
    std::erase_if(inFlight_, ready);
    if (batch.empty()) return;
    cc_.OnFeedback(now_, batch);
    lowest = std::min(lowest, cc_.Target());
    highest = std::max(highest, cc_.Target());
  }

  CongestionController& cc_;
  // The fixed seed repeats the same losses on every run.
  std::mt19937 rng_{42};
  int64_t now_ = 0, nextSend_ = 0, nextFeedback_ = kFeedbackEvery, linkFree_ = 0;
  std::vector<InFlight> inFlight_;
};

TEST(CongestionController, StartsAtTheStartValue) {
  CongestionController cc;
  EXPECT_EQ(cc.Target(), 2'500'000);
}

TEST(CongestionController, SteadyWideLinkClimbsToTheMaximum) {
  CongestionController cc;
  LinkSim sim(cc);
  auto ends = sim.Run({{40 * kSec, 50e6}});
  EXPECT_EQ(ends[0], 12'000'000);
  EXPECT_GE(sim.lowest, 2'500'000);  // never backs off on an idle link
  EXPECT_LE(sim.highest, 12'000'000);
}

TEST(CongestionController, FollowsALinkThatNarrowsAndRecovers) {
  CongestionController cc;
  LinkSim sim(cc);
  // A packet takes 1.6 ms at 6 Mbit/s but 9.6 ms at 1 Mbit/s, so the second phase builds a queue
  // until the target comes down.
  auto ends = sim.Run({{20 * kSec, 6e6}, {20 * kSec, 1e6}, {40 * kSec, 6e6}});
  EXPECT_GE(ends[0], 4'000'000);
  EXPECT_LE(ends[0], 7'000'000);
  EXPECT_GE(ends[1], 500'000);  // near the bottleneck, not collapsed to the floor
  EXPECT_LE(ends[1], 1'300'000);
  EXPECT_GE(ends[2], 3'500'000);
  EXPECT_GE(sim.lowest, 300'000);
}

TEST(CongestionController, LossTable) {
  struct Case {
    const char* name;
    double loss;
    int64_t atLeast, atMost;
  };
  const Case cases[] = {
      {"no loss lets the rate rise", 0.0, 8'000'000, 12'000'000},
      {"moderate loss holds the start rate", 0.05, 2'000'000, 2'600'000},
      {"heavy loss backs off to the floor region", 0.30, 300'000, 1'000'000},
  };
  for (const auto& c : cases) {
    CongestionController cc;
    LinkSim sim(cc);
    auto ends = sim.Run({{30 * kSec, 50e6, c.loss}});
    EXPECT_GE(ends[0], c.atLeast) << c.name;
    EXPECT_LE(ends[0], c.atMost) << c.name;
  }
}

TEST(CongestionController, RecoversWhenLossEnds) {
  CongestionController cc;
  LinkSim sim(cc);
  auto ends = sim.Run({{20 * kSec, 50e6, 0.3}, {40 * kSec, 50e6, 0}});
  EXPECT_LT(ends[0], 1'000'000);
  EXPECT_GT(ends[1], 4'000'000);
}

TEST(CongestionController, IgnoresEmptyAndAllLostReports) {
  CongestionController cc;
  cc.OnFeedback(0, {});
  // With no arrival there is no delay to measure, and five losses alone must leave the target at
  // its start.
  std::vector<PacketResult> lost(5, PacketResult{.sendNs = 1, .recvNs = std::nullopt, .size = 1200});
  cc.OnFeedback(kMs, lost);
  EXPECT_EQ(cc.Target(), 2'500'000);
}

}  // namespace
}  // namespace yvo::rtc
