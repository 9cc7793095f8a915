// Key names as the technician's console sends them (the W3C UI Events "code"
// names: "KeyA", "ShiftLeft", "ArrowUp", ...), named key combinations, and
// the text the injector may type. The tables are filled once at start and
// only read afterwards, so any thread may use them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/injector.h"

namespace yvo::input {

// A key's make code in PC/AT scan code set 1; Extended keys are sent with
// the E0 prefix.
struct Scan {
  uint16_t Code = 0;
  bool Extended = false;
};

// Every key name the agent accepts, with its scan code.
extern const std::map<std::string, Scan, std::less<>> ScanCodes;

// Named combinations: keys in press order (released in reverse).
extern const std::map<std::string, std::vector<std::string>, std::less<>> Combos;

// True when `name` is a key of ScanCodes; names are compared exactly.
bool ValidCode(std::string_view name);

// Presses the keys of combination `name` in order, then releases them in
// reverse. "unknown key combination" for a name not in Combos; when a press
// fails, the keys pressed before it are released and its error returned.
Result<> PressCombo(Injector& inj, std::string_view name);

// What may be typed: at most 4,096 code points, without carriage returns,
// other control characters (line feed and tab stay), DEL and the C1
// controls. Invalid UTF-8 bytes become U+FFFD.
std::string CleanText(std::string_view s);

}  // namespace yvo::input
