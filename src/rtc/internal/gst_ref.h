// GObject and GStreamer plumbing the rtc glue shares: strong references,
// the stack's errors, its promises awaited under a time-out, and handler
// data that lives exactly as long as its signal connection or pad probe.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace yvo::rtc {

// One strong reference to a GObject; copies take their own.
template <class T>
class Ref {
 public:
  Ref() = default;
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref Retain(T* p) {
    if (p) g_object_ref(p);
    return Adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// "what: the stack's message", or just "what" when it gave none.
Error StackError(const std::string& what, GError* err);

struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

// A promise that fires `answered` when the stack answers it.
PromisePtr NewPromise(const Signal& answered);

// The reply to `p` (owned by the promise), waiting no longer than the
// stack's time-out and not past `done`.
Result<const GstStructure*> Await(GstPromise* p, const Signal& answered, const Signal& done, const std::string& what);

// The RTP session inside `webrtc` (all media share one bundle); null
// before the first offer.
Ref<GObject> RtpSession(GstElement* webrtc);

// Connects `cb` to `signal` of `obj` with its own copy of `data` as the
// handler's last argument (a `T*`), freed with the connection.
template <class T>
void ConnectWith(gpointer obj, const char* signal, GCallback cb, T data) {
  g_signal_connect_data(obj, signal, cb, new T(std::move(data)),
                        [](gpointer d, GClosure*) { delete static_cast<T*>(d); }, GConnectFlags(0));
}

// Adds a probe to `pad` with its own copy of `data` (a `T*` to `cb`), freed
// with the probe.
template <class T>
void ProbeWith(GstPad* pad, GstPadProbeType mask, GstPadProbeCallback cb, T data) {
  gst_pad_add_probe(pad, mask, cb, new T(std::move(data)), [](gpointer d) { delete static_cast<T*>(d); });
}

// Calls `fn` for the buffer or each buffer of the list a probe sees.
void ForEachBuffer(GstPadProbeInfo* info, const std::function<void(GstBuffer*)>& fn);

}  // namespace yvo::rtc
