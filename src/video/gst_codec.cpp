// A GPU's H.264 encoder through GStreamer: appsrc ! videoconvert ! ELEMENT
// ! byte stream ! appsink, one frame in and its packet out per call.
// GStreamer's interface is the same on every release, and its VA and NVIDIA
// plugins offer their elements only where a device and its driver work.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "video/internal/codec.h"

namespace yvo::video {
namespace {

// The first frame also opens the device: time for its driver to load.
constexpr GstClockTime kFirstFrameWait = 3 * GST_SECOND;
constexpr GstClockTime kFrameWait = GST_SECOND;

class GstCodec final : public Codec {
 public:
  ~GstCodec() override {
    release();
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  Result<> Open(const StreamSettings& s, const GpuElement& element) {
    GstElementFactory* factory = gst_element_factory_find(element.name.c_str());
    if (!factory) return Fail("not on this machine (no device, driver or plugin for it)");
    gst_object_unref(factory);
    element_ = element;
    width_ = s.opts.Width;
    height_ = s.opts.Height;
    frameTime_ = GST_SECOND / static_cast<GstClockTime>(s.opts.FPS);
    // libyuv's conversion is BT.601 with limited range; videoconvert passes
    // NV12 through to an element that takes it.
    const std::string description =
        "appsrc name=src is-live=true format=time caps=video/x-raw,format=NV12,width=" + std::to_string(width_) +
        ",height=" + std::to_string(height_) + ",framerate=" + std::to_string(s.opts.FPS) +
        "/1,colorimetry=bt601 ! videoconvert ! " + element.name +
        " name=enc ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline"
        " ! appsink name=sink sync=false";
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (!pipeline_ || err) {
      std::string why = err ? err->message : "no pipeline";
      g_clear_error(&err);
      return Fail(why);
    }
    src_ = child("src");
    enc_ = child("enc");
    sink_ = child("sink");
    for (const auto& [key, value] : element_.settings) set(key, value);
    set(element_.keyframeInterval, std::to_string(s.keyframeInterval));
    SetRate(s.rate);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return Fail(pipelineError("could not start"));
    }
    return probe();
  }

  Result<std::vector<Packet>> Encode(const Image& img, int64_t pts, const FrameSettings& frame) override {
    release();
    if (frame.keyframe) {
      GstPad* pad = gst_element_get_static_pad(enc_, "src");
      gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      gst_object_unref(pad);
    }
    if (auto r = push(&img, static_cast<GstClockTime>(pts) * GST_USECOND + frameTime_); !r) return Fail(r.error());
    return pull(kFrameWait);
  }

  void SetRate(const RateControl& rate) override {
    set(element_.bitrate, std::to_string(rate.bitrate / element_.bitsPerUnit));
    set(element_.bufferSize, std::to_string(rate.bufferBits / element_.bitsPerUnit));
  }

 private:
  // The pipeline holds its elements: a borrowed pointer.
  GstElement* child(const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    gst_object_unref(e);
    return e;
  }

  // Settings another version of the element lacks are left out.
  void set(const std::string& key, const std::string& value) {
    if (key.empty() || !g_object_class_find_property(G_OBJECT_GET_CLASS(enc_), key.c_str())) return;
    gst_util_set_object_arg(G_OBJECT(enc_), key.c_str(), value.c_str());
  }

  // A black frame, which the device must encode before the stream is
  // taken: a driver that cannot do this stream fails here, and the next
  // engine gets it.
  Result<> probe() {
    if (auto r = push(nullptr, 0); !r) return r;
    auto packets = pull(kFirstFrameWait);
    if (!packets) return Fail(packets.error());
    if (packets->empty()) return Fail("wrote nothing for its first frame");
    return Ok();
  }

  // The frame as NV12 into the pipeline; black without one.
  Result<> push(const Image* img, GstClockTime pts) {
    const size_t luma = static_cast<size_t>(width_) * height_;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, luma * 3 / 2, nullptr);
    if (!buf) return Fail("out of memory");
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    if (img) {
      libyuv::ABGRToNV12(img->Pix.data(), img->Stride, map.data, width_, map.data + luma, width_, width_, height_);
    } else {
      std::fill(map.data, map.data + luma, uint8_t{16});
      std::fill(map.data + luma, map.data + map.size, uint8_t{128});
    }
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = frameTime_;
    if (gst_app_src_push_buffer(GST_APP_SRC(src_), buf) != GST_FLOW_OK) return Fail(pipelineError("stopped"));
    return Ok();
  }

  // The frame's packet, and any the element had kept back.
  Result<std::vector<Packet>> pull(GstClockTime wait) {
    std::vector<Packet> packets;
    for (GstClockTime timeout = wait;; timeout = 0) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout);
      if (!sample) break;
      held_.push_back({sample, {}});
      GstBuffer* buf = gst_sample_get_buffer(sample);
      if (!gst_buffer_map(buf, &held_.back().map, GST_MAP_READ)) {
        gst_sample_unref(sample);
        held_.pop_back();
        continue;
      }
      const GstMapInfo& m = held_.back().map;
      packets.push_back({{m.data, m.size}, !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)});
    }
    if (packets.empty()) {
      std::string why = pipelineError("");
      if (!why.empty()) return Fail(why);
    }
    return packets;
  }

  // The pipeline's first error since the last look, or `otherwise`.
  std::string pipelineError(const std::string& otherwise) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    std::string why = otherwise;
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* err = nullptr;
      gst_message_parse_error(m, &err, nullptr);
      if (err && why == otherwise) why = err->message;
      g_clear_error(&err);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return why;
  }

  void release() {
    for (auto& [sample, map] : held_) {
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
      gst_sample_unref(sample);
    }
    held_.clear();
    // The bus keeps what nobody pops: state changes, stream starts.
    if (GstBus* bus = pipeline_ ? gst_element_get_bus(pipeline_) : nullptr) {
      while (GstMessage* m = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(~GST_MESSAGE_ERROR))) {
        gst_message_unref(m);
      }
      gst_object_unref(bus);
    }
  }

  struct heldSample {
    GstSample* sample;
    GstMapInfo map;
  };

  GpuElement element_;
  int width_ = 0, height_ = 0;
  GstClockTime frameTime_ = 0;  // also the probe's place before the first frame
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;  // the pipeline holds these
  GstElement* enc_ = nullptr;
  GstElement* sink_ = nullptr;
  std::vector<heldSample> held_;  // mapped until the next call
};

}  // namespace

Result<std::unique_ptr<Codec>> OpenGstElement(const StreamSettings& s, const GpuElement& element) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  auto c = std::make_unique<GstCodec>();
  if (auto r = c->Open(s, element); !r) return Fail(r.error());
  return std::unique_ptr<Codec>(std::move(c));
}

}  // namespace yvo::video
