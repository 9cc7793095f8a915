// Monitors from XRandR, or the whole screen where RandR is missing.
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "capture/internal/x11_capture.h"

namespace yvo::capture {

namespace {

// Lists the monitors and looks one up again by id. ReadMonitors returns descriptions and ids in
// parallel vectors, so an entry's index leads to the id that FindMonitor takes. Without RandR, a
// single made-up id stands for the whole screen, and both functions know it. The lookup asks the
// server afresh, so it follows monitors that moved or went away.
constexpr int kMaxMonitors = 16;
// The id of the one monitor made up for a server without RandR: no atom is this large.
constexpr unsigned long kWholeScreen = 0x3fffffff;

}  // namespace

MonitorList ReadMonitors(x11::Conn& c) {
  MonitorList out;
  if (!c.Ok()) return out;
  struct Entry {
    unsigned long id;
    Rect r;
    bool primary;
  };
  std::vector<Entry> got;
  int evBase, errBase;
  if (XRRQueryExtension(c.Get(), &evBase, &errBase)) {
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* info = XRRGetMonitors(c.Get(), c.Root(), True, &n);
    for (int i = 0; i < n && i < kMaxMonitors; ++i)
      got.push_back(
          {info[i].name, {info[i].x, info[i].y, info[i].width, info[i].height}, info[i].primary != 0});
    if (info != nullptr) XRRFreeMonitors(info);
  } else {
    const int s = DefaultScreen(c.Get());
    got.push_back({kWholeScreen, {0, 0, DisplayWidth(c.Get(), s), DisplayHeight(c.Get(), s)}, true});
  }
  // A connection lost during the query gives an empty list, not a partial one.
  if (!c.Ok()) return out;
  // Two passes keep the server's order within each group: A, B (primary), C becomes B, A, C with
  // indexes 0, 1, 2.
  for (bool primaryPass : {true, false}) {
    for (const Entry& e : got) {
      if (e.primary != primaryPass) continue;
      out.mons.push_back(Monitor{.Index = int(out.mons.size()),
                                 .X = e.r.x,
                                 .Y = e.r.y,
                                 .W = e.r.w,
                                 .H = e.r.h,
                                 .Primary = e.primary});
      out.ids.push_back(e.id);
    }
  }
  return out;
}

std::optional<Rect> FindMonitor(x11::Conn& c, unsigned long id) {
  if (!c.Ok()) return std::nullopt;
  const int s = DefaultScreen(c.Get());
  Rect screen{0, 0, DisplayWidth(c.Get(), s), DisplayHeight(c.Get(), s)};
  std::optional<Rect> r;
  if (id == kWholeScreen) {
    r = screen;
  } else {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(c.Get(), c.Root(), True, &n);
    // Unlike the listing, the lookup is not limited to the first 16.
    for (int i = 0; i < n; ++i)
      if (info[i].name == id) r = Rect{info[i].x, info[i].y, info[i].width, info[i].height};
    if (info != nullptr) XRRFreeMonitors(info);
  }
  if (!r || !c.Ok()) return std::nullopt;
  // A 1920 wide monitor at x = -100 on a 1920 wide screen is cut to x = 0, width 1820.
  const int x0 = std::max(r->x, 0), y0 = std::max(r->y, 0);
  const int x1 = std::min(r->x + r->w, screen.w), y1 = std::min(r->y + r->h, screen.h);
  // Nothing left on the screen counts as no monitor, so callers never get an empty rectangle.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace yvo::capture
