#include "rtc/internal/channels.h"

#include <array>

namespace yvo::rtc {
namespace {

struct Channel {
  const char* label;
  bool ordered;
  int maxRetransmits;  // -1: reliable
};
// In creation order; "screen" last.
constexpr std::array<Channel, 5> kChannels{{
    {"ctl", true, -1},
    {"ptr", false, 0},
    {"file", true, -1},
    {"term", true, -1},
    {"screen", true, -1},
}};

}  // namespace

bool IsBulk(const std::string& label) { return label == "screen" || label == "file"; }

Result<> CreateChannels(GstElement* webrtc, const std::shared_ptr<PeerEvents>& core, ChannelRooms& rooms,
                        std::map<std::string, Ref<GstWebRTCDataChannel>>& chans) {
  for (const auto& c : kChannels) {
    GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, c.ordered, nullptr);
    if (c.maxRetransmits >= 0) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, c.maxRetransmits, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", c.label, opts, &ch);
    gst_structure_free(opts);
    if (!ch) return Fail(std::string("could not create the data channel \"") + c.label + "\"");
    auto ref = Ref<GstWebRTCDataChannel>::Adopt(ch);
    WatchChannel(ch, c.label, core);
    rooms.Watch(ch, c.label);
    chans[c.label] = ref;
  }
  return Ok();
}

}  // namespace yvo::rtc
