#include "dbus/bus.h"

#include "base/mutex.h"

#include <gio/gunixfdlist.h>

#include <map>
#include <mutex>
#include <vector>

namespace yvo::dbus {
namespace {

constexpr auto kBusFlags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
// Calls wait as long as their context lets them: the system may be asking
// the customer something.
constexpr int kNoTimeout = G_MAXINT;

struct watch {
  std::string sender;  // the unique name of the service
  std::string path;
  std::string iface;
  std::string member;
  std::string rule;
  SignalFn fn;
};

// The watches, shared with GDBus' filter, which may outlive the connection
// object by a message.
class routes {
 public:
  uint64_t add(watch w) {
    MutexLock lock(mu_);
    watches_.emplace(++last_, std::move(w));
    return last_;
  }

  std::optional<watch> remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return std::nullopt;
    watch w = std::move(it->second);
    watches_.erase(it);
    return w;
  }

  void deliver(GDBusMessage* msg) {
    const auto text = [](const char* s) { return std::string(s ? s : ""); };
    const std::string sender = text(g_dbus_message_get_sender(msg)),
                      path = text(g_dbus_message_get_path(msg)),
                      iface = text(g_dbus_message_get_interface(msg)),
                      member = text(g_dbus_message_get_member(msg));
    std::vector<SignalFn> due;
    {
      MutexLock lock(mu_);
      for (const auto& [id, w] : watches_)
        if (w.sender == sender && w.path == path && w.iface == iface && w.member == member)
          due.push_back(w.fn);
    }
    GVariant* body = g_dbus_message_get_body(msg);
    Variant empty(g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
    for (const SignalFn& fn : due) fn(body ? body : empty.get());
  }

 private:
  Mutex mu_;
  uint64_t last_ YVO_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, watch> watches_ YVO_GUARDED_BY(mu_);
};

GDBusMessage* filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
  if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_SIGNAL)
    (*static_cast<std::shared_ptr<routes>*>(data))->deliver(msg);
  return msg;
}

void freeRoutes(gpointer data) { delete static_cast<std::shared_ptr<routes>*>(data); }

struct cancellableUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};

}  // namespace

std::string TakeMessage(GError* err, const std::string& otherwise) {
  if (err == nullptr) return otherwise;
  gchar* remote = g_dbus_error_get_remote_error(err);
  if (remote != nullptr) g_dbus_error_strip_remote_error(err);
  g_free(remote);
  std::string text = err->message ? err->message : otherwise;
  g_error_free(err);
  return text;
}

struct Bus::Impl {
  GDBusConnection* conn = nullptr;
  std::shared_ptr<routes> r = std::make_shared<routes>();
  guint filterId = 0;

  ~Impl() {
    g_dbus_connection_remove_filter(conn, filterId);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bus::~Bus() = default;

Result<std::unique_ptr<Bus>> Bus::Open(Kind kind) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(
      kind == Kind::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) return Fail(TakeMessage(err, "no message bus"));
  auto bus = OpenAddress(address);
  g_free(address);
  return bus;
}

Result<std::unique_ptr<Bus>> Bus::OpenAddress(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags, nullptr, nullptr, &err);
  if (conn == nullptr) return Fail(TakeMessage(err, "no message bus"));
  // A vanished bus must not end the program.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  auto impl = std::make_unique<Impl>();
  impl->conn = conn;
  impl->filterId =
      g_dbus_connection_add_filter(conn, filter, new std::shared_ptr<routes>(impl->r), freeRoutes);
  return std::unique_ptr<Bus>(new Bus(std::move(impl)));
}

std::string Bus::UniqueName() const {
  const char* name = g_dbus_connection_get_unique_name(impl_->conn);
  return name ? name : "";
}

Result<Reply> Bus::Invoke(const Context& ctx, Call call) {
  if (call.args != nullptr) g_variant_ref_sink(call.args);
  Variant args(call.args);
  if (ctx.Err()) return Fail(*ctx.Err());
  std::unique_ptr<GCancellable, cancellableUnref> cancel(g_cancellable_new());
  CancelHook hook(ctx, [c = cancel.get()] { g_cancellable_cancel(c); });
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* value = g_dbus_connection_call_with_unix_fd_list_sync(
      impl_->conn, call.dest.c_str(), call.path.c_str(), call.iface.c_str(), call.method.c_str(), args.get(),
      call.reply,
      call.interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : G_DBUS_CALL_FLAGS_NONE,
      kNoTimeout, nullptr, &fds, cancel.get(), &err);
  if (value == nullptr) {
    if (ctx.Err()) {
      g_clear_error(&err);
      return Fail(*ctx.Err());
    }
    return Fail(TakeMessage(err, "no answer"));
  }
  Reply reply{.value = Variant(value)};
  if (fds != nullptr) {
    gint n = 0;
    gint* taken = g_unix_fd_list_steal_fds(fds, &n);
    for (gint i = 0; i < n; ++i) reply.fds.emplace_back(taken[i]);
    g_free(taken);
    g_object_unref(fds);
  }
  return reply;
}

void Bus::Post(Call call) {
  g_dbus_connection_call(impl_->conn, call.dest.c_str(), call.path.c_str(), call.iface.c_str(),
                         call.method.c_str(), call.args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

Result<uint64_t> Bus::Watch(const Context& ctx, const std::string& sender, const std::string& path,
                            const std::string& iface, const std::string& member, SignalFn fn) {
  auto owner = Invoke(ctx, {.dest = "org.freedesktop.DBus",
                            .path = "/org/freedesktop/DBus",
                            .iface = "org.freedesktop.DBus",
                            .method = "GetNameOwner",
                            .args = g_variant_new("(s)", sender.c_str()),
                            .reply = G_VARIANT_TYPE("(s)")});
  if (!owner) return Fail(owner.error());
  const gchar* unique = nullptr;
  g_variant_get(owner->value.get(), "(&s)", &unique);
  std::string rule = "type='signal',sender='" + sender + "',path='" + path + "',interface='" + iface +
                     "',member='" + member + "'";
  const uint64_t id = impl_->r->add({unique, path, iface, member, rule, std::move(fn)});
  auto added = Invoke(ctx, {.dest = "org.freedesktop.DBus",
                            .path = "/org/freedesktop/DBus",
                            .iface = "org.freedesktop.DBus",
                            .method = "AddMatch",
                            .args = g_variant_new("(s)", rule.c_str())});
  if (!added) {
    impl_->r->remove(id);
    return Fail(added.error());
  }
  return id;
}

void Bus::Unwatch(uint64_t id) {
  std::optional<watch> w = impl_->r->remove(id);
  if (!w) return;
  Post({.dest = "org.freedesktop.DBus",
        .path = "/org/freedesktop/DBus",
        .iface = "org.freedesktop.DBus",
        .method = "RemoveMatch",
        .args = g_variant_new("(s)", w->rule.c_str())});
}

}  // namespace yvo::dbus
