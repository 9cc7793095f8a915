// The Wayland screen source: the desktop portal session's monitors, their
// frames through PipeWire (GStreamer's pipewiresrc, shared-memory buffers),
// as RGBA images like the X11 source's.
#pragma once

#include <memory>
#include <string>

#include "capture/source.h"
#include "portal/portal.h"

namespace yvo::capture {

// Open, Grab and Close: one thread at a time; Open waits up to 2 s for the
// first frame (a later one comes to Grab), Grab never waits. Monitors, Select, Current and Name: any
// thread.
class PortalSource final : public Source, public MultiMonitor {
 public:
  explicit PortalSource(std::shared_ptr<portal::Sharing> sharing);
  ~PortalSource() override;
  PortalSource(const PortalSource&) = delete;
  PortalSource& operator=(const PortalSource&) = delete;

  // Needs the session the readiness step started.
  Result<> Open() override;
  // The same image object while the desktop sends nothing new.
  Result<std::shared_ptr<const Image>> Grab() override;
  // Ends the portal session too: the customer's sharing ends with the session.
  Result<> Close() override;

  // The monitors the customer chose in the system's question.
  std::vector<Monitor> Monitors() override;
  Result<> Select(int index) override;
  Monitor Current() override;
  MultiMonitor* MonitorChoice() override { return this; }

  std::string Name() override { return "PipeWire screen stream (desktop portal)"; }
  // A token after each new picture from PipeWire (the desktop sends one when
  // the screen changed).
  Chan<std::monostate> NewPictures() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::capture
