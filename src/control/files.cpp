// File transfer on the "file" channel: receiving ("put", chunks, "end"),
// sending ("get" and the customer's Offer) and folder listings.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "control/internal/disk.h"
#include "control/internal/msg.h"
#include "control/internal/files.h"
#include "control/internal/paths.h"
#include "control/internal/tasks.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxText = 8192;
constexpr int64_t kMaxSize = int64_t{1} << 32;
constexpr size_t kChunk = 16384;
constexpr uint64_t kMaxQueued = 1 << 20;
// A whole chunk's bits times the nanoseconds in a second: divided by the
// allowed rate (bits per second), the time one chunk may take, in
// nanoseconds, without floating point.
constexpr int64_t kChunkBitsTimesNsPerS = int64_t{kChunk} * 8 * 1'000'000'000;

const char* const kTooBig = "That file is too big (4 GB at most).";

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct fileMsg {
  std::string T, ID, Name, SHA256, Path;
  int64_t Size = 0;
};

std::optional<fileMsg> decodeFile(std::string_view data) {
  static const std::regex idRE("^[A-Za-z0-9_-]{1,32}$");
  std::optional<Json> obj = ParseObject(data);
  if (!obj) return std::nullopt;
  fileMsg m;
  bool bad = false;
  auto str = [&](const char* key, std::string& out) {
    if (auto v = StringMember(*obj, key, &bad)) out = *v;
  };
  str("t", m.T);
  str("id", m.ID);
  str("name", m.Name);
  str("sha256", m.SHA256);
  str("path", m.Path);
  if (auto v = IntMember(*obj, "size", &bad)) m.Size = *v;
  if (bad || (!m.ID.empty() && !std::regex_match(m.ID, idRE))) return std::nullopt;
  return m;
}

const char* const kNotAFile = "That isn't a file that can be copied.";
const char* const kCantOpen = "Couldn't open that file (it may be in use or protected).";

// `f` with its size, when it is a regular file open for reading; the text
// for the console when it can't be sent.
Result<std::pair<Fd, int64_t>> sendable(Fd f) {
  struct stat st;
  if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kNotAFile);
  const int flags = ::fcntl(f.Get(), F_GETFL);
  if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY) return Fail(kCantOpen);
  if (st.st_size > kMaxSize) return Fail(kTooBig);
  return std::pair<Fd, int64_t>(std::move(f), st.st_size);
}

// The regular file at `path`, opened for sending.
Result<std::pair<Fd, int64_t>> openToSend(const std::string& path) {
  // Nothing else is opened: opening a device can act on it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kNotAFile);
  // Non-blocking: a path swapped for a pipe since the check must not hang us.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.Valid()) return Fail(kCantOpen);
  return sendable(std::move(f));
}

// A sending that reached the end of its file.
struct copied {
  std::string digest;
  int64_t size = 0;
};

}  // namespace

// The file being received.
struct incoming {
  std::string id;
  std::string name;  // after SafeName
  int64_t size = 0;
  int64_t got = 0;
  Fd f;
  crypto::Sha256Stream h;
  std::string part;  // the temporary file
};

// Drops a reception that won't be stored, with its temporary file.
void discard(incoming& r) {
  r.f.Reset();
  ::unlink(r.part.c_str());
}

struct Files::Impl {
  Impl(Env& e, std::pair<Context, CancelFunc> life)
      : env(e), dir(e.deps.FilesDir), ctx(std::move(life.first)), cancel(std::move(life.second)) {}

  void handle(const Bytes& data, bool text);
  void put(const fileMsg& m);
  void chunk(const Bytes& data);
  void end(const fileMsg& m);
  void cancelIn(const std::string& id);
  void dropIn();
  void abortIn(const std::shared_ptr<incoming>& in, const std::string& text);
  std::shared_ptr<incoming> takeIn(const std::string& id);
  Result<std::string> store(incoming& r);
  void send(const std::string& id, const std::string& path, bool byCustomer, std::shared_ptr<Fd> opened = {});
  bool pace(Clock::time_point& deadline);
  // Sends "begin" and the chunks: what was sent once the whole file went,
  // nothing when it stopped without a word (cancelled, closed, the channel
  // gone), the text for the console when it failed.
  Result<std::optional<copied>> sendFile(const std::string& id, const std::string& path, bool byCustomer,
                                         Result<std::pair<Fd, int64_t>> file);
  void reportSent(const std::string& id, const std::string& path, bool byCustomer,
                  const copied& out);
  void list(const std::string& path);
  void reply(const Json& v) { (void)env.port.SendJson("file", v); }
  void fail(const std::string& id, const std::string& text) {
    reply({{"t", "error"}, {"id", id}, {"error", text}});
  }
  void close();

  Env& env;
  const std::string dir;
  Context ctx;
  CancelFunc cancel;
  Mutex mu;
  std::shared_ptr<incoming> in YVO_GUARDED_BY(mu);  // shared: Close may take it while a chunk is written
  bool outBusy YVO_GUARDED_BY(mu) = false;
  std::string cancelID YVO_GUARDED_BY(mu);
  Tasks tasks{3, 8};  // sending and listing
};

Files::Files(Env& env) : impl_(std::make_unique<Impl>(env, WithCancel(env.ctx))) {}
Files::~Files() { Close(); }
void Files::Close() { impl_->close(); }
void Files::DropIncoming() { impl_->dropIn(); }
void Files::Handle(const Bytes& data, bool text) { impl_->handle(data, text); }

void Files::Offer(const std::string& path, std::shared_ptr<Fd> opened) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string id = "c" + std::to_string(ns.count() % 1000000000000LL);
  Impl* impl = impl_.get();
  Result<> started = impl->tasks.Go([impl, id, path, opened] { impl->send(id, path, true, opened); });
  if (!started) impl->fail(id, started.error().Text());
}

void Files::Impl::close() {
  cancel();
  dropIn();
  tasks.Wait();
}

void Files::Impl::dropIn() {
  std::shared_ptr<incoming> taken;
  {
    MutexLock lock(mu);
    taken.swap(in);
  }
  if (taken) ::unlink(taken->part.c_str());
}

void Files::Impl::handle(const Bytes& data, bool text) {
  if (!text) return chunk(data);
  std::optional<fileMsg> m;
  if (data.size() <= kMaxText) m = decodeFile(view(data));
  if (!m) return env.drop("bad file message");
  if (m->T == "end") return end(*m);
  if (m->T == "put") return put(*m);
  if (m->T == "get") {
    Result<> started = tasks.Go([this, id = m->ID, path = m->Path] { send(id, path, false); });
    if (!started) fail(m->ID, started.error().Text());
    return;
  }
  if (m->T == "list") {
    Result<> started = tasks.Go([this, path = m->Path] { list(path); });
    if (!started) reply({{"t", "listing"}, {"path", m->Path}, {"error", started.error().Text()}});
    return;
  }
  if (m->T == "cancel") return cancelIn(m->ID);
  env.drop("unknown file message");
}

// ---- receiving ----

void Files::Impl::put(const fileMsg& m) {
  if (m.ID.empty() || m.Size < 0 || m.Size > kMaxSize) return fail(m.ID, kTooBig);
  {
    MutexLock lock(mu);
    if (in) return fail(m.ID, "Another file is still arriving.");
  }
  if (!makeDirs(dir)) return fail(m.ID, "Couldn't create the Varnelle folder.");
  auto r = std::make_shared<incoming>();
  r->id = m.ID;
  r->name = SafeName(m.Name);
  r->size = m.Size;
  std::string tmpl = dir + "/.yvoc-XXXXXX.part";
  r->f.Reset(::mkostemps(tmpl.data(), 5, O_CLOEXEC));  // owner read and write only
  if (!r->f.Valid()) return fail(m.ID, notSaved(SysError(errno)));
  r->part = tmpl;
  // Handed over before a byte is written: the customer's, not root's.
  if (const Deps& d = env.deps; d.FilesOwner >= 0 && ::fchown(r->f.Get(), d.FilesOwner, d.FilesGroup) != 0) {
    const int err = errno;
    discard(*r);
    return fail(m.ID, notSaved(SysError(err)));
  }
  MutexLock lock(mu);
  in = std::move(r);
}

void Files::Impl::chunk(const Bytes& data) {
  std::shared_ptr<incoming> r;
  {
    MutexLock lock(mu);
    r = in;
  }
  if (!r) return env.drop("file data without a file");
  if (r->got + static_cast<int64_t>(data.size()) > r->size) return abortIn(r, "The file was bigger than announced.");
  if (Result<> w = WriteAll(r->f.Get(), view(data)); !w) return abortIn(r, notSaved(w.error()));
  r->h.Add(view(data));
  r->got += static_cast<int64_t>(data.size());
}

void Files::Impl::abortIn(const std::shared_ptr<incoming>& r, const std::string& text) {
  {
    MutexLock lock(mu);
    if (in != r) return;  // Close took it and deleted its file
    in.reset();
  }
  discard(*r);
  fail(r->id, text);
}

std::shared_ptr<incoming> Files::Impl::takeIn(const std::string& id) {
  MutexLock lock(mu);
  if (!in || in->id != id) return nullptr;
  return std::exchange(in, nullptr);
}

void Files::Impl::cancelIn(const std::string& id) {
  std::shared_ptr<incoming> r;
  {
    MutexLock lock(mu);
    if (in && in->id == id) r = std::exchange(in, nullptr);
    cancelID = id;
  }
  if (r) discard(*r);
}

void Files::Impl::end(const fileMsg& m) {
  std::shared_ptr<incoming> r = takeIn(m.ID);
  if (!r) return;
  std::string digest = r->h.HexDigest();
  if (r->got != r->size || AsciiLower(m.SHA256) != digest) {
    discard(*r);
    return fail(r->id, "The file didn't arrive intact. Please send it again.");
  }
  Result<std::string> stored = store(*r);
  if (!stored) {
    discard(*r);
    return fail(r->id, notSaved(stored.error()));
  }
  const std::string& name = *stored;
  reply({{"t", "saved"}, {"id", r->id}, {"name", name}});
  env.audit("file_received", {{"name", name}, {"size", r->size}, {"sha256", digest}});
  const std::string& shown = env.deps.FilesShown;
  env.activity(env.deps.TechName + " sent you a file: " + name + " (saved in " +
               (shown.empty() ? "Downloads/Varnelle" : shown) + ").");
}

// Gives the received file its final name, durably: its data reaches the disk
// before the rename and the new name after it, so "saved" is never told of a
// file a crash could take back. Returns the final name. On failure the
// caller discards the temporary file; a final name is removed here.
Result<std::string> Files::Impl::store(incoming& r) {
  if (Result<> written = SyncAndClose(r.f); !written) return Fail(written.error());
  Result<std::string> final =
      uniquePath(dir, r.name, [&](const std::string& path) { return moveNoReplace(r.part, path); });
  if (!final) return Fail(final.error());
  if (Result<> named = SyncFolder(dir); !named) {
    ::unlink(final->c_str());
    return Fail(named.error());
  }
  return baseName(*final);
}

// ---- sending ----

void Files::Impl::send(const std::string& id, const std::string& path, bool byCustomer,
                       std::shared_ptr<Fd> opened) {
  if (id.empty()) return;
  Result<std::string> clean = CheckPath(path);
  if (!clean) return fail(id, clean.error().Text());
  bool busy;
  {
    MutexLock lock(mu);
    busy = std::exchange(outBusy, true);
    if (!busy) cancelID.clear();
  }
  if (busy) return fail(id, "Another file is already being copied.");
  Result<std::optional<copied>> out =
      sendFile(id, *clean, byCustomer, opened ? sendable(std::move(*opened)) : openToSend(*clean));
  // Freed before the last word goes out: the console may ask for the next
  // file as soon as it reads it.
  {
    MutexLock lock(mu);
    outBusy = false;
  }
  if (!out) return fail(id, out.error().Text());
  if (*out) reportSent(id, *clean, byCustomer, **out);
}

// Waits before the next chunk: pause, a full channel queue and the allowed
// rate. False when the transfer must end.
bool Files::Impl::pace(Clock::time_point& deadline) {
  if (!env.port.WaitRoom(ctx, "file", kMaxQueued)) return false;
  int64_t rate = env.deps.FileRate ? env.deps.FileRate() : 0;
  if (rate <= 0) return true;
  Clock::time_point now = Clock::now();
  if (deadline < now) deadline = now;
  if (!Sleep(ctx, deadline - now)) return false;
  deadline += std::chrono::nanoseconds(kChunkBitsTimesNsPerS / rate);
  return true;
}

Result<std::optional<copied>> Files::Impl::sendFile(const std::string& id, const std::string& path,
                                                    bool byCustomer, Result<std::pair<Fd, int64_t>> file) {
  if (!file) return Fail(file.error());
  const auto& [f, size] = *file;
  reply(
        {{"t", "begin"}, {"id", id}, {"name", baseName(path)}, {"size", size}, {"byCustomer", byCustomer}});
  crypto::Sha256Stream h;
  int64_t sent = 0;
  Clock::time_point deadline = Clock::now();
  Bytes buf(kChunk);
  while (!ctx.Err()) {
    {
      MutexLock lock(mu);
      if (cancelID == id) return std::nullopt;
    }
    if (!pace(deadline)) return std::nullopt;
    // At its own offset: a descriptor handed over shares its offset with
    // whoever else holds it.
    ssize_t n = ::pread(f.Get(), buf.data(), buf.size(), sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("Couldn't read the file.");
    if (n == 0) return copied{.digest = h.HexDigest(), .size = sent};
    h.Add(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)));
    if (!env.port.Send("file", Bytes(buf.begin(), buf.begin() + n), false)) return std::nullopt;
    sent += n;
  }
  return std::nullopt;
}

void Files::Impl::reportSent(const std::string& id, const std::string& path, bool byCustomer,
                             const copied& out) {
  reply({{"t", "end"}, {"id", id}, {"sha256", out.digest}, {"size", out.size}});
  env.audit("file_sent",
          {{"path", path}, {"size", out.size}, {"sha256", out.digest}, {"by_customer", byCustomer}});
  const std::string& tech = env.deps.TechName;
  env.activity(byCustomer ? "You sent " + baseName(path) + " to " + tech + "."
                        : tech + " copied a file from your computer: " + path);
}

void Files::Impl::list(const std::string& path) {
  reply(FolderListing(path, [this](const std::string& folder) { env.audit("folder_listed", {{"path", folder}}); }));
}

}  // namespace yvo::control
