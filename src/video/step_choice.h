// Which step of the encoder's ladder (cheapest first) to encode with: climb
// while the frames' encode time leaves room in the frame interval, fall to
// the cheapest step as soon as it does not. Measured on this machine as it
// runs, so a busy or slow computer stays on the cheap steps by itself.
#pragma once

#include <vector>

#include "base/context.h"

namespace yvo::video {

struct StepPolicy {
  // Climb when the median encode time over `window` frames is at most this
  // share of the frame interval (8.3 ms at 30 frames/s: ultrafast takes
  // 5-7 ms on a 1080p desktop here, veryfast 7.5-9, faster 13-16)...
  double climbShare = 0.25;
  // ...to the highest step whose expected time (this step's times the
  // ratios measured when the steps between ran a whole window) is at most
  // this share: a step found too dear is not tried again until the frames
  // get cheaper, and after a fall the steps known to fit are climbed back
  // in one change;
  double fitShare = 0.3;
  // fall to the cheapest step when the mean of the last `recent` frames is
  // above this share.
  double fallShare = 0.4;
  int window = 30;
  int recent = 8;
  // The least time between two climbs: each change restarts the stream
  // with a keyframe.
  Duration settle = std::chrono::seconds(10);
  // After a fall, the step fallen from is barred this long, doubled at each
  // further fall from it (up to `maxBar`), so a step too dear for this
  // machine is tried less and less often.
  Duration bar = std::chrono::seconds(20);
  Duration maxBar = std::chrono::minutes(10);
};

class StepChooser {
 public:
  StepChooser(int steps, Duration interval, StepPolicy policy = {});

  // The step for the next frame, after one at Current() took `took`.
  int Next(Duration took, Clock::time_point now);
  int Current() const { return step_; }

 private:
  struct stepState {
    Duration bar{};  // its bar's length so far
    Clock::time_point barredUntil{};
    double ratio = 0;  // its time over the step below's, measured; 0: never tried
  };

  struct climb {
    int step;
    Duration below;  // the time expected at the step below it
  };

  bool fall(Clock::time_point now);
  // The highest step expected to fit (the next one, if never run).
  climb climbTo(Clock::time_point now) const;
  void learnRatio();
  void moveTo(climb to, Clock::time_point now);
  Duration mean(size_t frames) const;
  Duration typical() const;  // the median of the last window
  Duration share(double s) const;

  StepPolicy policy_;
  Duration interval_;
  int step_ = 0;
  std::vector<Duration> times_;  // at the current step, newest last
  std::vector<stepState> steps_;
  Duration below_{};  // the time at the step below when this one was climbed to
  Clock::time_point changed_{};
  bool skip_ = false;  // the frame after a change: the new stream's keyframe
};

}  // namespace yvo::video
