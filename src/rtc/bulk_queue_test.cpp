/*
 * Checks that the queue releases messages in order while the SCTP backlog is below a 32 KiB
 * window, and that its byte counts per label follow. PushAll numbers the messages through their
 * channel and Drain returns those numbers, so a case can state the expected order directly.
 */
#include "rtc/internal/bulk_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace yvo::rtc {
namespace {

using Queue = BulkQueue<int>;  // a message's channel stands for its place in line

struct Push {
  const char* label;
  size_t size;
};

void PushAll(Queue& q, const std::vector<Push>& pushes) {
  for (size_t i = 0; i < pushes.size(); ++i) {
    q.Push({static_cast<int>(i), pushes[i].label, Bytes(pushes[i].size, 0x5A), false});
  }
}

// Takes messages as the pacer does: each one handed over adds to what waits
// inside SCTP. Returns their places in line.
std::vector<int> Drain(Queue& q, uint64_t backlog) {
  std::vector<int> out;
  // An empty result ends the loop, whether the queue is empty or the window is full.
  while (auto m = q.Next(backlog)) {
    backlog += m->data.size();
    out.push_back(m->ch);
  }
  return out;
}

TEST(BulkQueue, ReleasesInOrderWhileTheWindowHasRoom) {
  struct Case {
    const char* name;
    uint64_t backlog;
    std::vector<Push> pushes;
    std::vector<int> released;
    uint64_t screenLeft, fileLeft;
  };
  // The window is compared with the backlog before a message, not after it. Two messages of 20000
  // bring the backlog to 40000, past 32768, so the third waits. At 32767 even 100000 bytes may go,
  // and then the 1-byte file waits.
  const Case cases[] = {
      {"all of them while SCTP is nearly empty",
       0, {{"screen", 1000}, {"file", 500}, {"screen", 200}}, {0, 1, 2}, 0, 0},
      {"up to the first that fills the window",
       0, {{"screen", 20000}, {"file", 20000}, {"screen", 20000}}, {0, 1}, 20000, 0},
      {"none while the window is full", 32 * 1024, {{"file", 10}}, {}, 0, 10},
      {"a large one just under the window", 32 * 1024 - 1, {{"screen", 100000}, {"file", 1}}, {0}, 0, 1},
      {"nothing queued", 0, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    Queue q;
    PushAll(q, c.pushes);
    EXPECT_EQ(Drain(q, c.backlog), c.released) << c.name;
    EXPECT_EQ(q.Queued("screen"), c.screenLeft) << c.name;
    EXPECT_EQ(q.Queued("file"), c.fileLeft) << c.name;
  }
}

TEST(BulkQueue, ClearDropsEverything) {
  Queue q;
  PushAll(q, {{"screen", 100}, {"file", 50}});
  q.Clear();
  EXPECT_EQ(q.Queued("screen"), 0u);
  EXPECT_EQ(q.Queued("file"), 0u);
  EXPECT_FALSE(q.Next(0));
  PushAll(q, {{"file", 7}});
  EXPECT_EQ(q.Queued("file"), 7u) << "counts start again from nothing";
}

}  // namespace
}  // namespace yvo::rtc
