// The X11 screen source: a capture thread that keeps the newest frame of the
// selected monitor (XShm), single screenshots on the caller's thread as the
// fallback, monitors from XRandR, the pointer from XFixes.
#pragma once

#include <memory>
#include <string>

#include "capture/source.h"

namespace yvo::capture {

// Open, Grab, Close and Screenshot: one thread at a time (Grab blocks for at
// most one screenshot). Monitors, Select, Current, Name and the pointer's
// operations: any thread; they do not wait for a screenshot in progress.
class X11Source final : public Source, public MultiMonitor, public PointerSource {
 public:
  // display: an X display name such as ":1"; empty means $DISPLAY.
  explicit X11Source(std::string display = "");
  ~X11Source() override;
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  Result<> Open() override;
  Result<std::shared_ptr<const Image>> Grab() override;
  Result<> Close() override;

  std::vector<Monitor> Monitors() override;
  Result<> Select(int index) override;
  Monitor Current() override;
  MultiMonitor* MonitorChoice() override { return this; }

  // X and Y in fractions of the selected monitor; not Visible outside it.
  // Shape is the server's serial number of the pointer's image.
  Result<capture::Pointer> Pointer() override;
  // The image Pointer saw last.
  Result<capture::PointerShape> PointerShape() override;
  // On by default.
  void SetPointerInFrame(bool on) override;
  PointerSource* PointerReports() override { return this; }

  // "X11 shared-memory stream" while the capture thread runs, otherwise
  // "X11 screenshots".
  std::string Name() override;
  // A token after each new frame of the capture thread.
  Chan<std::monostate> NewPictures() override;

  // One single screenshot of the selected monitor, bypassing the capture
  // thread (the fallback path of Grab), for checks and benchmarks.
  Result<std::shared_ptr<const Image>> Screenshot();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::capture
