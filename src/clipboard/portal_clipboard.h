// The customer's clipboard on a Wayland desktop whose portal shares it
// (portal 1.17 and later): text both ways through the portal session of
// the agent's current session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "control/interfaces.h"
#include "portal/portal.h"

namespace yvo::clipboard {

// Any thread may call any operation. Between portal sessions (while the
// desktop asks, or after it ended one) there is no clipboard: nothing
// changes and Set fails.
class PortalClipboard final : public control::Clipboard {
 public:
  explicit PortalClipboard(std::shared_ptr<portal::Sharing> sharing);
  ~PortalClipboard() override;
  PortalClipboard(const PortalClipboard&) = delete;
  PortalClipboard& operator=(const PortalClipboard&) = delete;

  // The clipboard's text, cut to its first 1,048,576 bytes; "" when it holds
  // none. Blocks until its owner has sent it (at most a few seconds).
  Result<std::string> Get() override;
  // Counts the changes other programs made; a new portal session carries
  // on from the count of the one before, so that it reads as no change.
  uint32_t Seq() override;
  // Puts `text` on the clipboard, which is no change for Seq.
  Result<> Set(const std::string& text) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::clipboard
