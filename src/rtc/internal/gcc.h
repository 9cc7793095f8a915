// A send-side congestion controller of the Google congestion control kind,
// driven by transport-wide feedback: a delay-based part (trendline of the
// one-way delay variation, adaptive threshold, AIMD) and a loss-based part;
// the target is the lower of the two within fixed bounds. No GStreamer
// here; not thread-safe (the transport guards it).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "rtc/internal/byte_window.h"

namespace yvo::rtc {

// One packet as the feedback reports it. Times in nanoseconds: `sendNs` on
// our clock, `recvNs` on the receiver's (only differences count).
struct PacketResult {
  int64_t sendNs = 0;
  std::optional<int64_t> recvNs;  // none: lost
  uint32_t size = 0;              // bytes
};

struct BitrateLimits {
  int64_t start = 2'500'000;
  int64_t min = 300'000;
  int64_t max = 12'000'000;
};

class CongestionController {
 public:
  explicit CongestionController(BitrateLimits limits = {});

  // One feedback report, received at `nowNs` (our clock).
  void OnFeedback(int64_t nowNs, std::span<const PacketResult> packets);

  // Bits per second, within the limits.
  int64_t Target() const;

  enum class Usage { Normal, Over, Under };

 private:
  struct Group {
    int64_t firstSend = 0, lastSend = 0, lastRecv = 0;
    int64_t bytes = 0;
  };
  void AddDelaySample(const PacketResult& p);
  void CloseGroup();
  void UpdateTrend(double delayVariationMs, double sendDeltaMs, int64_t arrivalMs);
  void UpdateThreshold(double trend, int64_t nowMs);
  void UpdateDelayRate(int64_t nowNs);
  void UpdateLossRate(int64_t nowNs, int lost, int total);
  void UpdateThroughput(std::span<const PacketResult> packets);
  void UpdateMax(double kbps);
  int64_t Clamp(double bps) const;

  BitrateLimits limits_;
  // Delay-based part.
  std::optional<Group> cur_, prev_;
  double accDelayMs_ = 0, smoothedMs_ = 0;
  std::deque<std::pair<double, double>> trendWindow_;  // (arrival ms, smoothed delay ms)
  int deltas_ = 0;
  std::optional<int64_t> firstArrivalMs_;
  double threshold_ = 12.5;
  std::optional<int64_t> lastThresholdMs_;
  double prevTrend_ = 0;
  double overMs_ = -1;
  int overCount_ = 0;
  Usage usage_ = Usage::Normal;
  double delayRate_;
  std::optional<int64_t> lastDelayUpdateNs_;
  std::optional<int64_t> lastDecreaseNs_;
  std::optional<double> avgMaxKbps_;
  double varMaxKbps_ = 0.4;
  // Loss-based part.
  double lossRate_;
  std::optional<int64_t> lastLossUpdateNs_;
  int lossLost_ = 0, lossTotal_ = 0;
  // Acknowledged throughput: received bytes over a sliding window of the
  // receiver's clock.
  ByteWindow acked_;
  std::optional<int64_t> latestRecvNs_;
  std::optional<double> throughput_;  // bits per second
};

}  // namespace yvo::rtc
