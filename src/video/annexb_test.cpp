/*
 * Checks splitting, rewriting and refusal on tiny hand-made units. join builds the input streams
 * and the expected ones, so a case can differ from its result in start code length alone.
 */
#include "video/annexb.h"

#include <gtest/gtest.h>

namespace yvo::video {
namespace {

// The low five bits of the first byte give the type: 0x67 is 7, 0x68 is 8, 0x65 is 5. No unit ends
// in zero, as SplitNALs would trim it.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x1e};
const Bytes kPPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes kSEI = {0x06, 0x05, 0x01, 0x80};
const Bytes kAUD = {0x09, 0xf0};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kP = {0x41, 0x9a, 0x02};

Bytes join(std::initializer_list<std::pair<int, Bytes>> parts) {
  Bytes s;
  for (const auto& [startLen, nal] : parts) {
    if (startLen == 4) s.push_back(0);
    s.insert(s.end(), {0, 0, 1});
    s.insert(s.end(), nal.begin(), nal.end());
  }
  return s;
}

TEST(AnnexB, SplitsOnBothStartCodeLengths) {
  Bytes s = join({{4, kSPS}, {3, kPPS}, {4, kIDR}});
  auto nals = SplitNALs(s);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), kSPS);
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), kPPS);
  EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), kIDR);
  // Bytes without a start code give no units, not one unit holding them all.
  EXPECT_TRUE(SplitNALs(Bytes{1, 2, 3}).empty());
}

TEST(AnnexB, WritesAccessUnits) {
  struct Case {
    const char* name;
    Bytes packet;
    bool key;
    Bytes wantOut;
  };
  const Case cases[] = {
      {"keyframe with its own headers, SEI dropped", join({{4, kSPS}, {4, kPPS}, {4, kSEI}, {4, kIDR}}), true,
       join({{4, kSPS}, {4, kPPS}, {4, kIDR}})},
      {"keyframe without headers gets the last ones", join({{3, kAUD}, {3, kIDR}}), true,
       join({{4, kSPS}, {4, kPPS}, {4, kIDR}})},
      {"other frames pass as they are", join({{3, kAUD}, {3, kP}}), false, join({{4, kP}})},
  };
  // Shared by the cases, whose order matters: the second takes its headers from what the first
  // left in sps and pps.
  Bytes sps, pps, out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteAccessUnit(c.packet, c.key, sps, pps, out, 1 << 20));
    EXPECT_EQ(out, c.wantOut);
  }
}

TEST(AnnexB, FailsWholeInsteadOfDamaged) {
  // out starts filled to show that a failure empties it.
  Bytes sps, pps, out = {1, 2, 3};
  Bytes packet = join({{4, kSPS}, {4, kPPS}, {4, kIDR}});
  // The packet is 8 + 8 + 9 = 25 bytes and is written unchanged, so a limit of 24 fails and 25
  // passes.
  auto r = WriteAccessUnit(packet, true, sps, pps, out, packet.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "access unit too large");
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(WriteAccessUnit(packet, true, sps, pps, out, packet.size()));
  EXPECT_EQ(out, packet);

  // Fresh, empty sets: a keyframe with no headers to put in front is refused.
  Bytes none1, none2;
  EXPECT_FALSE(WriteAccessUnit(join({{4, kIDR}}), true, none1, none2, out, 1 << 20));
}

}  // namespace
}  // namespace yvo::video
