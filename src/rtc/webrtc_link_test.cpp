#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "capture/synthetic_source.h"
#include "rtc/internal/liveness.h"
#include "testing/chromium_peer.h"
#include "testing/wait.h"
#include "video/h264_encoder.h"

namespace yvo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::ChromiumPeer;
using yvo::testing::WaitFor;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string ErrText(const Result<>& r) { return r ? "" : r.error().Text(); }

TEST(Transport, BeforeStart) {
  auto t = New();
  EXPECT_EQ(ErrText(t->SetAnswer("v=0\r\n")), "not started");
  EXPECT_EQ(ErrText(t->AddCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host"})), "not started");
  EXPECT_EQ(ErrText(t->SendScreen(B("x"))), "not started");
  EXPECT_EQ(ErrText(t->Send("ctl", B("x"), true)), "no such channel");
  EXPECT_EQ(ErrText(t->SendVideo(B("x"), 0s)), "no video track");
  EXPECT_FALSE(t->HasVideo());
  EXPECT_EQ(t->TargetBitrate(), 0);
  EXPECT_EQ(t->Buffered(), 0u);
  EXPECT_EQ(t->ChannelBuffered("ctl"), 0u);
  EXPECT_TRUE(t->Room("file", 0).Fired());  // no channel to wait on: the send tells
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Close());
}

// A started transport whose console never answers, or answers nonsense.
TEST(Transport, StartedWithoutAPeer) {
  auto t = New();
  std::vector<std::optional<transport::Candidate>> got;
  std::mutex mu;
  auto offer = t->Start({{{"stun:127.0.0.1:9"}, "", ""}, {{"turn:127.0.0.1:9?transport=udp"}, "user", "secret"}},
                        [&](std::optional<transport::Candidate> c) {
                          std::lock_guard l(mu);
                          got.push_back(std::move(c));
                        });
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_TRUE(t->HasVideo());
  EXPECT_EQ(t->TargetBitrate(), 2'500'000);

  const std::string bad[] = {"", "hello", "v=0\r\nm=video 0 RTP/AVP 102\r\n", std::string(100000, 'a')};
  for (const auto& answer : bad) {
    EXPECT_FALSE(t->SetAnswer(answer)) << answer.substr(0, 40);
  }
  for (const auto* line : {"candidate:garbage", "candidate:1 1 udp 1 x.local 9 typ host", "\x01\x02", "candidate:1 1 udp"}) {
    (void)t->AddCandidate({line, std::string("nope"), std::nullopt});
    (void)t->AddCandidate({line, std::nullopt, uint16_t{7}});
  }
  EXPECT_EQ(ErrText(t->AddCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("nope"), std::nullopt})),
            "no media section \"nope\"");

  Signal room = t->Room("term", 0);
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Done().Fired());
  EXPECT_TRUE(room.Fired()) << "a closed transport keeps no sender waiting";
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(ErrText(t->Send("ctl", B("x"), true)), "no such channel");
  EXPECT_EQ(ErrText(t->SendVideo(B("x"), 0s)), "no video track");
  EXPECT_FALSE(t->HasVideo());
  EXPECT_EQ(t->TargetBitrate(), 0);
  std::lock_guard l(mu);
  for (const auto& c : got) {
    if (c) {
      EXPECT_EQ(c->Candidate.find(".local"), std::string::npos) << c->Candidate;
    }
  }
}

class WithChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChromiumPeer::Available()) GTEST_SKIP() << ChromiumPeer::kBrowser << " is not installed";
    peer_ = ChromiumPeer::Launch();
    ASSERT_TRUE(peer_) << "the browser did not load the console page";
    t_ = New();
  }
  void TearDown() override {
    if (t_) (void)t_->Close();
  }

  void ConnectAndWaitOpen() {
    auto offer = peer_->Connect(*t_);
    ASSERT_TRUE(offer) << offer.error().Text();
    offer_ = *offer;
    ASSERT_TRUE(WaitFor(t_->ScreenOpen())) << "\"screen\" never opened";
  }

  std::optional<transport::ChannelMsg> NextIncoming() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto got = t_->Incoming().Recv(ctx);
    cancel();
    if (!got) return std::nullopt;
    return *got;
  }

  std::unique_ptr<ChromiumPeer> peer_;
  std::shared_ptr<transport::Transport> t_;
  std::string offer_;
};

TEST_F(WithChromium, OfferCarriesOnlyH264On102) {
  ConnectAndWaitOpen();
  EXPECT_NE(offer_.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos) << offer_;
  EXPECT_NE(offer_.find("a=rtpmap:102 H264/90000\r\n"), std::string::npos);
  EXPECT_NE(offer_.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028\r\n"),
            std::string::npos);
  EXPECT_NE(offer_.find("a=msid:yvolink screen\r\n"), std::string::npos);
  EXPECT_NE(offer_.find("a=sendonly"), std::string::npos);
  EXPECT_NE(offer_.find("transport-wide-cc"), std::string::npos);
  EXPECT_NE(offer_.find("a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"),
            std::string::npos);
  for (const char* absent : {"m=audio", "rtx", "sprop-parameter-sets", "VP8", "a=rtpmap:96"}) {
    EXPECT_EQ(offer_.find(absent), std::string::npos) << absent;
  }
}

TEST_F(WithChromium, ChannelsOpenInOrderWithTheirOptionsAndCarryMessages) {
  ConnectAndWaitOpen();
  std::vector<Json> opens;
  for (int i = 0; i < 5; ++i) {
    auto o = peer_->Expect("open");
    ASSERT_TRUE(o) << "only " << i << " channels opened";
    opens.push_back(*o);
  }
  std::sort(opens.begin(), opens.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  const std::vector<std::string> labels = {"ctl", "ptr", "file", "term", "screen"};
  for (size_t i = 0; i < opens.size(); ++i) {
    const Json& o = opens[i];
    EXPECT_EQ(o["label"], labels[i]);
    EXPECT_EQ(o["ordered"], labels[i] != "ptr") << labels[i];
    if (labels[i] == "ptr") {
      EXPECT_EQ(o["maxRetransmits"], 0);
    } else {
      EXPECT_TRUE(o["maxRetransmits"].is_null()) << labels[i];
    }
    EXPECT_TRUE(o["maxPacketLifeTime"].is_null()) << labels[i];
    EXPECT_EQ(o["protocol"], "") << labels[i];
    EXPECT_EQ(o["negotiated"], false) << labels[i];
  }

  // Agent to console, on every channel, text and binary.
  for (const auto& label : labels) {
    ASSERT_TRUE(t_->Send(label, B("text on " + label), true)) << label;
    if (label == "screen") continue;  // the page counts screen bytes only
    auto m = peer_->Expect("msg");
    ASSERT_TRUE(m) << label;
    EXPECT_EQ((*m)["label"], label);
    EXPECT_EQ((*m)["data"], "text on " + label);
    EXPECT_EQ((*m)["text"], true);
  }
  ASSERT_TRUE(t_->Send("file", B("binary"), false));
  auto bin = peer_->Expect("msg");
  ASSERT_TRUE(bin);
  EXPECT_EQ((*bin)["text"], false);
  EXPECT_EQ((*bin)["data"], "binary");
  EXPECT_EQ(ErrText(t_->Send("nope", B("x"), true)), "no such channel");
  EXPECT_EQ(ErrText(t_->Send("ctl", Bytes{'a', 0, 'b'}, true)), "a text message cannot hold a NUL byte");

  // Console to agent: "screen" is dropped, the others arrive (channels are
  // independent streams: no order between them).
  peer_->Send({{"t", "send"}, {"label", "screen"}, {"text", true}, {"data", "dropped"}});
  peer_->Send({{"t", "send"}, {"label", "ctl"}, {"text", true}, {"data", "hello ctl"}});
  peer_->Send({{"t", "send"}, {"label", "term"}, {"text", false}, {"data", "bytes"}});
  std::map<std::string, transport::ChannelMsg> got;
  for (int i = 0; i < 2; ++i) {
    auto m = NextIncoming();
    ASSERT_TRUE(m);
    got[m->Label] = *m;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["ctl"].Data, B("hello ctl"));
  EXPECT_TRUE(got["ctl"].Text);
  EXPECT_EQ(got["term"].Data, B("bytes"));
  EXPECT_FALSE(got["term"].Text);

  // A channel the console opens itself is closed at once.
  peer_->Send({{"t", "extra"}});
  EXPECT_TRUE(peer_->Expect("extraclosed"));
  EXPECT_FALSE(t_->Incoming().TryRecv());  // nothing, not even word of a drop

  // The console hangs up.
  EXPECT_FALSE(t_->Done().Fired());
  peer_->Send({{"t", "close"}});
  EXPECT_TRUE(WaitFor(t_->Done()));
}

// The stack drops a message over 64 KiB on its way while its send
// succeeds: one of exactly 65,536 bytes arrives, a larger one is refused.
TEST_F(WithChromium, MessagesUpToTheChannelLimitArriveLargerOnesAreRefused) {
  ConnectAndWaitOpen();
  const std::string whole(transport::kMaxMessage, 'w');
  ASSERT_TRUE(t_->Send("ctl", B(whole), true));
  auto m = peer_->Expect("msg");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["data"], whole);
  for (const char* label : {"ctl", "file", "screen"}) {
    EXPECT_EQ(ErrText(t_->Send(label, Bytes(transport::kMaxMessage + 1, 'x'), false)),
              "a message of 65537 bytes is over a channel's limit of 65536")
        << label;
  }
  EXPECT_FALSE(t_->SendScreen(Bytes(transport::kMaxMessage + 1, 'x')));
}

// Room on a channel is told by the channel as it drains: a bulk one
// ("file", queued by the pacer first) and a direct one ("term", given no
// more than its sender would queue: what SCTP can't take at once blocks
// the stack's thread, and stopping the stack then waits for it).
TEST_F(WithChromium, RoomComesAsTheChannelDrains) {
  ConnectAndWaitOpen();
  const Bytes chunk(16384, 'x');
  for (auto [label, chunks] : {std::pair<const char*, int>{"file", 16}, {"term", 6}}) {
    for (int i = 0; i < chunks; ++i) ASSERT_TRUE(t_->Send(label, chunk, false)) << label;
    Signal room = t_->Room(label, 0);
    ASSERT_TRUE(WaitFor(room)) << label << " never drained, or nobody said so";
    EXPECT_EQ(t_->ChannelBuffered(label), 0u) << label;
  }
}

// Sends `seconds` of video frames, then stops as on a still screen.
void SendVideoFor(transport::Transport& t, int seconds) {
  auto enc = video::NewH264({.Width = 640, .Height = 360, .FPS = 30, .Bitrate = 1'500'000});
  ASSERT_TRUE(enc) << enc.error().Text();
  for (uint64_t n = 0; n < uint64_t(30 * seconds); ++n) {
    auto aus = (*enc)->Encode(capture::SyntheticSource::Render(640, 360, n), 33ms * n);
    ASSERT_TRUE(aus);
    for (const auto& au : *aus) ASSERT_TRUE(t.SendVideo(au, 33ms * n));
    std::this_thread::sleep_for(33ms);
  }
}

// A console that crashes sends no goodbye. Sending goes on without blocking
// meanwhile, and once the console stops answering the connection ends as a
// drop: well within 15 s of its end, long before ICE would notice. A
// console that is there, its video stopped and its channels carrying a
// message a second (as a session's statistics do), is not taken for gone.
TEST_F(WithChromium, ConsoleThatVanishes) {
  ConnectAndWaitOpen();
  SendVideoFor(*t_, 1);
  for (auto idle = Clock::now() + std::chrono::nanoseconds(Liveness::kSilenceNs) + 5s; Clock::now() < idle;) {
    ASSERT_TRUE(t_->Send("ctl", B("{\"t\":\"stats\"}"), true));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_FALSE(t_->Done().Fired()) << "a console that answers was taken for gone";

  peer_->Kill();
  const Bytes chunk(16396, 1);
  for (int i = 0; i < 200; ++i) {
    (void)t_->Send("ctl", B("anyone?"), true);
    (void)t_->SendScreen(chunk);
    (void)t_->SendVideo(B(std::string("\0\0\0\1\x41", 5) + std::string(3000, 'x')), i * 33ms);
  }
  EXPECT_TRUE(WaitFor(t_->Done(), 15s)) << "the vanished console was not noticed";
  EXPECT_TRUE(t_->Close());
  EXPECT_TRUE(t_->Done().Fired());
  EXPECT_EQ(t_->Buffered(), 0u);
}

// The answer with its video section's "a=recvonly" made `direction`.
std::string VideoDirection(std::string sdp, const std::string& direction) {
  auto at = sdp.find("a=recvonly");
  if (at != std::string::npos) sdp.replace(at, 10, "a=" + direction);
  return sdp;
}

// How a console may reject our video section: port 0 alone, also out of
// the bundle group (as a browser does), and also without transport
// attributes of its own (as some browsers do).
enum class Rejection { kPortZero, kUnbundled, kBare };

std::string VideoRejected(const std::string& sdp, Rejection how) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = sdp.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(sdp.substr(at, end - at));
  }
  auto video = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("m=video 9 "); });
  if (video == lines.end()) return sdp;
  video->replace(8, 1, "0");
  auto next = std::find_if(video + 1, lines.end(), [](const auto& l) { return l.starts_with("m="); });
  auto mid = std::find_if(video, next, [](const auto& l) { return l.starts_with("a=mid:"); });
  auto transport = [](const std::string& l) {
    return l.starts_with("a=ice-") || l.starts_with("a=fingerprint:") || l.starts_with("a=setup:");
  };
  std::string out;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (how != Rejection::kPortZero && it->starts_with("a=group:BUNDLE") && mid != next) {
      if (auto at = it->find(" " + mid->substr(6)); at != std::string::npos) it->erase(at, mid->size() - 5);
    }
    if (how == Rejection::kBare && it > video && it < next && transport(*it)) continue;
    out += *it + "\r\n";
  }
  return out;
}

struct Refusal {
  std::string name;
  ChromiumPeer::AnswerEdit edit;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ConsoleRefusesVideo : public WithChromium, public ::testing::WithParamInterface<Refusal> {};

// A console that refuses video, whichever way its answer says so, gets the
// session in basic mode: no video track, the channels carry on.
TEST_P(ConsoleRefusesVideo, LeavesStillFrames) {
  auto offer = peer_->Connect(*t_, [](std::string sdp) {
    std::string edited = GetParam().edit(sdp);
    EXPECT_NE(edited, sdp) << "the page's answer was not as expected:\n" << sdp;
    return edited;
  });
  ASSERT_TRUE(offer) << offer.error().Text();
  ASSERT_TRUE(WaitFor(t_->ScreenOpen())) << "\"screen\" never opened";
  EXPECT_FALSE(t_->HasVideo());
  EXPECT_EQ(ErrText(t_->SendVideo(B("\0\0\0\1\x65"), 0s)), "no video track");
  EXPECT_TRUE(t_->SendScreen(Bytes(16384, 1)));
  ASSERT_TRUE(t_->Send("ctl", B("still here"), true));
  auto m = peer_->Expect("msg");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["data"], "still here");
  EXPECT_FALSE(t_->Done().Fired());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConsoleRefusesVideo,
    ::testing::Values(Refusal{"inactive", [](std::string sdp) { return VideoDirection(std::move(sdp), "inactive"); }},
                      Refusal{"rejected", [](std::string sdp) { return VideoRejected(sdp, Rejection::kPortZero); }},
                      Refusal{"rejected_and_unbundled",
                              [](std::string sdp) { return VideoRejected(sdp, Rejection::kUnbundled); }},
                      Refusal{"rejected_bare", [](std::string sdp) { return VideoRejected(sdp, Rejection::kBare); }}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// A console that rejects our video the way the standard says, in its own
// description: its transport is then the data section's, and its candidates
// name that section. The connection comes up without video, on the
// candidates of both sides (the page's are plain addresses).
TEST_F(WithChromium, ConsoleRejectingVideoAsTheStandardSaysConnects) {
  peer_->RejectVideo();
  auto offer = peer_->Connect(*t_);
  ASSERT_TRUE(offer) << offer.error().Text() << (peer_->Seen().empty() ? "" : Encode(peer_->Seen().back()));
  for (;;) {
    auto state = peer_->Expect("state");
    ASSERT_TRUE(state) << "the page never connected";
    if ((*state)["state"] == "connected") break;
    ASSERT_NE((*state)["state"], "failed");
  }
  ASSERT_TRUE(WaitFor(t_->ScreenOpen())) << "\"screen\" never opened";
  EXPECT_FALSE(t_->HasVideo());
  ASSERT_TRUE(t_->Send("ctl", B("still here"), true));
  auto m = peer_->Expect("msg");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["data"], "still here");
  for (const auto& seen : peer_->Seen()) EXPECT_NE(seen["t"], "error") << Encode(seen);
}

// Chromium's answer with its bundle group led by the data section, while
// accepting video.
std::string DataLeadsTheBundle(std::string sdp) {
  auto group = sdp.find("a=group:BUNDLE ");
  auto end = sdp.find("\r\n", group);
  if (group == std::string::npos || end == std::string::npos) return sdp;
  std::string mids = sdp.substr(group + 15, end - group - 15);
  auto space = mids.find(' ');
  if (space == std::string::npos) return sdp;
  return sdp.replace(group + 15, mids.size(), mids.substr(space + 1) + " " + mids.substr(0, space));
}

// Chromium's answer with its data section before its video section, the
// group as it was.
std::string DataSectionFirst(std::string sdp) {
  auto video = sdp.find("m=video ");
  auto data = sdp.find("m=application ");
  if (video == std::string::npos || data == std::string::npos || data < video) return sdp;
  return sdp.substr(0, video) + sdp.substr(data) + sdp.substr(video, data - video);
}

// Answers the stack aborts the process on (an assertion of webrtcbin, not
// an error) are refused before it sees them, with an error that says why;
// the transport stays usable for its Close.
TEST_F(WithChromium, AnswersTheStackWouldAbortOnAreRefused) {
  struct Case {
    const char* name;
    ChromiumPeer::AnswerEdit edit;
    std::string error;
  };
  const Case cases[] = {
      {"data leads the bundle", DataLeadsTheBundle, "the answer bundles its sections otherwise than offered"},
      {"data section first", DataSectionFirst,
       "the answer does not match the offer: section 1 is application \"application1\" where the offer has video "
       "\"video0\""},
  };
  for (const auto& c : cases) {
    auto t = New();
    auto offer = peer_->Connect(*t, [&](std::string sdp) {
      std::string edited = c.edit(sdp);
      EXPECT_NE(edited, sdp) << c.name << ": the page's answer was not as expected:\n" << sdp;
      return edited;
    });
    ASSERT_FALSE(offer) << c.name;
    EXPECT_EQ(offer.error().Text(), c.error) << c.name;
    EXPECT_TRUE(t->Close()) << c.name;
  }
}

// Candidates the ICE agent would take with a failed assertion of its own
// (under the tests' fatal criticals, an abort) are refused.
TEST_F(WithChromium, CandidatesTheIceAgentCannotTakeAreRefused) {
  ConnectAndWaitOpen();
  EXPECT_EQ(ErrText(t_->AddCandidate({"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host", "video0", uint16_t{0}})),
            "a TCP candidate without its tcptype");
  EXPECT_TRUE(t_->AddCandidate({"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "video0", 0}));
  ASSERT_TRUE(t_->Send("ctl", B("still here"), true));
  EXPECT_TRUE(peer_->Expect("msg"));
}

TEST_F(WithChromium, VideoIsDecodedKeyframeRequestsArriveAndTheEstimateMoves) {
  ConnectAndWaitOpen();
  EXPECT_TRUE(t_->HasVideo());
  auto enc = video::NewH264({.Width = 640, .Height = 360, .FPS = 30, .Bitrate = 1'500'000});
  ASSERT_TRUE(enc) << enc.error().Text();

  // The first keyframe is held back: the console cannot decode what follows
  // and asks for a keyframe.
  bool withheld = false, requested = false;
  int64_t decoded = 0;
  const Duration frame = 33ms;
  uint64_t n = 0;
  for (auto limit = Clock::now() + 45s; Clock::now() < limit && (decoded < 30 || !requested); ++n) {
    auto aus = (*enc)->Encode(capture::SyntheticSource::Render(640, 360, n), frame * n);
    ASSERT_TRUE(aus);
    for (const auto& au : *aus) {
      if (!withheld) {
        withheld = true;
        continue;
      }
      ASSERT_TRUE(t_->SendVideo(au, frame * n));
    }
    if (t_->KeyframeRequests().TryRecv()) {
      requested = true;
      (*enc)->ForceKeyframe();
    }
    if (n % 30 == 29) decoded = peer_->FramesDecoded();
    std::this_thread::sleep_for(frame);
  }
  EXPECT_TRUE(requested) << "no keyframe request reached the transport";
  EXPECT_GE(decoded, 30);

  // The estimate moves only for a reason: delay or loss, or a throughput
  // near it. A sender limited by what it has to send (the encoder's small
  // frames, fewer still under a sanitizer) can leave it at its start while
  // the feedback flows. So the console gets slices it cannot decode, about
  // 4 Mbit/s of them, until the estimate moves.
  const Bytes filler = B(std::string("\0\0\0\1\x41", 5) + std::string(16000, 'x'));
  for (auto limit = Clock::now() + 45s; Clock::now() < limit && t_->TargetBitrate() == 2'500'000; ++n) {
    ASSERT_TRUE(t_->SendVideo(filler, frame * n));
    std::this_thread::sleep_for(frame);
  }
  EXPECT_NE(t_->TargetBitrate(), 2'500'000) << "no transport-wide feedback moved the estimate";
  auto track = std::find_if(peer_->Seen().begin(), peer_->Seen().end(), [](const Json& m) { return m["t"] == "track"; });
  ASSERT_NE(track, peer_->Seen().end());
  EXPECT_EQ((*track)["streams"], Json::array({"yvolink"}));

  EXPECT_TRUE(t_->Close());
  EXPECT_TRUE(t_->Done().Fired());
  EXPECT_EQ(ErrText(t_->Send("ctl", B("x"), true)), "no such channel");
  EXPECT_EQ(ErrText(t_->SendVideo(B("x"), 0s)), "no video track");
}

}  // namespace
}  // namespace yvo::rtc
