// Received file names and requested paths: whatever comes in, SafeName gives
// one harmless path element and CheckPath a clean absolute path.
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "control/internal/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string name = yvo::control::SafeName(in);
  bool safe = !name.empty() && name.size() <= 240 && name.find('/') == std::string::npos &&
              name.find('\0') == std::string::npos && name[0] != '.' && yvo::ValidUtf8(name);
  if (!safe) std::abort();
  if (auto path = yvo::control::CheckPath(in)) {
    bool clean = path->starts_with("/") && path->find("//") == std::string::npos &&
                 path->find("/../") == std::string::npos && !path->ends_with("/..") && !path->ends_with("/.") &&
                 (*path == "/" || !path->ends_with("/")) && path->find('\0') == std::string::npos;
    if (!clean) std::abort();
  }
  return 0;
}
