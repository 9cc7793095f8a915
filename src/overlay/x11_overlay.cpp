/*
 * Shows a laser dot, strokes and a monitor frame through two shaped X windows that let clicks
 * pass. The public methods only edit a shared picture under a mutex and wake the loop; the loop's
 * thread then runs Serve, which copies the picture, asks for the monitor's rectangle and redraws
 * what differs from the last drawing. Open builds the windows before it starts the loop, and from
 * then on that thread alone draws. Teardown goes the other way round: the loop stops first, then
 * the windows are destroyed.
 */
#include "overlay/x11_overlay.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "x11/conn.h"
#include "x11/loop.h"

namespace yvo::overlay {

namespace {

using Clock = x11::Loop::Clock;
using Stroke = std::vector<std::pair<double, double>>;
using namespace std::chrono_literals;

constexpr auto kDotTime = 2s;
// How often the shared monitor is looked at while something is shown: the
// source opens, and the technician switches monitors, without telling us.
constexpr auto kMonitorCheck = 500ms;
constexpr size_t kMaxStrokes = 64;
constexpr int kDotSize = 18;
constexpr int kLineWidth = 4;
constexpr int kFrameWidth = 4;

// What the technician asked to show. The callers write it, the overlay's
// thread draws it.
struct Picture {
  // Set together with dotUntil by Point; Serve empties it once that time has passed.
  std::optional<std::pair<double, double>> dot;
  Clock::time_point dotUntil;
  std::deque<Stroke> strokes;
  bool frame = false;
  // Serve redraws the marks window when this differs from marksDrawn. The dot has no part in it,
  // since DrawDot runs on every turn.
  uint64_t marksVersion = 0;  // counts the changes of strokes and frame
};

bool SameRect(const capture::Monitor& a, const capture::Monitor& b) {
  return a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H;
}

// Fraction 0 is the first pixel and 1 the last: with size 1920, 0.5 gives 959.5, rounded to 960.
short ToPixel(double fraction, int size) { return short(std::lround(fraction * (size - 1))); }

unsigned long Colour(Display* d, uint8_t r, uint8_t g, uint8_t b) {
  // Times 257 spreads 8 bits evenly over X's 16-bit channels: 0xe5 becomes 0xe5e5 and 0xff becomes
  // 0xffff.
  XColor c{.pixel = 0, .red = uint16_t(r * 257), .green = uint16_t(g * 257), .blue = uint16_t(b * 257),
           .flags = DoRed | DoGreen | DoBlue, .pad = 0};
  if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) return WhitePixel(d, DefaultScreen(d));
  return c.pixel;
}

// A window above the others that no click reaches: its input shape is empty.
Window ClickThrough(Display* d, unsigned long background) {
  XSetWindowAttributes a{};
  // Keeps the window manager from placing or decorating the window.
  a.override_redirect = True;
  a.background_pixel = background;
  a.event_mask = ExposureMask;
  // X refuses a window of size zero, so it starts as 1x1; both windows get their real size before
  // they are first mapped.
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  return w;
}

// The frame's four sides in a w×h window.
std::vector<XRectangle> FrameSides(int w, int h) {
  // The sides overlap in the corners, which is harmless in one colour. In a 1920x1080 window the
  // bottom side starts at y = 1076 and the right one at x = 1916.
  const auto W = uint16_t(w), H = uint16_t(h), F = uint16_t(kFrameWidth);
  return {{0, 0, W, F}, {0, short(h - kFrameWidth), W, F}, {0, 0, F, H}, {short(w - kFrameWidth), 0, F, H}};
}

}  // namespace

struct X11Overlay::Impl {
  std::function<capture::Monitor()> monitor;
  std::unique_ptr<x11::Conn> conn;
  unsigned long laserColour = 0, frameColour = 0;
  // The windows and what they show: the overlay thread's alone.
  Window marks = 0, dot = 0;
  GC gc = nullptr;
  capture::Monitor marksOn;  // where the marks window was drawn last
  uint64_t marksDrawn = 0;   // the picture's marksVersion drawn last
  bool marksMapped = false, dotMapped = false, frameShown = false;

  Mutex mu;  // guards picture
  Picture picture YVO_GUARDED_BY(mu);

  std::unique_ptr<x11::Loop> loop;  // last: stops before the members it uses go

  ~Impl() {
    // Member destructors run only after this body, so the loop must be stopped by hand here, or
    // Serve could still draw into windows being destroyed.
    loop.reset();
    if (conn && conn->Ok()) {
      if (gc != nullptr) XFreeGC(conn->Get(), gc);
      XDestroyWindow(conn->Get(), marks);
      XDestroyWindow(conn->Get(), dot);
      XSync(conn->Get(), False);
    }
  }

  // The lock is released before the wake-up, so the overlay's thread doesn't wake only to wait for
  // it. Changes made before its next turn are drawn together.
  void Change(const std::function<void(Picture&)>& change) {
    {
      MutexLock l(mu);
      change(picture);
    }
    loop->Wake();
  }

  // The overlay thread's turn: events, then whatever changed.
  std::optional<Clock::time_point> Serve() {
    const bool exposed = TakeEvents();
    Picture p;
    {
      MutexLock l(mu);
      if (picture.dot && Clock::now() >= picture.dotUntil) picture.dot.reset();
      // Drawing works on a copy, so callers never wait for the X server.
      p = picture;
    }
    const capture::Monitor m = monitor();  // no lock held: it asks the screen source
    // Strokes made while the monitor still had no size are kept, since marksOn.W is 0 then; they
    // appear once it has one.
    if (marksOn.W > 0 && !SameRect(m, marksOn) && !p.strokes.empty()) {
      // Marks belong to the picture they were drawn on, not to another monitor.
      MutexLock l(mu);
      picture.strokes.clear();
      ++picture.marksVersion;
      p.strokes.clear();
      p.marksVersion = picture.marksVersion;
    }
    // After an Expose only the frame needs painting: the server refills the strokes itself, as
    // their colour is the window's background.
    if (p.marksVersion != marksDrawn || !SameRect(m, marksOn))
      DrawMarks(p, m);
    else if (exposed)
      PaintFrame();
    DrawDot(p, m);
    XFlush(conn->Get());
    if (!p.frame && p.strokes.empty() && !p.dot) return std::nullopt;
    const Clock::time_point check = Clock::now() + kMonitorCheck;
    // Whichever comes first: a dot with 200 ms left is served in 200 ms, one with 1.5 s left after
    // the 500 ms check.
    return p.dot ? std::min(p.dotUntil, check) : check;
  }

  bool TakeEvents() {
    Display* d = conn->Get();
    bool exposed = false;
    // Empties the queue without blocking, because XNextEvent is called only when an event is
    // waiting.
    while (conn->Ok() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == Expose && ev.xexpose.window == marks) exposed = true;
    }
    return exposed;
  }

  // The marks window: shaped to the strokes and the frame, filled with the
  // laser's colour, the frame painted over it.
  void DrawMarks(const Picture& p, const capture::Monitor& m) {
    Display* d = conn->Get();
    // Recorded before the early return too, so that an empty picture isn't handled again as a
    // change on every turn.
    marksDrawn = p.marksVersion;
    marksOn = m;
    // A monitor of 8 pixels or less either way has no room between opposite sides; this also
    // covers a monitor without a size.
    if ((p.strokes.empty() && !p.frame) || m.W <= 2 * kFrameWidth || m.H <= 2 * kFrameWidth) {
      if (marksMapped) XUnmapWindow(d, marks);
      marksMapped = false;
      return;
    }
    XMoveResizeWindow(d, marks, m.X, m.Y, unsigned(m.W), unsigned(m.H));
    // A one-bit mask: the window exists only where the mask is 1, so it is cleared to 0 before
    // strokes and frame are drawn with 1.
    const Pixmap mask = XCreatePixmap(d, marks, unsigned(m.W), unsigned(m.H), 1);
    const GC maskGC = XCreateGC(d, mask, 0, nullptr);
    XSetForeground(d, maskGC, 0);
    XFillRectangle(d, mask, maskGC, 0, 0, unsigned(m.W), unsigned(m.H));
    XSetForeground(d, maskGC, 1);
    XSetLineAttributes(d, maskGC, kLineWidth, LineSolid, CapRound, JoinRound);
    for (const Stroke& s : p.strokes) {
      std::vector<XPoint> pts;
      pts.reserve(s.size());
      for (auto [x, y] : s) pts.push_back({ToPixel(x, m.W), ToPixel(y, m.H)});
      XDrawLines(d, mask, maskGC, pts.data(), int(pts.size()), CoordModeOrigin);
    }
    if (p.frame) {
      auto sides = FrameSides(m.W, m.H);
      XFillRectangles(d, mask, maskGC, sides.data(), int(sides.size()));
    }
    XShapeCombineMask(d, marks, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreeGC(d, maskGC);
    XFreePixmap(d, mask);
    frameShown = p.frame;
    XMapRaised(d, marks);
    marksMapped = true;
    // Wipes the frame's old pixels back to the laser colour, so it has to come before the frame is
    // painted.
    XClearWindow(d, marks);
    PaintFrame();
  }

  void PaintFrame() {
    if (!marksMapped || !frameShown) return;
    // Uses the rectangle the window was last drawn for, which DrawMarks has stored.
    auto sides = FrameSides(marksOn.W, marksOn.H);
    XFillRectangles(conn->Get(), marks, gc, sides.data(), int(sides.size()));
  }

  void DrawDot(const Picture& p, const capture::Monitor& m) {
    Display* d = conn->Get();
    if (!p.dot || m.W <= 0 || m.H <= 0) {
      if (dotMapped) XUnmapWindow(d, dot);
      dotMapped = false;
      return;
    }
    // Centred on the point: on a 960 wide monitor at X = 960, fraction 0.1 is pixel 96, so the
    // window starts at 960 + 96 - 9 = 1047.
    XMoveWindow(d, dot, m.X + ToPixel(p.dot->first, m.W) - kDotSize / 2, m.Y + ToPixel(p.dot->second, m.H) - kDotSize / 2);
    XMapRaised(d, dot);  // raised each time: a window raised since must not cover it
    dotMapped = true;
  }

  bool MakeWindows() {
    Display* d = conn->Get();
    x11::Trap trap;
    laserColour = Colour(d, 0xe5, 0x39, 0x35);
    frameColour = Colour(d, 0xff, 0xb3, 0x00);
    marks = ClickThrough(d, laserColour);
    dot = ClickThrough(d, laserColour);
    gc = XCreateGC(d, marks, 0, nullptr);
    XSetForeground(d, gc, frameColour);
    XResizeWindow(d, dot, kDotSize, kDotSize);
    const Pixmap round = XCreatePixmap(d, dot, kDotSize, kDotSize, 1);
    const GC roundGC = XCreateGC(d, round, 0, nullptr);
    XSetForeground(d, roundGC, 0);
    XFillRectangle(d, round, roundGC, 0, 0, kDotSize, kDotSize);
    XSetForeground(d, roundGC, 1);
    // X counts angles in 64ths of a degree, so this is a full circle.
    XFillArc(d, round, roundGC, 0, 0, kDotSize, kDotSize, 0, 360 * 64);
    XShapeCombineMask(d, dot, ShapeBounding, 0, 0, round, ShapeSet);
    XFreeGC(d, roundGC);
    XFreePixmap(d, round);
    // Errors arrive asynchronously; the round trip brings them in before the trap is read.
    XSync(d, False);
    return trap.Code() == 0 && conn->Ok();
  }
};

std::unique_ptr<X11Overlay> X11Overlay::Open(std::function<capture::Monitor()> monitor, const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->monitor = std::move(monitor);
  impl->conn = x11::Conn::Open(display);
  if (!impl->conn) return nullptr;
  int event, error, major = 0, minor = 0;
  // Input shapes came with SHAPE 1.1. Without them the windows would take clicks, so 1.0 is
  // refused.
  if (!XShapeQueryExtension(impl->conn->Get(), &event, &error) ||
      !XShapeQueryVersion(impl->conn->Get(), &major, &minor) || (major == 1 && minor < 1))
    return nullptr;
  if (!impl->MakeWindows()) return nullptr;
  // The callback keeps a plain pointer to Impl. It stays valid when the unique_ptr moves into the
  // X11Overlay, as the object itself doesn't move.
  impl->loop = std::make_unique<x11::Loop>(*impl->conn, [p = impl.get()] { return p->Serve(); });
  if (!impl->loop->Ok()) return nullptr;
  return std::unique_ptr<X11Overlay>(new X11Overlay(std::move(impl)));
}

X11Overlay::X11Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Overlay::~X11Overlay() = default;

void X11Overlay::Point(double x, double y) {
  impl_->Change([&](Picture& p) {
    p.dot = {x, y};
    p.dotUntil = Clock::now() + kDotTime;
  });
}

void X11Overlay::Mark(const std::vector<std::pair<double, double>>& pts) {
  impl_->Change([&](Picture& p) {
    p.strokes.push_back(pts);
    // The 65th stroke pushes out the oldest.
    if (p.strokes.size() > kMaxStrokes) p.strokes.pop_front();
    ++p.marksVersion;
  });
}

void X11Overlay::Clear() {
  impl_->Change([](Picture& p) {
    p.dot.reset();
    // Must look at the strokes before they are cleared; with none there, the marks window needs no
    // redraw.
    if (!p.strokes.empty()) ++p.marksVersion;
    p.strokes.clear();
  });
}

void X11Overlay::Frame(bool on) {
  impl_->Change([on](Picture& p) {
    // Asking again for the same state causes no redraw.
    if (p.frame != on) ++p.marksVersion;
    p.frame = on;
  });
}

}  // namespace yvo::overlay
