// "ctl" messages through the control handler: decoding, the permission
// checks and the handling of every message type.
#include <string_view>

#include "control/internal/msg.h"
#include "control_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = yvo::control::decodeCtl(text)) (void)yvo::control::cleanChat(m->Text);
  yvo::fuzz::ControlHandler().Handle("ctl", yvo::Bytes(data, data + size), true);
  return 0;
}
