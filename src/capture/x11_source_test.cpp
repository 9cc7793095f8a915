#include "capture/x11_source.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None and friends as macros.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "capture/internal/x11_capture.h"  // includes Xlib too

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "testing/xvfb_process.h"

namespace yvo::capture {
namespace {

using yvo::testing::XvfbProcess;

using namespace std::chrono_literals;
using Frame = std::shared_ptr<const Image>;

// Pixels are four bytes in the order red, green, blue, alpha: 12 34 56 ff reads as 0x123456. An
// alpha other than 255 records a failure, so callers that may meet a blank frame test alpha first.
uint32_t PixelAt(const Image& img, int x, int y) {  // 0xRRGGBB
  const uint8_t* p = &img.Pix[size_t(y) * img.Stride + size_t(x) * 4];
  EXPECT_EQ(p[3], 255);
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Whether anything but black is within 16 pixels of (cx, cy): the pointer on a black screen.
bool NonBlackNear(const Image& img, int cx, int cy) {
  for (int y = cy - 16; y < cy + 16; ++y)
    for (int x = cx - 16; x < cx + 16; ++x)
      if (PixelAt(img, x, y) != 0) return true;
  return false;
}

// The server is started in SetUp, after the constructor, which lets a derived fixture set
// serverOptions_ in its constructor.
class X11SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed: X11 capture not tested";
    xvfb_ = std::make_unique<XvfbProcess>(serverOptions_);
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(xvfb_->Display().c_str());
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    // Keep the pointer out of the way of the drawn areas unless a test moves it.
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, 1900, 1060);
    Fill(0, 0, 1920, 1080, 0x000000);
  }

  // Also runs after a skip or a failed assertion in SetUp, hence the null test. The source and the
  // drawing connection are closed while the server still runs; the server goes last.
  void TearDown() override {
    src_.reset();
    if (d_ != nullptr) {
      XFreeGC(d_, gc_);
      XCloseDisplay(d_);
    }
    xvfb_.reset();
  }

  void Fill(int x, int y, int w, int h, uint32_t rgb) {
    XSetForeground(d_, gc_, rgb);
    XFillRectangle(d_, root_, gc_, x, y, unsigned(w), unsigned(h));
    // Waits until the server has handled the drawing. The source reads over other connections,
    // whose requests are not ordered with this one.
    XSync(d_, False);
  }

  // Created on first use, by which time SetUp has a server and a display name.
  X11Source& Source() {
    if (!src_) src_ = std::make_unique<X11Source>(xvfb_->Display());
    return *src_;
  }

  // Grabs until a frame satisfies ok; a bounded loop so a fault fails instead of hanging.
  Frame GrabUntil(const std::function<bool(const Image&)>& ok) {
    Frame last;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      auto f = Source().Grab();
      // A grab error ends the wait at once with null, whereas running out of time returns the last
      // frame seen along with the failure.
      if (!f) {
        ADD_FAILURE() << f.error().Text();
        return nullptr;
      }
      last = *f;
      if (ok(*last)) return last;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no such frame arrived";
    return last;
  }

  // A frame from the capture thread showing colour rgb at (x, y).
  Frame StreamFrameShowing(int x, int y, uint32_t rgb) {
    return GrabUntil([&](const Image& img) {
      // The bounds are tested before PixelAt, since a frame of another size could make the index
      // run past its pixels.
      return Source().Name() == "X11 shared-memory stream" && x < img.Width && y < img.Height &&
             PixelAt(img, x, y) == rgb;
    });
  }

  std::vector<std::string> serverOptions_;
  std::unique_ptr<XvfbProcess> xvfb_;
  Display* d_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  std::unique_ptr<X11Source> src_;
};

// A changed screen is read just before the grab loop's next copy while it
// copies steadily, so the frame it takes is fresh; otherwise at the plain
// rate limit.
TEST(StreamReadDue, JustBeforeTheNextCopyOrAtTheRateLimit) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    Clock::duration lastRead, readCost, copied, every, now;  // from t0
    Clock::duration want;
  };
  const std::vector<Case> cases = {
      {"steady 30/s copies: 3 ms before the next, less the read", 0ms, 1ms, 10ms, 33ms, 20ms, 39ms},
      {"no copies yet: one interval after the last read", 0ms, 1ms, -10s, 0ms, 5ms, 33333us},
      {"copies stopped a while ago", 0ms, 1ms, -2s, 33ms, 5ms, 33333us},
      {"a copy overdue: at once, but not twice within half an interval", 0ms, 1ms, -40ms, 33ms, 20ms, 16666us},
      {"10/s copies: reads follow them", 0ms, 4ms, 50ms, 100ms, 60ms, 143ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Ms = std::chrono::duration<double, std::milli>;
    const Clock::time_point due = ReadDue(t0 + c.now, t0 + c.lastRead, c.readCost, t0 + c.copied, c.every);
    EXPECT_NEAR(Ms(due - t0).count(), Ms(c.want).count(), 0.01);
  }
}

TEST(X11SourceNoServerTest, OpenWithoutDisplayIsPermissionErrorAndStaysClosed) {
  X11Source src(":4987");  // nobody serves this display
  auto r = src.Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrScreenPermission));
  // The failed Open returned before setting the open flag, so Grab stops at its first check. With
  // no monitors read, Current gives a default Monitor of width 0.
  auto g = src.Grab();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "capture not open");
  EXPECT_EQ(src.Name(), "X11 screenshots");
  EXPECT_EQ(src.Current().W, 0);
}

TEST_F(X11SourceTest, PixelsMatchWhatWasDrawnOnBothPaths) {
  struct Box {
    int x, y, w, h;
    uint32_t rgb;
  };
  // The last two colours have three different channel values, so swapped channels would show. The
  // fourth box touches the right edge (1820 + 100 = 1920) and the last one the bottom (1000 + 80 =
  // 1080), where an error in stride or size would show.
  const Box boxes[] = {{0, 0, 100, 80, 0xff0000},
                       {300, 200, 50, 50, 0x00ff00},
                       {1000, 500, 64, 32, 0x0000ff},
                       {1820, 0, 100, 100, 0x123456},
                       {0, 1000, 200, 80, 0xfedcba}};
  for (const Box& b : boxes) Fill(b.x, b.y, b.w, b.h, b.rgb);
  ASSERT_TRUE(Source().Open());

  auto shot = Source().Screenshot();
  ASSERT_TRUE(shot) << shot.error().Text();
  Frame streamed = StreamFrameShowing(0, 0, 0xff0000);
  ASSERT_TRUE(streamed);
  for (const Frame& f : {*shot, streamed}) {
    ASSERT_EQ(f->Width, 1920);
    ASSERT_EQ(f->Height, 1080);
    for (const Box& b : boxes) {
      SCOPED_TRACE(::testing::Message() << "box at " << b.x << "," << b.y);
      EXPECT_EQ(PixelAt(*f, b.x, b.y), b.rgb);
      // The last pixel inside the box, (99, 79) for the first one; the next column, 100, must be
      // black again.
      EXPECT_EQ(PixelAt(*f, b.x + b.w - 1, b.y + b.h - 1), b.rgb);
      // A box that ends at 1920 has no pixel to its right to look at.
      if (b.x + b.w < 1920) {
        EXPECT_EQ(PixelAt(*f, b.x + b.w, b.y), 0u);  // the edge is exact
      }
    }
  }
}

TEST_F(X11SourceTest, TwoMonitorsPrimaryFirstAndSelect) {
  // What `xrandr --setmonitor` does; done here because the server drops a
  // client's monitors when that client disconnects.
  XRRScreenResources* res = XRRGetScreenResources(d_, root_);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  XRRMonitorInfo* left = XRRAllocateMonitor(d_, 0);
  left->name = XInternAtom(d_, "LEFT", False);
  left->x = 0, left->y = 0, left->width = 960, left->height = 1080, left->mwidth = 254, left->mheight = 286;
  XRRMonitorInfo* right = XRRAllocateMonitor(d_, 1);
  right->name = XInternAtom(d_, "RIGHT", False);
  right->x = 960, right->y = 0, right->width = 960, right->height = 1080, right->mwidth = 254,
  right->mheight = 286;
  right->primary = True;
  right->outputs[0] = res->outputs[0];  // replaces the server's own monitor of that output
  XRRSetMonitor(d_, root_, left);
  XRRSetMonitor(d_, root_, right);
  XSync(d_, False);
  XFree(left);
  XFree(right);
  XRRFreeScreenResources(res);
  Fill(0, 0, 960, 1080, 0xaa0000);
  Fill(960, 0, 960, 1080, 0x0000aa);

  X11Source& src = Source();
  ASSERT_TRUE(src.Select(7));  // recorded while closed; Open resets it
  ASSERT_TRUE(src.Open());
  const std::vector<Monitor> mons = src.Monitors();
  ASSERT_EQ(mons.size(), 2u);
  auto same = [](const Monitor& a, const Monitor& b) {
    return a.Index == b.Index && a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H &&
           a.Primary == b.Primary;
  };
  EXPECT_TRUE(same(mons[0], Monitor{0, 960, 0, 960, 1080, true}));
  EXPECT_TRUE(same(mons[1], Monitor{1, 0, 0, 960, 1080, false}));
  EXPECT_TRUE(same(src.Current(), mons[0]));

  Frame first = StreamFrameShowing(0, 0, 0x0000aa);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Width, 960);

  for (int bad : {2, 5, -1}) {
    auto r = src.Select(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "no such monitor");
    EXPECT_TRUE(same(src.Current(), mons[0]));
  }
  ASSERT_TRUE(src.Select(1));
  EXPECT_TRUE(same(src.Current(), mons[1]));
  // The capture thread restarts for the left monitor.
  Frame second = StreamFrameShowing(959, 1079, 0xaa0000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Width, 960);
  EXPECT_EQ(PixelAt(*second, 0, 0), 0xaa0000u);

  // The pointer is reported in fractions of the selected monitor.
  struct Case {
    int x, y;
    double wantX, wantY;
    bool visible;
  };
  for (Case c : {Case{480, 270, 0.5, 0.25, true}, Case{1440, 540, 1.5, 0.5, false}, Case{0, 1079, 0, 1079.0 / 1080, true}}) {
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, c.x, c.y);
    XSync(d_, False);
    auto p = src.Pointer();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_DOUBLE_EQ(p->X, c.wantX) << c.x;
    EXPECT_DOUBLE_EQ(p->Y, c.wantY) << c.y;
    EXPECT_EQ(p->Visible, c.visible) << c.x;
  }
}

TEST_F(X11SourceTest, UnchangedScreenGivesTheSameFrameObject) {
  Fill(10, 10, 20, 20, 0x00ff00);
  ASSERT_TRUE(Source().Open());
  Frame a = StreamFrameShowing(10, 10, 0x00ff00);
  ASSERT_TRUE(a);
  // The source names the stream as soon as it has started, while a grab may still be served by a
  // screenshot for want of a first frame. The comparison therefore starts from b, not a.
  std::this_thread::sleep_for(100ms);  // let the start settle
  auto b = Source().Grab();
  std::this_thread::sleep_for(150ms);  // several capture ticks with nothing to report
  auto c = Source().Grab(), e = Source().Grab();
  ASSERT_TRUE(b && c && e);
  // With an unchanged sequence number Copy writes nothing and Grab returns the image it already
  // holds, so the pointers are equal, not just the pixels.
  EXPECT_EQ(b->get(), c->get());
  EXPECT_EQ(c->get(), e->get());

  Fill(10, 10, 20, 20, 0xffffff);
  Frame d = StreamFrameShowing(10, 10, 0xffffff);
  ASSERT_TRUE(d);
  // The test still holds a, so its memory must not be reused for the new frame.
  EXPECT_NE(d.get(), a.get());
  EXPECT_EQ(PixelAt(*a, 10, 10), 0x00ff00u) << "a frame handed out must not change";
}

// A change is announced once the capture thread has read it, so that the
// caller takes it then: after the token, Grab has the new picture.
TEST_F(X11SourceTest, EachNewPictureIsAnnounced) {
  ASSERT_TRUE(Source().Open());
  Chan<std::monostate> pictures = Source().NewPictures();
  ASSERT_TRUE(StreamFrameShowing(10, 10, 0x000000));
  while (pictures.TryRecv()) {
  }
  for (uint32_t rgb : {0xff0000u, 0x00ff00u, 0x0000ffu}) {
    Fill(10, 10, 20, 20, rgb);
    bool shown = false;
    for (int tokens = 0; !shown && tokens < 20; ++tokens) {  // a token may come for the pointer too
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      ASSERT_TRUE(pictures.Recv(ctx)) << "no announcement of the change";
      cancel();
      auto f = Source().Grab();
      ASSERT_TRUE(f);
      shown = PixelAt(**f, 10, 10) == rgb;
    }
    EXPECT_TRUE(shown) << std::hex << rgb;
  }
}

TEST_F(X11SourceTest, PointerIsDrawnIntoFrames) {
  ASSERT_TRUE(Source().Open());
  ASSERT_TRUE(StreamFrameShowing(500, 500, 0));
  XWarpPointer(d_, None, root_, 0, 0, 0, 0, 500, 500);
  XSync(d_, False);
  Frame f = GrabUntil([&](const Image& img) { return NonBlackNear(img, 500, 500); });
  ASSERT_TRUE(f);
  EXPECT_FALSE(NonBlackNear(*f, 1000, 300));
  auto shot = Source().Screenshot();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(NonBlackNear(**shot, 500, 500));
}

TEST_F(X11SourceTest, PointerLeftOutOfFramesIsReportedApartAndMovesNoFrame) {
  X11Source& src = Source();
  ASSERT_TRUE(src.Open());
  src.SetPointerInFrame(false);
  XWarpPointer(d_, None, root_, 0, 0, 0, 0, 480, 270);
  XSync(d_, False);
  ASSERT_TRUE(StreamFrameShowing(480, 270, 0));
  std::this_thread::sleep_for(100ms);  // let the start settle
  Frame still = src.Grab().value();
  EXPECT_FALSE(NonBlackNear(*still, 480, 270));

  for (int x : {600, 700, 960}) {  // moves alone: no new frame, only a new position
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, x, 540);
    XSync(d_, False);
    std::this_thread::sleep_for(50ms);  // more than a capture tick
    auto p = src.Pointer();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_DOUBLE_EQ(p->X, x / 1920.0);
    EXPECT_DOUBLE_EQ(p->Y, 0.5);
    EXPECT_TRUE(p->Visible);
    EXPECT_NE(p->Shape, 0u);
    auto g = src.Grab();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->get(), still.get()) << "the pointer moved a frame at x " << x;
  }
  auto shot = src.Screenshot();
  ASSERT_TRUE(shot);
  EXPECT_FALSE(NonBlackNear(**shot, 960, 540));

  src.SetPointerInFrame(true);
  EXPECT_TRUE(GrabUntil([&](const Image& img) { return NonBlackNear(img, 960, 540); }));
}

TEST_F(X11SourceTest, PointerShapeIsTheServersImageAsPNG) {
  X11Source& src = Source();
  ASSERT_TRUE(src.Open());
  auto shapeNow = [&] {
    auto p = src.Pointer();
    EXPECT_TRUE(p);
    return p ? p->Shape : 0;
  };
  const uint64_t first = shapeNow();
  EXPECT_NE(first, 0u);
  EXPECT_FALSE(src.PointerShape().value().PNG.empty());

  XDefineCursor(d_, root_, XCreateFontCursor(d_, XC_hand2));
  XSync(d_, False);
  const uint64_t hand = shapeNow();
  EXPECT_NE(hand, first);
  XFixesCursorImage* want = XFixesGetCursorImage(d_);
  ASSERT_NE(want, nullptr);
  auto shape = src.PointerShape();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->ID, hand);
  EXPECT_EQ(shape->HotX, want->xhot);
  EXPECT_EQ(shape->HotY, want->yhot);
  ASSERT_GT(shape->PNG.size(), 24u);
  auto u32 = [&](size_t at) {
    return int(shape->PNG[at]) << 24 | int(shape->PNG[at + 1]) << 16 | int(shape->PNG[at + 2]) << 8 | shape->PNG[at + 3];
  };
  EXPECT_EQ(u32(16), want->width);  // IHDR's width and height
  EXPECT_EQ(u32(20), want->height);
  XFree(want);
  EXPECT_EQ(shapeNow(), hand) << "an unchanged image keeps its id";
}

TEST_F(X11SourceTest, ResolutionChangeGivesTheNewSize) {
  Fill(0, 0, 1920, 1080, 0x204060);
  ASSERT_TRUE(Source().Open());
  ASSERT_TRUE(StreamFrameShowing(1919, 1079, 0x204060));

  // Switch the screen to 1280x720 (the mode lives as long as this connection).
  XRRScreenResources* res = XRRGetScreenResources(d_, root_);
  ASSERT_NE(res, nullptr);
  XRRModeInfo mode{};
  char name[] = "1280x720";
  // The clock follows from the totals: 1650 * 750 * 60 Hz = 74250000.
  mode.width = 1280, mode.height = 720, mode.dotClock = 74250000;
  mode.hSyncStart = 1390, mode.hSyncEnd = 1430, mode.hTotal = 1650;
  mode.vSyncStart = 725, mode.vSyncEnd = 730, mode.vTotal = 750;
  mode.name = name, mode.nameLength = 8;
  RRMode id = XRRCreateMode(d_, root_, &mode);
  XRRAddOutputMode(d_, res->outputs[0], id);
  // The CRTC is switched before the screen shrinks, because the server refuses a screen size that
  // an active CRTC does not fit into.
  ASSERT_EQ(XRRSetCrtcConfig(d_, res, res->crtcs[0], CurrentTime, 0, 0, id, RR_Rotate_0, res->outputs, 1), 0);
  XRRSetScreenSize(d_, root_, 1280, 720, 338, 190);
  XRRFreeScreenResources(res);
  XSync(d_, False);
  Fill(0, 0, 1280, 720, 0x604020);

  // The pointer was pushed into the new corner; look beside it. A grab that
  // races the change may hand out a blank frame of the new size: loop past it.
  Frame f = GrabUntil([](const Image& img) {
    // No frame may mix the two sizes, even while the change is under way.
    EXPECT_TRUE((img.Width == 1920 && img.Height == 1080) || (img.Width == 1280 && img.Height == 720));
    // The width comes first, as the alpha index assumes rows of 1280 pixels. Alpha comes before
    // PixelAt, which would record a failure for a blank frame.
    return img.Width == 1280 && img.Pix[(size_t(100) * 1280 + 1279) * 4 + 3] == 255 &&
           PixelAt(img, 1279, 100) == 0x604020 && PixelAt(img, 0, 719) == 0x604020;
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Height, 720);
  // Rows are packed without padding: 1280 * 720 * 4 = 3686400 bytes.
  EXPECT_EQ(f->Pix.size(), size_t(1280 * 720 * 4));
  EXPECT_EQ(Source().Name(), "X11 shared-memory stream");
}

class X11SourceNoShmTest : public X11SourceTest {
 protected:
  X11SourceNoShmTest() { serverOptions_ = {"-extension", "MIT-SHM"}; }
};

TEST_F(X11SourceNoShmTest, WithoutSharedMemoryScreenshotsServeTheGrabs) {
  Fill(40, 50, 30, 20, 0x336699);
  ASSERT_TRUE(Source().Open());
  // The first grab tries the stream and fails on the missing extension; the next two fall within
  // the 30 s back-off and go straight to the screenshot path.
  for (int i = 0; i < 3; ++i) {
    auto f = Source().Grab();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(PixelAt(**f, 40, 50), 0x336699u);
    // The box covers columns 40 to 69, so column 70 is the first black one.
    EXPECT_EQ(PixelAt(**f, 70, 50), 0u);
    // The stream could not start: no new attempt during the back-off.
    EXPECT_EQ(Source().Name(), "X11 screenshots");
  }
}

TEST_F(X11SourceTest, ServerGoneIsAnErrorNotACrash) {
  ASSERT_TRUE(Source().Open());
  ASSERT_TRUE(StreamFrameShowing(0, 0, 0));
  ASSERT_TRUE(Source().Screenshot());  // the screenshot connection is open too
  XFreeGC(d_, gc_);
  XCloseDisplay(d_);
  d_ = nullptr;
  xvfb_->Kill();
  Result<Frame> r;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    r = Source().Grab();
    if (!r) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(r) << "grabs kept succeeding with the server gone";
  EXPECT_EQ(r.error().Text(), "screen not available");
  EXPECT_FALSE(Source().Grab());
  EXPECT_FALSE(Source().Screenshot());
  EXPECT_FALSE(Source().Select(0));  // the list cannot be read any more
  EXPECT_TRUE(Source().Close());
  Result<> reopened = Source().Open();
  ASSERT_FALSE(reopened) << "opened a display with its server gone";
  EXPECT_TRUE(Is(reopened.error(), ErrScreenPermission));
}

}  // namespace
}  // namespace yvo::capture
