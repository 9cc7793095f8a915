// The Wayland injector: the technician's pointer and keyboard through the
// desktop portal session's remote input (evdev codes, as on X11).
#pragma once

#include <memory>

#include "input/injector.h"
#include "portal/portal.h"

namespace yvo::input {

inline const Error ErrNoRemoteInput{"the desktop did not allow remote input for this session"};

// Safe to call from several threads. A call may wait while the desktop is
// behind (see portal::Session); ReleaseAll never waits.
class PortalInjector final : public Injector {
 public:
  explicit PortalInjector(std::shared_ptr<portal::Sharing> sharing);
  ~PortalInjector() override;
  PortalInjector(const PortalInjector&) = delete;
  PortalInjector& operator=(const PortalInjector&) = delete;

  // r is the monitor the technician sees: the stream at its position.
  Result<> Move(const Rect& r, double xFrac, double yFrac) override;
  Result<> Button(int button, bool down) override;
  Result<> Wheel(int dx, int dy) override;
  Result<> Key(const std::string& name, bool down) override;
  Result<> Text(const std::string& text) override;
  void ReleaseAll() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::input
