// Paces the bulk channels ("screen", "file") into SCTP, glued to the stack.
// SCTP keeps one send buffer for all channels that their buffered amounts
// do not show, and a control message waits behind whatever fills it: bulk
// messages wait in a BulkQueue instead, and Run hands them over while
// little waits inside SCTP, as a meter on sctpenc's output tells.
// Thread-safe; the SCTP probe holds it.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "rtc/internal/bulk_queue.h"
#include "rtc/internal/gst_ref.h"
#include "rtc/internal/sctp_meter.h"

namespace yvo::rtc {

class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  using Channel = Ref<GstWebRTCDataChannel>;

  // Hands `data` to the stack on `ch` now; it counts as waiting inside SCTP.
  // Both refuse a message over transport::kMaxMessage.
  Result<> SendNow(GstWebRTCDataChannel* ch, const Bytes& data, bool text);
  // Queues a bulk message for Run. A channel that is not open gives the
  // stack's own error at once.
  Result<> Enqueue(Channel ch, const std::string& label, const Bytes& data, bool text);
  // Bytes of `label`'s messages in the queue.
  uint64_t Queued(const std::string& label);
  // Drops every queued message.
  void Clear();

  // Meters what `sctpenc` sends; on the stack's thread, as it appears.
  void Watch(GstElement* sctpenc);
  // Hands queued messages to SCTP while little waits inside it, until `ctx`
  // ends, telling `handed` of each. On the owner's thread.
  using HandedFn = std::function<void(GstWebRTCDataChannel* ch, const std::string& label)>;
  void Run(const Context& ctx, const HandedFn& handed);

 private:
  static GstPadProbeReturn OnSctpOut(GstPad*, GstPadProbeInfo* info, gpointer d);
  void Meter(GstBuffer* buf);
  std::optional<BulkQueue<Channel>::Message> Next();

  Mutex mu_;  // guards queue_, meter_
  BulkQueue<Channel> queue_ YVO_GUARDED_BY(mu_);
  SctpMeter meter_ YVO_GUARDED_BY(mu_);
  Chan<int> drained_{1};  // SCTP sent something, or bulk data waits
};

}  // namespace yvo::rtc
