#include <map>

#include "stream/internal/rate.h"
#include "stream/stream.h"

namespace yvo::stream {

const preset& presetNamed(const std::string& name) {
  static const std::map<std::string, preset> presets = {
      {"auto", {0, 1920, 1080, 1.0, 0}},
      {"sharp", {15, 2560, 1440, 1.6, 0}},
      {"smooth", {0, 1280, 720, 1.0, 0}},
      {"low", {10, 1280, 720, 1.0, 600000}},
  };
  auto it = presets.find(name);
  return it == presets.end() ? presets.at("auto") : it->second;
}

State::State(std::shared_ptr<capture::PointerSource> pointer) : pointer_(std::move(pointer)) {}

bool State::SetPaused(bool paused) { return paused_.exchange(paused); }

void State::SetPointerLocal(bool on) {
  pointerLocal_ = on;
  ShowPointer();
}

void State::SetRecording(bool on) {
  recording_ = on;
  ShowPointer();
}

void State::SetPreset(const std::string& name) {
  MutexLock lock(mu_);
  preset_ = name;
}

std::string State::Preset() const {
  MutexLock lock(mu_);
  return preset_;
}

void State::ShowPointer() const {
  if (pointer_) pointer_->SetPointerInFrame(!pointerLocal_ || recording_);
}

}  // namespace yvo::stream
