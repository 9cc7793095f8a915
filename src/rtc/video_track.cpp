#include "rtc/internal/video_track.h"

#include "rtc/internal/sdpcheck.h"

namespace yvo::rtc {
namespace {

const std::string kVideoCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e028,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
    "rtcp-fb-transport-cc=(boolean)true,"
    "extmap-1=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01,"
    "extmap-2=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

}  // namespace

VideoTrack AddVideoTrack(GstElement* pipe, GstElement* webrtc, uint32_t ssrc, Feedback& feedback) {
  GstCaps* prefs = gst_caps_from_string(kVideoCaps.c_str());
  // The SSRC goes into the copy used by the appsrc; the transceiver's codec preferences stay
  // without it.
  GstCaps* srcCaps = gst_caps_copy(prefs);
  gst_caps_set_simple(srcCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  VideoTrack out;
  if (sink && src) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs,
                   nullptr);
      g_object_set(sink, "msid", kStreamId, nullptr);
      // Stamped with the running time on entry: webrtcbin syncs on it.
      g_object_set(src, "caps", srcCaps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, nullptr);
      gst_bin_add(GST_BIN(pipe), src);
      GstPad* srcPad = gst_element_get_static_pad(src, "src");
      bool linked = gst_pad_link(srcPad, sink) == GST_PAD_LINK_OK && gst_element_sync_state_with_parent(src);
      if (linked) {
        // The bin holds its own reference to src, so the track takes another. The reference
        // g_object_get returned for trans passes to the track, which is why only the failed branch
        // unrefs it.
        out = {Ref<GstElement>::Retain(src), Ref<GstWebRTCRTPTransceiver>::Adopt(trans)};
        feedback.Attach(srcPad, out.src);
      } else {
        g_object_unref(trans);
      }
      gst_object_unref(srcPad);
      src = nullptr;  // the bin owns it now
    }
  }
  // Still set only if src never entered the bin. A new element's reference is floating, so it is
  // sunk before being dropped.
  if (src) gst_object_unref(gst_object_ref_sink(src));
  if (sink) gst_object_unref(sink);
  gst_caps_unref(srcCaps);
  gst_caps_unref(prefs);
  return out;
}

bool Accepted(const VideoTrack& track, const std::string& sdp) {
  if (!track.trans) return false;
  gchar* mid = nullptr;
  g_object_get(track.trans.get(), "mid", &mid, nullptr);
  // mid can be null before negotiation assigns one.
  bool accepted = VideoAccepted(sdp, mid ? mid : "");
  g_free(mid);
  return accepted;
}

}  // namespace yvo::rtc
