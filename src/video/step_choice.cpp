/*
 * Turns per-frame durations into a step number, climbing while frames leave room in the interval
 * and dropping straight to step 0 when they do not. Next feeds one sliding window of times: its
 * median drives climbs and the learned cost ratios, the mean of its newest frames drives falls. A
 * move empties the window, so times of different steps never mix.
 */
#include "video/step_choice.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace yvo::video {

StepChooser::StepChooser(int steps, Duration interval, StepPolicy policy)
    : policy_(policy), interval_(interval), steps_(static_cast<size_t>(std::max(steps, 1))) {}

Duration StepChooser::mean(size_t frames) const {
  auto from = times_.end() - static_cast<std::ptrdiff_t>(frames);
  return std::accumulate(from, times_.end(), Duration{}) / static_cast<int64_t>(frames);
}

// Needs a full window of times; an even window gives the upper middle, index 2 of 4.
Duration StepChooser::typical() const {
  std::vector<Duration> v(times_.end() - policy_.window, times_.end());
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

Duration StepChooser::share(double s) const { return std::chrono::duration_cast<Duration>(interval_ * s); }

void StepChooser::moveTo(climb to, Clock::time_point now) {
  below_ = to.below;
  step_ = to.step;
  times_.clear();
  changed_ = now;
  skip_ = true;
}

// `below_` is the time measured or predicted for the step just beneath: 6 ms here against 4 ms
// there stores 1.5.
void StepChooser::learnRatio() {
  if (step_ == 0 || below_ <= Duration{}) return;
  steps_[static_cast<size_t>(step_)].ratio =
      std::chrono::duration<double>(typical()) / std::chrono::duration<double>(below_);
}

bool StepChooser::fall(Clock::time_point now) {
  const size_t recent = static_cast<size_t>(policy_.recent);
  if (step_ == 0 || times_.size() < recent || mean(recent) <= share(policy_.fallShare)) return false;
  stepState& s = steps_[static_cast<size_t>(step_)];
  // Repeated falls from one step wait bar, 2·bar, 4·bar, capped at maxBar.
  s.bar = std::min(s.bar == Duration{} ? policy_.bar : s.bar * 2, policy_.maxBar);
  s.barredUntil = now + s.bar;
  moveTo({0, Duration{}}, now);
  return true;
}

StepChooser::climb StepChooser::climbTo(Clock::time_point now) const {
  climb to{step_, Duration{}};
  if (times_.size() < static_cast<size_t>(policy_.window) || now - changed_ < policy_.settle) return to;
  Duration expected = typical();
  if (expected > share(policy_.climbShare)) return to;
  // A barred step also blocks those above it.
  for (size_t up = static_cast<size_t>(step_) + 1; up < steps_.size() && now >= steps_[up].barredUntil;
       ++up) {
    const double ratio = steps_[up].ratio;
    if (ratio == 0) {  // never run: try it, if it is the next one
      if (to.step == step_) to = {static_cast<int>(up), expected};
      break;
    }
    // From 4 ms with ratios 1.5 and 2 and a 10 ms limit, 6 ms fits, 12 ms ends the climb.
    const Duration there = std::chrono::duration_cast<Duration>(expected * ratio);
    if (there > share(policy_.fitShare)) break;
    to = {static_cast<int>(up), expected};
    expected = there;
  }
  return to;
}

int StepChooser::Next(Duration took, Clock::time_point now) {
  // The first time reported after a move is dropped.
  if (std::exchange(skip_, false)) return step_;
  times_.push_back(took);
  const size_t window = static_cast<size_t>(policy_.window);
  if (times_.size() > std::max(window, static_cast<size_t>(policy_.recent))) times_.erase(times_.begin());
  // From the window's median: the few dear frames of a busy moment, which
  // may make it fall, would otherwise bar the step for good.
  if (times_.size() == window) learnRatio();
  if (fall(now)) return step_;
  if (climb to = climbTo(now); to.step != step_) moveTo(to, now);
  return step_;
}

}  // namespace yvo::video
