#include "rtc/internal/liveness.h"

#include "rtc/internal/sctp_meter.h"

namespace yvo::rtc {
namespace {

constexpr uint8_t kData = 0;
constexpr uint8_t kHeartbeat = 4;

}  // namespace

void Liveness::Heard() {
  heard_ = true;
  owedSince_.reset();
}

void Liveness::Asked(int64_t nowNs) {
  if (!owedSince_) owedSince_ = nowNs;
}

void Liveness::SentSctp(std::span<const uint8_t> packet, int64_t nowNs) {
  if (AsksForAnswer(packet)) Asked(nowNs);
}

bool Liveness::Vanished(int64_t nowNs) const {
  return heard_ && owedSince_ && nowNs - *owedSince_ >= kSilenceNs;
}

bool AsksForAnswer(std::span<const uint8_t> packet) {
  bool asks = false;
  ForEachChunk(packet, [&](uint8_t type, std::span<const uint8_t>) {
    asks = asks || type == kData || type == kHeartbeat;
  });
  return asks;
}

}  // namespace yvo::rtc
