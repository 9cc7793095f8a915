// The send loop: encodes the newest frame as H.264 while video works, or as
// still chunks in basic picture mode; refines the last picture once it
// stands still, so that it sharpens; follows the bandwidth estimate; reports
// statistics.
#include <algorithm>
#include <chrono>

#include "frames/frames.h"
#include "stream/internal/loops.h"
#include "stream/internal/rate.h"
#include "stream/internal/ticker.h"

namespace yvo::stream {
namespace {

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class sender {
 public:
  sender(const Deps& d, loopShared& m) : d_(d), live_(*d.Live), m_(m), keys_(m.tr.KeyframeRequests()) {}

  void run(const Context& ctx) {
    ticker statTick(d_.Times.StatEvery);
    Chan<transport::KeyframeToken> noKeys;
    for (;;) {
      Signal top = top_ ? top_->Fired() : never_;
      auto keyRequest = keys_.value_or(noKeys).OnRecv([&](std::optional<transport::KeyframeToken> t) {
        if (!t) keys_.reset();  // the transport takes no more requests
      });
      // The end first: when encoding is slower than the frames come, a
      // frame is always waiting and would hide it.
      size_t got = Select(On(ctx.Done()), m_.box.note.OnRecv({}), On(top), On(statTick.Fired()), keyRequest);
      switch (got) {
        case 0:
          closeEncoder();
          return;
        case 1:
          onFrame();
          break;
        case 2:
          onTopoff();
          break;
        case 3:
          onStats();
          statTick.advance();
          break;
        default:
          onKeyframeRequest();
          break;
      }
    }
  }

 private:
  void onFrame() {
    auto g = m_.box.take();
    if (!g) return;
    if (live_.Paused()) {
      m_.pool.TrySend(std::move(g->img));
      return;
    }
    sendFrame(*g->img, g->capMs, g->grabStart, g->key);
    if (last_) m_.pool.TrySend(std::move(last_));
    last_ = std::move(g->img);
    // At the capped rate the first encoding of a change is coarse: once the
    // picture has stood still a moment, it is refined step by step until
    // the encoder makes it no finer, and then a still screen costs nothing.
    if (g->changed) top_.emplace(d_.Times.TopFirst);
  }

  void onTopoff() {
    top_.reset();
    if (!last_ || !m_.useVideo || live_.Paused()) return;
    // The encoder's rate control gives each refinement a frame's share of the
    // rate: at the frame rate, they use all of it.
    const Duration framePeriod = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(vfps_, 1);
    if (int64_t bytes = refine(*last_); bytes > 0) top_.emplace(RefineAfter(bytes, curRate_, framePeriod));
  }

  void onStats() {
    // The encoder's name follows its settings (x264 moves between presets).
    if (venc_) m_.stats.setStream(venc_->Name(), vw_, vh_, vfps_);
    auto now = Clock::now();
    Json report = m_.stats.snapshot(now - lastStat_);
    report["preset"] = live_.Preset();
    transport::SendCtl(m_.tr, report);
    lastStat_ = now;
  }

  // The grab loop answers with a frame marked as a keyframe.
  void onKeyframeRequest() {
    if (keys_) m_.keyWanted.TrySend({});
  }

  // grabStart: when the frame's grab began; none for a re-send.
  bool sendFrame(const Image& f, double capMs, Clock::time_point grabStart, bool key) {
    if (m_.useVideo && sendVideo(f, capMs, grabStart, key)) return true;
    return sendStill(f, capMs);
  }

  // False when video is not or no longer used: the frame goes as a still.
  bool sendVideo(const Image& f, double capMs, Clock::time_point grabStart, bool key) {
    bool fresh = false;
    if (int fps = m_.fps; !venc_ || f.Width != vw_ || f.Height != vh_ || fps != vfps_) {
      if (!makeEncoder(f.Width, f.Height, fps)) return false;
      fresh = true;
    }
    adapt(false);
    if (key || fresh) venc_->ForceKeyframe();  // a new encoder starts with one
    Duration ts = Clock::now() - start_;
    auto encStart = Clock::now();
    auto units = venc_->Encode(f, ts);
    return deliver(units, ts, capMs, millisSince(encStart), grabStart).has_value();
  }

  // The picture last sent again, finer: the bytes sent; 0 once the encoder
  // makes it no finer (or video stopped).
  int64_t refine(const Image& f) {
    if (!venc_ || f.Width != vw_ || f.Height != vh_) return 0;
    adapt(false);
    Duration ts = Clock::now() - start_;
    auto encStart = Clock::now();
    auto units = venc_->Refine(f, ts);
    if (units && units->empty()) return 0;
    return deliver(units, ts, 0, millisSince(encStart), {}).value_or(0);
  }

  // Sends what the encoder made: the bytes sent, none when video is no
  // longer used. grabStart: when the frame's grab began; none for a refinement.
  std::optional<int64_t> deliver(const Result<std::vector<Bytes>>& units, Duration ts, double capMs, double encMs,
                                 Clock::time_point grabStart) {
    if (!units) {
      toJPEG("video encoder stopped");
      return std::nullopt;
    }
    int64_t bytes = 0;
    bool failed = false;
    for (const Bytes& au : *units) {
      if (!m_.tr.SendVideo(au, ts)) {
        failed = true;
        break;
      }
      bytes += static_cast<int64_t>(au.size());
    }
    // A frame that failed is dropped and the next goes out normally; ten in
    // a row mean the video track is gone, and stills still get through.
    sendFails_ = failed ? sendFails_ + 1 : 0;
    if (sendFails_ >= 10) {
      toJPEG("video stream failed");
      return std::nullopt;
    }
    m_.stats.add(bytes, capMs, encMs);
    if (!failed && d_.FrameSent && grabStart != Clock::time_point{}) d_.FrameSent(Clock::now() - grabStart);
    return bytes;
  }

  bool makeEncoder(int w, int h, int fps) {
    closeEncoder();
    auto enc = d_.NewVideo({.Width = w, .Height = h, .FPS = fps, .Bitrate = startBitrate(w, h, fps, m_.bw)});
    if (!enc || !*enc) {
      toJPEG("no video encoder on this computer");
      return false;
    }
    venc_ = std::move(*enc);
    vw_ = w, vh_ = h, vfps_ = fps;
    curRate_ = 0;
    m_.stats.setStream(venc_->Name(), w, h, fps);
    adapt(true);
    return true;
  }

  bool sendStill(const Image& f, double capMs) {
    if (m_.tr.Buffered() > maxScreenBacklog) return false;
    auto start = Clock::now();
    auto chunks = jpeg_.Encode(f);
    if (!chunks) return false;
    int64_t bytes = 0;
    for (const Bytes& c : *chunks) {
      if (!m_.tr.SendScreen(c)) break;
      bytes += static_cast<int64_t>(c.size());
    }
    m_.stats.setStream("JPEG (basic mode)", f.Width, f.Height, basicModeFPS);
    m_.stats.add(bytes, capMs, millisSince(start));
    return true;
  }

  // Basic picture mode for the rest of this capture loop.
  void toJPEG(const std::string& reason) {
    closeEncoder();
    m_.useVideo = false;
    d_.ShowStatus("Using basic picture mode (" + reason + ").");
  }

  void adapt(bool force) {
    auto now = Clock::now();
    if (!force && now - lastAdapt_ < std::chrono::milliseconds(500)) return;
    lastAdapt_ = now;
    int64_t rate = adaptRate(vw_, vh_, vfps_, presetNamed(live_.Preset()), m_.bw);
    if (!force && !worthChanging(rate, curRate_)) return;
    venc_->SetBitrate(rate);
    curRate_ = rate;
    m_.stats.setTarget(rate);
  }

  void closeEncoder() {
    if (venc_) (void)venc_->Close();
    venc_.reset();
  }

  const Deps& d_;
  const State& live_;
  loopShared& m_;
  std::optional<Chan<transport::KeyframeToken>> keys_;
  std::unique_ptr<video::Encoder> venc_;
  int vw_ = 0, vh_ = 0, vfps_ = 0;
  int64_t curRate_ = 0;
  Clock::time_point lastAdapt_{};
  int sendFails_ = 0;
  frames::Encoder jpeg_ = frames::NewEncoder();
  std::shared_ptr<Image> last_;
  std::optional<Timer> top_;
  Signal never_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastStat_ = Clock::now();
};

}  // namespace

void sendLoop(const Deps& d, loopShared& m, const Context& ctx) { sender(d, m).run(ctx); }

}  // namespace yvo::stream
