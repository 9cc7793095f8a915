// The live state the session loop shares with the capture, grab and send
// loops, and the quality presets. Private to the session package.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

#include "base/chan.h"

namespace yvo::session {

// One quality preset: pace, size and bit-rate shaping of the stream.
struct preset {
  int fps = 0;  // 0: as fast as Config's FPS allows
  int maxW = 0;
  int maxH = 0;
  double capScale = 1.0;
  int64_t capMax = 0;  // 0: no ceiling
};

// The preset of that name; "auto" for a name that is not a preset.
const preset& presetNamed(const std::string& name);

// Safe to use from any thread.
struct liveState {
  std::atomic<bool> pointerLocal{false};  // the console draws the pointer itself
  std::atomic<bool> recording{false};
  std::atomic<bool> paused{false};
  Chan<std::monostate> wake{1};  // wakes the grab loop at once

  void poke() { wake.TrySend({}); }
  void setPreset(const std::string& name);
  std::string presetName() const;
  const preset& current() const { return presetNamed(presetName()); }

 private:
  mutable std::mutex mu_;
  std::string preset_ = "auto";  // guarded by mu_
};

}  // namespace yvo::session
