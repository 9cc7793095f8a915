// The media path of one connection to the console: waits for the console's
// screen channel, opens the screen source, then grabs, scales, encodes and
// sends its frames until the context ends. The session's live loop runs it
// once per transport and changes its State; benchmarks run it alone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "capture/source.h"
#include "transport/transport.h"
#include "video/encoder.h"

namespace yvo::stream {

// The media path's waits. Tests shorten them; the values are the product's.
struct Timings {
  Duration StillPush = std::chrono::seconds(1);        // a still screen is pushed this often
  Duration StatEvery = std::chrono::seconds(1);        // statistics period
  Duration TopFirst = std::chrono::milliseconds(250);  // first refinement after the last change
};

// What the session changes while the media path runs; each change wakes the
// grab loop, so that it shows at once. Outlives every Run it is given to.
// Any thread.
class State {
 public:
  // `pointer`: the source's pointer reports, if it has them. It is told at
  // once whether to draw the pointer into the frames.
  explicit State(std::shared_ptr<capture::PointerSource> pointer = nullptr);

  // Returns what it was before.
  bool SetPaused(bool paused);
  // The console draws the pointer itself; each new transport starts without.
  void SetPointerLocal(bool on);
  void SetRecording(bool on);
  // A name that is not a preset counts as "auto".
  void SetPreset(const std::string& name);
  // Something to show at once (another monitor).
  void Poke() { wake_.TrySend({}); }

  bool Paused() const { return paused_; }
  bool PointerLocal() const { return pointerLocal_; }
  bool Recording() const { return recording_; }
  std::string Preset() const;
  capture::PointerSource* Pointer() const { return pointer_.get(); }
  // Receives a token after each change.
  Chan<std::monostate> Wake() const { return wake_; }
  // Draws the pointer into the frames unless the console draws it, and
  // always while recording; from any thread, the last call made after the
  // last change tells the source what that change wants.
  void ShowPointer() const;

 private:
  const std::shared_ptr<capture::PointerSource> pointer_;
  std::atomic<bool> pointerLocal_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> pointerChanges_{0};  // of pointerLocal_ and recording_
  Chan<std::monostate> wake_{1};
  mutable Mutex mu_;
  std::string preset_ YVO_GUARDED_BY(mu_) = "auto";
};

// What the media path uses; the same for every transport of a session.
struct Deps {
  std::shared_ptr<capture::Source> Source;  // none: nothing is sent
  video::Factory NewVideo;                  // empty: still frames only
  int FPS = 30;
  const State* Live = nullptr;  // required
  Timings Times;
  std::string TechName;  // in the customer's status line
  // Texts for the customer's window, from the media threads.
  std::function<void(const std::string&)> ShowStatus = [](const std::string&) {};
  // Told, after the last SendVideo of a newly grabbed frame, how long ago
  // its grab began (benchmarks measure the path with it). May be empty.
  std::function<void(Duration)> FrameSent;
};

// When the next refinement of a still picture may go, after one of `bytes`:
// once those have left at the encoder's rate, and no sooner than `atLeast`.
Duration RefineAfter(int64_t bytes, int64_t bitsPerSecond, Duration atLeast);

// Runs the media path over `tr` until `ctx` ends; `estimate` is the
// transport's bandwidth estimate, if it has one. Both outlive the call.
void Run(const Context& ctx, const Deps& d, transport::Transport& tr, transport::BitrateSource* estimate);

}  // namespace yvo::stream
