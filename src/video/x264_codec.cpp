// x264 called directly, with the settings FFmpeg's libx264 wrapper gave it
// before: the same stream, bit for bit.
#include <libyuv.h>
#include <x264.h>

#include <string_view>

#include "video/internal/codec.h"

namespace yvo::video {
namespace {

constexpr int kColourBT601 = 6;  // primaries, transfer and matrix: SMPTE 170M

class X264Codec final : public Codec {
 public:
  ~X264Codec() override {
    if (enc_) x264_encoder_close(enc_);
    if (pictureAllocated_) x264_picture_clean(&pic_);
  }

  Result<> Open(const StreamSettings& s, const X264Step& step) {
    if (x264_param_default_preset(&p_, step.preset.c_str(), step.tune.empty() ? nullptr : step.tune.c_str()) < 0) {
      return Fail("unknown preset \"" + step.preset + "\" or tune \"" + step.tune + "\"");
    }
    p_.i_log_level = X264_LOG_NONE;
    p_.i_threads = step.threads;
    p_.i_width = s.opts.Width;
    p_.i_height = s.opts.Height;
    p_.i_csp = X264_CSP_I420;
    p_.i_fps_num = static_cast<uint32_t>(s.opts.FPS);
    p_.i_fps_den = 1;
    p_.i_timebase_num = 1;
    p_.i_timebase_den = 1'000'000;  // time stamps in microseconds
    p_.i_keyint_max = s.keyframeInterval;
    p_.i_bframe = 0;
    // libyuv's conversion is BT.601 with limited range; say so in the VUI.
    p_.vui.b_fullrange = 0;
    p_.vui.i_colorprim = p_.vui.i_transfer = p_.vui.i_colmatrix = kColourBT601;
    p_.rc.i_rc_method = X264_RC_ABR;
    // x264 can only change a VBV that existed from the start.
    setRate(s.rate);
    if (auto r = parse(step.params); !r) return r;
    if (x264_param_apply_profile(&p_, "baseline") < 0) return Fail("no baseline profile");
    enc_ = x264_encoder_open(&p_);
    if (!enc_) return Fail("x264 refused the settings");
    if (x264_picture_alloc(&pic_, X264_CSP_I420, s.opts.Width, s.opts.Height) < 0) return Fail("out of memory");
    pictureAllocated_ = true;
    return Ok();
  }

  Result<std::vector<Packet>> Encode(const Image& img, int64_t pts, const FrameSettings& frame) override {
    auto& i = pic_.img;
    if (libyuv::ABGRToI420(img.Pix.data(), img.Stride, i.plane[0], i.i_stride[0], i.plane[1], i.i_stride[1],
                           i.plane[2], i.i_stride[2], img.Width, img.Height) != 0) {
      return Fail("");
    }
    pic_.i_pts = pts;
    pic_.i_type = frame.keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic_.i_qpplus1 = frame.quantiser > 0 ? frame.quantiser + 1 : X264_QP_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(enc_, &nals, &count, &pic_, &out);
    if (size < 0) return Fail("x264_encoder_encode failed");
    if (size == 0 || count == 0) return std::vector<Packet>{};
    // x264 writes a frame's NAL units one after the other in one buffer.
    return std::vector<Packet>{{{nals[0].p_payload, static_cast<size_t>(size)}, out.b_keyframe != 0}};
  }

  void SetRate(const RateControl& rate) override {
    setRate(rate);
    x264_encoder_reconfig(enc_, &p_);
  }

 private:
  void setRate(const RateControl& r) {
    p_.rc.i_bitrate = static_cast<int>(r.bitrate / 1000);
    p_.rc.i_vbv_max_bitrate = static_cast<int>(r.maxRate / 1000);
    p_.rc.i_vbv_buffer_size = static_cast<int>(r.bufferBits / 1000);
  }

  // x264's own options, "key=value:key=value".
  Result<> parse(std::string_view params) {
    while (!params.empty()) {
      const size_t end = params.find(':');
      const std::string_view item = params.substr(0, end);
      params = end == std::string_view::npos ? std::string_view{} : params.substr(end + 1);
      const size_t eq = item.find('=');
      const std::string key(item.substr(0, eq));
      const std::string value(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
      if (x264_param_parse(&p_, key.c_str(), eq == std::string_view::npos ? nullptr : value.c_str()) != 0) {
        return Fail("x264 does not take \"" + std::string(item) + "\"");
      }
    }
    return Ok();
  }

  x264_param_t p_{};
  x264_picture_t pic_{};
  bool pictureAllocated_ = false;
  x264_t* enc_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Codec>> OpenX264(const StreamSettings& s, const X264Step& step) {
  auto c = std::make_unique<X264Codec>();
  if (auto r = c->Open(s, step); !r) return Fail(r.error());
  return std::unique_ptr<Codec>(std::move(c));
}

}  // namespace yvo::video
