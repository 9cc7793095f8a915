/*
 * Looks up stream presets by name and keeps the session's current choice under a lock, so threads
 * can set and read it at the same time.
 */
#include "session/internal/live_state.h"

#include <map>

namespace yvo::session {

const preset& presetNamed(const std::string& name) {
  static const std::map<std::string, preset> presets = {
      {"auto", {0, 1920, 1080, 1.0, 0}},
      {"sharp", {15, 2560, 1440, 1.6, 0}},
      {"smooth", {0, 1280, 720, 1.0, 0}},
      {"low", {10, 1280, 720, 1.0, 600000}},
  };
  auto it = presets.find(name);
  // Names outside the table fall back to auto.
  return it == presets.end() ? presets.at("auto") : it->second;
}

void liveState::setPreset(const std::string& name) {
  std::lock_guard lock(mu_);
  preset_ = name;
}

std::string liveState::presetName() const {
  std::lock_guard lock(mu_);
  return preset_;
}

}  // namespace yvo::session
