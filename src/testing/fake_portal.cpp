/*
 * Runs a private D-Bus daemon and, on it, a scripted desktop portal for remote input, screen casts
 * and the clipboard. PrivateBus comes first, because FakePortal connects to its address while it
 * is being constructed. The portal serves calls on a GLib main loop in a thread of its own: onCall
 * passes each to call, which records it and answers as the test's Setup says. Tests read the
 * records and emit signals from their own threads, sharing state with the loop under Impl::mu.
 * Clipboard text travels through pipes, each fed or drained by a further thread.
 */
#include "testing/fake_portal.h"

#include "base/mutex.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace yvo::testing {

namespace {

// A session bus that starts no program on a call: no service folders, so
// that nothing installed (the desktop's real portal, say) answers for a
// name the test has not given it.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Writes the configuration to a temporary file, starts the daemon with it and reads back two
// lines. If a step before the first line fails, address_ stays empty and later connections to it
// fail.
PrivateBus::PrivateBus() {
  char config[] = "/tmp/yvo-bus-XXXXXX.conf";
  // The 5 is the length of ".conf", which mkstemps must leave alone behind the six characters it
  // replaces.
  int fd = ::mkstemps(config, 5);
  if (fd < 0) return;
  // A short write counts as a failure, so the daemon is never started on half a configuration.
  bool written = ::write(fd, kBusConfig, std::strlen(kBusConfig)) == ssize_t(std::strlen(kBusConfig));
  ::close(fd);
  // The daemon has read its configuration once it prints its address.
  FILE* out = written ? ::popen(("dbus-daemon --config-file=" + std::string(config) +
                                 " --fork --print-address=1 --print-pid=1").c_str(), "r")
                      : nullptr;
  char line[512];
  // The address is read first and the pid second. fgets keeps the newline, which would spoil the
  // address, so the string ends before it.
  if (out && std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
  if (out && std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
  // With --fork the started command ends while the daemon lives on, so closing the pipe does not
  // stop it; the destructor needs the pid for that.
  if (out) ::pclose(out);
  ::unlink(config);
}

std::vector<std::string> PrivateBus::ActivatableNames() {
  std::vector<std::string> names;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // No connection and no activatable names both give an empty list.
  if (c == nullptr) return names;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r != nullptr) {
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    // The iterator made here has to be freed by the caller. The names it yields with "&s" point
    // into r, so they are copied into the vector before r is released.
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(it);
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return names;
}

PrivateBus::~PrivateBus() {
  // Closes the name's connection while the daemon is still there to talk to.
  owner_.reset();
  // The check matters because kill with 0 or a negative pid would signal whole process groups,
  // this one's included.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// A bus name lasts as long as the connection that asked for it, so the connection is kept in
// owner_ after this returns.
bool PrivateBus::Own(const std::string& name) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (c == nullptr) return false;
  // Replacing owner_ closes the connection of an earlier call, and the bus then drops the name
  // that one held; one PrivateBus therefore holds one name at a time.
  owner_.reset(c, [](void* p) {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(p), nullptr, nullptr);
    g_object_unref(p);
  });
  GVariant* r =
      g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

namespace {

// The order of the interfaces is relied on: run registers numbers 0 to 2 (RemoteDesktop,
// ScreenCast, Clipboard) at the portal's path and keeps number 3 (Session) for each session's own
// object. The argument order matters as well, since record and clipboardCall pick arguments by
// position. GDBus checks incoming calls against these signatures, so call can count on the types.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Clipboard">
    <method name="RequestClipboard"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="SetSelection"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="SelectionWrite"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/></method>
    <method name="SelectionWriteDone"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <method name="SelectionRead"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// Turns a unique bus name into the form used in portal object paths, where colons and dots are not
// allowed: ":1.42" becomes "1_42".
std::string escaped(const char* sender) {
  std::string s = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

std::string shortIface(const char* iface) {
  std::string s = iface;
  // "org.freedesktop.portal.ScreenCast" gives "ScreenCast". Without a dot rfind returns npos,
  // which plus 1 wraps to 0, so the whole string comes back.
  return s.substr(s.rfind('.') + 1);
}

}  // namespace

// The portal's state and its loop thread. Fields under mu are shared with the test's threads and
// the pipe threads; sessionIds and pending belong to the loop thread and need no lock. Since mu is
// not recursive, code that holds it must not call record, created or startResults, which take it
// themselves.
struct FakePortal::Impl {
  const std::string address;
  const Setup setup;
  // Set once by run, whether or not the bus was reached, so the constructor's wait ends either
  // way.
  std::promise<bool> ready;
  bool ok = false;
  // A context of its own keeps the portal's calls off the default context, which the code under
  // test may be using.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::jthread thread;

  mutable Mutex mu;  // guards everything below
  GDBusConnection* conn YVO_GUARDED_BY(mu) = nullptr;
  std::vector<Received> calls YVO_GUARDED_BY(mu);
  std::string newestSession YVO_GUARDED_BY(mu);
  std::string newestOwner YVO_GUARDED_BY(mu);
  int sessions YVO_GUARDED_BY(mu) = 0;
  int tokens YVO_GUARDED_BY(mu) = 0;
  bool clipboardAsked YVO_GUARDED_BY(mu) = false;  // by the newest session
  std::string copied YVO_GUARDED_BY(mu);           // what the other program copied
  uint32_t serials YVO_GUARDED_BY(mu) = 0;
  std::map<uint32_t, std::string> pasted YVO_GUARDED_BY(mu);  // by serial: what the session wrote
  std::condition_variable wrote;
  std::vector<std::jthread> pipes YVO_GUARDED_BY(mu);  // feed and drain the clipboard's pipes

  Impl(std::string a, Setup s) : address(std::move(a)), setup(s) {}

  ~Impl() {
    g_main_loop_quit(loop);
    // Assigning an empty jthread joins the running one. The loop and context may be freed only
    // after that, because run still uses them while it tidies up.
    thread = {};
    std::vector<std::jthread> ended;
    {
      MutexLock lock(mu);
      ended.swap(pipes);
    }
    // A drain still reading ends only when the session's write end is closed, so this can wait for
    // the session.
    ended.clear();  // joins them, without the lock their threads take
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void run() {
    // GDBus delivers calls to the context that is the thread's default when an object is
    // registered, so this comes before any registration.
    g_main_context_push_thread_default(context);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::vector<guint> ids;
    if (c != nullptr) {
      {
        MutexLock lock(mu);
        // Stored under the lock because tests emit signals on this connection from their own
        // threads.
        conn = c;
      }
      static const GDBusInterfaceVTable vtable = {&Impl::onCall, &Impl::onGet, nullptr, {}};
      for (int i = 0; i < 3; ++i) {
        // Version 0 means the desktop lacks the interface: it is not registered at all, and calls
        // to it fail as unknown. ScreenCast, number 1, is present for every Setup.
        if (i == 0 && setup.remoteVersion == 0) continue;
        if (i == 2 && setup.clipboardVersion == 0) continue;
        ids.push_back(g_dbus_connection_register_object(c, kPath, node->interfaces[i], &vtable, this, nullptr,
                                                        nullptr));
      }
      // Kept for created, which registers a session object with it later; the reference is dropped
      // at the end of run.
      sessionIface = g_dbus_interface_info_ref(node->interfaces[3]);
      // The name is requested after the interfaces are registered, so a client that sees the name
      // appear finds them in place.
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    // Given out before the loop starts; a call that arrives in between waits in the context until
    // the loop runs. Even without a connection the loop runs, so that the destructor ends both
    // cases in the same way.
    ready.set_value(ok);
    g_main_loop_run(loop);
    // Start calls left open still own their invocations. Returning an error answers and frees
    // each, and has to happen before the connection closes.
    for (GDBusMethodInvocation* inv : pending)
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "gone");
    if (c != nullptr) {
      for (guint id : ids) g_dbus_connection_unregister_object(c, id);
      for (guint id : sessionIds) g_dbus_connection_unregister_object(c, id);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      g_dbus_interface_info_unref(sessionIface);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }

  GDBusInterfaceInfo* sessionIface = nullptr;
  std::vector<guint> sessionIds;                // the loop thread's only
  std::vector<GDBusMethodInvocation*> pending;  // the loop thread's only

  // Stores a call under its short name, such as "RemoteDesktop.Start", with its options as printed
  // text. Arguments are kept just for the Notify calls and for SelectionRead.
  void record(const std::string& method, GVariant* params, GVariant* opts) {
    Received r{.method = method};
    // What follows the options: the input calls' values; the type a
    // clipboard read asks for.
    const bool read = method == "Clipboard.SelectionRead";
    // Notify calls carry session, options, then values, so they start at 2; SelectionRead has no
    // options, so its type is at 1. For NotifyPointerButton with the values 272 and 1, args
    // becomes "272 1". A string is printed with its quotes.
    for (gsize i = read ? 1 : 2;
         params != nullptr && (read || method.find(".Notify") != std::string::npos) && i < g_variant_n_children(params);
         ++i) {
      GVariant* child = g_variant_get_child_value(params, i);
      gchar* text = g_variant_print(child, FALSE);
      r.args += (r.args.empty() ? "" : " ") + std::string(text);
      g_free(text);
      g_variant_unref(child);
    }
    if (opts != nullptr) {
      GVariantIter it;
      g_variant_iter_init(&it, opts);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      // The key is borrowed from opts, but each value comes with a reference of its own, released
      // at the end of the pass.
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        // The handle token only names the request's path and is read by respond, so it is left out
        // of the recorded options.
        if (std::strcmp(key, "handle_token") != 0) {
          // Printed with its type, so an unsigned 2 is recorded as "uint32 2" and tests must
          // compare with that.
          gchar* text = g_variant_print(value, TRUE);
          r.options[key] = text;
          g_free(text);
        }
        g_variant_unref(value);
      }
    }
    // The lock covers only the push, since everything before it works on the call's own data.
    MutexLock lock(mu);
    calls.push_back(std::move(r));
  }

  // Answers with the request's path, then its Response.
  void respond(GDBusMethodInvocation* inv, GVariant* opts, unsigned code, GVariant* results) {
    const char* token = "t";
    // Leaves the default "t" in place when the option is absent. The text is borrowed from opts,
    // which the caller must keep until this returns.
    g_variant_lookup(opts, "handle_token", "&s", &token);
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    // With sender ":1.7" and token "abc" the path ends in "/request/1_7/abc". A client can work
    // this out beforehand and listen for the Response before it makes the call.
    const std::string path = std::string(kPath) + "/request/" + escaped(sender) + "/" + token;
    GDBusConnection* c = g_dbus_method_invocation_get_connection(inv);
    // Copied because returning the value gives up the invocation, and the sender's text may go
    // with it.
    std::string dest = sender;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    // Sent to the caller alone. The "@" takes over the floating results, so callers pass a fresh
    // dictionary and do not release it.
    g_dbus_connection_emit_signal(c, dest.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  // The type is spelled out because an empty array has no element to infer it from.
  GVariant* emptyDict() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  // Makes the session's object and returns the results for CreateSession. It must run before
  // respond gives up the invocation, which holds as it is evaluated as respond's argument.
  GVariant* created(GDBusMethodInvocation* inv, GVariant* opts) {
    const char* token = "s";
    g_variant_lookup(opts, "session_handle_token", "&s", &token);
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    const std::string path = std::string(kPath) + "/session/" + escaped(sender) + "/" + token;
    static const GDBusInterfaceVTable vtable = {&Impl::onCall, nullptr, nullptr, {}};
    // Registered before the reply goes out, so the client can call Close as soon as it knows the
    // path.
    sessionIds.push_back(g_dbus_connection_register_object(g_dbus_method_invocation_get_connection(inv),
                                                           path.c_str(), sessionIface, &vtable, this, nullptr,
                                                           nullptr));
    {
      MutexLock lock(mu);
      // Later signals from the test go to this session and its owner; earlier sessions stay
      // registered but are no longer addressed.
      newestSession = path;
      newestOwner = sender;
      ++sessions;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(path.c_str()));
    return g_variant_builder_end(&b);
  }

  // Builds the answer to a granted Start: one stream, node 42, placed at 100,50 with a size of 640
  // by 480. The offset from 0,0 lets a test notice when a position is mixed up or ignored.
  GVariant* startResults(bool remote) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 100, 50));
    g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 640, 480));
    g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    g_variant_builder_add(&streams, "(u@a{sv})", 42u, g_variant_builder_end(&props));
    g_variant_builder_add(&b, "{sv}", "streams", g_variant_builder_end(&streams));
    // A screen cast's Start grants no devices, so the entry appears for RemoteDesktop alone.
    if (remote) g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(setup.devices));
    bool clipboard = false;
    {
      MutexLock lock(mu);
      clipboard = clipboardAsked;
    }
    // Reported only if this session asked for the clipboard; the value is the Setup's, so a test
    // can have the request turned down.
    if (clipboard) g_variant_builder_add(&b, "{sv}", "clipboard_enabled", g_variant_new_boolean(setup.clipboardEnabled));
    int n = 0;
    {
      MutexLock lock(mu);
      // Counts over all sessions, so the first granted Start gives "token-1" and the next
      // "token-2", and a test can tell which one is handed back later.
      n = ++tokens;
    }
    const std::string token = "token-" + std::to_string(n);
    g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&b);
  }

  // Handles each method call on the loop thread. Every path must answer the invocation exactly
  // once or park it in pending, and must release opts if it was found.
  void call(const char* iface, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string name = shortIface(iface) + "." + method;
    const std::string m = method;
    // Close has no arguments and so no options to look for; it is recorded and answered at once.
    if (name == "Session.Close") {
      record(name, nullptr, nullptr);
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    GVariant* opts = nullptr;
    for (gsize i = 0; i < g_variant_n_children(params); ++i) {
      GVariant* child = g_variant_get_child_value(params, i);
      // The first dictionary is taken as the options, and its reference is kept until the end.
      // SelectionWrite, SelectionWriteDone and SelectionRead have none and leave opts null.
      if (g_variant_is_of_type(child, G_VARIANT_TYPE_VARDICT)) {
        opts = child;
        break;
      }
      g_variant_unref(child);
    }
    // Sleeps on the loop thread, so input calls queue behind one another: ten calls with a delay
    // of 20 ms take at least 200 ms.
    if (m.starts_with("Notify")) std::this_thread::sleep_for(setup.inputDelay);
    // Recorded before the answer, so a client that has its reply finds the call in Calls.
    record(name, params, opts);
    if (m == "CreateSession") {
      {
        MutexLock lock(mu);
        // The request belongs to one session, so a new one starts without it.
        clipboardAsked = false;
      }
      respond(inv, opts, 0, created(inv, opts));
    } else if (m == "SelectDevices" || m == "SelectSources") {
      respond(inv, opts, 0, emptyDict());
    } else if (m == "Start") {
      if (!setup.answerStart) {  // the question stays open
        // The invocation is kept unanswered until run ends. This path returns early and therefore
        // releases opts itself.
        pending.push_back(inv);
        g_variant_unref(opts);
        return;
      }
      // A nonzero response carries an empty dictionary and uses up no restore token.
      respond(inv, opts, setup.startResponse,
              setup.startResponse == 0 ? startResults(name == "RemoteDesktop.Start") : emptyDict());
    } else if (shortIface(iface) == "Clipboard") {
      clipboardCall(m, params, inv);
    } else if (m == "OpenPipeWireRemote") {
      int p[2];
      if (::pipe(p) != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no pipe");
      } else {
        // The client gets the read end of a plain pipe; as the write end is closed next, reading
        // it gives end of file at once.
        GUnixFDList* fds = g_unix_fd_list_new_from_array(p, 1);  // takes the read end
        ::close(p[1]);
        // The 0 is an index into the descriptor list, not a descriptor.
        g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
      }
    } else {
      // Input calls land here: they are already recorded and need just an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (opts) g_variant_unref(opts);
  }

  // The clipboard's calls; each pipe is fed or drained on a thread of its own,
  // as the program at the other end would.
  void clipboardCall(const std::string& m, GVariant* params, GDBusMethodInvocation* inv) {
    if (m == "RequestClipboard") {
      MutexLock lock(mu);
      clipboardAsked = true;
    } else if (m == "SetSelection") {
      MutexLock lock(mu);
      // Tells the session that it now owns the selection. The signal goes out before the call's
      // own reply, which follows at the end of this method.
      emitOwnerChanged(newestOwner, {"text/plain;charset=utf-8"}, true);
    } else if (m == "SelectionWrite") {
      guint32 serial = 0;
      g_variant_get_child(params, 1, "u", &serial);
      int p[2];
      // Close-on-exec keeps programs started meanwhile from inheriting the write end, which would
      // hold the pipe open and leave drain waiting.
      if (::pipe2(p, O_CLOEXEC) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no pipe");
      MutexLock lock(mu);
      // The session writes into p[1] while this thread reads the other end, so a text larger than
      // the pipe's buffer does not block the loop.
      pipes.emplace_back([this, fd = p[0], serial] { drain(fd, serial); });
      return returnFd(inv, p[1]);
    } else if (m == "SelectionRead") {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no pipe");
      MutexLock lock(mu);
      // The text is copied now, so a later Copy does not change a read under way.
      pipes.emplace_back([fd = p[1], text = copied, sends = setup.ownerSends] {
        if (sends) {
          for (size_t done = 0; done < text.size();) {
            // One write may take fewer bytes than asked, so the loop goes on from done until the
            // whole text is out.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
          }
        } else {
          ::sleep(2);  // holds the pipe open, sending nothing
        }
        ::close(fd);
      });
      return returnFd(inv, p[0]);
    }
    // The empty reply for RequestClipboard, SetSelection and SelectionWriteDone; the two calls
    // that hand out a pipe have returned by now.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Collects what the session writes for one paste. The end of the text is the session closing its
  // descriptor, not SelectionWriteDone.
  void drain(int fd, uint32_t serial) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fd);
    MutexLock lock(mu);
    // An empty text is stored too, so Paste can tell an empty answer from none.
    pasted[serial] = std::move(got);
    wrote.notify_all();
  }

  // Announces a new selection owner to dest, with the types on offer and whether the session
  // itself is the owner. Without a connection or a session there is nobody to tell, and it does
  // nothing.
  void emitOwnerChanged(const std::string& dest, const std::vector<std::string>& types, bool ours)
      YVO_REQUIRES(mu) {
    if (conn == nullptr || newestSession.empty()) return;
    GVariantBuilder t;
    g_variant_builder_init(&t, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& type : types) g_variant_builder_add(&t, "s", type.c_str());
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    // Portal 1.20 wraps the list in a tuple.
    g_variant_builder_add(&opts, "{sv}", "mime_types", g_variant_new("(@as)", g_variant_builder_end(&t)));
    g_variant_builder_add(&opts, "{sv}", "session_is_owner", g_variant_new_boolean(ours));
    g_dbus_connection_emit_signal(conn, dest.c_str(), kPath, "org.freedesktop.portal.Clipboard",
                                  "SelectionOwnerChanged",
                                  g_variant_new("(o@a{sv})", newestSession.c_str(), g_variant_builder_end(&opts)),
                                  nullptr);
  }

  static void returnFd(GDBusMethodInvocation* inv, int fd) {
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes fd
    // The reply keeps its own reference to the list, so the one held here is dropped afterwards.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    // GDBus passes back the pointer given at registration, which is the Impl for portal and
    // session objects alike.
    static_cast<Impl*>(self)->call(iface, method, params, inv);
  }

  // Answers the property reads: the cursor modes for the one interface that has them, otherwise
  // the version set for the interface asked.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop,
                         GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string i = shortIface(iface), p = prop;
    if (p == "AvailableCursorModes") return g_variant_new_uint32(7);
    if (i == "Clipboard") return g_variant_new_uint32(self->setup.clipboardVersion);
    return g_variant_new_uint32(i == "RemoteDesktop" ? self->setup.remoteVersion : self->setup.castVersion);
  }
};

FakePortal::FakePortal(const std::string& busAddress, Setup setup) : impl_(new Impl(busAddress, setup)) {
  std::future<bool> ready = impl_->ready.get_future();
  impl_->thread = std::jthread([this] { impl_->run(); });
  // Waits until run has tried to take the portal's name, so Ready has its final answer once the
  // constructor returns.
  impl_->ok = ready.get();
}

FakePortal::~FakePortal() = default;

bool FakePortal::Ready() const { return impl_->ok; }

std::vector<FakePortal::Received> FakePortal::Calls() const {
  MutexLock lock(impl_->mu);
  return impl_->calls;
}

// Searches from the newest call back, by short name such as "ScreenCast.Start". A method never
// called and one called without options both give an empty map.
std::map<std::string, std::string> FakePortal::Last(const std::string& method) const {
  MutexLock lock(impl_->mu);
  for (auto it = impl_->calls.rbegin(); it != impl_->calls.rend(); ++it)
    if (it->method == method) return it->options;
  return {};
}

// Emits Closed from the newest session's path, as when the desktop ends the sharing. The session
// stays the newest one here, so later signals still go to it.
void FakePortal::CloseSession() {
  MutexLock lock(impl_->mu);
  if (impl_->conn == nullptr || impl_->newestSession.empty()) return;
  g_dbus_connection_emit_signal(
      impl_->conn, impl_->newestOwner.c_str(), impl_->newestSession.c_str(), "org.freedesktop.portal.Session",
      "Closed", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr);
}

void FakePortal::Copy(const std::string& text, const std::vector<std::string>& types) {
  MutexLock lock(impl_->mu);
  // Stored before the announcement, so a session that reads at once gets this text.
  impl_->copied = text;
  impl_->emitOwnerChanged(impl_->newestOwner, types, false);
}

// Plays another program pasting: asks the session for its text and waits for what drain collects.
// The texts "no session" and "nothing came" report the two failures.
std::string FakePortal::Paste(int limitMs) {
  MutexLock lock(impl_->mu);
  if (impl_->conn == nullptr || impl_->newestSession.empty()) return "no session";
  // A new serial for each paste keeps a late answer to an earlier one from being taken for this
  // one.
  const uint32_t serial = ++impl_->serials;
  g_dbus_connection_emit_signal(impl_->conn, impl_->newestOwner.c_str(), kPath, "org.freedesktop.portal.Clipboard",
                                "SelectionTransfer",
                                g_variant_new("(osu)", impl_->newestSession.c_str(), "text/plain;charset=utf-8", serial),
                                nullptr);
  // The wait gives up mu while it sleeps, which drain needs to store the text.
  if (!lock.WaitFor(impl_->wrote, std::chrono::milliseconds(limitMs),
                    [&]() YVO_NO_THREAD_SAFETY_ANALYSIS { return impl_->pasted.count(serial) > 0; }))
    return "nothing came";
  return impl_->pasted[serial];
}

}  // namespace yvo::testing
