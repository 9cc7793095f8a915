// The remote input of one portal session on its way to the desktop, one call
// at a time. The queue keeps what a person's input needs: a release is
// never lost, pointer motion that piles up merges into its newest position,
// and what reached the desktop is tracked, so that releasing everything also
// repairs a release the desktop never took. Pure: the session sends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace yvo::portal {

struct InputEvent {
  // Nudge: a relative motion by nothing, which makes the desktop's virtual
  // pointer without moving it.
  enum class Kind { Motion, Nudge, Button, Axis, Keycode, Keysym };
  Kind kind = Kind::Motion;
  uint32_t node = 0;  // Motion: the stream, at x, y in its pixels
  double x = 0, y = 0;
  int32_t code = 0;  // Button, Keycode, Keysym; Axis: 0 vertical, 1 horizontal
  int32_t steps = 0;  // Axis
  bool down = false;  // Button, Keycode, Keysym

  bool Pressable() const { return kind == Kind::Button || kind == Kind::Keycode || kind == Kind::Keysym; }
  bool Release() const { return Pressable() && !down; }
  bool Press() const { return Pressable() && down; }
  std::pair<Kind, int32_t> Key() const { return {kind, code}; }
};

class InputQueue {
 public:
  // At most `capacity` calls wait; `roomWait` bounds a wait for room on a
  // desktop that takes no calls.
  InputQueue(size_t capacity, Duration roomWait) : capacity_(capacity), roomWait_(roomWait) {}

  // Queues `e`. Motion replaces a motion at the end of the queue. Any other
  // call waits for room until the queue is closed or the bound passes (no
  // wait again until the desktop takes a call); then a release goes in all
  // the same, anything else is dropped (false).
  bool Push(const InputEvent& e);
  // Queues, without waiting, a release of everything the desktop has down
  // from us or will have once the queue reached it: keys, then modifiers,
  // then buttons.
  void ReleaseAll();

  // The sender's side: the next call, waiting until there is one; empty
  // once closed. Done says whether the desktop took that call.
  std::optional<InputEvent> Next();
  void Done(bool reached);
  // How many calls wait.
  size_t Len();
  // Ends every wait; nothing more is queued or taken.
  void Close();

 private:
  bool put(const InputEvent& e) YVO_REQUIRES(mu_);

  const size_t capacity_;
  const Duration roomWait_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<InputEvent> queued_ YVO_GUARDED_BY(mu_);
  std::optional<InputEvent> sending_ YVO_GUARDED_BY(mu_);
  std::set<std::pair<InputEvent::Kind, int32_t>> down_ YVO_GUARDED_BY(mu_);  // pressed at the desktop
  bool stalled_ YVO_GUARDED_BY(mu_) = false;  // a wait for room ran out; the desktop took nothing since
  bool closed_ YVO_GUARDED_BY(mu_) = false;
};

}  // namespace yvo::portal
