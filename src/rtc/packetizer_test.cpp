/*
 * Checks the RTP side from H.264 access unit to packet bytes. Nal and AnnexB build input streams,
 * H264Payloads cuts them into payloads, and Depacketize rebuilds the units so that a test can
 * compare both ends. VideoPacketizer is driven through Send with a write callback that parses or
 * counts the packets it is given. The remaining tests feed tables of bytes or times to
 * RtpTimestamp, NackedSeqs and BuildRtp.
 */
#include "rtc/internal/packetizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace yvo::rtc {
namespace {

using namespace std::chrono_literals;

// The size must be at least 1, since the header is stored unconditionally. Neighbouring filler
// bytes differ by 7 modulo 256, so two zeros never meet: byte 73 is 73 * 7 + 1 = 512, stored as 0,
// and byte 74 is 7.
Bytes Nal(uint8_t header, size_t size) {
  Bytes n(size, 0);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(i * 7 + 1);  // no start codes inside
  return n;
}

Bytes AnnexB(std::initializer_list<Bytes> nals, bool shortCodes = false) {
  Bytes out;
  for (const auto& n : nals) {
    // One more zero ahead of 0 0 1 makes the 4-byte start code; without it the 3-byte form is
    // left.
    if (!shortCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Undoes the packetisation: the NAL units the receiver rebuilds.
std::vector<Bytes> Depacketize(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> nals;
  for (const auto& p : payloads) {
    uint8_t type = p[0] & 0x1f;
    if (type == 24) {
      // Each aggregated unit follows a 2-byte big-endian length. Units of 20 and 6 bytes take 1 +
      // 2 + 20 + 2 + 6 = 31 bytes, and i goes 1, 23, 31.
      for (size_t i = 1; i + 2 <= p.size();) {
        size_t n = (p[i] << 8) | p[i + 1];
        nals.emplace_back(p.begin() + i + 2, p.begin() + i + 2 + n);
        i += 2 + n;
      }
    } else if (type == 28) {
      // The start fragment opens a new unit and rebuilds its header from two bytes: 0x7c gives the
      // upper bits 0x60, 0x85 gives type 5, together 0x65. Later fragments append to the last
      // unit, so the start has to come first.
      if (p[1] & 0x80) nals.push_back({static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f))});
      nals.back().insert(nals.back().end(), p.begin() + 2, p.end());
    } else {
      nals.push_back(p);
    }
  }
  return nals;
}

TEST(H264Payloads, Table) {
  const Bytes sps = Nal(0x67, 20), pps = Nal(0x68, 6), idr = Nal(0x65, 3000), slice = Nal(0x41, 1200),
              big = Nal(0x41, 1201), small = Nal(0x41, 50);
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> nals;
    std::vector<uint8_t> types;  // first byte's type of each payload
  };
  // Sizes sit on both sides of the 1200-byte limit. A 1201-byte unit loses its header byte to the
  // fragment headers, and its other 1200 bytes travel as 1198 + 2 because each fragment spends 2
  // bytes on headers.
  const Case cases[] = {
      {"keyframe: STAP-A then FU-A", AnnexB({sps, pps, idr}), {sps, pps, idr}, {24, 28, 28, 28}},
      {"unit of exactly the limit is single", AnnexB({slice}), {slice}, {1}},
      {"one byte over the limit is fragmented", AnnexB({big}), {big}, {28, 28}},
      {"several small units, 3-byte start codes", AnnexB({small, small}, true), {small, small}, {1, 1}},
      {"a lone parameter set goes alone", AnnexB({pps, small}), {pps, small}, {8, 1}},
      {"empty stream", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto payloads = H264Payloads(c.stream);
    std::vector<uint8_t> types;
    for (const auto& p : payloads) {
      EXPECT_LE(p.size(), kMaxPayload) << c.name;
      types.push_back(p[0] & 0x1f);
    }
    EXPECT_EQ(types, c.types) << c.name;
    // The types alone would not show lost or reordered bytes; the rebuilt units do.
    EXPECT_EQ(Depacketize(payloads), c.nals) << c.name;
  }
}

TEST(H264Payloads, FragmentBitsAndHeaders) {
  const Bytes idr = Nal(0x65, 3000);
  auto payloads = H264Payloads(AnnexB({idr}));
  // After the header byte 2999 bytes remain, carried as 1198 + 1198 + 603. ASSERT stops here on
  // another count, as the last line of the test indexes payloads[0].
  ASSERT_EQ(payloads.size(), 3u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i][0], 0x60 | 28);  // NRI of the unit kept
    EXPECT_EQ(payloads[i][1] & 0x1f, 5);
    // The start bit belongs to the first fragment alone and the end bit to the last, so the second
    // bytes run 0x85, 0x05, 0x45.
    EXPECT_EQ((payloads[i][1] & 0x80) != 0, i == 0) << i;
    EXPECT_EQ((payloads[i][1] & 0x40) != 0, i + 1 == payloads.size()) << i;
    EXPECT_EQ(payloads[i][1] & 0x20, 0);
  }
  EXPECT_EQ(payloads[0].size(), kMaxPayload);
}

TEST(H264Payloads, StapAHeaderTakesHighestNRI) {
  // 0x27 carries NRI bits 0x20 and 0x68 carries 0x60. The aggregate must show the higher, 0x60,
  // although the first unit has the lower one.
  auto payloads = H264Payloads(AnnexB({Nal(0x27, 10), Nal(0x68, 4)}));
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0][0], 0x60 | 24);
  // The first unit's length, 10, in big-endian order right after the aggregate's header.
  EXPECT_EQ(payloads[0][1], 0);
  EXPECT_EQ(payloads[0][2], 10);
}

TEST(RtpTimestamp, Table) {
  struct Case {
    Duration ts;
    uint32_t want;
  };
  // Ticks of 90 kHz, rounded down: 11us is 0.99 of a tick and gives 0, 12us is 1.08 and gives 1.
  // 47722 seconds are 4294980000 ticks, 12704 beyond 2^32, so 12704 is expected.
  const Case cases[] = {
      {1s, 90000},
      {11us, 0},
      {12us, 1},
      {0ns, 0},
      {33333333ns, 2999},
      {std::chrono::seconds(47722), static_cast<uint32_t>(47722ull * 90000)},  // wraps its 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(RtpTimestamp(c.ts), c.want) << c.ts.count();
}

struct Written {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  size_t size;
};

// Reads the 12-byte fixed RTP header in network byte order, so the packet must be at least that
// long. The first byte is left to the caller to check.
Written Parse(const Bytes& p) {
  return {(p[1] & 0x80) != 0,
          static_cast<uint8_t>(p[1] & 0x7f),
          static_cast<uint16_t>((p[2] << 8) | p[3]),
          static_cast<uint32_t>((p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7]),
          static_cast<uint32_t>((p[8] << 24) | (p[9] << 16) | (p[10] << 8) | p[11]),
          p.size()};
}

TEST(VideoPacketizer, SequenceMarkerAndStamp) {
  VideoPacketizer v(102, 0x01020304, {});
  std::vector<Written> out;
  auto write = [&](Bytes p) -> Result<> {
    EXPECT_EQ(p[0], 0x80);  // version 2, nothing else
    out.push_back(Parse(p));
    return Ok();
  };
  ASSERT_TRUE(v.Send(AnnexB({Nal(0x67, 20), Nal(0x68, 6), Nal(0x65, 3000)}), 1s, write));
  ASSERT_TRUE(v.Send(AnnexB({Nal(0x41, 100)}), 2s, write));
  // The first Send gives four packets, one STAP-A and three fragments, and the second gives one.
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].seq, i + 1);
    EXPECT_EQ(out[i].pt, 102);
    EXPECT_EQ(out[i].ssrc, 0x01020304u);
    // The marker closes an access unit, so it is on the fourth packet and on the fifth. Packets of
    // one unit share a timestamp while the sequence number runs on across units, from 1 to 5.
    EXPECT_EQ(out[i].marker, i == 3 || i == 4) << i;
    EXPECT_EQ(out[i].ts, i < 4 ? 90000u : 180000u) << i;
  }
}

TEST(VideoPacketizer, SequenceWrapsAfter65535) {
  VideoPacketizer v(102, 1, {});
  // The next number used is one past this, so three fragments take 65535, 0 and 1.
  v.SetLastSeq(65534);
  std::vector<uint16_t> seqs;
  auto write = [&](Bytes p) -> Result<> {
    seqs.push_back(Parse(p).seq);
    return Ok();
  };
  ASSERT_TRUE(v.Send(AnnexB({Nal(0x65, 3000)}), 0s, write));
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65535, 0, 1}));
}

TEST(VideoPacketizer, WriteErrorEndsTheUnitAndKeepsNumbersUsed) {
  VideoPacketizer v(102, 1, {});
  int calls = 0;
  // The unit would need three packets. The failure of the second must stop the third from being
  // written.
  auto failSecond = [&](Bytes) -> Result<> { return ++calls == 2 ? Fail("gone") : Ok(); };
  auto r = v.Send(AnnexB({Nal(0x65, 3000)}), 0s, failSecond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gone");
  EXPECT_EQ(calls, 2);
  // The packet that failed has used up its number too, so the count stands at 2 and not at 1.
  EXPECT_EQ(v.LastSeq(), 2);
}

TEST(NackedSeqs, Table) {
  struct Case {
    std::vector<uint8_t> fci;
    std::vector<uint16_t> want;
  };
  // Each 4-byte item is a big-endian sequence number and a 16-bit mask in which bit n names the
  // number n + 1 further on. With 10 and mask 0x0005, bits 0 and 2 add 11 and 13.
  for (const Case& tc : std::vector<Case>{
           {{}, {}},
           {{0x12, 0x34, 0x00, 0x00}, {0x1234}},
           {{0x00, 0x0a, 0x00, 0x05}, {10, 11, 13}},                      // bits 0 and 2
           {{0x00, 0x0a, 0x80, 0x00}, {10, 26}},                          // bit 15: sixteen after
           {{0xff, 0xfe, 0x00, 0x03}, {65534, 65535, 0}},                 // wraps
           {{0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}, {1, 7}},   // two items
           {{0x00, 0x01, 0x00, 0x00, 0x00, 0x07}, {1}},                   // a partial item is ignored
       }) {
    EXPECT_EQ(NackedSeqs(tc.fci), tc.want) << ::testing::PrintToString(tc.fci);
  }
}

// The header extension block: room for the transport-wide number the RTP
// session writes, a zero playout delay, both in one block, or none.
TEST(BuildRtp, HeaderExtensions) {
  struct Case {
    const char* name;
    uint8_t twcc, playout;
    Bytes block;  // after the fixed header, before the payload
  };
  // An id of 0 leaves its extension out. In 0x11 and 0x22 the high half is the id and the low half
  // the data length less one. Both together take 3 + 4 = 7 bytes, padded to 8, hence the length of
  // 2 words.
  for (const Case& tc : std::vector<Case>{
           {"none", 0, 0, {}},
           {"transport-wide", 1, 0, {0xbe, 0xde, 0, 1, 0x11, 0, 0, 0}},
           {"playout delay", 0, 2, {0xbe, 0xde, 0, 1, 0x22, 0, 0, 0}},
           {"both", 1, 2, {0xbe, 0xde, 0, 2, 0x11, 0, 0, 0x22, 0, 0, 0, 0}},
       }) {
    Bytes payload{1, 2, 3};
    Bytes p = BuildRtp({.marker = true, .payloadType = 102, .seq = 7, .timestamp = 9, .ssrc = 5,
                        .twccExtId = tc.twcc, .playoutDelayExtId = tc.playout},
                       payload);
    ASSERT_EQ(p.size(), 12 + tc.block.size() + payload.size()) << tc.name;
    EXPECT_EQ(p[0], tc.block.empty() ? 0x80 : 0x90) << tc.name;  // the X bit
    EXPECT_EQ(p[1], 0x80 | 102) << tc.name;
    // Cutting 12 bytes off the front and the 3 payload bytes off the end leaves exactly the
    // extension block, padding included.
    EXPECT_EQ((Bytes{p.begin() + 12, p.end() - 3}), tc.block) << tc.name;
    EXPECT_EQ((Bytes{p.end() - 3, p.end()}), payload) << tc.name;
  }
}

}  // namespace
}  // namespace yvo::rtc
