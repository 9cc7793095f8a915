#include "rtc/internal/sdpcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace yvo::rtc {
namespace {

const std::string kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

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

}  // namespace
}  // namespace yvo::rtc
