// The customer's clipboard on X11: the CLIPBOARD selection, read and written
// as UTF-8 text through xclip, its changes counted from XFixes events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "control/interfaces.h"

namespace yvo::clipboard {

// Any thread may call any operation.
class X11Clipboard final : public control::Clipboard {
 public:
  // Empty when the display can't be opened, lacks XFixes, or xclip is not
  // installed. display: an X display name such as ":1"; empty means $DISPLAY.
  static std::unique_ptr<X11Clipboard> Open(const std::string& display = "");
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The clipboard's text, cut to its first 1,048,576 bytes; "" when nothing
  // owns the clipboard. Blocks while xclip runs (at most a few seconds).
  Result<std::string> Get() override;
  // Counts the changes of the clipboard's owner since Open.
  uint32_t Seq() override;
  // Puts `text` on the clipboard and waits (up to a second) until Seq has
  // counted the change, so that the caller's next Seq includes it.
  Result<> Set(const std::string& text) override;

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::clipboard
