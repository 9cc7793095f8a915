#include "stream/stream.h"

namespace yvo::stream {

State::State(std::shared_ptr<capture::PointerSource> pointer) : pointer_(std::move(pointer)) {}

bool State::SetPaused(bool paused) {
  const bool was = paused_.exchange(paused);
  Poke();
  return was;
}

void State::SetPointerLocal(bool on) {
  pointerLocal_ = on;
  ++pointerChanges_;
  ShowPointer();
  Poke();
}

void State::SetRecording(bool on) {
  recording_ = on;
  ++pointerChanges_;
  ShowPointer();
  Poke();
}

void State::SetPreset(const std::string& name) {
  {
    MutexLock lock(mu_);
    preset_ = name;
  }
  Poke();
}

std::string State::Preset() const {
  MutexLock lock(mu_);
  return preset_;
}

void State::ShowPointer() const {
  if (!pointer_) return;
  // Two threads may show at once, the one with the older view last: it
  // sees the change it missed and shows again.
  for (uint64_t seen = pointerChanges_;; seen = pointerChanges_) {
    pointer_->SetPointerInFrame(!pointerLocal_ || recording_);
    if (pointerChanges_ == seen) return;
  }
}

}  // namespace yvo::stream
