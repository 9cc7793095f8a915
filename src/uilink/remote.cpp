// The administrator copy's side of the window link.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "base/mutex.h"
#include "uilink/internal/wire.h"
#include "uilink/uilink.h"

namespace yvo::uilink {
namespace {

// Calls from the session write straight to the socket, while one reader thread takes in whatever
// the window sends. A question puts a one-slot box in a map under a fresh id, sends the id along
// and waits; the reader finds the box by the id that comes back. mu_ guards the maps and flags and
// is never held while waiting or sending.
class remote final : public RemoteWindow {
 public:
  remote(Fd link, uid_t customer, std::shared_ptr<permissions::Desktop> desktop)
      : link_(std::move(link)), customer_(customer), desktop_(std::move(desktop)) {
    // Started in the body, once every member the loop uses has been built.
    reader_ = std::jthread([this] { readLoop(); });
  }
  ~remote() override {
    ::shutdown(link_.Get(), SHUT_RDWR);  // wakes the reader
    // Assigning an empty jthread joins the old one, so the loop and its final runEnd are over
    // before any member is destroyed.
    reader_ = {};
  }

  // session::UI
  void Activity(const std::string& text) override { send({{"t", "activity"}, {"text", text}}); }
  Result<bool> AskPerm(const Context& ctx, const std::string& tech, const std::string& perm) override {
    return ask(ctx, {{"t", "ask"}, {"kind", "perm"}, {"tech", tech}, {"perm", perm}});
  }
  void Chat(const std::string& from, const std::string& text) override {
    send({{"t", "chat"}, {"from", from}, {"text", text}});
  }
  bool Confirm(const Context& ctx, const std::string& title, const std::string& question) override {
    return ask(ctx, {{"t", "ask"}, {"kind", "confirm"}, {"title", title}, {"text", question}});
  }
  void Connected(const std::string& tech, const std::vector<std::string>& descriptions) override {
    send({{"t", "live"}, {"tech", tech}, {"perms", descriptions}});
  }
  Result<> EnsureReady(const Context&, const session::Readiness& r) override;
  std::optional<Chan<session::UIEvent>> Events() override { return events_; }
  void Recording(bool on) override { send({{"t", "rec"}, {"on", on}}); }
  void SharingPaused(bool paused) override { send({{"t", "paused"}, {"on", paused}}); }
  void Status(const std::string& text) override { send({{"t", "status"}, {"text", text}}); }

  // consent::Asker
  Result<consent::Answer> Ask(const Context& ctx, const consent::Request& req) override;

  // appui::Window
  Chan<std::string> Codes() override { return codes_; }
  Signal Done() override { return done_; }
  // The action runs on the reader thread, and can run twice: for an End message and again when the
  // link ends, which includes destruction. It must bear a repeat, and must not drop the last
  // reference to this object, as the destructor joins that same thread.
  void OnEnd(std::function<void()> action) override {
    MutexLock lock(mu_);
    onEnd_ = std::move(action);
  }
  void EndKeys(const std::string& keys) override { send({{"t", "endkeys"}, {"text", keys}}); }
  // This copy runs one session and takes no code: its window ends instead.
  void ShowCodeEntry(const std::string& msg) override { Ended(msg); }
  void HideCodeEntry() override { send({{"t", "wait"}}); }
  void Ended(const std::string& text) override { send({{"t", "ended"}, {"text", text}}); }
  void Message(const std::string& title, const std::string& text) override {
    send({{"t", "message"}, {"title", title}, {"text", text}});
  }
  void Close() override { send({{"t", "close"}}); }

  // appui::PageApp
  void Version(const std::string& v) override { send({{"t", "version"}, {"text", v}}); }
  void DevNotice(const std::string& text) override { send({{"t", "dev"}, {"text", text}}); }

  bool QuestionOpen() override {
    MutexLock lock(mu_);
    // An entry counts until its asker has woken and erased it, so a question just answered may
    // still show as open for a moment.
    return !answers_.empty() || !consents_.empty() || windowAsks_;
  }

  Fd Downloads(const Context& ctx, Duration wait) override;

 private:
  struct pendingConsent {
    Chan<consent::Answer> box{1};
    std::vector<std::string> offered;
  };

  // A window that has gone shows on the reader, which ends the session.
  void send(const Json& msg) { (void)SendPacket(link_.Get(), msg); }
  // One counter serves both maps, so an id names one question only: if a permission question gets
  // 1 and the consent after it 2, an Answer carrying 2 finds nothing in answers_.
  int64_t newID() YVO_REQUIRES(mu_) { return ++nextID_; }
  bool ask(const Context& ctx, Json msg);
  void readLoop();
  void handle(FromWindow m, Fd fd);
  void hello(Fd fd);
  void runEnd();

  const Fd link_;
  const uid_t customer_;
  const std::shared_ptr<permissions::Desktop> desktop_;

  Mutex mu_;
  int64_t nextID_ YVO_GUARDED_BY(mu_) = 0;
  std::map<int64_t, Chan<bool>> answers_ YVO_GUARDED_BY(mu_);
  std::map<int64_t, pendingConsent> consents_ YVO_GUARDED_BY(mu_);
  bool windowAsks_ YVO_GUARDED_BY(mu_) = false;  // the window shows a question of its own
  std::function<void()> onEnd_ YVO_GUARDED_BY(mu_);
  Fd downloads_ YVO_GUARDED_BY(mu_);
  bool helloed_ YVO_GUARDED_BY(mu_) = false;

  Chan<std::string> codes_{1};  // never fed: no code is taken here
  // The reader only tries to send here, so when eight events are waiting the next is dropped
  // rather than stalling the link.
  Chan<session::UIEvent> events_{8};
  Signal done_;
  Signal hello_;
  std::jthread reader_;
};

Result<> remote::EnsureReady(const Context&, const session::Readiness& r) {
  // The clipboard wish is passed on, but only screen and control are checked below; a clipboard
  // that can't be had doesn't fail the call.
  desktop_->Begin({.control = r.Control, .clipboard = r.Clipboard});
  if (r.Screen && !desktop_->ScreenGranted()) return Fail("the screen can't be read");
  if (r.Control && !desktop_->ControlGranted()) return Fail("input can't be sent to this desktop");
  return Ok();
}

// False stands for a no, a cancelled context and a lost window alike, so AskPerm never reports an
// error.
bool remote::ask(const Context& ctx, Json msg) {
  Chan<bool> box(1);
  int64_t id;
  {
    MutexLock lock(mu_);
    id = newID();
    // Registered before sending: a quick answer would otherwise find no entry and be lost. The
    // map's copy and the local box are the same channel.
    answers_.emplace(id, box);
  }
  msg["id"] = id;
  send(msg);
  bool yes = false;
  const size_t got =
      Select(box.OnRecv([&](std::optional<bool> v) { yes = v.value_or(false); }), On(ctx.Done()), On(done_));
  {
    MutexLock lock(mu_);
    answers_.erase(id);
  }
  // Select gives the index of the case that won: 0 is the answer, 1 the context, 2 the window's
  // end. For the last two the window is told that the question is over; an answer still on its way
  // finds no entry and is ignored.
  if (got != 0) send({{"t", "cancel"}, {"id", id}});
  return yes;
}

Result<consent::Answer> remote::Ask(const Context& ctx, const consent::Request& req) {
  pendingConsent p{.offered = req.Perms};
  // Taken before p is moved into the map, so both ends stay reachable.
  Chan<consent::Answer> box = p.box;
  int64_t id;
  {
    MutexLock lock(mu_);
    id = newID();
    consents_.emplace(id, std::move(p));
  }
  send({{"t", "consent"},
        {"id", id},
        {"tech", req.TechName},
        {"job", req.JobRef},
        {"perms", req.Perms},
        {"resume", req.Resume},
        {"elevated", req.Elevated}});
  consent::Answer answer;
  const size_t got =
      Select(box.OnRecv([&](std::optional<consent::Answer> v) { answer = v.value_or(answer); }),
             On(ctx.Done()), On(done_));
  {
    MutexLock lock(mu_);
    consents_.erase(id);
  }
  if (got == 0) return answer;
  send({{"t", "cancel"}, {"id", id}});
  // Unlike ask, a cancelled context is an error here, so that the caller can tell it from a
  // refusal.
  if (got == 1) return Fail(*ctx.Err());
  return consent::Answer{};  // the window went: a refusal
}

void remote::readLoop() {
  // A datagram that doesn't parse is skipped and the loop goes on; only the end of the link leaves
  // it.
  while (std::optional<Packet> p = RecvPacket(link_.Get())) {
    if (std::optional<FromWindow> m = ParseFromWindow(p->data)) handle(std::move(*m), std::move(p->fd));
  }
  // Fired before the action runs, so waiting questions are released however long the action takes.
  done_.Fire();
  runEnd();
}

void remote::runEnd() {
  std::function<void()> end;
  {
    MutexLock lock(mu_);
    // Copied out so that the action runs without mu_, and may itself call OnEnd or QuestionOpen.
    end = onEnd_;
  }
  if (end) end();
}

// Runs on the reader, so nothing in it waits for a consumer. Only Hello and File use fd; for the
// other kinds it goes when this returns.
void remote::handle(FromWindow m, Fd fd) {
  using Kind = FromWindow::Kind;
  switch (m.kind) {
    case Kind::Hello:
      return hello(std::move(fd));
    case Kind::Answer: {
      MutexLock lock(mu_);
      // The box holds one answer and its asker reads one, so a repeated answer changes nothing.
      if (auto it = answers_.find(m.id); it != answers_.end()) it->second.TrySend(m.yes);
      return;
    }
    case Kind::Consent: {
      MutexLock lock(mu_);
      auto it = consents_.find(m.id);
      if (it == consents_.end()) return;
      // The window's list is a wish: the consent rule grants only what was offered.
      consent::Answer answer;
      // Without a yes the default answer stands, a refusal, and the list sent along is not looked
      // at.
      if (m.yes) answer = {.Allow = true, .Perms = consent::Granted(it->second.offered, m.perms)};
      it->second.box.TrySend(std::move(answer));
      return;
    }
    case Kind::Chat:
      events_.TrySend({.Chat = m.text});
      return;
    case Kind::Pause:
      events_.TrySend({.Pause = m.yes ? 1 : -1});
      return;
    case Kind::Question: {
      MutexLock lock(mu_);
      windowAsks_ = m.yes;
      return;
    }
    case Kind::End:
      return runEnd();
    case Kind::File:
      // Only what the customer's side opened is sent, never the path: the
      // file sender takes nothing but a regular file open for reading.
      if (fd.Valid()) events_.TrySend({.SendFile = m.text, .SendFileOpen = std::make_shared<Fd>(std::move(fd))});
      return;
  }
}

// Only the first hello counts, and only with a folder of the customer's: a
// descriptor of anything else would have root write where the customer
// could not.
void remote::hello(Fd fd) {
  struct stat st;
  // fstat looks at the open descriptor, not at a path, so the folder checked is the very one kept.
  const bool mine =
      fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == customer_;
  {
    MutexLock lock(mu_);
    if (helloed_) return;
    // Set even when the descriptor is turned down: a later hello with a proper folder is then
    // ignored, and downloads_ stays empty.
    helloed_ = true;
    if (mine) downloads_ = std::move(fd);
  }
  // Comes after downloads_ is set, so a woken Downloads sees it, and fires without a folder too,
  // which spares the caller the full wait.
  hello_.Fire();
}

Fd remote::Downloads(const Context& ctx, Duration wait) {
  Timer limit(wait);
  // Which case won doesn't matter: downloads_ decides, so a hello that lands just as the time runs
  // out still counts.
  Select(On(hello_), On(done_), On(ctx.Done()), On(limit.Fired()));
  MutexLock lock(mu_);
  if (!downloads_.Valid()) return Fd();
  // Each call hands out a duplicate of its own, closed on exec, and the original stays for later
  // calls.
  return Fd(::fcntl(downloads_.Get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

// The reader is already running when this returns. An end that comes before OnEnd is set calls no
// action and shows on Done alone.
std::shared_ptr<RemoteWindow> Open(Fd link, uid_t customer, std::shared_ptr<permissions::Desktop> desktop) {
  return std::make_shared<remote>(std::move(link), customer, std::move(desktop));
}

}  // namespace yvo::uilink
