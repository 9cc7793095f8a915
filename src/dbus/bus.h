// A connection of our own to a message bus, with calls that end with their
// context and signals routed to callbacks: the one owner of GDBus for every
// package that talks to the system (the restart, the desktop portal). Not a
// door of any package: it carries GLib types.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace yvo::dbus {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One method call. `args` is a floating or owned GVariant tuple, consumed by
// the call; `reply` the reply's type (nullptr: any).
struct Call {
  std::string dest;
  std::string path;
  std::string iface;
  std::string method;
  GVariant* args = nullptr;
  const GVariantType* reply = nullptr;
  bool interactive = false;  // the service may ask the customer (polkit)
};

// A method's reply and the descriptors it carried.
struct Reply {
  Variant value;
  std::vector<Fd> fds;
};

// Runs on GDBus' own thread with the signal's parameters: must only post.
using SignalFn = std::function<void(GVariant* params)>;

// Any thread may use it. GLib's shared connections stay for the process and
// end it should their bus go; this one is closed with the object.
class Bus {
 public:
  enum class Kind { System, Session };
  static Result<std::unique_ptr<Bus>> Open(Kind kind);
  // A bus at a D-Bus address (tests: a bus of their own).
  static Result<std::unique_ptr<Bus>> OpenAddress(const std::string& address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // This connection's unique name, such as ":1.42".
  std::string UniqueName() const;

  // Waits for the reply until ctx ends; the error is the service's message.
  Result<Reply> Invoke(const Context& ctx, Call call);
  // Sends the call without waiting for, or wanting, a reply.
  void Post(Call call);

  // Routes the signal `member` of `iface` at `path`, sent by the service
  // that owns the name `sender` now, to fn until Unwatch; the bus is asked to
  // deliver it. Returns the watch's id.
  Result<uint64_t> Watch(const Context& ctx, const std::string& sender, const std::string& path,
                         const std::string& iface, const std::string& member, SignalFn fn);
  // fn is not called for signals that arrive after this returns; one that
  // arrived before may still be running, so fn holds only what it captured.
  void Unwatch(uint64_t id);

 private:
  struct Impl;
  explicit Bus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A text for an error GDBus reported, which the caller frees.
std::string TakeMessage(GError* err, const std::string& otherwise);

}  // namespace yvo::dbus
