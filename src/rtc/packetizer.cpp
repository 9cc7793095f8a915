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

namespace {

// The one-byte header extension block (0xBEDE profile) of the header's
// elements, padded to whole words; empty without any.
Bytes HeaderExtensions(const RtpHeader& h) {
  Bytes elements;
  auto add = [&](uint8_t id, size_t length) {
    if (id == 0) return;
    elements.push_back(static_cast<uint8_t>(id << 4 | (length - 1)));
    elements.insert(elements.end(), length, 0);
  };
  add(h.twccExtId, 2);           // the RTP session writes the number in
  add(h.playoutDelayExtId, 3);   // 12 bits minimum, 12 bits maximum: both 0
  if (elements.empty()) return {};
  elements.resize((elements.size() + 3) / 4 * 4, 0);
  const size_t words = elements.size() / 4;
  Bytes block{0xbe, 0xde, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
  block.insert(block.end(), elements.begin(), elements.end());
  return block;
}

}  // namespace

Bytes BuildRtp(const RtpHeader& h, std::span<const uint8_t> payload) {
  const Bytes ext = HeaderExtensions(h);
  Bytes b;
  b.reserve(12 + ext.size() + payload.size());
  b.push_back(ext.empty() ? 0x80 : 0x90);
  b.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f)));
  b.push_back(static_cast<uint8_t>(h.seq >> 8));
  b.push_back(static_cast<uint8_t>(h.seq));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(h.timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(h.ssrc >> shift));
  b.insert(b.end(), ext.begin(), ext.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Result<> VideoPacketizer::Send(std::span<const uint8_t> accessUnit, Duration ts, const WriteFn& write) {
  auto payloads = H264Payloads(accessUnit);
  const uint32_t stamp = RtpTimestamp(ts);
  for (size_t i = 0; i < payloads.size(); ++i) {
    ++seq_;
    RtpHeader h{.marker = i + 1 == payloads.size(), .payloadType = pt_, .seq = seq_, .timestamp = stamp,
                .ssrc = ssrc_, .twccExtId = ext_.twcc, .playoutDelayExtId = ext_.playoutDelay};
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
