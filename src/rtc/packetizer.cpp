#include "rtc/internal/packetizer.h"

#include <algorithm>
#include <chrono>

#include "video/annexb.h"

namespace yvo::rtc {
namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

bool IsParameterSet(std::span<const uint8_t> nal) {
  uint8_t t = nal[0] & 0x1f;
  return t == 7 || t == 8;
}

void AppendFragments(std::span<const uint8_t> nal, size_t maxPayload, std::vector<Bytes>& out) {
  const uint8_t indicator = (nal[0] & 0xe0) | kFuA;
  const uint8_t type = nal[0] & 0x1f;
  std::span<const uint8_t> rest = nal.subspan(1);
  const size_t chunk = maxPayload - 2;
  for (size_t off = 0; off < rest.size(); off += chunk) {
    size_t n = std::min(chunk, rest.size() - off);
    uint8_t header = type;
    if (off == 0) header |= 0x80;                    // start
    if (off + n == rest.size()) header |= 0x40;      // end
    Bytes p{indicator, header};
    p.insert(p.end(), rest.begin() + off, rest.begin() + off + n);
    out.push_back(std::move(p));
  }
}

void AppendNAL(std::span<const uint8_t> nal, size_t maxPayload, std::vector<Bytes>& out) {
  if (nal.size() <= maxPayload) {
    out.emplace_back(nal.begin(), nal.end());
  } else {
    AppendFragments(nal, maxPayload, out);
  }
}

// One STAP-A of `sets` when they fit together, else each on its own.
void AppendParameterSets(std::span<const std::span<const uint8_t>> sets, size_t maxPayload, std::vector<Bytes>& out) {
  size_t size = 1;
  for (auto s : sets) size += 2 + s.size();
  if (sets.size() < 2 || size > maxPayload) {
    for (auto s : sets) AppendNAL(s, maxPayload, out);
    return;
  }
  uint8_t f = 0, nri = 0;
  for (auto s : sets) {
    f |= s[0] & 0x80;
    nri = std::max<uint8_t>(nri, s[0] & 0x60);
  }
  Bytes p{static_cast<uint8_t>(f | nri | kStapA)};
  for (auto s : sets) {
    p.push_back(static_cast<uint8_t>(s.size() >> 8));
    p.push_back(static_cast<uint8_t>(s.size()));
    p.insert(p.end(), s.begin(), s.end());
  }
  out.push_back(std::move(p));
}

}  // namespace

std::vector<Bytes> H264Payloads(std::span<const uint8_t> accessUnit, size_t maxPayload) {
  std::vector<Bytes> out;
  auto nals = video::SplitNALs(accessUnit);
  for (size_t i = 0; i < nals.size();) {
    size_t j = i;
    while (j < nals.size() && IsParameterSet(nals[j])) ++j;
    if (j > i) {
      AppendParameterSets(std::span(nals).subspan(i, j - i), maxPayload, out);
      i = j;
    } else {
      AppendNAL(nals[i++], maxPayload, out);
    }
  }
  return out;
}

uint32_t RtpTimestamp(Duration ts) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ts).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ns * 9 / 100000));
}

Bytes BuildRtp(const RtpHeader& h, std::span<const uint8_t> payload) {
  Bytes b;
  b.reserve(12 + 8 + payload.size());
  b.push_back(h.twccExtId ? 0x90 : 0x80);
  b.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f)));
  b.push_back(static_cast<uint8_t>(h.seq >> 8));
  b.push_back(static_cast<uint8_t>(h.seq));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(h.timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(h.ssrc >> shift));
  if (h.twccExtId) {
    // 0xBEDE profile, one word: id and length-1, two bytes of value, padding.
    const uint8_t ext[] = {0xbe, 0xde, 0x00, 0x01, static_cast<uint8_t>((h.twccExtId << 4) | 1), 0, 0, 0};
    b.insert(b.end(), std::begin(ext), std::end(ext));
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Result<> VideoPacketizer::Send(std::span<const uint8_t> accessUnit, Duration ts, const WriteFn& write) {
  auto payloads = H264Payloads(accessUnit);
  const uint32_t stamp = RtpTimestamp(ts);
  for (size_t i = 0; i < payloads.size(); ++i) {
    ++seq_;
    RtpHeader h{.marker = i + 1 == payloads.size(), .payloadType = pt_, .seq = seq_, .timestamp = stamp,
                .ssrc = ssrc_, .twccExtId = ext_};
    if (auto r = write(BuildRtp(h, payloads[i])); !r) return r;
  }
  return Ok();
}

std::vector<uint16_t> NackedSeqs(std::span<const uint8_t> fci) {
  std::vector<uint16_t> lost;
  for (size_t i = 0; i + 4 <= fci.size(); i += 4) {
    const auto pid = static_cast<uint16_t>(fci[i] << 8 | fci[i + 1]);
    const auto blp = static_cast<uint16_t>(fci[i + 2] << 8 | fci[i + 3]);
    lost.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (blp & (1 << bit)) lost.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return lost;
}

}  // namespace yvo::rtc
