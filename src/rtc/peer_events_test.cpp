#include "rtc/internal/peer_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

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

// Once the console's transport is known to be another section's, our
// candidates name that section, those handed out before included.
TEST(CandidateNames, FollowTheConsolesTransport) {
  PeerEvents events;
  events.SetMids({"video0", "application1"});
  std::vector<transport::Candidate> got;
  events.SetOnCandidate([&](std::optional<transport::Candidate> c) {
    if (c) got.push_back(*c);
  });
  events.LocalCandidate(transport::Candidate{"candidate:a", "video0", uint16_t{0}});
  events.NameCandidatesBy(1);
  events.LocalCandidate(transport::Candidate{"candidate:b", "video0", uint16_t{0}});
  events.NameCandidatesBy(7);  // no such section: nothing changes
  ASSERT_EQ(got.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"candidate:a", "video0"}, {"candidate:a", "application1"}, {"candidate:b", "application1"}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Candidate, want[i].first);
    EXPECT_EQ(got[i].SDPMid, want[i].second);
    EXPECT_EQ(got[i].SDPMLineIndex, want[i].second == "video0" ? 0 : 1);
  }
  events.SetOnCandidate(nullptr);
}

}  // namespace
}  // namespace yvo::rtc
