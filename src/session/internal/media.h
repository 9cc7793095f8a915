// The media loops of one transport: the grab loop paces and scales the
// capture and hands the newest frame to the send loop through a one-slot
// mailbox; the send loop encodes and sends it. Private to the session package.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/image.h"
#include "base/json.h"
#include "capture/source.h"
#include "frames/frames.h"
#include "session/config.h"
#include "session/internal/hooks.h"
#include "session/internal/live_state.h"
#include "video/encoder.h"

namespace yvo::session {

inline constexpr uint64_t maxScreenBacklog = 2097152;  // bytes waiting on "screen" before stills pause
inline constexpr int basicModeFPS = 10;

// What the media loops of one transport use, made once by the capture loop.
struct mediaDeps {
  std::shared_ptr<capture::Source> source;
  video::Factory newVideo;
  int fps = 30;
  const liveState* live = nullptr;  // the live loop writes it; the media loops read it
  timings times;
  std::function<void(const std::string&)> status;
  std::function<void(Duration)> frameSent;  // may be empty
};

// One captured frame for the send loop.
struct grabbed {
  std::shared_ptr<Image> img;  // a buffer of the frame pool
  bool changed = false;        // differs from the frame pushed before
  double capMs = 0;            // grabbing and scaling, to the microsecond
  Clock::time_point grabStart{};
  bool key = false;            // to be encoded as a keyframe
};

// Keeps only the newest frame: an older one that was not taken is returned
// by put so its buffer goes back to the pool at once.
class mailbox {
 public:
  std::optional<grabbed> put(grabbed g);
  std::optional<grabbed> take();
  Chan<std::monostate> note{1};  // a token: a frame may be waiting

 private:
  std::mutex mu_;
  std::optional<grabbed> f_;  // guarded by mu_
};

// The statistics of one capture loop. Any thread.
class streamStats {
 public:
  void add(int64_t bytes, double capMs, double encMs);
  // The report over `since`; counts start again from zero.
  Json snapshot(Duration since);
  void setCapture(const std::string& name);
  void setStream(const std::string& encoder, int w, int h, int fps);
  void setTarget(int64_t bps);

 private:
  std::mutex mu_;  // guards every field below
  double capMs_ = 0, encMs_ = 0;
  int64_t frames_ = 0, bytes_ = 0;
  std::string encoder_, capture_;
  int64_t target_ = 0;
  int w_ = 0, h_ = 0, fps_ = 0;
};

// What the grab and send loops of one transport share. Keyframes are asked
// for one way only: the send loop posts on `keyWanted`, the grab loop
// answers with a frame marked `key`.
struct mediaShared {
  mediaShared(std::shared_ptr<Transport> t, bool video);
  std::shared_ptr<Transport> tr;
  mailbox box;
  Chan<std::shared_ptr<Image>> pool{4};  // frame buffers, made when first needed
  Chan<std::monostate> keyWanted{1};
  std::atomic<bool> useVideo;
  streamStats stats;
};

// Rounds half up to one decimal / four decimals (truncating toward zero).
double round1(double v);
double round4(double v);

// 0.12 bits per pixel and frame, held between 1 and 10 Mbit/s.
int64_t VideoBitrateCap(int w, int h, int fps);
// The encoder's first rate: the cap, at most 2.5 Mbit/s without an
// estimate, at most 90 % of a known estimate, at least 250 kbit/s.
int64_t startBitrate(int w, int h, int fps, BitrateSource* bw);
// adapt's target for the preset and the estimate.
int64_t adaptRate(int w, int h, int fps, const preset& p, BitrateSource* bw);
// A change of more than 10 %, or no rate yet.
bool worthChanging(int64_t rate, int64_t curRate);

// The frame rate for the preset, Config's FPS and the picture mode.
int grabRate(const preset& p, int configFPS, bool video);

// A periodic signal; ticks missed while busy are dropped.
class ticker {
 public:
  explicit ticker(Duration period) { reset(period); }
  void reset(Duration period);
  Signal Fired() const { return timer_->Fired(); }
  // Arms the next tick; call after each one.
  void advance();

 private:
  Duration period_{};
  Clock::time_point due_{};
  std::optional<Timer> timer_;
};

// Encodes `v` and sends it as text on "ctl"; errors are ignored.
void sendCtl(Transport& tr, const Json& v);

// Draws the pointer into the frames unless the console draws it, and
// always while recording; only for a source that reports the pointer.
void pointerInFrame(capture::Source* source, const liveState& live);

// Waits for the console's screen channel, opens the source and runs the
// grab and send loops side by side until `ctx` ends.
void captureLoop(const Context& ctx, const mediaDeps& md, const std::string& techName,
                 const std::shared_ptr<Transport>& tr);
void grabLoop(const mediaDeps& md, mediaShared& m, const Context& ctx);
void sendLoop(const mediaDeps& md, mediaShared& m, const Context& ctx);

}  // namespace yvo::session
