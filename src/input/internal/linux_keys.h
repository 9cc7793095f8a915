// The Linux side of the key tables, for the XTest injector only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

namespace yvo::input {

// Each key name's Linux evdev code (the X keycode is the code + 8).
extern const std::map<std::string, int, std::less<>> linuxKeys;

// The modifier keys. The X server derives the modifier state from the key
// events themselves; the injector only needs to know them to release them
// after the other held keys.
extern const std::set<std::string, std::less<>> linuxMods;

}  // namespace yvo::input
