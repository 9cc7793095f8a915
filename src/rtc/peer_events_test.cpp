#include "rtc/internal/peer_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace yvo::rtc {
namespace {

using namespace std::chrono_literals;

// The session's callback may hold the session, which may go once the
// transport has closed: no call of a replaced callback may still be running.
TEST(CandidateCallback, ReplacingWaitsForTheCallUnderWay) {
  PeerEvents core;
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> calls{0};
  core.SetOnCandidate([&](std::optional<transport::Candidate>) {
    ++calls;
    inside = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::jthread stack([&] { core.LocalCandidate(std::nullopt); });
  while (!inside) std::this_thread::yield();
  core.SetOnCandidate(nullptr);
  EXPECT_TRUE(finished);
  core.LocalCandidate(std::nullopt);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace yvo::rtc
