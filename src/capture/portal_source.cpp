#include "capture/portal_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "base/signal.h"

namespace yvo::capture {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstFrame = 2s;
// A still screen sends nothing; pipewiresrc then sends its last buffer
// again this often, so that a new consumer or a lost frame is made good.
constexpr int kKeepaliveMs = 500;
// A compositor or portal that goes away says nothing: no Closed signal, no
// error from the pipeline; only the keepalive's buffers stop. Ten missed
// keepalives: a desktop that is only slow (software rendering on a busy
// machine) is not taken for a stopped one.
constexpr auto kSilence = std::chrono::milliseconds(10 * kKeepaliveMs);

inline const Error ErrNotShared{"Varnelle can't read the screen: the desktop hasn't shared it"};

struct pipelineUnref {
  void operator()(GstElement* p) const {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
};
using pipelinePtr = std::unique_ptr<GstElement, pipelineUnref>;

// One frame as RGBA into `img`, from the packed 32-bit formats the desktop offers.
void toRGBA(const GstVideoFrame& f, Image& img) {
  img.Width = GST_VIDEO_FRAME_WIDTH(&f);
  img.Height = GST_VIDEO_FRAME_HEIGHT(&f);
  img.Stride = img.Width * 4;
  img.Pix.resize(size_t(img.Stride) * img.Height);
  const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0);
  switch (GST_VIDEO_FRAME_FORMAT(&f)) {
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:  // libyuv's "ARGB" is B, G, R, A in memory; its "ABGR" is R, G, B, A
      libyuv::ARGBToABGR(src, stride, img.Pix.data(), img.Stride, img.Width, img.Height);
      break;
    default:  // RGBx, RGBA
      for (int y = 0; y < img.Height; ++y)
        std::memcpy(img.Pix.data() + size_t(y) * img.Stride, src + size_t(y) * stride, size_t(img.Stride));
  }
}

// Frames handed out come back to be filled again once no one holds them:
// a new frame costs no allocation and no page faults.
constexpr size_t kBuffers = 4;

bool samePicture(const Image& a, const Image& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Pix == b.Pix;
}

}  // namespace

struct PortalSource::Impl {
  const std::shared_ptr<portal::Sharing> sharing;
  Chan<std::monostate> changes{1};  // a token after each new picture

  Mutex mu;  // guards everything below
  std::shared_ptr<portal::ScreenCast> session YVO_GUARDED_BY(mu);
  int selected YVO_GUARDED_BY(mu) = 0;
  pipelinePtr pipeline YVO_GUARDED_BY(mu);
  std::shared_ptr<const Image> latest YVO_GUARDED_BY(mu);
  Signal firstFrame YVO_GUARDED_BY(mu);
  std::optional<Error> failure YVO_GUARDED_BY(mu);  // the stream's error
  std::vector<std::shared_ptr<Image>> buffers YVO_GUARDED_BY(mu);
  Clock::time_point lastBuffer YVO_GUARDED_BY(mu) {};  // the newest buffer, a repeat or not

  // A buffer no one holds, or a new one when all are in use.
  std::shared_ptr<Image> freeBuffer() {
    MutexLock lock(mu);
    for (const auto& b : buffers)
      if (b.use_count() == 1) return b;
    auto b = std::make_shared<Image>();
    if (buffers.size() < kBuffers) buffers.push_back(b);
    return b;
  }

  // On the streaming thread: only converts and posts.
  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstVideoInfo info;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      std::shared_ptr<Image> img = self->freeBuffer();
      toRGBA(frame, *img);
      gst_video_frame_unmap(&frame);
      self->post(std::move(img));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  void post(std::shared_ptr<Image> img) {
    Signal first;
    bool changed = false;
    {
      MutexLock lock(mu);
      changed = !latest || !samePicture(*latest, *img);
      if (changed) latest = std::move(img);
      lastBuffer = Clock::now();
      first = firstFrame;
    }
    first.Fire();
    if (changed) changes.TrySend({});
  }

  // Builds and starts the pipeline of one stream; outside mu, since its
  // frames take it.
  Result<pipelinePtr> play(const Context& ctx, portal::ScreenCast& s, uint32_t node) {
    Result<Fd> fd = s.OpenPipeWire(ctx);
    if (!fd) return Fail(fd.error());
    GError* err = nullptr;
    const std::string description =
        "pipewiresrc name=src always-copy=false keepalive-time=" + std::to_string(kKeepaliveMs) +
        " ! video/x-raw,format={BGRx,BGRA,RGBx,RGBA} ! appsink name=sink max-buffers=1 drop=true sync=false";
    pipelinePtr p(gst_parse_launch(description.c_str(), &err));
    if (!p) {
      std::string why = err ? err->message : "no pipeline";
      g_clear_error(&err);
      return Fail("can't read the screen stream: " + why + " (is gstreamer1.0-pipewire installed?)");
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(p.get()), "src");
    const std::string path = std::to_string(node);
    g_object_set(src, "fd", fd->Release(), "path", path.c_str(), nullptr);
    gst_object_unref(src);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.get()), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Impl::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    if (gst_element_set_state(p.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return Fail("can't start the screen stream");
    return p;
  }

  // An error the pipeline reported since the last look. Every message is
  // taken: a bus nobody watches would keep them all.
  void collectFailure() YVO_REQUIRES(mu) {
    if (!pipeline) return;
    GstBus* bus = gst_element_get_bus(pipeline.get());
    while (GstMessage* m = gst_bus_pop(bus)) {
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        failure = Error(std::string("the screen stream failed: ") + (err ? err->message : "unknown error"));
        g_clear_error(&err);
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
        failure = ErrStreamStopped;
      }
      gst_message_unref(m);
    }
    gst_object_unref(bus);
  }

  // Stopping the pipeline waits for its streaming thread, which takes mu in
  // post: the caller lets it go outside.
  pipelinePtr takePipeline() YVO_REQUIRES(mu) { return std::move(pipeline); }
};

PortalSource::PortalSource(std::shared_ptr<portal::Sharing> sharing)
    : impl_(new Impl{.sharing = std::move(sharing)}) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

PortalSource::~PortalSource() { (void)Close(); }

Result<> PortalSource::Open() {
  std::shared_ptr<portal::ScreenCast> current = impl_->sharing->Current();
  if (!current) return Fail(ErrNotShared);
  const std::vector<portal::Stream> streams = current->Streams();
  if (streams.empty()) return Fail(ErrNotShared);
  pipelinePtr old;
  Signal first;
  uint32_t node = 0;
  {
    MutexLock lock(impl_->mu);
    if (impl_->pipeline && impl_->session == current) return Ok();
    old = impl_->takePipeline();
    impl_->session = current;
    if (impl_->selected < 0 || size_t(impl_->selected) >= streams.size()) impl_->selected = 0;
    node = streams[size_t(impl_->selected)].Node;
    impl_->firstFrame = Signal();
    impl_->latest.reset();
    impl_->lastBuffer = Clock::now();  // the silence counts from the start
    impl_->failure.reset();
    first = impl_->firstFrame;
  }
  old.reset();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFirstFrame);
  Result<pipelinePtr> playing = impl_->play(ctx, *current, node);
  if (!playing) return Fail(playing.error());
  {
    MutexLock lock(impl_->mu);
    impl_->pipeline = std::move(*playing);
  }
  // A first frame that is late comes to Grab later; one that never comes
  // is a stopped stream there.
  Timer limit(kFirstFrame);
  (void)yvo::Select(On(first), On(limit.Fired()));
  return Ok();
}

Result<std::shared_ptr<const Image>> PortalSource::Grab() {
  MutexLock lock(impl_->mu);
  if (!impl_->pipeline || !impl_->session) return Fail("capture not open");
  if (impl_->session->Closed().Fired()) return Fail(ErrStreamStopped);
  impl_->collectFailure();
  if (impl_->failure) return Fail(*impl_->failure);
  if (Clock::now() - impl_->lastBuffer > kSilence) return Fail(ErrStreamStopped);
  if (!impl_->latest) return Fail("no picture yet");
  return impl_->latest;
}

Chan<std::monostate> PortalSource::NewPictures() { return impl_->changes; }

Result<> PortalSource::Close() {
  pipelinePtr stopped;
  {
    MutexLock lock(impl_->mu);
    stopped = impl_->takePipeline();
    impl_->session.reset();
    impl_->latest.reset();
  }
  stopped.reset();
  impl_->sharing->End();
  return Ok();
}

std::vector<Monitor> PortalSource::Monitors() {
  std::shared_ptr<portal::ScreenCast> s = impl_->sharing->Current();
  std::vector<Monitor> mons;
  if (!s) return mons;
  for (const portal::Stream& st : s->Streams())
    mons.push_back(
        {.Index = int(mons.size()), .X = st.X, .Y = st.Y, .W = st.W, .H = st.H, .Primary = mons.empty()});
  return mons;
}

Result<> PortalSource::Select(int index) {
  const std::vector<Monitor> mons = Monitors();
  if (index < 0 || size_t(index) >= mons.size()) return Fail("no such monitor");
  pipelinePtr old;
  {
    MutexLock lock(impl_->mu);
    if (index == impl_->selected) return Ok();
    impl_->selected = index;
    old = impl_->takePipeline();  // Open starts the new monitor's stream
  }
  old.reset();
  return Open();
}

Monitor PortalSource::Current() {
  const std::vector<Monitor> mons = Monitors();
  MutexLock lock(impl_->mu);
  if (mons.empty()) return {};
  return mons[size_t(impl_->selected) < mons.size() ? size_t(impl_->selected) : 0];
}

}  // namespace yvo::capture
