#include "video/step_choice.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace yvo::video {

StepChooser::StepChooser(int steps, Duration interval, StepPolicy policy)
    : policy_(policy),
      interval_(interval),
      bars_(static_cast<size_t>(std::max(steps, 1)), Duration{}),
      barredUntil_(bars_.size(), Clock::time_point{}) {}

Duration StepChooser::mean(size_t frames) const {
  auto from = times_.end() - static_cast<std::ptrdiff_t>(frames);
  return std::accumulate(from, times_.end(), Duration{}) / static_cast<int64_t>(frames);
}

void StepChooser::moveTo(int step, Clock::time_point now) {
  step_ = step;
  times_.clear();
  changed_ = now;
  skip_ = true;
}

int StepChooser::Next(Duration took, Clock::time_point now) {
  if (std::exchange(skip_, false)) return step_;
  times_.push_back(took);
  if (times_.size() > static_cast<size_t>(std::max(policy_.window, policy_.recent)))
    times_.erase(times_.begin());
  auto share = [&](double s) { return std::chrono::duration_cast<Duration>(interval_ * s); };

  const size_t recent = static_cast<size_t>(policy_.recent);
  if (step_ > 0 && times_.size() >= recent && mean(recent) > share(policy_.fallShare)) {
    auto& bar = bars_[static_cast<size_t>(step_)];
    bar = std::min(bar == Duration{} ? policy_.bar : bar * 2, policy_.maxBar);
    barredUntil_[static_cast<size_t>(step_)] = now + bar;
    moveTo(0, now);
    return step_;
  }
  const int up = step_ + 1;
  const size_t window = static_cast<size_t>(policy_.window);
  if (up < static_cast<int>(bars_.size()) && times_.size() >= window && now - changed_ >= policy_.settle &&
      now >= barredUntil_[static_cast<size_t>(up)] && mean(window) <= share(policy_.climbShare)) {
    moveTo(up, now);
  }
  return step_;
}

}  // namespace yvo::video
