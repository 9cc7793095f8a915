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

Duration StepChooser::share(double s) const { return std::chrono::duration_cast<Duration>(interval_ * s); }

void StepChooser::moveTo(int step, Clock::time_point now) {
  below_ = step > step_ ? mean(static_cast<size_t>(policy_.window)) : Duration{};
  step_ = step;
  times_.clear();
  changed_ = now;
  skip_ = true;
}

void StepChooser::learnRatio(size_t frames) {
  if (step_ == 0 || below_ <= Duration{}) return;
  steps_[static_cast<size_t>(step_)].ratio =
      std::chrono::duration<double>(mean(frames)) / std::chrono::duration<double>(below_);
}

bool StepChooser::fall(Clock::time_point now) {
  const size_t recent = static_cast<size_t>(policy_.recent);
  if (step_ == 0 || times_.size() < recent || mean(recent) <= share(policy_.fallShare)) return false;
  stepState& s = steps_[static_cast<size_t>(step_)];
  s.bar = std::min(s.bar == Duration{} ? policy_.bar : s.bar * 2, policy_.maxBar);
  s.barredUntil = now + s.bar;
  moveTo(0, now);
  return true;
}

bool StepChooser::climbs(Clock::time_point now) const {
  const size_t up = static_cast<size_t>(step_) + 1, window = static_cast<size_t>(policy_.window);
  if (up >= steps_.size() || times_.size() < window || now - changed_ < policy_.settle) return false;
  const stepState& next = steps_[up];
  const Duration here = mean(window);
  return now >= next.barredUntil && here <= share(policy_.climbShare) &&
         (next.ratio == 0 || here * next.ratio <= share(policy_.fitShare));
}

int StepChooser::Next(Duration took, Clock::time_point now) {
  if (std::exchange(skip_, false)) return step_;
  times_.push_back(took);
  const size_t window = static_cast<size_t>(policy_.window);
  if (times_.size() > std::max(window, static_cast<size_t>(policy_.recent))) times_.erase(times_.begin());
  // Learnt from whole windows only: the few frames that make it fall are
  // the dearest ones (a busy moment), and would bar the step for good.
  if (times_.size() == window) learnRatio(window);
  if (!fall(now) && climbs(now)) moveTo(step_ + 1, now);
  return step_;
}

}  // namespace yvo::video
