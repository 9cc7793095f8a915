/*
 * Checks how the estimate is shared between resends and video, and how feedback records are
 * converted. The sharing test lowers the estimate with reports of loss, fills the history, asks
 * for everything again and then reads the video's target. That order matters, because the target
 * subtracts the resends just made.
 */
#include "rtc/internal/send_side.h"

#include <gtest/gtest.h>

#include <vector>

namespace yvo::rtc {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Reports 20 lost packets a second for `seconds` seconds from time 0, which
// drives the controller's loss-based estimate down.
void Starve(SendSide& s, int seconds) {
  const std::vector<PacketResult> lost(20, PacketResult{.sendNs = 1, .recvNs = std::nullopt, .size = 1000});
  // The end is included, so even 0 seconds gives one report, at time 0.
  for (int i = 0; i <= seconds; ++i) s.OnTwcc(i * kSec, lost);
}

TEST(SendSide, ResendsShareTheEstimateWithTheVideo) {
  struct Case {
    const char* name;
    int starveSeconds;
    int lost;  // 1000-byte packets, all kept in the history
    size_t resent;
    int64_t videoTarget;
  };
  // Half of 2,500,000 bits is 156,250 bytes, room for 156 packets. At 300,000 it is 18,750 bytes,
  // or 18 packets; the 156,000 bits left over are below the minimum, so the video target stays at
  // 300,000.
  const Case cases[] = {
      {"a few losses are all resent and leave the rest to the video", 0, 10, 10, 2'500'000 - 10 * 8000},
      {"a burst is cut at half the estimate", 0, 200, 156, 2'500'000 - 156 * 8000},
      {"reports of loss lower the estimate and with it the budget", 5, 100, 18, 300'000},
  };
  for (const auto& c : cases) {
    SendSide s;
    Starve(s, c.starveSeconds);
    std::vector<uint16_t> lost;
    for (int i = 1; i <= c.lost; ++i) {
      lost.push_back(static_cast<uint16_t>(i));
      s.Sent(static_cast<uint16_t>(i), Bytes(1000, 0xAB), 0);
    }
    // At least a second after the sends at time 0, so the resend gap has passed.
    const int64_t now = (c.starveSeconds + 1) * kSec;
    EXPECT_EQ(s.OnNack(lost, now).size(), c.resent) << c.name;
    EXPECT_EQ(s.VideoTarget(now), c.videoTarget) << c.name;
  }
}

TEST(SendSide, TwccRecordsBecomePacketResults) {
  struct Case {
    const char* name;
    TwccRecord in;
    std::optional<PacketResult> want;
  };
  const Case cases[] = {
      {"received", {10, 25, 1200, false}, PacketResult{10, 25, 1200}},
      {"lost, whatever the remote time says", {10, 25, 1200, true}, PacketResult{10, std::nullopt, 1200}},
      {"not received yet", {10, std::nullopt, 900, false}, PacketResult{10, std::nullopt, 900}},
      {"not ours", {std::nullopt, 25, 1200, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToPacketResult(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->sendNs, c.want->sendNs) << c.name;
    EXPECT_EQ(got->recvNs, c.want->recvNs) << c.name;
    EXPECT_EQ(got->size, c.want->size) << c.name;
  }
}

}  // namespace
}  // namespace yvo::rtc
