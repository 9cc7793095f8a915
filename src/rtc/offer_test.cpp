#include "rtc/internal/offer.h"

#include <gtest/gtest.h>

namespace yvo::rtc {
namespace {

TEST(FixOffer, RewritesFmtpAndMsidOfTheVideoSectionOnly) {
  const std::string in =
      "v=0\r\ns=-\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n"
      "a=fmtp:102 packetization-mode=1;profile-level-id=42e028;level-asymmetry-allowed=1;sprop-parameter-sets=Z0IA,aM4=\r\n"
      "a=msid:yvolink webrtctransceiver0\r\na=ssrc:1234 msid:yvolink webrtctransceiver0\r\n"
      "a=ssrc:1234 cname:x\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\na=msid:other thing\r\n";
  const std::string want =
      "v=0\r\ns=-\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=msid:yvolink screen\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028\r\n"
      "a=ssrc:1234 msid:yvolink screen\r\n"
      "a=ssrc:1234 cname:x\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\na=msid:other thing\r\n";
  EXPECT_EQ(FixOffer(in, 102, "yvolink", "screen"), want);
  EXPECT_EQ(Mids(want), (std::vector<std::string>{"video0", "application1"}));
}

TEST(ToIceURIs, Table) {
  struct Case {
    const char* name;
    std::vector<transport::ICEServer> servers;
    std::string stun;
    std::vector<std::string> turn;
  };
  const Case cases[] = {
      {"none", {}, "", {}},
      {"stun and turn with credentials",
       {{{"stun:stun.example.org:3478"}, "", ""},
        {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "u@x", "p:w/d"}},
       "stun://stun.example.org:3478",
       {"turn://u%40x:p%3Aw%2Fd@turn.example.org:3478?transport=udp", "turns://u%40x:p%3Aw%2Fd@turn.example.org:5349"}},
      {"first stun wins", {{{"stun:a:1", "stun:b:2"}, "", ""}}, "stun://a:1", {}},
      {"unknown and malformed skipped", {{{"http://x", "nocolon", "turn:", "stuns:s:5349"}, "", ""}}, "", {}},
  };
  for (const auto& c : cases) {
    auto got = ToIceURIs(c.servers);
    EXPECT_EQ(got.stun, c.stun) << c.name;
    EXPECT_EQ(got.turn, c.turn) << c.name;
  }
}

TEST(CheckCandidate, ATcpCandidateNeedsItsTcptype) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host", true},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", true},
      {"candidate:1 1 TCP 1518280447 127.0.0.1 9 typ host generation 0 tcptype passive", true},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host", false},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host generation 0", false},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype", false},  // a name without its value
      {"candidate:1 1 udp", true},  // the stack's own to judge
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckCandidate(c.line).has_value(), c.ok) << c.line;
  EXPECT_EQ(CheckCandidate("candidate:1 1 tcp 1 127.0.0.1 9 typ host").error().Text(),
            "a TCP candidate without its tcptype");
}

TEST(IsMDNSCandidate, Table) {
  EXPECT_TRUE(IsMDNSCandidate("candidate:1 1 udp 2122260223 1f4712db-ea17-4bcf.local 54321 typ host"));
  EXPECT_FALSE(IsMDNSCandidate("candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host"));
  EXPECT_FALSE(IsMDNSCandidate("candidate:1 1 udp"));
  EXPECT_FALSE(IsMDNSCandidate(""));
}

}  // namespace
}  // namespace yvo::rtc
