#include "video/step_choice.h"

#include <gtest/gtest.h>

namespace yvo::video {
namespace {

using std::chrono::milliseconds;

// Frames 100 ms apart, each taking `tookMs`; the step once they are done.
struct phase {
  int frames;
  int tookMs;
  int step;
};

struct ladderCase {
  const char* name;
  int steps;
  std::vector<phase> phases;
};

TEST(StepChooser, ClimbsWithRoomFallsWithoutIt) {
  // Room below 20 ms, none above 40 ms, a step expected to fit within 30 ms;
  // four frames to judge, a second between climbs, a 2 s bar that doubles.
  const StepPolicy policy{.climbShare = 0.2,
                          .fitShare = 0.3,
                          .fallShare = 0.4,
                          .window = 4,
                          .recent = 4,
                          .settle = std::chrono::seconds(1),
                          .bar = std::chrono::seconds(2),
                          .maxBar = std::chrono::seconds(8)};
  const ladderCase cases[] = {
      // The first climb needs a window; the next also the settle time
      // (the first frame after a change, the keyframe, is not counted).
      {"climbs a step at a time to the top",
       3,
       {{3, 10, 0}, {1, 10, 1}, {5, 10, 1}, {6, 10, 2}, {20, 10, 2}}},
      {"a step without room falls to the cheapest at once",
       3,
       {{4, 10, 1}, {11, 10, 2}, {3, 50, 2}, {1, 50, 0}}},
      {"between the two shares it stays", 3, {{4, 10, 1}, {30, 30, 1}}},
      {"one slow frame among cheap ones is no fall", 3, {{4, 10, 1}, {4, 10, 1}, {1, 90, 1}}},
      {"frames at the cheapest step that leave no room stay there", 3, {{10, 90, 0}}},
      {"a one-step ladder never moves", 1, {{10, 1, 0}}},
      // Steps 1 and 2 ran at 12 and 14 ms, step 3 at 50: after the fall
      // from 3, 10 ms frames go straight back to step 2.
      {"after a fall it climbs straight back to the highest step known to fit",
       4,
       {{4, 10, 1}, {10, 12, 2}, {10, 14, 3}, {5, 50, 0}, {10, 10, 2}}},
      // Step 1 took 5 times step 0's 10 ms: 50 ms, no fit while step 0
      // takes 10 ms; at 5 ms, 25 ms would fit.
      {"a step found too dear is not tried again until the frames get cheaper",
       3,
       {{4, 10, 1}, {5, 50, 0}, {60, 10, 0}, {4, 5, 1}}},
      // Fallen from at 0.9 s: barred until 2.9 s (the frames would fit
      // again: 5 ms times 5); fallen again at 3.5 s (10 times step 0):
      // barred for 4 s.
      {"the step fallen from is barred, twice as long after a second fall",
       3,
       {{4, 10, 1}, {5, 50, 0}, {19, 5, 0}, {1, 5, 1}, {5, 50, 0}, {39, 2, 0}, {1, 2, 1}}},
  };
  for (const auto& c : cases) {
    StepChooser chooser(c.steps, milliseconds(100), policy);
    auto now = Clock::time_point{} + std::chrono::hours(1);
    int n = 0;
    for (const phase& p : c.phases) {
      for (int i = 0; i < p.frames; ++i) chooser.Next(milliseconds(p.tookMs), now += milliseconds(100));
      EXPECT_EQ(chooser.Current(), p.step) << c.name << ", after phase " << n;
      ++n;
    }
  }
}

// A few dear frames (the machine busy for a moment) make the encoder fall;
// they tell nothing of what the step costs, so it is climbed to again once
// its bar has passed.
TEST(StepChooser, AFallInABusyMomentDoesNotBarTheStepForGood) {
  const StepPolicy policy{
      .window = 8, .recent = 2, .settle = std::chrono::seconds(1), .bar = std::chrono::seconds(2)};
  StepChooser chooser(2, milliseconds(100), policy);
  auto now = Clock::time_point{} + std::chrono::hours(1);
  auto frames = [&](int n, int tookMs) {
    for (int i = 0; i < n; ++i) chooser.Next(milliseconds(tookMs), now += milliseconds(100));
    return chooser.Current();
  };
  ASSERT_EQ(frames(8, 10), 1);
  ASSERT_EQ(frames(3, 50), 0);  // the keyframe, then two dear frames
  EXPECT_EQ(frames(30, 10), 1);
}

TEST(StepChooser, TheBarStopsGrowingAtItsLimit) {
  // Whatever the step above was found to cost, it would fit.
  const StepPolicy policy{.fitShare = 1e9,
                          .window = 1,
                          .recent = 1,
                          .settle = {},
                          .bar = std::chrono::seconds(1),
                          .maxBar = std::chrono::seconds(3)};
  StepChooser chooser(2, milliseconds(100), policy);
  auto now = Clock::time_point{} + std::chrono::hours(1);
  // Climb, fall, four times: the bars are 1, 2, 3 s and stay at 3.
  std::vector<Duration> barred;
  for (int round = 0; round < 4; ++round) {
    auto fell = now;
    while (chooser.Current() == 0) chooser.Next(milliseconds(1), now += milliseconds(100));
    barred.push_back(now - fell);
    chooser.Next(milliseconds(1), now += milliseconds(100));  // the keyframe
    chooser.Next(milliseconds(90), now += milliseconds(100));
    ASSERT_EQ(chooser.Current(), 0);
  }
  // From each fall to the climb at the bar's end.
  EXPECT_EQ(barred[1], std::chrono::seconds(1));
  EXPECT_EQ(barred[2], std::chrono::seconds(2));
  EXPECT_EQ(barred[3], std::chrono::seconds(3));
}

}  // namespace
}  // namespace yvo::video
