/*
 * Checks both SDP functions against tables of small answers put together from string pieces. The
 * first table asks for a plain yes or no on the video. The second compares the prepared text byte
 * for byte, so the order of the attribute lines in the pieces matters. It also checks that
 * preparing an answer does not change what VideoAccepted says about it.
 */
#include "rtc/internal/sdpcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace yvo::rtc {
namespace {

const std::string kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// The attributes come last and must bring their own line ends. An empty mid leaves the "a=mid"
// line out altogether, and `media` lets a case use the same section under another type.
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
  // Most cases change one thing in an otherwise acceptable section. The format numbers may differ
  // between the "m=" line and the rtpmap, as 102 and 96 do here, because only the codec and clock
  // are compared. The cases with two sections show that the mid picks the section, and that the
  // first match settles the result even when the second would be accepted.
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
// Its values differ from those of the data section, so a case can tell whose transport ended up in
// the video section.
const std::string kVideoTransport =
    "a=ice-ufrag:V\r\na=ice-pwd:vpwd\r\na=fingerprint:sha-256 VV\r\na=setup:active\r\n";
const std::string kData =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + kDataTransport + "a=mid:d1\r\n";

// Port 0 and no transport attributes: a refused section that is still listed in the answer.
const std::string kRejectedData = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d1\r\n";

// `mids` must begin with a blank, as in " v0 d1"; an empty string gives a group line that names
// nothing.
std::string Bundle(const std::string& mids) { return "a=group:BUNDLE" + mids + "\r\n"; }

TEST(PrepareAnswer, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::string lead;
    std::string want;  // the answer for the stack; empty: an error
  };
  const std::string accepted =
      kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=recvonly\r\n" + kH264) + kData;
  const std::string inactive = kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=inactive\r\n") + kData;
  // What a rejected video with only an H264 format becomes: port 9, its own lines, then the new
  // direction, then the data section's transport. That is the order in which AsInactive appends
  // them.
  const std::string refused = Video("9", "v0", kH264 + "a=inactive\r\n" + kDataTransport);
  // The rejected video cases cover a group that lacks the lead, has it last, or has it first, and
  // an answer with no group, where there is no donor and so no transport to copy. In the case with
  // LF line ends the group names d1 but no such section exists, so again nothing is copied. The
  // error cases keep the video accepted while the group starts with something else or is empty.
  // Where data is the lead, the same rule is satisfied by " d1".
  const Case cases[] = {
      {"accepted video as it is", accepted, "v0", accepted},
      {"inactive video as it is", inactive, "v0", inactive},
      {"data alone as it is", kHead + Bundle(" d1") + kData, "d1", kHead + Bundle(" d1") + kData},
      {"rejected video out of the group, without transport: inactive at the head with the data's",
       kHead + Bundle(" d1") + Video("0", "v0", "a=recvonly\r\n" + kH264) + kData, "v0",
       kHead + Bundle(" v0 d1") + refused + kData},
      {"rejected video after the data in the group",
       kHead + Bundle(" d1 v0") + Video("0", "v0", kH264) + kData, "v0", kHead + Bundle(" v0 d1") + refused + kData},
      {"rejected video keeps its own transport",
       kHead + Bundle(" v0 d1") + Video("0", "v0", kVideoTransport + "a=sendrecv\r\n") + kData, "v0",
       kHead + Bundle(" v0 d1") + Video("9", "v0", kVideoTransport + "a=inactive\r\n") + kData},
      {"rejected video without a group", kHead + Video("0", "v0", kH264) + kData, "v0",
       kHead + Video("9", "v0", kH264 + "a=inactive\r\n") + kData},
      {"LF line ends become CRLF", "v=0\na=group:BUNDLE d1\nm=video 0 RTP/AVP 102\na=mid:v0\n", "v0",
       "v=0\r\na=group:BUNDLE v0 d1\r\nm=video 9 RTP/AVP 102\r\na=mid:v0\r\na=inactive\r\n"},
      {"another group kind is not the bundle", kHead + "a=group:LS d1\r\n" + Video("9", "v0", kH264) + kData, "v0",
       kHead + "a=group:LS d1\r\n" + Video("9", "v0", kH264) + kData},
      {"data leads while video is accepted", kHead + Bundle(" d1 v0") + Video("9", "v0", kH264) + kData, "v0", ""},
      {"accepted video left out of the group", kHead + Bundle(" d1") + Video("9", "v0", kH264) + kData, "v0", ""},
      {"an empty group", kHead + Bundle("") + Video("9", "v0", kH264) + kData, "v0", ""},
      {"rejected data leaves video leading", kHead + Bundle(" v0") + Video("9", "v0", kH264) + kRejectedData, "v0",
       kHead + Bundle(" v0") + Video("9", "v0", kH264) + kRejectedData},
      {"empty", "", "v0", ""},
      {"not SDP", "hello", "v0", ""},
  };
  for (const auto& c : cases) {
    auto got = PrepareAnswer(c.answer, c.lead);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // Stops here on an error, since the result is dereferenced next.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
      // A rejected video is refused before for its port 0 and afterwards for being inactive, so
      // the two calls agree.
      EXPECT_EQ(VideoAccepted(*got, "v0"), VideoAccepted(c.answer, "v0")) << c.name;  // the console's word stands
    }
  }
}

}  // namespace
}  // namespace yvo::rtc
