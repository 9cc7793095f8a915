/*
 * Drives the history with made-up times and checks which packets it hands back. Each packet
 * carries its sequence number in its bytes, so a result can be read back as a list of numbers. The
 * three tests cover in turn what is still kept, how soon a packet may go again, and the byte
 * budget.
 */
#include "rtc/internal/send_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace yvo::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPlenty = 100'000'000;  // bits per second: no budget limit

// A packet of `size` bytes that names its sequence number in its first two.
Bytes PacketFor(uint16_t seq, size_t size = 100) {
  // `size` must be at least 2, for the two bytes written below.
  Bytes b(size, 0xAB);
  b[0] = static_cast<uint8_t>(seq >> 8);
  b[1] = static_cast<uint8_t>(seq);
  return b;
}

std::vector<uint16_t> SeqsOf(const std::vector<Bytes>& packets) {
  std::vector<uint16_t> out;
  for (const Bytes& p : packets) out.push_back(static_cast<uint16_t>(p[0] << 8 | p[1]));
  return out;
}

// Sends `count` packets from `first` on, at time 0.
void SendRun(SendHistory& h, uint16_t first, int count, size_t size = 100) {
  for (int i = 0; i < count; ++i) {
    // The cast wraps the number: from 65530 on, the seventh packet is 0.
    const auto seq = static_cast<uint16_t>(first + i);
    h.Sent(seq, PacketFor(seq, size), 0);
  }
}

TEST(SendHistory, ResendsWhatItStillKeeps) {
  struct Case {
    const char* name;
    uint16_t first;
    int count;
    std::vector<uint16_t> lost;
    std::vector<uint16_t> resent;
  };
  // After 1 to 1100, packet 1074 has taken the slot of 50. Packet 100 is 1000 behind the last and
  // refused, while 101 is 999 behind and kept.
  const Case cases[] = {
      {"in the order asked", 1, 10, {7, 3, 9}, {7, 3, 9}},
      {"never sent", 1, 10, {11, 500}, {}},
      {"overwritten in its slot", 1, 1100, {50, 1074}, {1074}},
      {"a thousand packets back or more", 1, 1100, {100, 101}, {101}},
      {"across the wrap", 65530, 12, {65533, 2}, {65533, 2}},
  };
  for (const auto& c : cases) {
    SendHistory h;
    SendRun(h, c.first, c.count);
    EXPECT_EQ(SeqsOf(h.Resends(c.lost, 500 * kMs, kPlenty)), c.resent) << c.name;
  }
}

TEST(SendHistory, ResendsAPacketAtMostEvery300Ms) {
  SendHistory h;
  SendRun(h, 1, 5);
  EXPECT_TRUE(h.Resends(std::vector<uint16_t>{2}, 200 * kMs, kPlenty).empty()) << "the first send is too recent";
  EXPECT_EQ(SeqsOf(h.Resends(std::vector<uint16_t>{2}, 300 * kMs, kPlenty)), std::vector<uint16_t>{2});
  // The gap runs from the resend at 300 ms, not from the first send.
  EXPECT_TRUE(h.Resends(std::vector<uint16_t>{2}, 500 * kMs, kPlenty).empty()) << "resent 200 ms ago";
  EXPECT_EQ(SeqsOf(h.Resends(std::vector<uint16_t>{2}, 600 * kMs, kPlenty)), std::vector<uint16_t>{2});
}

TEST(SendHistory, ResendsStayWithinTheBudgetOfTheLastSecond) {
  SendHistory h;
  SendRun(h, 1, 10, 1000);
  const int64_t budget = 2500 * 8;  // two and a half packets a second
  const std::vector<uint16_t> lost{1, 2, 3, 4};
  // Two packets make 2000 bytes; a third would make 3000, over the 2500 allowed.
  EXPECT_EQ(SeqsOf(h.Resends(lost, 1000 * kMs, budget)), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(h.ResendRate(1000 * kMs), 2 * 1000 * 8);
  // The 300 ms gap has passed by now, so only the budget holds these back.
  EXPECT_TRUE(h.Resends(lost, 1500 * kMs, budget).empty()) << "the budget of this second is spent";
  EXPECT_EQ(SeqsOf(h.Resends(lost, 2001 * kMs, budget)), (std::vector<uint16_t>{1, 2}))
      << "a second later the budget is whole again, oldest asked first";
  EXPECT_EQ(h.ResendRate(3002 * kMs), 0);
}

}  // namespace
}  // namespace yvo::rtc
