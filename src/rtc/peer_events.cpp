/*
 * Turns the signals of webrtcbin, its data channels and its transports into calls and events on
 * one shared PeerEvents. WatchIce, WatchChannel and WatchPeer connect the handlers, and each
 * connection carries its own Bound. The handlers pass on local candidates and incoming messages,
 * or fire the open and done events. Candidates go through LocalCandidate, which may rename them,
 * to Hand, which runs the callback. The mids, the candidates handed out and the callback are
 * guarded by mu_, which is released while the callback runs.
 */
#include "rtc/internal/peer_events.h"

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "rtc/internal/gst_ref.h"

namespace yvo::rtc {
namespace {

// Handler data of one signal connection, freed with the connection.
struct Bound {
  // A strong reference: the PeerEvents lives at least as long as the connection whose handler uses
  // it.
  std::shared_ptr<PeerEvents> core;
  std::string label;
};

void Connect(gpointer obj, const char* signal, GCallback cb, std::shared_ptr<PeerEvents> core, std::string label = "") {
  ConnectWith(obj, signal, cb, Bound{std::move(core), std::move(label)});
}

void OnIceCandidate(GstElement*, guint mline, gchar* line, gpointer d) {
  auto* b = static_cast<Bound*>(d);
  // An empty line is not passed on as a candidate; the end of gathering is told by
  // OnGatheringState instead.
  if (!line || !*line) return;
  // The mid is nullopt when SetMids has not named this index.
  b->core->LocalCandidate(transport::Candidate{line, b->core->MidOf(mline), static_cast<uint16_t>(mline)});
}

void OnGatheringState(GstElement* webrtc, GParamSpec*, gpointer d) {
  auto* b = static_cast<Bound*>(d);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  // The order matters: the flag is touched only once gathering is complete, so earlier states do
  // not use it up. The exchange lets a single notification hand out the end marker, even if the
  // state is notified again.
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !b->core->gathered.exchange(true)) {
    b->core->LocalCandidate(std::nullopt);
  }
}

void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer d) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  // A disconnected state is passed over, since ICE can recover from it.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    static_cast<Bound*>(d)->core->done.Fire();
  }
}

// Only our own channels are used: one the console opens is closed at once
// (on the worker, away from the stack's thread).
void OnDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
  auto ref = Ref<GstWebRTCDataChannel>::Retain(ch);
  // Weak, because the queue belongs to the PeerEvents: a strong reference inside a queued task
  // would make the two keep each other alive until the task ran. The channel itself is held by ref
  // meanwhile.
  std::weak_ptr<PeerEvents> weak = static_cast<Bound*>(d)->core;
  static_cast<Bound*>(d)->core->tasks.TrySend([ref, weak] {
    gst_webrtc_data_channel_close(ref.get());
    // Keeps the closed channel referenced for as long as the PeerEvents holds its list. If that is
    // already gone, the reference ends with the task.
    if (auto core = weak.lock()) core->refused.push_back(ref);
  });
}

void OnMessageString(GstWebRTCDataChannel*, gchar* text, gpointer d) {
  auto* b = static_cast<Bound*>(d);
  if (b->label == "screen") return;
  // A null text counts as an empty message. The last argument of OfferIncoming is true for text
  // and false for binary data.
  const char* s = text ? text : "";
  OfferIncoming(b->core->in, b->label, Bytes(s, s + std::strlen(s)), true);
}

void OnMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer d) {
  auto* b = static_cast<Bound*>(d);
  if (b->label == "screen") return;
  gsize n = 0;
  // GLib may return null for an empty GBytes, so both that and a null message end up as empty
  // Bytes below, with n still 0.
  auto* p = data ? static_cast<const uint8_t*>(g_bytes_get_data(data, &n)) : nullptr;
  if (n > kMaxIncoming) {  // not even copied
    b->core->in.Dropped(b->label);
    return;
  }
  OfferIncoming(b->core->in, b->label, p ? Bytes(p, p + n) : Bytes(), false);
}

void OnScreenOpen(GstWebRTCDataChannel*, gpointer d) { static_cast<Bound*>(d)->core->open.Fire(); }

// webrtcbin keeps its connection state "connected" after the console's
// DTLS close and never looks at the SCTP association: watch the transports.
void OnTransportState(GObject* transport, GParamSpec*, gpointer d) {
  auto* b = static_cast<Bound*>(d);
  gint state = 0;
  g_object_get(transport, "state", &state, nullptr);
  bool ended = GST_IS_WEBRTC_DTLS_TRANSPORT(transport)
                   ? (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
                   : state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
  if (ended && !b->core->closing) b->core->done.Fire();
}

// libnice's keepalives are indications that expect no answer, so a console
// that vanishes without closing (a crash, a lost network) would never be
// noticed. Keepalive checks expect one: when they go unanswered the ICE
// transport fails, and with it the connection.
void CheckPeerAlive(GObject* dtls) {
  GstWebRTCICETransport* ice = nullptr;
  g_object_get(dtls, "transport", &ice, nullptr);
  if (!ice) return;
  // The properties are looked up before use because not every ICE element or agent has them;
  // without them the keepalives stay as they are.
  if (ice->src && g_object_class_find_property(G_OBJECT_GET_CLASS(ice->src), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice->src, "agent", &agent, nullptr);
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck")) {
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    }
    if (agent) g_object_unref(agent);
  }
  gst_object_unref(ice);
}

}  // namespace

// Once this returns, no call of the former callback is running: Hand copies the callback and
// counts the call under the same lock. It must not be called from inside the callback, as it would
// then wait for itself.
void PeerEvents::SetOnCandidate(transport::Transport::CandidateFn fn) {
  MutexLock l(mu_);
  onCandidate_ = std::move(fn);
  // The callback is a hand-off that never blocks: the wait is short.
  while (candidateCalls_ != 0) l.Wait(callDone_);
}

void PeerEvents::SetMids(std::vector<std::string> mids) {
  MutexLock l(mu_);
  mids_ = std::move(mids);
}

std::optional<std::string> PeerEvents::MidOf(guint mline) {
  MutexLock l(mu_);
  // Candidates may name an index beyond the known mids, or come before there are any.
  if (mline >= mids_.size()) return std::nullopt;
  return mids_[mline];
}

void PeerEvents::LocalCandidate(std::optional<transport::Candidate> c) {
  if (c) {
    MutexLock l(mu_);
    // Noted under the same lock that reads nameBy_. A concurrent NameCandidatesBy therefore either
    // finds the candidate in the list and hands it out again, or has set the name that is applied
    // here. The end marker is not noted.
    handedOut_.push_back(c->Candidate);
    if (nameBy_ && *nameBy_ < mids_.size()) {
      c->SDPMid = mids_[*nameBy_];
      c->SDPMLineIndex = static_cast<uint16_t>(*nameBy_);
    }
  }
  Hand(std::move(c));
}

// Renames later candidates and hands out the earlier ones again. With mids video0 and
// application1, index 1 repeats a candidate already sent for video0 under application1. An unknown
// index changes nothing.
void PeerEvents::NameCandidatesBy(guint mline) {
  std::vector<std::string> lines;
  std::optional<std::string> mid;
  {
    MutexLock l(mu_);
    if (mline >= mids_.size()) return;
    nameBy_ = mline;
    // Copied so that the lock is free before Hand, which takes it itself.
    lines = handedOut_;
    mid = mids_[mline];
  }
  for (auto& line : lines) Hand(transport::Candidate{std::move(line), mid, static_cast<uint16_t>(mline)});
}

void PeerEvents::Hand(std::optional<transport::Candidate> c) {
  transport::Transport::CandidateFn fn;
  {
    MutexLock l(mu_);
    if (!onCandidate_) return;
    fn = onCandidate_;
    // Counted before the lock is released, or SetOnCandidate could see zero and return while the
    // call is about to start.
    ++candidateCalls_;
  }
  // Runs without the lock, so the callback may itself cause calls that need mu_.
  fn(std::move(c));
  fn = nullptr;  // its captures go while its owner is still waited for
  MutexLock l(mu_);
  if (--candidateCalls_ == 0) callDone_.notify_all();
}

void WatchIce(GstElement* webrtc, const std::shared_ptr<PeerEvents>& core) {
  Connect(webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), core);
  Connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(OnGatheringState), core);
  Connect(webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), core);
  Connect(webrtc, "on-data-channel", G_CALLBACK(OnDataChannel), core);
}

void WatchChannel(GstWebRTCDataChannel* ch, const std::string& label, const std::shared_ptr<PeerEvents>& core) {
  Connect(ch, "on-message-string", G_CALLBACK(OnMessageString), core, label);
  Connect(ch, "on-message-data", G_CALLBACK(OnMessageData), core, label);
  if (label == "screen") Connect(ch, "on-open", G_CALLBACK(OnScreenOpen), core, label);
}

void WatchPeer(GstElement* webrtc, const std::shared_ptr<PeerEvents>& core) {
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  GObject* dtls = nullptr;
  // Each g_object_get gives a reference of our own, released below. Without a DTLS transport only
  // the SCTP state is watched.
  g_object_get(sctp, "transport", &dtls, nullptr);
  Connect(sctp, "notify::state", G_CALLBACK(OnTransportState), core);
  if (dtls) {
    Connect(dtls, "notify::state", G_CALLBACK(OnTransportState), core);
    CheckPeerAlive(dtls);
    g_object_unref(dtls);
  }
  g_object_unref(sctp);
}

}  // namespace yvo::rtc
