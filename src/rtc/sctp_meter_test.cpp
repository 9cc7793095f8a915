/*
 * Builds SCTP packets byte by byte and checks how many user bytes the meter counts in them. Chunk
 * and Packet write the wire layout, and Truncated cuts the end off to imitate damaged input. Each
 * case gets a fresh meter, since its count and highest TSN carry over from packet to packet.
 */
#include "rtc/internal/sctp_meter.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace yvo::rtc {
namespace {

Bytes Chunk(uint8_t type, uint32_t tsn, size_t payload) {
  // The length field covers the 16-byte header and the payload but not the padding: 5 bytes of
  // payload give 21, padded to 24.
  const size_t length = 16 + payload;
  Bytes c{type, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
          static_cast<uint8_t>(tsn >> 24), static_cast<uint8_t>(tsn >> 16), static_cast<uint8_t>(tsn >> 8),
          static_cast<uint8_t>(tsn)};
  c.resize(length + ((4 - length % 4) % 4), 0);  // stream, ssn, ppid, data, padding
  return c;
}

Bytes Packet(std::initializer_list<Bytes> chunks) {
  // The 12 zero bytes stand in the place of the SCTP common header.
  Bytes p(12, 0);
  for (const auto& c : chunks) p.insert(p.end(), c.begin(), c.end());
  return p;
}

Bytes Truncated(Bytes b, size_t cut) {
  b.resize(b.size() - cut);
  return b;
}

TEST(SctpMeter, CountsFirstTransmissionsOfData) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    uint64_t want;
  };
  // In the truncated case the chunk still claims 116 bytes but only 66 are left, so nothing of it
  // is counted.
  const Case cases[] = {
      {"bundled chunks with padding", {Packet({Chunk(0, 1, 5), Chunk(0, 2, 1200)})}, 1205},
      {"retransmission not counted", {Packet({Chunk(0, 1, 100)}), Packet({Chunk(0, 1, 100)})}, 100},
      {"other chunk types skipped", {Packet({Chunk(3, 0, 12), Chunk(0, 7, 10)})}, 10},
      {"TSN wrap", {Packet({Chunk(0, 0xffffffff, 10)}), Packet({Chunk(0, 0, 20)})}, 30},
      {"truncated chunk stops the walk", {Truncated(Packet({Chunk(0, 1, 100)}), 50)}, 0},
      {"shorter than a header", {Bytes(5, 0)}, 0},
  };
  for (const auto& c : cases) {
    SctpMeter m;
    for (const auto& p : c.packets) m.OnPacket(p);
    EXPECT_EQ(m.Sent(), c.want) << c.name;
  }
}

TEST(SctpMeter, BacklogIsWhatWasHandedOverAndHasNotLeft) {
  struct Case {
    const char* name;
    uint64_t handed;
    std::vector<Bytes> packets;
    uint64_t want;
  };
  const Case cases[] = {
      {"nothing sent yet", 1000, {}, 1000},
      {"partly sent", 1000, {Packet({Chunk(0, 1, 300)})}, 700},
      {"a retransmission leaves it as it was",
       1000, {Packet({Chunk(0, 1, 300)}), Packet({Chunk(0, 1, 300)})}, 700},
      {"sent counted before the bytes were", 100, {Packet({Chunk(0, 1, 300)})}, 0},
  };
  for (const auto& c : cases) {
    SctpMeter m;
    for (const auto& p : c.packets) m.OnPacket(p);
    m.Handed(c.handed);
    EXPECT_EQ(m.Backlog(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace yvo::rtc
