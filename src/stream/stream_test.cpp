// The media path of one transport, with a fake transport, source and
// encoder; and the rate and statistics arithmetic.
#include "stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "stream/internal/loops.h"
#include "stream/internal/rate.h"
#include "testing/fake_media.h"
#include "testing/fake_transport.h"
#include "testing/fake_ui.h"
#include "testing/wait.h"

namespace yvo::stream {
namespace {

using namespace std::chrono_literals;
using yvo::testing::FakeEncoders;
using yvo::testing::FakePointerSource;
using yvo::testing::FakeTransport;
using yvo::testing::RecordingUI;
using yvo::testing::SolidImage;

TEST(Rates, VideoBitrateCapAndStartBitrate) {
  struct Case {
    int w, h, fps;
    int64_t estimate;  // -1: no estimator
    int64_t want;
  };
  // 1920x1080 at 30 has a cap of 7,464,960. Without an estimator 2,500,000 bounds it; an estimator
  // that reports 0 leaves the cap as it is. 90 % of 100,000 would be 90,000, so the floor of
  // 250,000 applies. 640x360 at 10 comes to 276,480, which the cap raises to 1,000,000.
  for (const Case& tc : std::vector<Case>{
           {1920, 1080, 30, -1, 2500000},
           {1920, 1080, 30, 2000000, 1800000},
           {1920, 1080, 30, 100000, 250000},
           {1920, 1080, 30, 0, 7464960},
           {640, 360, 10, -1, 1000000},
           {3840, 2160, 60, 0, 10000000},
       }) {
    FakeTransport bw;
    // The -1 only selects the null estimator below; it is never set as a rate.
    bw.SetBitrate(std::max<int64_t>(tc.estimate, 0));
    EXPECT_EQ(startBitrate(tc.w, tc.h, tc.fps, tc.estimate < 0 ? nullptr : &bw), tc.want)
        << tc.w << "x" << tc.h << " estimate " << tc.estimate;
  }
  EXPECT_EQ(VideoBitrateCap(100, 100, 1), 1000000);
  EXPECT_EQ(VideoBitrateCap(3840, 2160, 60), 10000000);
}

TEST(Rates, AdaptFollowsPresetAndEstimate) {
  struct Case {
    int w, h, fps;
    std::string preset;
    int64_t estimate;
    int64_t want;
  };
  // "sharp" at 1920x1080 and 15 is 3,732,480 × 1.6 = 5,971,968. "low" comes to 1,105,920 before
  // its own maximum of 600,000 takes over. The last two rows take 90 % of the estimate, the second
  // of them ending at the floor.
  for (const Case& tc : std::vector<Case>{
           {1920, 1080, 30, "auto", 0, 7464960},
           {1920, 1080, 15, "sharp", 0, 5971968},
           {2560, 1440, 15, "sharp", 0, 10616832},  // the 10 Mbit/s bound comes before the factor
           {1280, 720, 10, "low", 0, 600000},
           {1920, 1080, 30, "nonsense", 0, 7464960},
           {1920, 1080, 30, "auto", 3000000, 2700000},
           {1920, 1080, 30, "auto", 200000, 250000},
       }) {
    FakeTransport bw;
    bw.SetBitrate(tc.estimate);
    EXPECT_EQ(adaptRate(tc.w, tc.h, tc.fps, presetNamed(tc.preset), &bw), tc.want) << tc.preset;
  }
  // The difference times ten is compared with the current rate: 150,000 gives 1,500,000, which is
  // not above 2,000,000. Decreases count like increases, and a current rate of 0 accepts whatever
  // comes.
  EXPECT_FALSE(worthChanging(2150000, 2000000));
  EXPECT_FALSE(worthChanging(2200000, 2000000));  // exactly 10 %
  EXPECT_TRUE(worthChanging(2250000, 2000000));
  EXPECT_TRUE(worthChanging(1700000, 2000000));
  EXPECT_TRUE(worthChanging(250000, 0));
}

TEST(Rates, GrabRateByPresetAndMode) {
  struct Case {
    std::string preset;
    bool video;
    int want;
  };
  // Without video the basic mode's 10 frames a second bound the preset, so "sharp" drops from 15
  // to 10.
  for (const Case& tc : std::vector<Case>{{"low", true, 10},
                                          {"sharp", true, 15},
                                          {"auto", true, 30},
                                          {"smooth", true, 30},
                                          {"unknown", true, 30},
                                          {"auto", false, 10},
                                          {"sharp", false, 10}}) {
    EXPECT_EQ(grabRate(presetNamed(tc.preset), 30, tc.video), tc.want) << tc.preset << " " << tc.video;
  }
  // The configured rate wins over a preset that asks for more.
  EXPECT_EQ(grabRate(presetNamed("sharp"), 12, true), 12);
}

// A refinement waits until the one before has left at the encoder's rate,
// and at least the least time between two.
TEST(Rates, RefineAfterTheLastOneLeftAtTheRate) {
  struct Case {
    int64_t bytes, bps;
    Duration want;
  };
  // 250,000 bytes are 2,000,000 bits, which 10 Mbit/s carries in 200 ms. A rate of 0 returns the
  // least time before the division is reached.
  for (const Case& c : std::vector<Case>{
           {1000, 1'000'000, 100ms},           // 8 ms of the link: the least time
           {125'000, 1'000'000, 1s},           // a second of a 1 Mbit/s link
           {250'000, 10'000'000, 200ms},
           {125'000, 0, 100ms},                // no rate known yet
       }) {
    EXPECT_EQ(RefineAfter(c.bytes, c.bps, 100ms), c.want) << c.bytes << " bytes at " << c.bps;
  }
}

TEST(Stats, SnapshotKeysRoundingAndReset) {
  streamStats s;
  // All bytes ride on the first frame: 250,000 bytes in 1 s are 2,000 kbit/s, while the other 29
  // still count as frames.
  for (int i = 0; i < 30; i++) s.add(i == 0 ? 250000 : 0, 10, 5);
  s.setCapture("Fake screen");
  s.setStream("Fake H.264", 1920, 1080, 30);
  // Not a multiple of 1000, to show that the report cuts the target down to 2499 and does not
  // round it to 2500.
  s.setTarget(2499999);
  Json v = s.snapshot(1s);
  EXPECT_EQ(v["t"], "stats");
  EXPECT_EQ(v["fps"], 30.0);
  EXPECT_EQ(v["kbps"], 2000);
  EXPECT_EQ(v["encoder"], "Fake H.264");
  EXPECT_EQ(v["capture"], "Fake screen");
  EXPECT_EQ(v["target"], 2499);
  EXPECT_EQ(v["w"], 1920);
  EXPECT_EQ(v["h"], 1080);
  EXPECT_EQ(v["maxFps"], 30);
  // Smoothed: 10 × (1 − 0.8^30) and 5 × (1 − 0.8^30), to one decimal.
  EXPECT_EQ(v["capMs"], 10.0);
  EXPECT_EQ(v["encMs"], 5.0);
  // The "preset" key is not among these; the send loop adds it to the report afterwards.
  EXPECT_EQ(v.size(), 11u);

  // Three frames over 1.5 s make 2.0 a second only if the first snapshot cleared its 30.
  s.add(1000, 0, 0);
  s.add(1000, 0, 0);
  s.add(1000, 0, 0);
  Json w = s.snapshot(1500ms);
  EXPECT_EQ(w["fps"], 2.0);
  EXPECT_EQ(w["kbps"], 16);  // 24,000 bits over 1.5 s
  EXPECT_EQ(s.snapshot(1s)["fps"], 0.0);

  // 29.86 becomes 298.6 + 0.5 = 299.1, cut to 299; 29.84 becomes 298.9, cut to 298.
  EXPECT_EQ(round1(29.86), 29.9);
  EXPECT_EQ(round1(29.84), 29.8);
  EXPECT_EQ(round4(0.123456), 0.1235);
  EXPECT_EQ(round4(0.99994), 0.9999);
}

// put hands the replaced frame back to the caller, which is how its image can be used again. Two
// puts leave a single token in note, so the receiver wakes once and finds the newer frame.
TEST(Mailbox, KeepsOnlyTheNewestFrame) {
  mailbox box;
  auto a = std::make_shared<Image>(), b = std::make_shared<Image>();
  EXPECT_FALSE(box.put({a, true, 1}));
  auto replaced = box.put({b, false, 2});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->img, a);
  EXPECT_EQ(box.note.Len(), 1u);
  auto got = box.take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->img, b);
  // take also empties the box; a token left in note can therefore lead to an empty take, which the
  // send loop's onFrame accepts.
  EXPECT_FALSE(box.take());
}

// One capture loop on a fake transport, as the live loop starts it.
class MediaTest : public ::testing::Test {
 protected:
  // With an hour between still pushes, an unchanged screen is not sent again during a test unless
  // the test asks for it. The 20 ms reports double as a clock: waiting for a few of them gives an
  // unwanted frame time to show up.
  MediaTest() {
    times_.StillPush = 1h;
    times_.TopFirst = 5ms;
    times_.StatEvery = 20ms;
  }

  // Copies times_ and the current tr_, so a test must change those before the call. An earlier
  // loop must have been cancelled first: assigning loop_ joins the old thread, and cancel_ is
  // already overwritten by then.
  void start(bool openScreen = true, int fps = 100) {
    if (openScreen) tr_->OpenScreen();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    Deps d{.Source = source_,
           .NewVideo = encoders_.Factory(),
           .FPS = fps,
           .Live = &live_,
           .Times = times_,
           .TechName = "Alex Doe",
           .ShowStatus = [ui = ui_](const std::string& text) { ui->Status(text); }};
    loop_ = std::jthread([this, ctx, d, tr = tr_] {
      // The fake serves as both transport and bandwidth estimate. The lambda holds its own
      // shared_ptr, so the transport outlives Run even when a test replaces tr_.
      stream::Run(ctx, d, *tr, tr.get());
      ended_.Fire();
    });
  }

  void TearDown() override {
    // Empty when a test never called start. Without the cancel, the join in loop_'s destructor
    // would wait for a Run that has no reason to end.
    if (cancel_) cancel_();
  }

  // Counts from the fixture's start over all loops, refinements included; a test that starts
  // several loops has to compare with an earlier count.
  bool encodes(size_t n) {
    return encoders_.Changed().WaitUntil([&] { return encoders_.Encodes().size() >= n; });
  }
  bool ctl(const std::string& t, size_t n) {
    return tr_->Changed().WaitUntil([&] { return tr_->Ctl(t).size() >= n; });
  }
  // The recording UI has no change signal: look every few milliseconds.
  bool status(const std::string& text) {
    for (auto limit = Clock::now() + 20s; Clock::now() < limit; std::this_thread::sleep_for(5ms)) {
      auto shown = ui_->Statuses();
      if (std::find(shown.begin(), shown.end(), text) != shown.end()) return true;
    }
    return false;
  }

  Timings times_;
  std::shared_ptr<FakeTransport> tr_ = std::make_shared<FakeTransport>();
  std::shared_ptr<FakePointerSource> source_ = std::make_shared<FakePointerSource>();
  // Needs source_ constructed, so it stays declared after it.
  State live_{source_};
  std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
  FakeEncoders encoders_;
  // Fires once Run has returned; a test that starts a second loop and waits again needs a new one.
  Signal ended_;
  CancelFunc cancel_;
  // Declared last, so it is destroyed and joined first, while the members its thread uses still
  // exist.
  std::jthread loop_;
};

// The first frame arms the refinement timer, and each refinement that sent bytes arms the next.
// Once the encoder returns nothing, the timer stays off, so the count must stop at four: one frame
// and three refinements.
TEST_F(MediaTest, ChangedFrameIsRefinedUntilItIsAsFineAsItGetsThenTheStillScreenWaits) {
  start();
  ASSERT_TRUE(encodes(4));
  ASSERT_TRUE(status(
      "Your screen is being shared with Alex Doe from Halvorn. Close this window to end the session."));
  size_t stats = tr_->Ctl("stats").size();
  ASSERT_TRUE(ctl("stats", stats + 5));  // many re-send periods later
  auto e = encoders_.Encodes();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_TRUE(e[0].keyframe);  // every new encoder starts with one
  EXPECT_FALSE(e[1].keyframe || e[2].keyframe || e[3].keyframe);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[size_t(i)].refinement, i);
  EXPECT_GT(source_->Grabs(), 4);  // unchanged frames were grabbed and dropped

  auto made = encoders_.Made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Width, 64);
  EXPECT_EQ(made[0].Height, 32);
  EXPECT_EQ(made[0].FPS, 100);
  // 64 × 32 × 100 × 0.12 is only 24,576, so the cap's lower bound decides, both for the starting
  // rate and for the one set right after. The report below gives it in thousands, as 1000.
  EXPECT_EQ(made[0].Bitrate, 1000000);
  EXPECT_EQ(encoders_.Bitrates().at(0), 1000000);
  Json report = tr_->Ctl("stats").back();
  EXPECT_EQ(report["encoder"], "Fake H.264");
  EXPECT_EQ(report["capture"], "Fake screen");
  EXPECT_EQ(report["preset"], "auto");
  EXPECT_EQ(report["target"], 1000);
  EXPECT_EQ(report["maxFps"], 100);
}

// A desktop that stops the picture (a locked Wayland screen) is said to
// both sides once, and again after the picture came back and stopped again.
TEST_F(MediaTest, AStreamTheDesktopStoppedIsSaidOnceEachTime) {
  start();
  ASSERT_TRUE(encodes(1));
  const std::string text =
      "Your desktop stopped sharing the screen. A locked screen or the login screen can't be shared on this "
      "desktop: unlock it, or end the session and start a new one.";
  for (size_t round = 1; round <= 2; ++round) {
    source_->FailGrab(capture::ErrStreamStopped);
    ASSERT_TRUE(ctl("notice", round));
    // The notice is out by now, so another failed grab would be enough to repeat it. More than
    // three are let pass before the count is checked.
    const int grabs = source_->Grabs();
    ASSERT_TRUE(source_->Changed().WaitUntil([&] { return source_->Grabs() > grabs + 3; }));
    EXPECT_EQ(tr_->Ctl("notice").size(), round) << "said again while still stopped";
    EXPECT_TRUE(status(text));
    source_->FailGrab(std::nullopt);
    ASSERT_TRUE(source_->Changed().WaitUntil([&] { return source_->Grabs() > grabs + 6; }));
  }
  EXPECT_EQ(
      tr_->Ctl("notice").back()["text"],
      "The customer's desktop stopped sharing the screen (on Wayland a locked screen or the login screen "
      "can't be shared).");
}

// A pass slower than the rate asked for leaves the next tick always due; the
// end of the session must still be seen.
TEST_F(MediaTest, CancelEndsTheLoopsWhenGrabbingIsSlowerThanTheRate) {
  source_->SetGrabTime(30ms);  // 100 frames/s are asked for
  start();
  ASSERT_TRUE(encodes(2));
  cancel_();
  // Run joins the grab and the send thread before it returns, so this one signal covers both
  // loops.
  EXPECT_TRUE(yvo::testing::WaitFor(ended_));
}

TEST_F(MediaTest, StillScreenIsPushedAgainEachStillPeriod) {
  times_.StillPush = 30ms;
  // No refinement can fall into the test, so the second and third encodings must come from the
  // still push.
  times_.TopFirst = 1h;
  start();
  ASSERT_TRUE(encodes(3));
  EXPECT_GT(source_->Grabs(), 3);
}

// Refinements and still pushes are both an hour away, so only the request can cause the second
// encoding. It travels from the send loop through keyWanted to the grab loop, which answers with a
// frame marked as a keyframe.
TEST_F(MediaTest, KeyframeRequestPushesAtOnceAsAKeyframe) {
  times_.TopFirst = 1h;
  start();
  ASSERT_TRUE(encodes(1));
  tr_->RequestKeyframe();
  ASSERT_TRUE(encodes(2));
  EXPECT_TRUE(encoders_.Encodes()[1].keyframe);
}

TEST_F(MediaTest, PauseSendsOneShareEachWayAndResumeForcesAKeyframe) {
  times_.TopFirst = 1h;
  start();
  ASSERT_TRUE(encodes(1));
  live_.SetPaused(true);
  // SetPaused has already woken the grab loop. This extra wake, with nothing changed, must not
  // produce a second "share" message.
  live_.Poke();
  ASSERT_TRUE(ctl("share", 1));
  size_t stats = tr_->Ctl("stats").size();
  // The first report after the pause may still count the frame sent before it; three more leave a
  // last one with no frames in it.
  ASSERT_TRUE(ctl("stats", stats + 3));
  EXPECT_EQ(tr_->Ctl("share").size(), 1u);
  EXPECT_EQ(tr_->Ctl("share")[0], Json({{"t", "share"}, {"paused", true}}));
  EXPECT_EQ(tr_->Ctl("stats").back()["fps"], 0.0);
  EXPECT_EQ(encoders_.Encodes().size(), 1u);

  live_.SetPaused(false);
  live_.Poke();
  ASSERT_TRUE(ctl("share", 2));
  EXPECT_EQ(tr_->Ctl("share")[1]["paused"], false);
  ASSERT_TRUE(encodes(2));
  // Size and rate are unchanged, so the encoder is still the old one, and the keyframe comes from
  // the resume and not from a new encoder.
  EXPECT_TRUE(encoders_.Encodes()[1].keyframe);
}

TEST_F(MediaTest, FramesAreScaledForThePresetAndANewSizeRemakesTheEncoder) {
  times_.TopFirst = 1h;
  live_.SetPreset("smooth");
  source_->SetFrame(SolidImage(2880, 1800, 9));
  start();
  ASSERT_TRUE(encodes(1));
  // 2880x1800 has to fit into 1280x720: the height decides, at a factor of 0.4, which gives
  // 1152x720.
  EXPECT_EQ(encoders_.Encodes()[0].w, 1152);
  EXPECT_EQ(encoders_.Encodes()[0].h, 720);
  live_.SetPreset("auto");
  source_->SetFrame(SolidImage(1366, 768, 3));  // even and within "auto": kept as it is
  auto isNew = [](const FakeEncoders::Encoded& e) { return e.w == 1366 && e.h == 768; };
  // Searches by size and not by position, because the new preset may take effect on the old
  // picture first and send that at a third size.
  ASSERT_TRUE(encoders_.Changed().WaitUntil([&] {
    auto e = encoders_.Encodes();
    return std::any_of(e.begin(), e.end(), isNew);
  }));
  auto e = encoders_.Encodes();
  EXPECT_TRUE(std::find_if(e.begin(), e.end(), isNew)->keyframe);
  auto made = encoders_.Made();
  EXPECT_EQ(made.back().Width, 1366);
  EXPECT_EQ(made.back().Height, 768);
  // makeEncoder closes the old encoder before it makes the next, so only the last one is still
  // open, however many sizes went by.
  EXPECT_EQ(encoders_.Closed(), static_cast<int>(made.size()) - 1);
}

// The encoder runs at the rate the grab loop paces the frames by.
TEST_F(MediaTest, APresetsFrameRateRemakesTheEncoderAtThatRate) {
  times_.TopFirst = 1h;
  start();
  ASSERT_TRUE(encodes(1));
  live_.SetPreset("low");
  live_.Poke();
  // The grab loop takes the new pace at its next pass: change the picture
  // until a frame goes out at it.
  for (uint8_t v = 1; encoders_.Made().size() < 2 && v < 100; ++v) {
    size_t n = encoders_.Encodes().size();
    source_->SetFrame(SolidImage(64, 32, v));
    ASSERT_TRUE(encodes(n + 1));
  }
  auto made = encoders_.Made();
  EXPECT_EQ(made[0].FPS, 100);
  EXPECT_EQ(made[1].FPS, 10);
  EXPECT_EQ(made[1].Width, 64);
  // The picture's size stayed the same; the new rate alone replaced the encoder, whose first frame
  // is forced to be a keyframe.
  EXPECT_TRUE(encoders_.Encodes().back().keyframe);
}

// Pictures the source announces faster than the frame rate allows are not
// each sent: the newest goes out once the rate has room, and none is lost.
TEST_F(MediaTest, AnnouncedPicturesFollowTheFrameRateAndTheNewestGoesOut) {
  times_.TopFirst = 1h;
  // One frame a second leaves no room for five pictures set in quick succession.
  start(true, 1);
  ASSERT_TRUE(encodes(1));
  for (uint8_t v = 1; v <= 5; ++v) source_->SetFrame(SolidImage(64, 32, v));  // well within a second
  ASSERT_TRUE(encoders_.Changed().WaitUntil([&] {
    auto e = encoders_.Encodes();
    return e.back().firstByte == 5;
  }));
  // Room for the first frame, one picture caught on the way and the newest.
  EXPECT_LE(encoders_.Encodes().size(), 3u) << "each announced picture was sent";
}

// An equal new image from the source counts as unchanged, and a preset
// change alone scales the same image anew at once.
TEST_F(MediaTest, OnlyAChangedPictureGoesOutBeforeTheStillPeriod) {
  times_.TopFirst = 1h;
  live_.SetPreset("smooth");
  source_->SetFrame(SolidImage(2880, 1800, 9));
  start();
  ASSERT_TRUE(encodes(1));
  source_->SetFrame(SolidImage(2880, 1800, 9));
  size_t stats = tr_->Ctl("stats").size();
  // The still period is an hour, so a second encoding within these reports could only mean that
  // the equal image was taken for a new one.
  ASSERT_TRUE(ctl("stats", stats + 3));
  EXPECT_EQ(encoders_.Encodes().size(), 1u);

  live_.SetPreset("auto");
  live_.Poke();
  ASSERT_TRUE(encodes(2));
  // The same image, now fitted into 1920x1080: the height gives a factor of 0.6 and so 1728x1080.
  // It goes out although the source delivered nothing new.
  EXPECT_EQ(encoders_.Encodes()[1].w, 1728);
  EXPECT_EQ(encoders_.Encodes()[1].h, 1080);
}

TEST_F(MediaTest, BasicPictureModeForEachReason) {
  struct Case {
    std::string reason;
    std::function<void(FakeEncoders&, FakeTransport&)> breakVideo;
  };
  for (const Case& tc : std::vector<Case>{
           {"no video encoder on this computer", [](FakeEncoders&e, FakeTransport&) { e.FailMaking(true); }},
           {"video encoder stopped", [](FakeEncoders&e, FakeTransport&) { e.FailEncoding(true); }},
           {"video stream failed", [](FakeEncoders&, FakeTransport&t) { t.FailVideoSends(true); }},
       }) {
    SCOPED_TRACE(tc.reason);
    // Each case gets a fresh transport, so chunks and failures of the one before do not count. The
    // encoders are shared, so their failures are reset and their encodings are compared with the
    // count taken here.
    tr_ = std::make_shared<FakeTransport>();
    encoders_.FailMaking(false);
    encoders_.FailEncoding(false);
    size_t before = encoders_.Encodes().size();
    times_.StillPush = 1ms;  // every tick pushes
    tc.breakVideo(encoders_, *tr_);
    start();
    // The window's texts pile up over the cases, but each reason is different, so the wait is met
    // only by its own case.
    ASSERT_TRUE(status("Using basic picture mode (" + tc.reason + ")."));
    ASSERT_TRUE(tr_->Changed().WaitUntil([&] { return tr_->ScreenChunks() > 0; }));
    EXPECT_EQ(tr_->VideoUnits(), 0u);
    if (tc.reason == "video stream failed") {
      // Every failed delivery in a row counts, whether of a frame or of a refinement, and the
      // tenth switches to stills. An eleventh encoding would mean that the encoder was used after
      // that.
      EXPECT_EQ(encoders_.Encodes().size() - before, 10u);
    }
    // Cancel first: emptying loop_ joins the thread, which would otherwise run on.
    cancel_();
    loop_ = {};
  }
}

TEST_F(MediaTest, StillsWaitWhileTheScreenChannelIsBacklogged) {
  tr_->SetHasVideo(false);
  times_.StillPush = 1ms;
  // One byte over the limit holds stills back; exactly the limit, set below, lets them through, as
  // sendStill compares with "greater than".
  tr_->SetBuffered(maxScreenBacklog + 1);
  start();
  // Five grabs at a push period of 1 ms give the send loop frames it could have sent.
  ASSERT_TRUE(source_->Changed().WaitUntil([&] { return source_->Grabs() >= 5; }));
  EXPECT_EQ(tr_->ScreenChunks(), 0u);
  tr_->SetBuffered(maxScreenBacklog);
  ASSERT_TRUE(tr_->Changed().WaitUntil([&] { return tr_->ScreenChunks() > 0; }));
  ASSERT_TRUE(tr_->Changed().WaitUntil([&] {
    auto s = tr_->Ctl("stats");
    return !s.empty() && s.back()["encoder"] == "JPEG (basic mode)";
  }));
  Json report = tr_->Ctl("stats").back();
  // The basic mode's rate, not the 100 frames a second that start configures.
  EXPECT_EQ(report["maxFps"], 10);
  EXPECT_EQ(report["w"], 64);
  // A factory was given, but a transport without video keeps the send loop from ever calling it.
  EXPECT_TRUE(encoders_.Made().empty());
}

TEST_F(MediaTest, PointerMessagesForASourceThatReportsIt) {
  // Set before the loop starts, so the source is told from the first grab to leave the pointer out
  // of the frames.
  live_.SetPointerLocal(true);
  source_->SetPointer({0.123456, 0.5, true, 7}, {7, Bytes{1, 2, 3}, 3, 4});
  start();
  ASSERT_TRUE(tr_->Changed().WaitUntil([&] { return !tr_->SentOn("ptr").empty(); }));
  // The position is sent with four decimals, so 0.123456 arrives as 0.1235, and the shape's number
  // goes out as a string.
  EXPECT_EQ(*ParseObject(tr_->SentOn("ptr")[0].data),
            Json({{"t", "cur"}, {"x", 0.1235}, {"y", 0.5}, {"v", true}, {"s", "7"}, {"f", false}}));
  EXPECT_TRUE(tr_->SentOn("ptr")[0].text);
  source_->SetPointer({0.25, 0.5, true, 7}, {7, Bytes{1, 2, 3}, 3, 4});
  ASSERT_TRUE(tr_->Changed().WaitUntil([&] { return tr_->SentOn("ptr").size() >= 2; }));
  int grabs = source_->Grabs();
  ASSERT_TRUE(source_->Changed().WaitUntil([&] { return source_->Grabs() >= grabs + 5; }));
  EXPECT_EQ(tr_->SentOn("ptr").size(), 2u);  // an unmoved pointer is not reported again
  auto shapes = tr_->Ctl("curshape");
  // Both positions name shape 7, so its image is sent once and the second message only refers to
  // it.
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0], Json({{"t", "curshape"}, {"id", "7"}, {"png", "AQID"}, {"hx", 3}, {"hy", 4}}));
}

TEST_F(MediaTest, CaptureNeedsTheScreenChannelViewAndASource) {
  start(/*openScreen=*/false);
  // The screen channel never opened, so the cancel is what ends Run's first wait, and it returns
  // before it touches the source.
  cancel_();
  ASSERT_TRUE(yvo::testing::WaitFor(ended_));
  loop_ = {};
  EXPECT_EQ(source_->Opens(), 0);

  source_->FailOpen(Error("display gone"));
  // The old signal has already fired. No thread uses it here, because emptying loop_ above joined
  // the first loop.
  ended_ = Signal();
  start();
  ASSERT_TRUE(status("Screen capture failed: display gone"));
  // Run returns as soon as opening fails, before either loop is started, so no encoder is made.
  EXPECT_EQ(encoders_.Made().size(), 0u);
}

}  // namespace
}  // namespace yvo::stream
