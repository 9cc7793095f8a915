/*
 * Estimates how many bits per second the link carries, from batches of per-packet feedback.
 * Received packets are grouped by send time, and the trend of the groups' delay sets usage_. That
 * state and the measured throughput move delayRate_, while the share of lost packets moves
 * lossRate_; Target is the smaller of the two within the limits. The order in OnFeedback matters:
 * UpdateDelayRate reads the usage_ and throughput_ just set, and UpdateLossRate caps its rate by
 * the new delayRate_.
 */
#include "rtc/internal/gcc.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace yvo::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBurstNs = 5 * kMs;     // packets sent within this form one group
constexpr size_t kTrendWindow = 20;       // groups in the trendline's regression
constexpr double kSmoothing = 0.9;        // of the accumulated delay
constexpr double kTrendGain = 4.0;
constexpr int kMaxDeltas = 60;
constexpr double kOverusingMs = 10;       // time over the threshold before overuse counts
constexpr double kKUp = 0.0087, kKDown = 0.039;
constexpr double kMaxAdaptOffsetMs = 15;
constexpr double kBeta = 0.85;            // decrease to this share of the throughput
constexpr int64_t kDecreaseGapNs = 300 * kMs;  // about one feedback round trip
constexpr int64_t kThroughputWindowNs = 500 * kMs;
constexpr int64_t kLossPeriodNs = 1000 * kMs;
constexpr int kLossMinPackets = 20;

}  // namespace

CongestionController::CongestionController(BitrateLimits limits)
    : limits_(limits),
      delayRate_(static_cast<double>(limits.start)),
      lossRate_(static_cast<double>(limits.start)),
      acked_(kThroughputWindowNs) {}

// std::clamp requires limits_.min <= limits_.max.
int64_t CongestionController::Clamp(double bps) const {
  return std::clamp(static_cast<int64_t>(bps), limits_.min, limits_.max);
}

int64_t CongestionController::Target() const { return Clamp(std::min(delayRate_, lossRate_)); }

void CongestionController::OnFeedback(int64_t nowNs, std::span<const PacketResult> packets) {
  std::vector<PacketResult> sorted(packets.begin(), packets.end());
  // Grouping needs ascending send times.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.sendNs < b.sendNs; });
  int lost = 0;
  for (const auto& p : sorted) {
    if (p.recvNs) {
      AddDelaySample(p);
    } else {
      ++lost;
    }
  }
  UpdateThroughput(sorted);
  UpdateDelayRate(nowNs);
  UpdateLossRate(nowNs, lost, static_cast<int>(sorted.size()));
}

void CongestionController::AddDelaySample(const PacketResult& p) {
  // Measured from the group's first packet: sends at 0, 4 and 6 ms give one group of two and a new
  // one. A packet sent before the group began gives a negative difference and joins it as well.
  if (cur_ && p.sendNs - cur_->firstSend <= kBurstNs) {
    cur_->lastSend = std::max(cur_->lastSend, p.sendNs);
    cur_->lastRecv = std::max(cur_->lastRecv, *p.recvNs);
    cur_->bytes += p.size;
    return;
  }
  // A group is closed only by the first packet of the next one, so the newest group has not been
  // judged yet.
  if (cur_) CloseGroup();
  cur_ = Group{p.sendNs, p.sendNs, *p.recvNs, p.size};
}

void CongestionController::CloseGroup() {
  if (prev_) {
    int64_t sendDelta = cur_->lastSend - prev_->lastSend;
    int64_t recvDelta = cur_->lastRecv - prev_->lastRecv;
    if (sendDelta > 0) {
      // Groups sent 10 ms apart but received 13 ms apart give +3 ms: a queue is building up on the
      // way.
      double variationMs = static_cast<double>(recvDelta - sendDelta) / kMs;
      UpdateTrend(variationMs, static_cast<double>(sendDelta) / kMs, cur_->lastRecv / kMs);
    }
  }
  prev_ = cur_;
}

void CongestionController::UpdateTrend(double variationMs, double sendDeltaMs, int64_t arrivalMs) {
  if (!firstArrivalMs_) firstArrivalMs_ = arrivalMs;
  deltas_ = std::min(deltas_ + 1, 1000);
  accDelayMs_ += variationMs;
  smoothedMs_ = kSmoothing * smoothedMs_ + (1 - kSmoothing) * accDelayMs_;
  trendWindow_.emplace_back(static_cast<double>(arrivalMs - *firstArrivalMs_), smoothedMs_);
  if (trendWindow_.size() > kTrendWindow) trendWindow_.pop_front();
  // Until the window is full, usage_ keeps its value.
  if (trendWindow_.size() < kTrendWindow) return;

  double sx = 0, sy = 0;
  for (const auto& [x, y] : trendWindow_) sx += x, sy += y;
  const double n = static_cast<double>(trendWindow_.size()), mx = sx / n, my = sy / n;
  double num = 0, den = 0;
  for (const auto& [x, y] : trendWindow_) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
  // The least-squares slope, in ms of delay per ms of arrival time. den is 0 when all groups
  // arrived in the same millisecond.
  const double slope = den == 0 ? prevTrend_ : num / den;

  // Few groups count for less: a slope of 0.05 gives 4 after 20 groups and 12 from 60 on.
  const double trend = std::min(deltas_, kMaxDeltas) * slope * kTrendGain;
  if (trend > threshold_) {
    // Time over the threshold, counted in the send spacing of the groups.
    overMs_ = overMs_ < 0 ? sendDeltaMs / 2 : overMs_ + sendDeltaMs;
    ++overCount_;
    // With groups 8 ms apart overMs_ goes 4, 12, so the second group in a row reports overuse,
    // unless the slope is already falling.
    if (overMs_ > kOverusingMs && overCount_ > 1 && slope >= prevTrend_) {
      overMs_ = 0;
      overCount_ = 0;
      usage_ = Usage::Over;
    }
  } else {
    // -1 marks that the next group over the threshold starts a new run, which counts half its
    // spacing.
    overMs_ = -1;
    overCount_ = 0;
    usage_ = trend < -threshold_ ? Usage::Under : Usage::Normal;
  }
  prevTrend_ = slope;
  UpdateThreshold(trend, arrivalMs);
}

void CongestionController::UpdateThreshold(double trend, int64_t nowMs) {
  if (!lastThresholdMs_) lastThresholdMs_ = nowMs;
  const double a = std::fabs(trend);
  // A spike far over the threshold must not raise it. The time still moves on, so the next step
  // doesn't count the spike's span.
  if (a > threshold_ + kMaxAdaptOffsetMs) {
    lastThresholdMs_ = nowMs;
    return;
  }
  // Falls faster than it rises: from 20 over 10 ms, a trend of 30 gives 20.87 and one of 10 gives
  // 16.1.
  const double k = a < threshold_ ? kKDown : kKUp;
  const double dt = static_cast<double>(std::min<int64_t>(nowMs - *lastThresholdMs_, 100));
  threshold_ = std::clamp(threshold_ + k * (a - threshold_) * dt, 6.0, 600.0);
  lastThresholdMs_ = nowMs;
}

void CongestionController::UpdateThroughput(std::span<const PacketResult> packets) {
  for (const auto& p : packets) {
    if (!p.recvNs) continue;
    acked_.Add(*p.recvNs, p.size);
    latestRecvNs_ = std::max(latestRecvNs_.value_or(*p.recvNs), *p.recvNs);
  }
  // The window ends at the latest receive time, not at nowNs.
  if (latestRecvNs_) throughput_ = acked_.BitsPerSecond(*latestRecvNs_);
}

void CongestionController::UpdateDelayRate(int64_t nowNs) {
  const double dt = lastDelayUpdateNs_ ? std::clamp(static_cast<double>(nowNs - *lastDelayUpdateNs_) / 1e9, 0.0, 1.0) : 0;
  lastDelayUpdateNs_ = nowNs;
  switch (usage_) {
    case Usage::Over: {
      // Feedback soon after a cut still describes packets sent before it, so it must not cut
      // again.
      if (lastDecreaseNs_ && nowNs - *lastDecreaseNs_ < kDecreaseGapNs) break;
      const double base = throughput_.value_or(delayRate_);
      // At a throughput of 2 Mbit/s the rate drops to 1.7. The min keeps a throughput above the
      // rate from raising it here.
      delayRate_ = std::min(delayRate_, kBeta * base);
      UpdateMax(base / 1000);
      lastDecreaseNs_ = nowNs;
      break;
    }
    case Usage::Normal: {
      const double kbps = delayRate_ / 1000;
      const double sigma = avgMaxKbps_ ? std::sqrt(varMaxKbps_ * *avgMaxKbps_) : 0;
      // Clearly past the remembered limit, so it is forgotten and growth turns exponential. With a
      // limit of 1000 kbps and a variance of 0.4, sigma is 20 and this happens above 1060.
      if (avgMaxKbps_ && kbps > *avgMaxKbps_ + 3 * sigma) avgMaxKbps_.reset();
      double next;
      if (avgMaxKbps_) {
        next = delayRate_ + 50'000 * dt;  // near the last known limit: about one packet per round trip
      } else {
        next = delayRate_ * std::pow(1.08, dt);
      }
      // Growth must be backed by traffic: at 1 Mbit/s received it stops at 1.51 Mbit/s. The inner
      // max keeps this cap from lowering the present rate.
      if (throughput_) next = std::min(next, std::max(delayRate_, 1.5 * *throughput_ + 10'000));
      delayRate_ = std::min(next, static_cast<double>(limits_.max));
      break;
    }
    // The queue is draining; the rate holds until it has.
    case Usage::Under:
      break;
  }
  delayRate_ = std::max(delayRate_, static_cast<double>(limits_.min));
}

void CongestionController::UpdateMax(double kbps) {
  constexpr double alpha = 0.05;
  // A throughput far below the remembered limit: the link has changed.
  if (avgMaxKbps_ && kbps < *avgMaxKbps_ - 3 * std::sqrt(varMaxKbps_ * *avgMaxKbps_)) avgMaxKbps_.reset();
  if (!avgMaxKbps_) {
    avgMaxKbps_ = kbps;
  } else {
    *avgMaxKbps_ = (1 - alpha) * *avgMaxKbps_ + alpha * kbps;
  }
  const double norm = std::max(*avgMaxKbps_, 1.0);
  // The variance is kept relative to the average, so its bounds scale with the rate: at 1000 kbps
  // sigma stays between 20 and 50.
  varMaxKbps_ = std::clamp((1 - alpha) * varMaxKbps_ + alpha * (*avgMaxKbps_ - kbps) * (*avgMaxKbps_ - kbps) / norm,
                           0.4, 2.5);
}

void CongestionController::UpdateLossRate(int64_t nowNs, int lost, int total) {
  lossLost_ += lost;
  lossTotal_ += total;
  if (!lastLossUpdateNs_) lastLossUpdateNs_ = nowNs;
  const int64_t elapsed = nowNs - *lastLossUpdateNs_;
  // Too short or too small a sample is not judged; its counts stay and add to the next batch.
  if (elapsed < kLossPeriodNs || lossTotal_ < kLossMinPackets) return;
  const double loss = static_cast<double>(lossLost_) / lossTotal_;
  // 20% loss cuts the rate by 10%. From 2% to 10% it stays as it is.
  if (loss > 0.10) {
    lossRate_ *= 1 - 0.5 * loss;
  } else if (loss < 0.02) {
    lossRate_ *= std::pow(1.08, static_cast<double>(elapsed) / 1e9);
  }
  // Neither part runs away above what the other allows.
  lossRate_ = std::clamp(lossRate_, static_cast<double>(limits_.min), std::max(delayRate_, static_cast<double>(limits_.min)));
  lossLost_ = lossTotal_ = 0;
  lastLossUpdateNs_ = nowNs;
}

}  // namespace yvo::rtc
