#include "stream/stream.h"

namespace yvo::stream {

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
