// What the customer sees of the technician on an X11 desktop, above every
// window and never taking a click: the laser dot, the marks, and a thin
// frame around the shared monitor while the technician can see it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/source.h"
#include "control/interfaces.h"

namespace yvo::overlay {

// Any thread may call any operation; none waits for the drawing, which a
// thread of the overlay's own does.
class X11Overlay final : public control::Laser {
 public:
  // monitor: the shared monitor's rectangle in screen coordinates, asked on
  // the overlay's thread before each drawing. Empty when the display can't
  // be opened or lacks the SHAPE extension (1.1, for click-through windows).
  static std::unique_ptr<X11Overlay> Open(std::function<capture::Monitor()> monitor,
                                          const std::string& display = "");
  ~X11Overlay() override;
  X11Overlay(const X11Overlay&) = delete;
  X11Overlay& operator=(const X11Overlay&) = delete;

  // The dot, at fractions of the monitor; it goes 2 s after the last position.
  void Point(double x, double y) override;
  // One stroke, kept until Clear; the newest 64 strokes are kept.
  void Mark(const std::vector<std::pair<double, double>>& pts) override;
  // Removes the dot and the marks.
  void Clear() override;
  // The frame around the monitor.
  void Frame(bool on);

 private:
  struct Impl;
  explicit X11Overlay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::overlay
