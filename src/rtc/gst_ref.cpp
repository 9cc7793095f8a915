/*
 * Turns the stack's promises, errors and references into values a caller can wait on or own.
 * NewPromise and Await work as a pair on one signal: the promise fires it, and Await wakes on it
 * and reads the reply.
 */
#include "rtc/internal/gst_ref.h"

#include <chrono>

#include "base/context.h"

namespace yvo::rtc {
namespace {

// The stack answers in milliseconds; this only bounds a stack that hangs.
constexpr auto kStackTimeout = std::chrono::seconds(10);

}  // namespace

Error StackError(const std::string& what, GError* err) {
  return Error(what + (err ? std::string(": ") + err->message : ""));
}

PromisePtr NewPromise(const Signal& answered) {
  // This runs on any end of the promise, an interrupt included, so Await still checks the result.
  // The promise owns the copied signal.
  return PromisePtr(gst_promise_new_with_change_func([](GstPromise*, gpointer d) { static_cast<Signal*>(d)->Fire(); },
                                                     new Signal(answered),
                                                     [](gpointer d) { delete static_cast<Signal*>(d); }));
}

Result<const GstStructure*> Await(GstPromise* p, const Signal& answered, const Signal& done, const std::string& what) {
  Timer timeout(kStackTimeout);
  Select(On(answered), On(done), On(timeout.Fired()));
  // Asks the signal, not which wait ended, so an answer that comes together with the time-out
  // still counts.
  if (!answered.Fired()) {
    gst_promise_interrupt(p);
    return Fail(what + ": the WebRTC stack did not answer");
  }
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return Fail(what + ": no answer");
  const GstStructure* reply = gst_promise_get_reply(p);
  GError* err = nullptr;
  if (reply && gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr)) {
    // gst_structure_get hands out a copy of the error, to be freed here.
    ErrorPtr owned(err);
    return Fail(StackError(what, err));
  }
  return reply;
}

Ref<GObject> RtpSession(GstElement* webrtc) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return {};
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  // The lookup took its own reference to rtpbin; the session's reference passes to the returned
  // Ref.
  gst_object_unref(rtpbin);
  return Ref<GObject>::Adopt(session);
}

void ForEachBuffer(GstPadProbeInfo* info, const std::function<void(GstBuffer*)>& fn) {
  // The buffers stay the probe's: `fn` must take a reference to keep one longer.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) fn(GST_PAD_PROBE_INFO_BUFFER(info));
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) fn(gst_buffer_list_get(list, i));
  }
}

}  // namespace yvo::rtc
