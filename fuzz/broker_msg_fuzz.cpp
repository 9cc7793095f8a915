// Broker messages as the session's reader decodes them.
#include <string_view>

#include "session/internal/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)yvo::session::decodeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
