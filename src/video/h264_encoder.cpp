#include "video/h264_encoder.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}
#include <libyuv.h>

#include "base/mutex.h"
#include "video/annexb.h"
#include "video/internal/h264_probe.h"

namespace yvo::video {

namespace {

constexpr size_t kMaxAccessUnit = size_t{64} << 20;

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// libavcodec reports a missing driver or GPU on stderr at error level; we
// return those failures as values and try the next engine instead.
void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// x264's with the preset in use, which the statistics show as it moves.
std::string engineName(EngineKind k, const X264Step& step) {
  switch (k) {
    case EngineKind::VAAPI:
      return "H.264 on the GPU (VA-API)";
    case EngineKind::NVENC:
      return "H.264 on the GPU (NVENC)";
    case EngineKind::X264:
      break;
  }
  return "Software H.264 (x264 " + step.preset + ")";
}

std::string engineLabel(EngineKind k) {
  switch (k) {
    case EngineKind::VAAPI:
      return "VA-API";
    case EngineKind::NVENC:
      return "NVENC";
    case EngineKind::X264:
      break;
  }
  return "x264";
}

// The first render node a VA-API device opens on.
AVBufferRef* openRenderNode(std::string& why) {
  std::error_code ec;
  std::vector<std::string> nodes;
  for (const auto& ent : std::filesystem::directory_iterator("/dev/dri", ec)) {
    std::string name = ent.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(ent.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  if (nodes.empty()) {
    why = "no render node in /dev/dri";
    return nullptr;
  }
  for (const auto& node : nodes) {
    AVBufferRef* dev = nullptr;
    int rc = av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
    if (rc >= 0) return dev;
    why = node + ": " + avError(rc);
  }
  return nullptr;
}

}  // namespace

struct H264Encoder::Codec {
  EngineKind kind = EngineKind::X264;
  AVCodecContext* ctx = nullptr;
  AVBufferRef* device = nullptr;
  AVFrame* frame = nullptr;  // the converted picture, in system memory
  AVFrame* hw = nullptr;     // its copy on the GPU (VA-API)
  AVPacket* pkt = nullptr;
  Bytes sps, pps, out;  // out is reused from frame to frame
  size_t limit = kMaxAccessUnit;
  int64_t lastPts = std::numeric_limits<int64_t>::min();

  ~Codec() {
    av_packet_free(&pkt);
    av_frame_free(&hw);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    av_buffer_unref(&device);
  }
};

std::vector<X264Step> DefaultX264Steps() {
  return {{"ultrafast"}, {"ultrafast", "zerolatency", "me=hex:subme=2"}, {"veryfast", "zerolatency,psnr"}};
}

std::vector<Engine> DefaultEngines() {
  return {{EngineKind::VAAPI, "h264_vaapi"},
          {EngineKind::NVENC, "h264_nvenc"},
          {EngineKind::X264, "libx264", DefaultX264Steps()}};
}

namespace {

void setRate(AVCodecContext* ctx, int64_t b) {
  ctx->bit_rate = b;
  // A second of buffer at the rate: room for a keyframe. The peak rate is
  // the average itself, as any peak above it lets x264 spend at that peak
  // for as long as its whole history is under budget, which after the
  // network's estimate falls is tens of seconds.
  ctx->rc_max_rate = b;
  ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(b, std::numeric_limits<int>::max()));
}

// What every engine shares: size, timing, keyframe interval, profile, the
// colour description and the rate.
void setCommon(AVCodecContext* ctx, const Options& o) {
  ctx->width = o.Width;
  ctx->height = o.Height;
  ctx->time_base = AVRational{1, 1000000};
  ctx->framerate = AVRational{o.FPS, 1};
  ctx->gop_size = 30 * o.FPS;
  ctx->max_b_frames = 0;
  ctx->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  // libyuv's conversion is BT.601 with limited range; say so in the VUI.
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_primaries = AVCOL_PRI_SMPTE170M;
  ctx->color_trc = AVCOL_TRC_SMPTE170M;
  // x264 can only change a VBV that existed from the start, so every engine
  // gets the limit at creation as well as on each rate change.
  setRate(ctx, o.Bitrate);
}

// VA-API encodes from frames on the GPU: a pool of NV12 surfaces of the
// encoder's size, and the frame each picture is uploaded into.
Result<> setGpuFrames(H264Encoder::Codec& c, const Options& o) {
  AVBufferRef* frames = av_hwframe_ctx_alloc(c.device);
  if (!frames) return Fail("out of memory");
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = o.Width;
  fc->height = o.Height;
  fc->initial_pool_size = 4;
  int rc = av_hwframe_ctx_init(frames);
  if (rc < 0) {
    av_buffer_unref(&frames);
    return Fail(avError(rc));
  }
  c.ctx->hw_frames_ctx = frames;  // the context owns it now
  c.hw = av_frame_alloc();
  if (!c.hw) return Fail("out of memory");
  return Ok();
}

// The engine's own settings: pixel format and low-latency options.
Result<> setEngine(H264Encoder::Codec& c, const Options& o, const X264Step& step) {
  AVCodecContext* ctx = c.ctx;
  void* priv = ctx->priv_data;
  switch (c.kind) {
    case EngineKind::X264:
      ctx->pix_fmt = AV_PIX_FMT_YUV420P;
      ctx->thread_count = step.threads;
      av_opt_set(priv, "preset", step.preset.c_str(), 0);
      av_opt_set(priv, "tune", step.tune.c_str(), 0);
      if (!step.params.empty()) av_opt_set(priv, "x264-params", step.params.c_str(), 0);
      av_opt_set(priv, "profile", "baseline", 0);
      av_opt_set_int(priv, "forced-idr", 1, 0);
      break;
    case EngineKind::NVENC:
      ctx->pix_fmt = AV_PIX_FMT_YUV420P;
      av_opt_set(priv, "preset", "p1", 0);
      av_opt_set(priv, "tune", "ull", 0);
      av_opt_set(priv, "profile", "baseline", 0);
      av_opt_set(priv, "rc", "vbr", 0);
      av_opt_set_int(priv, "zerolatency", 1, 0);
      av_opt_set_int(priv, "delay", 0, 0);
      av_opt_set_int(priv, "forced-idr", 1, 0);
      break;
    case EngineKind::VAAPI:
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      av_opt_set_int(priv, "async_depth", 1, 0);
      return setGpuFrames(c, o);
  }
  return Ok();
}

Result<std::unique_ptr<H264Encoder::Codec>> openEngine(const Engine& e, const Options& o,
                                                       const X264Step& step) {
  const AVCodec* codec = avcodec_find_encoder_by_name(e.codec.c_str());
  if (!codec) return Fail("not in this libavcodec");
  auto c = std::make_unique<H264Encoder::Codec>();
  c->kind = e.kind;
  if (e.kind == EngineKind::VAAPI) {
    std::string why;
    c->device = openRenderNode(why);
    if (!c->device) return Fail(why);
  }
  c->ctx = avcodec_alloc_context3(codec);
  c->frame = av_frame_alloc();
  c->pkt = av_packet_alloc();
  if (!c->ctx || !c->frame || !c->pkt) return Fail("out of memory");
  setCommon(c->ctx, o);
  if (auto r = setEngine(*c, o, step); !r) return Fail(r.error());
  if (int rc = avcodec_open2(c->ctx, codec, nullptr); rc < 0) return Fail(avError(rc));

  c->frame->format = e.kind == EngineKind::VAAPI ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  c->frame->width = o.Width;
  c->frame->height = o.Height;
  if (int rc = av_frame_get_buffer(c->frame, 0); rc < 0) return Fail(avError(rc));
  return c;
}

}  // namespace

// Unchecked: it fills an encoder that no other thread can see yet.
Result<std::unique_ptr<H264Encoder>> NewH264On(const Options& in, std::span<const Engine> engines)
    YVO_NO_THREAD_SAFETY_ANALYSIS {
  if (in.Width <= 0 || in.Height <= 0 || in.Width % 2 != 0 || in.Height % 2 != 0) {
    return Fail("encoder size must be positive and even");
  }
  Options o = in;
  if (o.FPS <= 0) o.FPS = 30;
  if (o.Bitrate <= 0) o.Bitrate = 2'500'000;
  quietLibav();
  std::unique_ptr<H264Encoder> enc(new H264Encoder());
  enc->opts_ = o;
  for (const Engine& e : engines) {
    Engine engine = e;
    if (engine.steps.empty()) engine.steps = {X264Step{"ultrafast"}};
    auto c = openEngine(engine, o, engine.steps[0]);
    if (!c) {
      enc->skipped_.push_back(e.codec + ": " + c.error().Text());
      continue;
    }
    enc->codec_ = std::move(*c);
    if (e.kind == EngineKind::X264 && engine.steps.size() > 1) {
      enc->chooser_.emplace(static_cast<int>(engine.steps.size()), Duration(std::chrono::seconds(1)) / o.FPS,
                            engine.policy);
    }
    enc->engine_ = std::move(engine);
    enc->label_ = engineLabel(e.kind);
    return enc;
  }
  return Fail(ErrUnsupported);
}

Result<std::unique_ptr<Encoder>> NewH264(const Options& opts) {
  auto e = NewH264On(opts, DefaultEngines());
  if (!e) return Fail(e.error());
  return std::unique_ptr<Encoder>(std::move(*e));
}

H264Encoder::~H264Encoder() = default;

Result<std::vector<Bytes>> H264Encoder::Encode(const Image& img, Duration ts) {
  const int w = opts_.Width, h = opts_.Height;
  if (img.Width != w || img.Height != h || img.Stride < w * 4 ||
      img.Pix.size() < static_cast<size_t>(img.Stride) * (h - 1) + static_cast<size_t>(w) * 4) {
    return Fail("frame size does not match the encoder");
  }
  MutexLock lock(mu_);
  if (!codec_) return Fail("encoder closed");
  const auto start = Clock::now();
  Codec& c = *codec_;
  if (int64_t b = rate_.exchange(0); b > 0) setRate(c.ctx, b);
  const bool key = forceKey_.exchange(false);
  auto failed = [&](const std::string& why) YVO_REQUIRES(mu_) {
    // The receiver would miss this frame's reference: restart from a keyframe.
    forceKey_ = true;
    return Fail(label_ + " could not encode the frame" + (why.empty() ? "" : ": " + why));
  };

  AVFrame* f = c.frame;
  if (av_frame_make_writable(f) < 0) return failed("");
  int rc = c.kind == EngineKind::VAAPI
               ? libyuv::ABGRToNV12(img.Pix.data(), img.Stride, f->data[0], f->linesize[0], f->data[1],
                                    f->linesize[1], w, h)
               : libyuv::ABGRToI420(img.Pix.data(), img.Stride, f->data[0], f->linesize[0], f->data[1],
                                    f->linesize[1], f->data[2], f->linesize[2], w, h);
  if (rc != 0) return failed("");
  // Strictly increasing time stamps, in microseconds.
  int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(ts).count();
  if (c.lastPts != std::numeric_limits<int64_t>::min() && pts <= c.lastPts) pts = c.lastPts + 1;
  c.lastPts = pts;
  f->pts = pts;
  f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  AVFrame* send = f;
  if (c.kind == EngineKind::VAAPI) {
    av_frame_unref(c.hw);
    if (av_hwframe_get_buffer(c.ctx->hw_frames_ctx, c.hw, 0) < 0 ||
        av_hwframe_transfer_data(c.hw, f, 0) < 0) {
      return failed("");
    }
    c.hw->pts = pts;
    c.hw->pict_type = f->pict_type;
    send = c.hw;
  }
  if (rc = avcodec_send_frame(c.ctx, send); rc < 0) return failed(avError(rc));

  std::vector<Bytes> units;
  for (;;) {
    rc = avcodec_receive_packet(c.ctx, c.pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return failed(avError(rc));
    auto wrote = WriteAccessUnit({c.pkt->data, static_cast<size_t>(c.pkt->size)},
                                 (c.pkt->flags & AV_PKT_FLAG_KEY) != 0, c.sps, c.pps, c.out, c.limit);
    av_packet_unref(c.pkt);
    if (!wrote) return failed(wrote.error().Text());
    if (!c.out.empty()) units.emplace_back(c.out.begin(), c.out.end());
  }
  chooseStep(Clock::now() - start);
  return units;
}

void H264Encoder::chooseStep(Duration took) {
  if (!chooser_) return;
  const int step = chooser_->Next(took, Clock::now());
  if (step == step_) return;
  // The new step is a new stream, which starts with a keyframe; it goes on
  // at the rate in force and with the same limits.
  Options o = opts_;
  o.Bitrate = codec_->ctx->bit_rate;
  auto c = openEngine(engine_, o, engine_.steps[static_cast<size_t>(step)]);
  if (!c) {
    chooser_.reset();  // stay with the codec that works
    return;
  }
  (*c)->limit = codec_->limit;
  (*c)->lastPts = codec_->lastPts;
  codec_ = std::move(*c);
  step_ = step;
}

void H264Encoder::ForceKeyframe() { forceKey_ = true; }

void H264Encoder::SetBitrate(int64_t b) {
  if (b > 0) rate_ = b;
}

Result<> H264Encoder::Close() {
  MutexLock lock(mu_);
  codec_.reset();
  return Ok();
}

std::string H264Encoder::Name() {
  MutexLock lock(mu_);
  return engineName(engine_.kind, engine_.steps[static_cast<size_t>(step_)]);
}

X264Step H264Encoder::StepSettings() {
  MutexLock lock(mu_);
  return engine_.kind == EngineKind::X264 ? engine_.steps[static_cast<size_t>(step_)] : X264Step{};
}

RateControl h264Probe::rate(H264Encoder& e) {
  MutexLock lock(e.mu_);
  if (!e.codec_) return {};
  return {e.codec_->ctx->bit_rate, e.codec_->ctx->rc_max_rate, e.codec_->ctx->rc_buffer_size};
}

int h264Probe::keyframeInterval(H264Encoder& e) {
  MutexLock lock(e.mu_);
  return e.codec_ ? e.codec_->ctx->gop_size : 0;
}

int h264Probe::step(H264Encoder& e) {
  MutexLock lock(e.mu_);
  return e.step_;
}

void h264Probe::setMaxAccessUnit(H264Encoder& e, size_t bytes) {
  MutexLock lock(e.mu_);
  if (e.codec_) e.codec_->limit = bytes;
}

}  // namespace yvo::video
