// The portal's request pattern: each method answers at once with a request
// object, and the customer's or the desktop's answer comes later as that
// object's Response signal. The Response is watched before the call, at the
// path the portal derives from our name and a token we choose.
#include "portal/portal.h"

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <atomic>

#include "base/chan.h"
#include "dbus/bus.h"
#include "portal/internal/input_queue.h"
#include "portal/internal/selection.h"
#include "portal/internal/wire.h"

namespace yvo::portal {
namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";

constexpr auto kDevicesReady = std::chrono::milliseconds(500);
// A frame of the desktop's: the time it takes to see which surface a moved
// pointer is over, before which a press would go to the old one.
constexpr auto kPointerSettle = std::chrono::milliseconds(20);
// Input waiting for the desktop, and how long a call waits for room in it.
constexpr size_t kInputQueued = 1024;
constexpr auto kInputRoomWait = std::chrono::seconds(1);

using shared = std::shared_ptr<GVariant>;

struct response {
  uint32_t code = 2;
  shared results;
};

// A uint32 property of the portal; 0 when it lacks the interface.
uint32_t property(const Context& ctx, dbus::Bus& bus, const char* iface, const char* name) {
  auto reply = bus.Invoke(ctx, portalCall("org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)")));
  if (!reply) return 0;
  GVariant* inner = nullptr;
  g_variant_get(reply->value.get(), "(v)", &inner);
  dbus::Variant value(inner);
  return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
}

Offered offeredBy(const Context& ctx, dbus::Bus& bus) {
  return {.remote = property(ctx, bus, kRemoteDesktop, "version"),
          .cast = property(ctx, bus, kScreenCast, "version"),
          .clipboard = property(ctx, bus, kClipboard, "version"),
          .cursorModes = property(ctx, bus, kScreenCast, "AvailableCursorModes")};
}

Result<std::unique_ptr<dbus::Bus>> open(const Options& opts) {
  return opts.BusAddress.empty() ? dbus::Bus::Open(dbus::Bus::Kind::Session)
                                 : dbus::Bus::OpenAddress(opts.BusAddress);
}

class requester {
 public:
  explicit requester(dbus::Bus& bus) : bus_(bus), sender_(RequestSender(bus.UniqueName())) {}

  // Calls `method` with `head` (the arguments before its options) and the
  // options with our handle_token, then waits for the Response.
  Result<shared> request(const Context& ctx, const char* iface, const char* method, const std::string& head,
                         Entries opts) {
    const std::string token = "yvo" + std::to_string(::getpid()) + "_" + std::to_string(++count_);
    const std::string path = std::string(kPath) + "/request/" + sender_ + "/" + token;
    opts.emplace_back("handle_token", g_variant_new_string(token.c_str()));
    Chan<response> answer(1);
    auto watch = bus_.Watch(ctx, kPortal, path, kRequest, "Response", [answer](GVariant* params) mutable {
      response r;
      if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &r.code, &results);
        r.results = shared(results, g_variant_unref);
      }
      answer.TrySend(std::move(r));
    });
    if (!watch) {
      g_variant_unref(g_variant_ref_sink(Dict(opts)));
      return Fail(watch.error());
    }
    Result<response> got = call(ctx, iface, method, head, opts, path, answer);
    bus_.Unwatch(*watch);
    if (!got) return Fail(got.error());
    // 1: the customer cancelled the question; any other: the desktop failed.
    if (got->code == 1) return Fail(ErrDismissed);
    if (got->code != 0 || !got->results) return Fail(ErrDesktopFailed);
    return got->results;
  }

 private:
  Result<response> call(const Context& ctx, const char* iface, const char* method, const std::string& head,
                        const Entries& opts, const std::string& path, Chan<response>& answer) {
    GVariant* args = head.empty() ? g_variant_new("(@a{sv})", Dict(opts))
                     : std::string(method) == "Start"
                         ? g_variant_new("(os@a{sv})", head.c_str(), "", Dict(opts))
                         : g_variant_new("(o@a{sv})", head.c_str(), Dict(opts));
    auto sent = bus_.Invoke(ctx, portalCall(iface, method, args, G_VARIANT_TYPE("(o)")));
    if (!sent) return Fail(sent.error());
    Result<std::optional<response>> got = answer.Recv(ctx);
    if (!got) {
      // Takes the system's question off the screen.
      bus_.Post({.dest = kPortal, .path = path, .iface = kRequest, .method = "Close"});
      return Fail(got.error());
    }
    return **got;
  }

  dbus::Bus& bus_;
  const std::string sender_;
  int count_ = 0;
};

class portalScreenCast final : public ScreenCast {
 public:
  portalScreenCast(std::unique_ptr<dbus::Bus> bus, std::string handle)
      : bus_(std::move(bus)), handle_(std::move(handle)) {}
  ~portalScreenCast() override { Close(); }

  // Before Start: the desktop may end the session at any time.
  Result<> watchClosed(const Context& ctx) {
    auto id = bus_->Watch(ctx, kPortal, handle_, kSessionIface, "Closed",
                          [c = closed_](GVariant*) mutable { c.Fire(); });
    if (!id) return Fail(id.error());
    watch_ = *id;
    return Ok();
  }
  // Before Start, where the plan shares the clipboard. A portal that
  // won't leaves the session without one.
  void requestClipboard(const Context& ctx) {
    selection_ = std::make_unique<Selection>(*bus_, handle_);
    if (!selection_->Request(ctx)) selection_.reset();
  }
  void started(Started s) {
    if (selection_) selection_->Started(s.clipboard);
    started_ = std::move(s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    endInput_ = cancel;
    sender_ = std::jthread([this, ctx] { sendInput(ctx); });
  }
  const std::string& handle() const { return handle_; }

  std::vector<Stream> Streams() const override { return started_.streams; }
  bool Controls() const override { return started_.controls; }
  Signal Closed() const override { return closed_; }

  bool SharesClipboard() const override { return selection_ && selection_->Enabled(); }
  uint32_t ClipboardChanges() const override { return selection_ ? selection_->Changes() : 0; }
  Result<std::string> ReadClipboard(const Context& ctx, size_t limit) override {
    if (!selection_ || closed_.Fired()) return ScreenCast::ReadClipboard(ctx, limit);
    return selection_->Read(ctx, limit);
  }
  Result<> WriteClipboard(const Context& ctx, const std::string& text) override {
    if (!selection_ || closed_.Fired()) return ScreenCast::WriteClipboard(ctx, text);
    return selection_->Write(ctx, text);
  }

  Result<Fd> OpenPipeWire(const Context& ctx) override {
    auto reply = bus_->Invoke(
        ctx, portalCall(kScreenCast, "OpenPipeWireRemote",
                        g_variant_new("(o@a{sv})", handle_.c_str(), Dict({})), G_VARIANT_TYPE("(h)")));
    if (!reply) return Fail("could not connect to the screen stream: " + reply.error().Text());
    gint32 index = -1;
    g_variant_get(reply->value.get(), "(h)", &index);
    if (index < 0 || size_t(index) >= reply->fds.size()) return Fail("the desktop sent no screen stream");
    return std::move(reply->fds[size_t(index)]);
  }

  void Close() override {
    if (closing_.exchange(true)) return;
    endInput_();
    input_.Close();
    sender_ = {};
    if (selection_) selection_->Close();
    bus_->Post({.dest = kPortal, .path = handle_, .iface = kSessionIface, .method = "Close"});
    if (watch_) bus_->Unwatch(watch_);
    closed_.Fire();
  }

  void PointerTo(uint32_t node, double x, double y) override {
    input({.kind = InputEvent::Kind::Motion, .node = node, .x = x, .y = y});
  }
  void PointerButton(int code, bool down) override {
    input({.kind = InputEvent::Kind::Button, .code = code, .down = down});
  }
  void Scroll(int vertical, int horizontal) override {
    if (vertical != 0) input({.kind = InputEvent::Kind::Axis, .code = 0, .steps = vertical});
    if (horizontal != 0) input({.kind = InputEvent::Kind::Axis, .code = 1, .steps = horizontal});
  }
  void Key(int code, bool down) override {
    input({.kind = InputEvent::Kind::Keycode, .code = code, .down = down});
  }
  void Keysym(uint32_t keysym, bool down) override {
    input({.kind = InputEvent::Kind::Keysym, .code = int32_t(keysym), .down = down});
  }
  void ReleaseAll() override {
    if (started_.controls) input_.ReleaseAll();
  }
  void NudgePointer() { input({.kind = InputEvent::Kind::Nudge}); }

 private:
  void input(const InputEvent& e) {
    if (started_.controls && !closed_.Fired()) (void)input_.Push(e);
  }

  // The portal handles its calls on several threads: two calls in flight
  // at once may reach the desktop in either order (a button's release before
  // its press, which leaves it held). Each waits for the one before.
  // A press right after a move waits for the move to take effect, so that
  // it reaches the surface the pointer went to.
  void sendInput(const Context& ctx) {
    bool moved = false;
    while (std::optional<InputEvent> e = input_.Next()) {
      if (moved && e->kind == InputEvent::Kind::Button && e->down) (void)Sleep(ctx, kPointerSettle);
      auto [method, args] = notifyCall(*e);
      auto sent = bus_->Invoke(ctx, portalCall(kRemoteDesktop, method, args));
      input_.Done(sent.has_value());
      moved = e->kind == InputEvent::Kind::Motion;
    }
  }

  std::pair<const char*, GVariant*> notifyCall(const InputEvent& e) const {
    const char* h = handle_.c_str();
    switch (e.kind) {
      case InputEvent::Kind::Motion:
        return {"NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", h, Dict({}), e.node, e.x, e.y)};
      case InputEvent::Kind::Nudge:
        return {"NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", h, Dict({}), 0.0, 0.0)};
      case InputEvent::Kind::Button:
        return {"NotifyPointerButton", g_variant_new("(o@a{sv}iu)", h, Dict({}), e.code, guint32(e.down))};
      case InputEvent::Kind::Axis:
        return {"NotifyPointerAxisDiscrete", g_variant_new("(o@a{sv}ui)", h, Dict({}), guint32(e.code), e.steps)};
      case InputEvent::Kind::Keycode:
        return {"NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", h, Dict({}), e.code, guint32(e.down))};
      case InputEvent::Kind::Keysym:
        return {"NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", h, Dict({}), e.code, guint32(e.down))};
    }
    return {};
  }

  // The portal ends the session when this connection goes; the requester
  // that started it holds the same connection.
  const std::unique_ptr<dbus::Bus> bus_;
  const std::string handle_;
  Started started_;  // set once, before the session is handed out
  std::unique_ptr<Selection> selection_;  // set before Start, where asked for
  Signal closed_;
  uint64_t watch_ = 0;
  std::atomic<bool> closing_{false};
  InputQueue input_{kInputQueued, kInputRoomWait};
  CancelFunc endInput_ = [] {};
  std::jthread sender_;
};

Entries deviceOptions() { return {{"types", g_variant_new_uint32(kKeyboard | kPointer)}}; }

Entries sourceOptions(const Plan& p) {
  Entries e{{"types", g_variant_new_uint32(kMonitor)},
            {"multiple", g_variant_new_boolean(FALSE)},
            {"cursor_mode", g_variant_new_uint32(p.cursorMode)}};
  if (p.persistSources) e.emplace_back("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
  if (p.persistSources && !p.token.empty())
    e.emplace_back("restore_token", g_variant_new_string(p.token.c_str()));
  return e;
}

// The desktop makes its virtual keyboard on the first key, and its virtual
// pointer on the first motion, and mishandles the input that comes while
// it does (mutter loses some keys or lets a release overtake its press;
// it loses the first click of a session more often than not): a harmless
// key and a motion by nothing go first, and once both devices are there
// the key is let go again.
Result<> warmUp(const Context& ctx, portalScreenCast& s) {
  s.Key(KEY_LEFTSHIFT, true);
  s.Key(KEY_LEFTSHIFT, false);
  s.NudgePointer();
  if (Result<> waited = Sleep(ctx, kDevicesReady); !waited) return waited;
  s.Key(KEY_LEFTSHIFT, false);
  return Ok();
}

// Chooses what the session shares, then starts it, which shows the
// system's question.
Result<Started> choose(const Context& ctx, requester& r, const std::string& handle, const Plan& plan) {
  const char* starter = plan.remote ? kRemoteDesktop : kScreenCast;
  // A session for the clipboard alone asks for no devices.
  if (plan.devices) {
    if (auto chosen = r.request(ctx, kRemoteDesktop, "SelectDevices", handle, deviceOptions()); !chosen)
      return Fail(chosen.error());
  }
  if (plan.screen) {
    if (auto chosen = r.request(ctx, kScreenCast, "SelectSources", handle, sourceOptions(plan)); !chosen)
      return Fail(chosen.error());
  }
  auto started = r.request(ctx, starter, "Start", handle, {});
  if (!started) return Fail(started.error());
  Started s = ParseStarted(started->get());
  if (!plan.devices) s.controls = false;
  if (!plan.clipboard) s.clipboard = false;
  // Only the token of a session asked to be remembered is kept: one of a
  // remote-desktop session would grant input too.
  if (!plan.persistSources) s.token.clear();
  if (plan.screen && s.streams.empty()) return Fail("the desktop shared no screen");
  return s;
}

}  // namespace

Question Words(const Context& ctx, const Options& opts, Needs needs) {
  auto bus = open(opts);
  const Offered offered = bus ? offeredBy(ctx, **bus) : Offered{};
  return QuestionFor(opts.Desktop, offered, PlanFor(needs, offered, ""));
}

bool OffersClipboard(const Context& ctx, const Options& opts) {
  auto bus = open(opts);
  return bus && property(ctx, **bus, kClipboard, "version") > 0;
}

Result<std::shared_ptr<ScreenCast>> Start(const Context& ctx, const Options& opts, Needs needs) {
  auto bus = open(opts);
  if (!bus) return Fail(ErrNoPortal);
  const Offered offered = offeredBy(ctx, **bus);
  if (offered.cast == 0) return Fail(ErrNoPortal);
  const Plan plan = PlanFor(needs, offered, opts.LoadToken ? opts.LoadToken() : "");

  requester r(**bus);
  auto created = r.request(ctx, plan.remote ? kRemoteDesktop : kScreenCast, "CreateSession", "",
                           {{"session_handle_token", g_variant_new_string("yvo")}});
  if (!created) return Fail(created.error());
  const gchar* handle = nullptr;
  if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) || !g_variant_is_object_path(handle))
    return Fail("the desktop opened no sharing session");
  auto session = std::make_shared<portalScreenCast>(std::move(*bus), handle);
  if (auto watched = session->watchClosed(ctx); !watched) return Fail(watched.error());
  if (plan.clipboard) session->requestClipboard(ctx);

  Result<Started> started = choose(ctx, r, session->handle(), plan);
  if (!started) return Fail(started.error());  // the session closes as it goes
  if (!started->token.empty() && opts.SaveToken) opts.SaveToken(started->token);
  session->started(std::move(*started));
  if (session->Controls()) {
    if (auto warmed = warmUp(ctx, *session); !warmed) return Fail(warmed.error());
  }
  return session;
}

Result<std::string> ScreenCast::ReadClipboard(const Context&, size_t) {
  return Fail("the desktop shares no clipboard with this session");
}

Result<> ScreenCast::WriteClipboard(const Context&, const std::string&) {
  return Fail("the desktop shares no clipboard with this session");
}

}  // namespace yvo::portal
