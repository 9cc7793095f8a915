// The other channels' messages through the control handler. The first byte
// picks the kind: "ptr", "file" (text and binary), "term", or a "tool"
// request on "ctl", whose members follow (the target writes the type).
#include <string>

#include "control_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 5;
  yvo::Bytes rest(data + 1, data + size);
  auto& h = yvo::fuzz::ControlHandler();
  switch (kind) {
    case 0: h.Handle("ptr", rest, true); break;
    case 1: h.Handle("file", rest, true); break;
    case 2: h.Handle("file", rest, false); break;
    case 3: h.Handle("term", rest, true); break;
    default: {
      std::string tool = R"({"t":"tool",)" + std::string(rest.begin(), rest.end());
      h.Handle("ctl", yvo::Bytes(tool.begin(), tool.end()), true);
    }
  }
  return 0;
}
