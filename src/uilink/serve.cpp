// The customer's side of the window link: the customer's own window shows
// what the administrator copy sends.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "uilink/internal/wire.h"
#include "uilink/uilink.h"

namespace yvo::uilink {
namespace {

using namespace std::chrono_literals;
constexpr auto kQuestionPoll = 200ms;
const char* const kGone = "Varnelle stopped working as administrator. Halvorn can no longer see your screen.";

std::string str(const Json& m, const char* key) {
  bool bad = false;
  return StringMember(m, key, &bad).value_or("");
}

bool flag(const Json& m, const char* key) {
  bool bad = false;
  return BoolMember(m, key, &bad).value_or(false);
}

std::vector<std::string> strings(const Json& m, const char* key) {
  std::vector<std::string> out;
  if (auto it = m.find(key); it != m.end() && it->is_array())
    for (const Json& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

class server {
 public:
  server(std::shared_ptr<appui::Window> w, std::shared_ptr<appui::PageApp> page, Fd link)
      : w_(std::move(w)), page_(std::move(page)), link_(std::make_shared<const Fd>(std::move(link))) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void run(const std::string& downloads) {
    hello(downloads);
    // The window may run a copy of this after Serve has returned: it holds
    // the link itself. Nothing to do when the copy has gone already.
    w_->OnEnd([link = link_] { (void)SendPacket(link->Get(), {{"t", "end"}}); });
    helpers_.emplace_back([this] { forwardEvents(); });
    helpers_.emplace_back([this] { watchQuestions(); });
    helpers_.emplace_back([this] {
      // The window closing ends the link, which ends the copy's session.
      if (Wait(ctx_, w_->Done())) ::shutdown(link_->Get(), SHUT_RDWR);
    });
    while (std::optional<Packet> p = RecvPacket(link_->Get())) {
      if (std::optional<Json> m = ParseObject(p->data)) show(*m);
    }
    w_->OnEnd({});
    cancel_();
    helpers_.clear();
    std::list<std::jthread> asking;
    bool ended;
    {
      MutexLock lock(mu_);
      asking.swap(questions_);
      ended = ended_;
    }
    asking.clear();  // each has returned once its context ended
    if (!ended && !w_->Done().Fired()) w_->Ended(kGone);
  }

 private:
  // A copy that has gone shows on the reader, which ends the link.
  void send(const Json& msg, int fd = -1) { (void)SendPacket(link_->Get(), msg, fd); }

  // The folder goes across open: the copy run as root then writes under
  // this very folder, whatever links are planted on the way to it.
  void hello(const std::string& downloads) {
    std::error_code ec;
    if (!downloads.empty()) std::filesystem::create_directories(downloads, ec);
    Fd dir(downloads.empty() ? -1 : ::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    send({{"t", "hello"}}, dir.Get());
  }

  void show(const Json& m);
  void ask(const Json& m);

  void forwardEvents() {
    std::optional<Chan<session::UIEvent>> events = w_->Events();
    if (!events) return;
    for (;;) {
      Result<std::optional<session::UIEvent>> e = events->Recv(ctx_);
      if (!e || !*e) return;
      if (!(*e)->Chat.empty()) {
        send({{"t", "chat"}, {"text", (*e)->Chat}});
      } else if ((*e)->Pause != 0) {
        send({{"t", "pause"}, {"yes", (*e)->Pause > 0}});
      } else if (!(*e)->SendFile.empty()) {
        offerFile((*e)->SendFile);
      }
    }
  }

  // The file goes across open, opened here as the customer: the copy run
  // as root reads only what the customer can, and opens no path.
  void offerFile(const std::string& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.Valid()) {
      const int err = errno;
      const std::string name = std::filesystem::path(path).filename().string();
      return w_->Activity("Couldn't open " + name + " to send it: " + std::strerror(err) + ".");
    }
    send({{"t", "file"}, {"path", path}}, file.Get());
  }

  // Whether the window shows a question of its own (the End confirmation):
  // the copy then holds the technician's input back, as for its own.
  void watchQuestions() {
    auto* tracker = dynamic_cast<session::QuestionTracker*>(w_.get());
    if (!tracker) return;
    bool open = false;
    while (Sleep(ctx_, kQuestionPoll)) {
      if (tracker->QuestionOpen() == open) continue;
      open = !open;
      send({{"t", "question"}, {"yes", open}});
    }
  }

  const std::shared_ptr<appui::Window> w_;
  const std::shared_ptr<appui::PageApp> page_;
  const std::shared_ptr<const Fd> link_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::list<std::jthread> helpers_;

  Mutex mu_;
  bool ended_ YVO_GUARDED_BY(mu_) = false;
  std::map<int64_t, CancelFunc> open_ YVO_GUARDED_BY(mu_);
  std::list<std::jthread> questions_ YVO_GUARDED_BY(mu_);
};

void server::show(const Json& m) {
  const std::string t = str(m, "t");
  if (t == "status") return w_->Status(str(m, "text"));
  if (t == "activity") return w_->Activity(str(m, "text"));
  if (t == "chat") return w_->Chat(str(m, "from"), str(m, "text"));
  if (t == "live") return w_->Connected(str(m, "tech"), strings(m, "perms"));
  if (t == "rec") return w_->Recording(flag(m, "on"));
  if (t == "paused") return w_->SharingPaused(flag(m, "on"));
  if (t == "endkeys") return w_->EndKeys(str(m, "text"));
  if (t == "wait") return w_->HideCodeEntry();
  if (t == "message") return w_->Message(str(m, "title"), str(m, "text"));
  if (t == "close") return w_->Close();
  if (t == "version" && page_) return page_->Version(str(m, "text"));
  if (t == "dev" && page_) return page_->DevNotice(str(m, "text"));
  if (t == "ended") {
    {
      MutexLock lock(mu_);
      ended_ = true;
    }
    return w_->Ended(str(m, "text"));
  }
  if (t == "ask" || t == "consent") return ask(m);
  if (t == "cancel") {
    bool bad = false;
    const int64_t id = IntMember(m, "id", &bad).value_or(0);
    MutexLock lock(mu_);
    if (auto it = open_.find(id); it != open_.end()) it->second();
  }
}

// Each question waits for the customer on a thread of its own, so that the
// next message (a cancel, another question) is read meanwhile.
void server::ask(const Json& m) {
  bool bad = false;
  const int64_t id = IntMember(m, "id", &bad).value_or(0);
  if (id <= 0) return;
  auto [qctx, cancel] = WithCancel(ctx_);
  MutexLock lock(mu_);
  open_[id] = cancel;
  questions_.emplace_back([this, m, id, qctx] {
    const std::string t = str(m, "t");
    if (t == "consent") {
      consent::Request req{.TechName = str(m, "tech"),
                           .JobRef = str(m, "job"),
                           .Perms = strings(m, "perms"),
                           .Resume = flag(m, "resume"),
                           .Elevated = flag(m, "elevated")};
      Result<consent::Answer> a = w_->Ask(qctx, req);
      if (a) send({{"t", "consent"}, {"id", id}, {"yes", a->Allow}, {"perms", a->Perms}});
    } else {
      bool yes = false;
      if (str(m, "kind") == "perm") {
        Result<bool> r = w_->AskPerm(qctx, str(m, "tech"), str(m, "perm"));
        yes = r && *r;
      } else {
        yes = w_->Confirm(qctx, str(m, "title"), str(m, "text"));
      }
      if (!qctx.Done().Fired()) send({{"t", "answer"}, {"id", id}, {"yes", yes}});
    }
    MutexLock lock(mu_);
    open_.erase(id);
  });
}

}  // namespace

void Serve(std::shared_ptr<appui::Window> window, std::shared_ptr<appui::PageApp> page, Fd link,
           const std::string& downloads) {
  server(std::move(window), std::move(page), std::move(link)).run(downloads);
}

}  // namespace yvo::uilink
