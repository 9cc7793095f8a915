// The control handler as the live session drives it. The session talks to
// it through this seam so that tests can put a fake in its place; the real
// one is the control package's Handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "control/handler.h"

namespace yvo::session {

// Handle is called by one pump at a time; ReleaseInput by the pump or the
// live loop's thread; the others from the live loop's thread, TransportStopped
// never while a pump runs.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual void Handle(const std::string& label, const Bytes& data, bool text) = 0;
  virtual void CustomerChat(const std::string& text) = 0;
  virtual void ReleaseInput() = 0;
  // The transport the messages came on has stopped (dropped, replaced or
  // closed): held input is let go and a file it was bringing is dropped.
  virtual void TransportStopped() = 0;
  virtual void PermsChanged() = 0;
  // The customer sends a file; only called when Deps has a FilesDir.
  virtual void OfferFile(const std::string& path) = 0;
  virtual void Close() = 0;
};

using HandlerFactory = std::function<std::unique_ptr<ControlHandler>(control::Deps)>;

// The control package's Handler.
std::unique_ptr<ControlHandler> NewControlHandler(control::Deps deps);

}  // namespace yvo::session
