// The screen-source contracts the session and the control handler use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/image.h"

namespace yvo::capture {

// One display, in the global coordinate space of the X screen (origin at the
// top left, y downwards). JSON keys: "i", "x", "y", "w", "h", "primary".
struct Monitor {
  int Index = 0;
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;
};

struct Pointer {
  double X = 0;
  double Y = 0;
  bool Visible = false;
  uint64_t Shape = 0;  // id of the pointer image; 0: none
};

struct PointerShape {
  uint64_t ID = 0;
  Bytes PNG;
  int HotX = 0;
  int HotY = 0;
};

inline const Error ErrScreenPermission{"Varnelle can't read the screen: the X display is not available"};
// From Grab: the desktop ended the sharing (the customer stopped it, the
// screen locked, the compositor went); no picture comes back.
inline const Error ErrStreamStopped{"the desktop stopped sharing the screen"};

class MultiMonitor;
class PointerSource;

// Open, Grab and Close are called from one thread at a time. Grab returns the
// same image object while nothing changed.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<> Open() = 0;
  virtual Result<std::shared_ptr<const Image>> Grab() = 0;
  virtual Result<> Close() = 0;
  // Which implementation runs, for the statistics ("X11 screenshots").
  virtual std::string Name() = 0;
  // What else the source offers, part of the source itself; null where it
  // offers nothing of the kind.
  virtual MultiMonitor* MonitorChoice() { return nullptr; }
  virtual PointerSource* PointerReports() { return nullptr; }
  // Gets a token when Grab has a new picture, so that a change is taken when
  // it happens rather than at the next tick. A source that cannot tell
  // keeps it empty and is grabbed at the caller's pace. Any thread.
  virtual Chan<std::monostate> NewPictures() { return Chan<std::monostate>(); }
};

// Offered by sources that can list and switch displays; callable from any thread.
class MultiMonitor {
 public:
  virtual ~MultiMonitor() = default;
  virtual std::vector<Monitor> Monitors() = 0;
  virtual Result<> Select(int index) = 0;
  virtual Monitor Current() = 0;
};

// Offered by sources that report the pointer apart from the frames.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  virtual Result<capture::Pointer> Pointer() = 0;
  virtual Result<capture::PointerShape> PointerShape() = 0;
  // Draw the pointer into the captured frames.
  virtual void SetPointerInFrame(bool on) = 0;
};

// What `s` offers, sharing its ownership; null where it offers nothing.
inline std::shared_ptr<MultiMonitor> MonitorChoiceOf(const std::shared_ptr<Source>& s) {
  MultiMonitor* m = s ? s->MonitorChoice() : nullptr;
  return m ? std::shared_ptr<MultiMonitor>(s, m) : nullptr;
}
inline std::shared_ptr<PointerSource> PointerReportsOf(const std::shared_ptr<Source>& s) {
  PointerSource* p = s ? s->PointerReports() : nullptr;
  return p ? std::shared_ptr<PointerSource>(s, p) : nullptr;
}

}  // namespace yvo::capture
