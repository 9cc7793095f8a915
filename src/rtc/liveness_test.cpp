#include "rtc/internal/liveness.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/encoding.h"

namespace yvo::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;

// An SCTP packet of minimal chunks of these types.
Bytes Packet(std::initializer_list<uint8_t> types) {
  Bytes p(12, 0);
  for (uint8_t t : types) p.insert(p.end(), {t, 0, 0, 4});
  return p;
}

enum class Event { kHeard, kVideo, kSctpOut };

struct Step {
  int64_t atMs;
  Event what;
  Bytes packet = {};  // kSctpOut
};

TEST(Liveness, VanishesAfterTenSecondsWithAnAnswerOwed) {
  const Bytes data = Packet({0}), heartbeat = Packet({4}), sack = Packet({3}), bundled = Packet({3, 0});
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<int64_t, bool>> checks;  // at ms: vanished
  };
  const Case cases[] = {
      {"never heard: connecting is not judged", {{0, Event::kSctpOut, data}}, {{60'000, false}}},
      {"an idle console owes nothing", {{0, Event::kHeard}}, {{600'000, false}}},
      {"data unanswered",
       {{0, Event::kHeard}, {5000, Event::kSctpOut, data}},
       {{14'999, false}, {15'000, true}}},
      {"video unanswered", {{0, Event::kHeard}, {5000, Event::kVideo}}, {{14'999, false}, {15'000, true}}},
      {"every packet answered",
       {{0, Event::kHeard},
        {5000, Event::kSctpOut, data},
        {5100, Event::kHeard},
        {6000, Event::kVideo},
        {6050, Event::kHeard}},
       {{600'000, false}}},
      {"the first unanswered packet counts, not the latest",
       {{0, Event::kHeard}, {1000, Event::kSctpOut, data}, {9000, Event::kVideo}},
       {{10'999, false}, {11'000, true}}},
      {"a heartbeat asks too", {{0, Event::kHeard}, {0, Event::kSctpOut, heartbeat}}, {{10'000, true}}},
      {"a SACK alone asks nothing", {{0, Event::kHeard}, {0, Event::kSctpOut, sack}}, {{600'000, false}}},
      {"data bundled behind a SACK asks",
       {{0, Event::kHeard}, {0, Event::kSctpOut, bundled}},
       {{10'000, true}}},
      {"a malformed packet asks nothing",
       {{0, Event::kHeard}, {0, Event::kSctpOut, Bytes{0, 0, 0}}},
       {{600'000, false}}},
  };
  for (const auto& c : cases) {
    Liveness l;
    for (const auto& s : c.steps) {
      if (s.what == Event::kHeard) l.Heard();
      if (s.what == Event::kVideo) l.Asked(s.atMs * kMs);
      if (s.what == Event::kSctpOut) l.SentSctp(s.packet, s.atMs * kMs);
    }
    for (const auto& [atMs, want] : c.checks) {
      EXPECT_EQ(l.Vanished(atMs * kMs), want) << c.name << " at " << atMs;
    }
  }
}

}  // namespace
}  // namespace yvo::rtc
