#include "rtc/rtc.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "rtc/internal/channel_rooms.h"
#include "rtc/internal/channels.h"
#include "rtc/internal/feedback.h"
#include "rtc/internal/gst_ref.h"
#include "rtc/internal/negotiation.h"
#include "rtc/internal/offer.h"
#include "rtc/internal/packetizer.h"
#include "rtc/internal/pacer.h"
#include "rtc/internal/peer_events.h"
#include "rtc/internal/peer_watch.h"
#include "rtc/internal/video_track.h"

namespace yvo::rtc {
namespace {

using transport::Candidate;
using transport::ChannelMsg;
using transport::KeyframeToken;

bool IsFactory(GstElement* element, const char* name) {
  GstElementFactory* f = gst_element_get_factory(element);
  return f && std::strcmp(GST_OBJECT_NAME(f), name) == 0;
}

// What watches the elements webrtcbin makes as it needs them.
struct Watchers {
  std::shared_ptr<Pacer> pacer;
  std::shared_ptr<PeerWatch> peer;
};

// No UPnP port mappings on the customer's router: STUN and TURN are how
// the console reaches us, and a mapping would open a port nobody asked for
// (and leave libnice's discovery thread unjoined at exit). Set on the ICE
// agent as its first element appears, before gathering starts.
void NoPortMapping(GstElement* nicesrc) {
  GObject* agent = nullptr;
  g_object_get(nicesrc, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
}

void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer d) {
  auto* w = static_cast<Watchers*>(d);
  if (IsFactory(element, "nicesrc")) NoPortMapping(element);
  if (IsFactory(element, "srtpenc")) AllowResends(element);
  if (IsFactory(element, "sctpenc")) {
    w->pacer->Watch(element);
    w->peer->WatchSctpOut(element);
  }
  if (IsFactory(element, "sctpdec")) w->peer->WatchSctpIn(element);
}

void InitGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

class GstTransport final : public transport::Transport {
 public:
  GstTransport()
      : core_(std::make_shared<PeerEvents>()),
        feedback_(std::make_shared<Feedback>(core_->keyReq, core_->tasks)),
        pacer_(std::make_shared<Pacer>()),
        rooms_(std::make_shared<ChannelRooms>(pacer_)),
        peer_(std::make_shared<PeerWatch>()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    worker_ = std::jthread([core = core_, ctx] {
      while (true) {
        auto task = core->tasks.Recv(ctx);
        if (!task || !*task) return;
        (**task)();
      }
    });
    pacing_ = std::jthread([pacer = pacer_, rooms = rooms_, ctx] {
      pacer->Run(ctx, [&rooms](GstWebRTCDataChannel* ch, const std::string& label) { rooms->Handed(ch, label); });
    });
    watching_ = std::jthread([peer = peer_, core = core_, ctx] { peer->Run(ctx, *core); });
  }

  ~GstTransport() override {
    (void)Close();
    stop_();
    pacing_.join();
    watching_.join();
    worker_.join();
    // Tasks left behind hold stack objects whose handlers hold the core.
    while (core_->tasks.TryRecv()) {
    }
  }

  Result<std::string> Start(const std::vector<transport::ICEServer>& servers, CandidateFn onCandidate) override;
  Result<> SetAnswer(const std::string& sdp) override;
  Result<> AddCandidate(const Candidate& c) override;
  transport::Inbox Incoming() override { return core_->in; }
  Signal Done() override { return core_->done; }
  Result<> Close() override;
  Signal ScreenOpen() override { return core_->open; }
  bool HasVideo() override {
    MutexLock l(mu_);
    return static_cast<bool>(video_);
  }
  Chan<KeyframeToken> KeyframeRequests() override { return core_->keyReq; }
  Result<> SendVideo(const Bytes& accessUnit, Duration ts) override;
  Result<> SendScreen(const Bytes& chunk) override;
  Result<> Send(const std::string& label, const Bytes& data, bool text) override;
  // Bytes in our bulk queue and in the channel's own buffer.
  uint64_t Buffered() override { return ChannelBuffered("screen"); }
  uint64_t ChannelBuffered(const std::string& label) override;
  Signal Room(const std::string& label, uint64_t limit) override { return rooms_->Wait(Find(label), label, limit); }
  int64_t TargetBitrate() override;

 private:
  struct Peer {
    Ref<GstElement> pipe, webrtc;
  };

  Result<std::string> Offer(GstElement* webrtc);
  Ref<GstWebRTCDataChannel> Find(const std::string& label);
  // Stops every thread of the stack; false when the stack says it failed.
  static bool Stop(GstElement* pipe);

  std::shared_ptr<PeerEvents> core_;
  std::shared_ptr<Feedback> feedback_;
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<ChannelRooms> rooms_;
  std::shared_ptr<PeerWatch> peer_;
  CancelFunc stop_;
  std::jthread worker_;
  std::jthread pacing_;   // runs pacer_
  std::jthread watching_;  // runs peer_

  Negotiation negotiation_;
  Mutex mu_;  // guards pc_, screen_, video_, chans_, bwe_
  std::optional<Peer> pc_ YVO_GUARDED_BY(mu_);
  Ref<GstWebRTCDataChannel> screen_ YVO_GUARDED_BY(mu_);
  VideoTrack video_ YVO_GUARDED_BY(mu_);
  std::map<std::string, Ref<GstWebRTCDataChannel>> chans_ YVO_GUARDED_BY(mu_);
  bool bwe_ YVO_GUARDED_BY(mu_) = false;

  // SendVideo's own: one caller at a time.
  std::unique_ptr<VideoPacketizer> pay_;
  uint32_t ssrc_ = std::random_device{}();
};

Result<std::string> GstTransport::Start(const std::vector<transport::ICEServer>& servers, CandidateFn onCandidate) {
  InitGStreamer();
  core_->SetOnCandidate(std::move(onCandidate));
  auto pipe = Ref<GstElement>::Adopt(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* made = gst_element_factory_make("webrtcbin", nullptr);
  if (!made) return Fail("the WebRTC stack (webrtcbin) is not installed");
  gst_bin_add(GST_BIN(pipe.get()), made);
  auto webrtc = Ref<GstElement>::Retain(made);

  g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  auto uris = ToIceURIs(servers);
  if (!uris.stun.empty()) g_object_set(webrtc.get(), "stun-server", uris.stun.c_str(), nullptr);
  for (const auto& t : uris.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc.get(), "add-turn-server", t.c_str(), &ok);
  }
  WatchIce(webrtc.get(), core_);
  ConnectWith(pipe.get(), "deep-element-added", G_CALLBACK(OnDeepElementAdded), Watchers{pacer_, peer_});

  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    Stop(pipe.get());
    return Fail("could not start the WebRTC stack");
  }
  std::map<std::string, Ref<GstWebRTCDataChannel>> chans;
  if (auto r = CreateChannels(webrtc.get(), core_, *rooms_, chans); !r) {
    Stop(pipe.get());
    return Fail(r.error());
  }
  VideoTrack video = AddVideoTrack(pipe.get(), webrtc.get(), ssrc_, *feedback_);
  auto offer = Offer(webrtc.get());
  if (!offer) {
    Stop(pipe.get());
    return Fail(offer.error());
  }
  WatchPeer(webrtc.get(), core_);
  feedback_->Watch(webrtc.get());
  peer_->WatchRtcp(webrtc.get());

  MutexLock l(mu_);
  screen_ = chans["screen"];
  video_ = video;
  chans_ = std::move(chans);
  bwe_ = true;
  pc_ = Peer{pipe, webrtc};
  negotiation_.Offered(*offer);
  return offer;
}

// Makes the offer, fixes what the stack cannot say itself, and sets it as
// the local description (which starts gathering).
Result<std::string> GstTransport::Offer(GstElement* webrtc) {
  Signal made;
  PromisePtr p = NewPromise(made);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, p.get());
  auto reply = Await(p.get(), made, core_->done, "could not make the offer");
  if (!reply) return Fail(reply.error());
  GstWebRTCSessionDescription* desc = nullptr;
  if (!*reply || !gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr)) {
    return Fail("could not make the offer");
  }
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string sdp = FixOffer(text, kPayloadType, kStreamId, kTrackId);
  g_free(text);
  gst_webrtc_session_description_free(desc);

  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return Fail("could not read our own offer");
  core_->SetMids(Mids(sdp));
  desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  Signal set;
  PromisePtr p2 = NewPromise(set);
  g_signal_emit_by_name(webrtc, "set-local-description", desc, p2.get());
  gst_webrtc_session_description_free(desc);
  if (auto r = Await(p2.get(), set, core_->done, "could not set the local description"); !r) return Fail(r.error());
  return sdp;
}

Result<> GstTransport::SetAnswer(const std::string& sdp) {
  Ref<GstElement> webrtc;
  {
    MutexLock l(mu_);
    if (!pc_) return Fail("not started");
    webrtc = pc_->webrtc;
  }
  // Checked, and rewritten where the stack would abort on it, first.
  auto answer = negotiation_.Answered(sdp);
  if (!answer) return Fail(answer.error());
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(answer->sdp.c_str(), &msg) != GST_SDP_OK) return Fail("could not read the answer");
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  Signal set;
  PromisePtr p = NewPromise(set);
  g_signal_emit_by_name(webrtc.get(), "set-remote-description", desc, p.get());
  gst_webrtc_session_description_free(desc);
  if (auto r = Await(p.get(), set, core_->done, "could not set the answer"); !r) return Fail(r.error());
  if (answer->consoleTransport) core_->NameCandidatesBy(*answer->consoleTransport);

  VideoTrack video;
  {
    MutexLock l(mu_);
    video = video_;
  }
  if (!video || Accepted(video, answer->sdp)) return Ok();
  MutexLock l(mu_);
  if (video_.src.get() == video.src.get()) video_ = {};
  return Ok();
}

Result<> GstTransport::AddCandidate(const Candidate& c) {
  Ref<GstElement> webrtc;
  {
    MutexLock l(mu_);
    if (!pc_) return Fail("not started");
    webrtc = pc_->webrtc;
  }
  // Multicast DNS names are not resolved: such candidates are dropped.
  if (c.Candidate.empty() || IsMDNSCandidate(c.Candidate)) return Ok();
  auto mline = negotiation_.CandidateMLine(c);
  if (!mline) return Fail(mline.error());
  g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", guint{*mline}, c.Candidate.c_str());
  return Ok();
}

Ref<GstWebRTCDataChannel> GstTransport::Find(const std::string& label) {
  MutexLock l(mu_);
  auto it = chans_.find(label);
  return it == chans_.end() ? Ref<GstWebRTCDataChannel>() : it->second;
}

Result<> GstTransport::Send(const std::string& label, const Bytes& data, bool text) {
  auto ch = Find(label);
  if (!ch) return Fail("no such channel");
  if (IsBulk(label)) return pacer_->Enqueue(std::move(ch), label, data, text);
  return pacer_->SendNow(ch.get(), data, text);
}

Result<> GstTransport::SendScreen(const Bytes& chunk) {
  Ref<GstWebRTCDataChannel> ch;
  {
    MutexLock l(mu_);
    ch = screen_;
  }
  if (!ch) return Fail("not started");
  return pacer_->Enqueue(std::move(ch), "screen", chunk, false);
}

uint64_t GstTransport::ChannelBuffered(const std::string& label) {
  auto ch = Find(label);
  return ch ? rooms_->Buffered(ch.get(), label) : 0;
}

Result<> GstTransport::SendVideo(const Bytes& accessUnit, Duration ts) {
  Ref<GstElement> src;
  {
    MutexLock l(mu_);
    src = video_.src;
  }
  if (!src) return Fail("no video track");
  if (!pay_) pay_ = std::make_unique<VideoPacketizer>(
      kPayloadType, ssrc_, VideoPacketizer::Extensions{.twcc = kTwccExtId, .playoutDelay = kPlayoutDelayExtId});
  return pay_->Send(accessUnit, ts, [&](Bytes packet) {
    auto sent = feedback_->Send(src.get(), pay_->LastSeq(), std::move(packet));
    if (sent) peer_->SentVideo();
    return sent;
  });
}

int64_t GstTransport::TargetBitrate() {
  {
    MutexLock l(mu_);
    if (!bwe_) return 0;
  }
  return feedback_->VideoTarget();
}

bool GstTransport::Stop(GstElement* pipe) {
  return gst_element_set_state(pipe, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
}

Result<> GstTransport::Close() {
  std::optional<Peer> pc;
  {
    MutexLock l(mu_);
    pc = std::exchange(pc_, std::nullopt);
    screen_ = {};
    video_ = {};
    chans_.clear();
    bwe_ = false;
  }
  pacer_->Clear();
  rooms_->Close();
  feedback_->Detach();
  if (!pc) return Ok();
  core_->closing = true;
  bool stopped = Stop(pc->pipe.get());
  core_->SetOnCandidate(nullptr);  // the session's callback may hold the session
  // webrtcbin does not report "closed" when it is torn down: say it here.
  core_->done.Fire();
  if (!stopped) return Fail("could not stop the WebRTC stack");
  return Ok();
}

}  // namespace

std::shared_ptr<transport::Transport> New() { return std::make_shared<GstTransport>(); }

}  // namespace yvo::rtc
