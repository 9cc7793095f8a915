// The clipboard both ways: the technician's "clip" sets it, and a watcher
// sends the customer's copies, never echoing the technician's own.
#pragma once

#include <cstdint>
#include <thread>

#include "base/mutex.h"
#include "control/internal/env.h"
#include "control/internal/msg.h"

namespace yvo::control {

class ClipboardSync {
 public:
  // Starts the watcher when the handler has a Clipboard.
  explicit ClipboardSync(Env& env);
  ~ClipboardSync() { Wait(); }
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // "clip": sets the customer's clipboard.
  void Clip(const ctlMsg& m) YVO_EXCLUDES(mu_);
  // Waits for the watcher, which ends with the handler's context.
  void Wait();

 private:
  void watch() YVO_EXCLUDES(mu_);
  // Whether the clipboard changed since the last look, with no "clip"
  // overlapping the reading.
  bool changed() YVO_EXCLUDES(mu_);

  Env& env_;
  Mutex mu_;
  uint32_t last_ YVO_GUARDED_BY(mu_) = 0;
  bool setting_ YVO_GUARDED_BY(mu_) = false;  // "clip" is setting the clipboard: the watcher skips
  uint64_t sets_ YVO_GUARDED_BY(mu_) = 0;     // counts "clip" sets, so a reading that overlaps one is dropped
  std::jthread watcher_;
};

}  // namespace yvo::control
