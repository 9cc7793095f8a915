// The clipboard's text moves through pipes the portal hands out: one to read
// the owner's text, and one for each program that pastes ours, which the
// portal asks for by a SelectionTransfer signal.
#include "portal/internal/selection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "portal/internal/wire.h"

namespace yvo::portal {
namespace {

using namespace std::chrono_literals;

// Text types by preference: the Wayland one, then those X11 programs offer
// through Xwayland.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr auto kPollSlice = 100ms;  // how often a wait on a pipe looks at its context
constexpr auto kWriteLimit = 5s;    // a program that asked for our text and reads none of it

// Waits until fd is ready for `events`, or ctx ends.
Result<> ready(const Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.Err()) return Fail(*ctx.Err());
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice).count()));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail("poll failed");
  }
}

// The pipe's content up to its end, cut to `limit` bytes.
Result<std::string> readUpTo(const Context& ctx, const Fd& fd, size_t limit) {
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("could not read the clipboard");
    if (Result<> r = ready(ctx, fd.Get(), POLLIN); !r) return Fail(r.error());
  }
  return out;
}

// Runs on a thread that blocks SIGPIPE: a reader that went gives EPIPE.
Result<> writeAll(const Context& ctx, const Fd& fd, const std::string& text) {
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail("could not write the clipboard");
    if (Result<> r = ready(ctx, fd.Get(), POLLOUT); !r) return Fail(r.error());
  }
  return Ok();
}

// The descriptor a call answered with ("(h)").
Result<Fd> takeFd(Result<dbus::Reply> reply) {
  if (!reply) return Fail(reply.error());
  gint32 index = -1;
  g_variant_get(reply->value.get(), "(h)", &index);
  if (index < 0 || size_t(index) >= reply->fds.size()) return Fail("the desktop sent no clipboard pipe");
  return std::move(reply->fds[size_t(index)]);
}

}  // namespace

Selection::Selection(dbus::Bus& bus, std::string handle) : bus_(bus), handle_(std::move(handle)) {}

Selection::~Selection() { Close(); }

Result<> Selection::Request(const Context& ctx) {
  // The portal signals the session's owner only, but every session of this
  // connection alike: each answers for its own handle.
  auto owner = bus_.Watch(ctx, kPortal, kPath, kClipboard, "SelectionOwnerChanged",
                          [st = st_, handle = handle_](GVariant* params) {
                            const gchar* session = nullptr;
                            GVariant* opts = nullptr;
                            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sv})"))) return;
                            g_variant_get(params, "(&o@a{sv})", &session, &opts);
                            dbus::Variant owned(opts);
                            gboolean ours = FALSE;
                            g_variant_lookup(opts, "session_is_owner", "b", &ours);
                            if (handle != session || ours) return;  // our own Write: no change to report
                            std::vector<std::string> types = MimeTypes(opts);
                            MutexLock lock(st->mu);
                            ++st->changes;
                            st->offered = std::move(types);
                          });
  if (!owner) return Fail(owner.error());
  watches_.push_back(*owner);
  auto asked = bus_.Watch(ctx, kPortal, kPath, kClipboard, "SelectionTransfer",
                          [st = st_, handle = handle_](GVariant* params) {
                            const gchar* session = nullptr;
                            const gchar* type = nullptr;
                            guint32 serial = 0;
                            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osu)"))) return;
                            g_variant_get(params, "(&o&su)", &session, &type, &serial);
                            if (handle == session) st->transfers.TrySend(serial);
                          });
  if (!asked) return Fail(asked.error());
  watches_.push_back(*asked);
  auto requested = bus_.Invoke(ctx, portalCall(kClipboard, "RequestClipboard",
                                               g_variant_new("(o@a{sv})", handle_.c_str(), Dict({}))));
  if (!requested) return Fail(requested.error());
  auto [writerCtx, stop] = WithCancel(Context::Background());
  stop_ = stop;
  writer_ = std::jthread([this, writerCtx] { serveTransfers(writerCtx); });
  return Ok();
}

void Selection::Started(bool enabled) {
  MutexLock lock(st_->mu);
  st_->enabled = enabled;
}

bool Selection::Enabled() const {
  MutexLock lock(st_->mu);
  return st_->enabled;
}

uint32_t Selection::Changes() const {
  MutexLock lock(st_->mu);
  return st_->changes;
}

Result<std::string> Selection::Read(const Context& ctx, size_t limit) {
  std::string type;
  {
    MutexLock lock(st_->mu);
    if (!st_->enabled) return Fail("the desktop shares no clipboard with this session");
    for (const char* t : kTextTypes) {
      if (std::ranges::find(st_->offered, t) == st_->offered.end()) continue;
      type = t;
      break;
    }
  }
  if (type.empty()) return std::string();  // a picture, or nothing: no text to read
  Result<Fd> pipe = takeFd(bus_.Invoke(
      ctx, portalCall(kClipboard, "SelectionRead", g_variant_new("(os)", handle_.c_str(), type.c_str()),
                      G_VARIANT_TYPE("(h)"))));
  if (!pipe) return Fail("could not read the clipboard: " + pipe.error().Text());
  return readUpTo(ctx, *pipe, limit);
}

Result<> Selection::Write(const Context& ctx, const std::string& text) {
  {
    MutexLock lock(st_->mu);
    if (!st_->enabled) return Fail("the desktop shares no clipboard with this session");
    st_->ours = text;
  }
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
  for (const char* t : kTextTypes) g_variant_builder_add(&types, "s", t);
  auto set = bus_.Invoke(ctx, portalCall(kClipboard, "SetSelection",
                                         g_variant_new("(o@a{sv})", handle_.c_str(),
                                                       Dict({{"mime_types", g_variant_builder_end(&types)}}))));
  if (!set) return Fail("could not set the clipboard: " + set.error().Text());
  return Ok();
}

void Selection::Close() {
  for (uint64_t id : std::exchange(watches_, {})) bus_.Unwatch(id);
  stop_();
  writer_ = {};
}

void Selection::serveTransfers(const Context& ctx) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    Result<std::optional<uint32_t>> serial = st_->transfers.Recv(ctx);
    if (!serial || !*serial) return;
    transfer(ctx, **serial);
  }
}

// Our text to the program the serial stands for; the portal passes it on.
void Selection::transfer(const Context& ctx, uint32_t serial) {
  std::string text;
  {
    MutexLock lock(st_->mu);
    text = st_->ours;
  }
  auto [limited, cancel] = WithTimeout(ctx, kWriteLimit);
  Result<Fd> pipe = takeFd(bus_.Invoke(limited, portalCall(kClipboard, "SelectionWrite",
                                                           g_variant_new("(ou)", handle_.c_str(), serial),
                                                           G_VARIANT_TYPE("(h)"))));
  bool written = pipe && writeAll(limited, *pipe, text) && pipe->Close();
  bus_.Post(portalCall(kClipboard, "SelectionWriteDone",
                       g_variant_new("(oub)", handle_.c_str(), serial, gboolean(written))));
  cancel();
}

}  // namespace yvo::portal
