/*
 * Exercises the SDP functions on texts put together from small pieces. kHead, Bundle, Video and
 * kData are joined in the order an SDP needs: session lines, group line, then sections. The tables
 * for VideoAccepted, PrepareAnswer, ConsoleTransportMLine and CandidateMLine name each case, and
 * the name is printed when a check fails. PrepareAnswer's results are compared as whole strings,
 * so the order of attributes and the line ends count as well.
 */
#include "rtc/internal/sdpcheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yvo::rtc {
namespace {

// The session part up to "t="; a group line may follow directly, since it still precedes the first
// "m=" line.
const std::string kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// An empty mid leaves the "a=mid" line out altogether. attrs must bring its own line ends. The
// "m=" line lists payload 102 even where attrs names 96, as VideoAccepted goes by the rtpmap
// lines.
std::string Video(const std::string& port, const std::string& mid, const std::string& attrs,
                  const std::string& media = "video") {
  return "m=" + media + " " + port + " UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n" +
         (mid.empty() ? "" : "a=mid:" + mid + "\r\n") + attrs;
}

const std::string kH264 = "a=rtpmap:102 H264/90000\r\n";

TEST(VideoAccepted, Table) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string mid;
    bool want;
  };
  // Each refusal differs from an accepted answer in little, so that one rule at a time decides:
  // direction, port, codec, clock rate, media type or mid. The last rows are texts that cannot be
  // parsed and must come out as false.
  const Case cases[] = {
      {"recvonly H264", kHead + Video("9", "0", "a=recvonly\r\n" + kH264), "0", true},
      {"lower-case h264 recvonly", kHead + Video("9", "0", "a=recvonly\r\na=rtpmap:96 h264/90000\r\n"), "0", true},
      {"sendrecv", kHead + Video("9", "0", "a=sendrecv\r\n" + kH264), "0", true},
      {"no direction", kHead + Video("9", "0", kH264), "0", true},
      {"inactive", kHead + Video("9", "0", kH264 + "a=inactive\r\n"), "0", false},
      {"sendonly", kHead + Video("9", "0", "a=sendonly\r\n" + kH264), "0", false},
      {"port 0", kHead + Video("0", "0", "a=recvonly\r\n" + kH264), "0", false},
      {"VP8 only", kHead + Video("9", "0", "a=recvonly\r\na=rtpmap:96 VP8/90000\r\n"), "0", false},
      {"H264 at another clock", kHead + Video("9", "0", "a=rtpmap:102 H264/48000\r\n"), "0", false},
      {"no blank before H264", kHead + Video("9", "0", "a=rtpmap:102XH264/90000\r\n"), "0", false},
      {"second section has the mid",
       kHead + Video("0", "1", "a=inactive\r\n") + Video("9", "0", "a=recvonly\r\n" + kH264), "0", true},
      {"first matching section decides",
       kHead + Video("9", "0", "a=inactive\r\n" + kH264) + Video("9", "0", kH264), "0", false},
      {"capital Video is not video", kHead + Video("9", "0", kH264, "Video"), "0", false},
      {"audio section is skipped", kHead + Video("9", "0", kH264, "audio"), "0", false},
      {"no mid matches the empty id", kHead + Video("9", "", kH264), "", true},
      {"mid compared byte for byte", kHead + Video("9", "video0", kH264), "Video0", false},
      {"no matching section", kHead + Video("9", "1", kH264), "0", false},
      {"LF line ends", "v=0\ns=-\nm=video 9 RTP/AVP 102\na=mid:0\na=rtpmap:102 H264/90000\n", "0", true},
      {"empty", "", "", false},
      {"not SDP", "hello world", "0", false},
      {"bad m line", kHead + "m=video\r\na=mid:0\r\n" + kH264, "0", false},
      {"no version line", "s=-\r\n" + Video("9", "0", kH264), "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoAccepted(c.sdp, c.mid), c.want) << c.name;
  }
}

// Our offer bundles video "v0" first, then data "d1".
const std::string kDataTransport =
    "a=ice-ufrag:D\r\na=ice-pwd:dpwd\r\na=fingerprint:sha-256 DD\r\na=setup:active\r\n";
// Differs from the data's transport in ufrag, password and fingerprint, so a result shows whose
// transport it carries.
const std::string kVideoTransport =
    "a=ice-ufrag:V\r\na=ice-pwd:vpwd\r\na=fingerprint:sha-256 VV\r\na=setup:active\r\n";
// The transport lines stand in the order in which AsInactive copies them, which lets the expected
// text reuse kDataTransport.
const std::string kData =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + kDataTransport + "a=mid:d1\r\n";

// Port 0 and no transport: data refused by the console, while its section keeps its place.
const std::string kRejectedData = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d1\r\n";

// Each mid brings its leading blank, as in " v0 d1"; an empty string gives a group line with no
// mids.
std::string Bundle(const std::string& mids) { return "a=group:BUNDLE" + mids + "\r\n"; }

// Our offer: video "v0", then data "d1", bundled in that order.
const std::string kOffer = kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=sendonly\r\n" + kH264) +
                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d1\r\n";

TEST(PrepareAnswer, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // the answer for the stack; empty: an error
    std::string offer = kOffer;
  };
  // Already led by v0 and not rejected, so it must come back byte for byte.
  const std::string accepted =
      kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=recvonly\r\n" + kH264) + kData;
  // Inactive but with port 9: the section is not rejected and needs no rewriting.
  const std::string inactive = kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=inactive\r\n") + kData;
  // What a rejected video becomes when the data leads the console's group: port 9, its codec line
  // kept, the direction replaced, and the data's transport added at the end. Three different
  // answers below lead to this one text.
  const std::string refused = Video("9", "v0", kH264 + "a=inactive\r\n" + kDataTransport);
  // Serves as both offer and answer, so the lead is d1 and there is no video to refuse.
  const std::string dataOffer = kHead + Bundle(" d1") + kData;
  // Rows with a rejected video differ in where the group puts v0: left out, after the data,
  // leading, or no group at all. Only when it leads does it keep its own transport. The same group
  // order with an accepted video is an error, because then nothing is rewritten.
  const Case cases[] = {
      {"accepted video as it is", accepted, accepted},
      {"inactive video as it is", inactive, inactive},
      {"data alone as it is", dataOffer, dataOffer, dataOffer},
      {"rejected video out of the group, without transport: inactive at the head with the data's",
       kHead + Bundle(" d1") + Video("0", "v0", "a=recvonly\r\n" + kH264) + kData,
       kHead + Bundle(" v0 d1") + refused + kData},
      {"rejected video out of the group takes the data's transport for its own",
       kHead + Bundle(" d1") + Video("0", "v0", kVideoTransport + kH264) + kData,
       kHead + Bundle(" v0 d1") + refused + kData},
      {"rejected video after the data in the group", kHead + Bundle(" d1 v0") + Video("0", "v0", kH264) + kData,
       kHead + Bundle(" v0 d1") + refused + kData},
      {"rejected video leading the group keeps its own transport",
       kHead + Bundle(" v0 d1") + Video("0", "v0", kVideoTransport + "a=sendrecv\r\n") + kData,
       kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=inactive\r\n") + kData},
      {"rejected video without a group", kHead + Video("0", "v0", kH264) + kData,
       kHead + Video("9", "v0", kH264 + "a=inactive\r\n") + kData},
      {"LF line ends become CRLF", "v=0\na=group:BUNDLE d1\nm=video 0 RTP/AVP 102\na=mid:v0\nm=application 9 x\na=mid:d1\n",
       "v=0\r\na=group:BUNDLE v0 d1\r\nm=video 9 RTP/AVP 102\r\na=mid:v0\r\na=inactive\r\nm=application 9 x\r\na=mid:d1\r\n"},
      {"another group kind is not the bundle", kHead + "a=group:LS d1\r\n" + Video("9", "v0", kH264) + kData,
       kHead + "a=group:LS d1\r\n" + Video("9", "v0", kH264) + kData},
      {"data leads while video is accepted", kHead + Bundle(" d1 v0") + Video("9", "v0", kH264) + kData, ""},
      {"accepted video left out of the group", kHead + Bundle(" d1") + Video("9", "v0", kH264) + kData, ""},
      {"an empty group", kHead + Bundle("") + Video("9", "v0", kH264) + kData, ""},
      {"rejected data leaves video leading", kHead + Bundle(" v0") + Video("9", "v0", kH264) + kRejectedData,
       kHead + Bundle(" v0") + Video("9", "v0", kH264) + kRejectedData},
      // Sections that are not the offer's, one for one: webrtcbin aborts on
      // some (data first while the group still names video first).
      {"sections in another order", kHead + Bundle(" v0 d1") + kData + Video("9", "v0", kH264), ""},
      {"a section missing", kHead + Bundle(" v0") + Video("9", "v0", kH264), ""},
      {"a section more", accepted + Video("9", "v2", kH264), ""},
      {"another mid", kHead + Bundle(" v0 d2") + Video("9", "v0", kH264) + Video("9", "d2", "", "application"), ""},
      {"no mid", kHead + Bundle(" v0 d1") + Video("9", "v0", kH264) + Video("9", "", "", "application"), ""},
      {"another media type", kHead + Bundle(" v0 d1") + Video("9", "v0", kH264) + Video("9", "d1", "", "audio"), ""},
      {"empty", "", ""},
      {"not SDP", "hello", ""},
  };
  for (const auto& c : cases) {
    auto got = PrepareAnswer(c.answer, c.offer);
    // The error text is left to the next test; here it matters only that there is no answer.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // ASSERT, because the following checks read the value of got.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
      // Rewriting port 0 to 9 could make a refused video look accepted; the added "a=inactive" has
      // to prevent that.
      EXPECT_EQ(VideoAccepted(*got, "v0"), VideoAccepted(c.answer, "v0")) << c.name;  // the console's word stands
    }
  }
}

TEST(PrepareAnswer, SaysWhatDiffersFromTheOffer) {
  // Both sections are out of place, but only the first difference is told, counted from 1.
  auto swapped = PrepareAnswer(kHead + Bundle(" v0 d1") + kData + Video("9", "v0", kH264), kOffer);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Text(),
            "the answer does not match the offer: section 1 is application \"d1\" where the offer has video \"v0\"");
  // The number of sections is compared before the sections themselves, so a short answer is
  // reported by its count and no section is named.
  auto shorter = PrepareAnswer(kHead + Video("9", "v0", kH264), kOffer);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Text(), "the answer does not match the offer: 1 media sections where the offer has 2");
}

// Which of our sections the console's own transport is, where it is not
// our lead (the console rejected it and bundles under another).
TEST(ConsoleTransportMLine, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<unsigned> want;
  };
  // The result is an index into the offer, where v0 is 0 and d1 is 1. nullopt covers four
  // different situations: the group already begins with v0, there is no group, its first mid is
  // unknown to the offer, or the answer is unreadable.
  const Case cases[] = {
      {"bundled under our lead", kHead + Bundle(" v0 d1") + Video("9", "v0", kH264) + kData, std::nullopt},
      {"video rejected out of the group", kHead + Bundle(" d1") + Video("0", "v0", kH264) + kData, 1u},
      {"video rejected after the data", kHead + Bundle(" d1 v0") + Video("0", "v0", kH264) + kData, 1u},
      {"no group", kHead + Video("0", "v0", kH264) + kData, std::nullopt},
      {"a lead the offer lacks", kHead + Bundle(" x") + Video("0", "v0", kH264) + kData, std::nullopt},
      {"not SDP", "hello", std::nullopt},
  };
  // These are answers as the console sends them, not put through PrepareAnswer, which would move
  // v0 to the front.
  for (const auto& c : cases) EXPECT_EQ(ConsoleTransportMLine(c.answer, kOffer), c.want) << c.name;
}

// The console's candidates, as it names their section, to the transport
// the stack keeps: a bundled section's go to the bundle's lead.
TEST(CandidateMLine, Table) {
  // A mid's position here is its index: v0 is 0, d1 is 1.
  const std::vector<std::string> offered = {"v0", "d1"};
  struct Case {
    const char* name;
    std::vector<std::string> bundle;
    std::optional<std::string> mid;
    std::optional<uint16_t> mline;
    int want;  // -1: an error
  };
  // In "the index wins over the mid" the mid says 0 and the index 1; d1 is outside the group, so 1
  // stays. With both sections bundled, the candidates for d1 move to 0. Index 7 is past the two
  // sections and comes back untouched.
  const Case cases[] = {
      {"lead by index", {"v0", "d1"}, "v0", 0, 0},
      {"bundled data by index and mid (the console's transport is the data's)", {"v0", "d1"}, "d1", 1, 0},
      {"bundled data by mid alone", {"v0", "d1"}, "d1", std::nullopt, 0},
      {"no answer yet: as named", {}, "d1", 1, 1},
      {"data outside the group keeps its own", {"v0"}, "d1", 1, 1},
      {"the index wins over the mid", {"v0"}, "v0", 1, 1},
      {"an index past the offer is the stack's to judge", {"v0", "d1"}, std::nullopt, 7, 7},
      {"neither: the first", {"v0", "d1"}, std::nullopt, std::nullopt, 0},
      {"unknown mid", {"v0", "d1"}, "x", std::nullopt, -1},
  };
  for (const auto& c : cases) {
    auto got = CandidateMLine(offered, c.bundle, c.mid, c.mline);
    // want is signed only to make room for -1; a real result is compared as unsigned.
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, unsigned(c.want)) << c.name;
    }
  }
  // An empty bundle shows that the unknown mid alone is the reason, and the message quotes it.
  EXPECT_EQ(CandidateMLine(offered, {}, "x", std::nullopt).error().Text(), "no media section \"x\"");
}

}  // namespace
}  // namespace yvo::rtc
