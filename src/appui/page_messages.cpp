// Page to agent: the inbox task and the table of page messages.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appui/app.h"
#include "appui/internal/page_message.h"
#include "base/mutex.h"
#include "base/utf8.h"

namespace yvo::appui {
namespace {

constexpr size_t kMaxPageMessage = 16384;
constexpr size_t kMaxChat = 2000;

// Exactly six ASCII digits: "012345" passes, while "12345" and "12 456" do not. onCode trims the
// ends first, so only inner spaces fail here.
bool isCode(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An absent or null member gives no list and leaves `*bad` alone. A wrong type sets `*bad`, which
// is never cleared here, so one flag can serve a whole run of reads; the list returned with it is
// not to be used.
std::optional<std::vector<std::string>> stringList(const Json& obj, const char* key, bool* bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (!it->is_array()) {
    *bad = true;
    return out;
  }
  for (const Json& v : *it) {
    if (!v.is_string()) {
      *bad = true;
      return out;
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<App::inMsg> App::inMsg::parse(const std::string& raw) {
  // Counted in bytes and checked before parsing, so an oversized message costs no JSON work: 16384
  // bytes pass, 16385 do not.
  if (raw.size() > kMaxPageMessage) return std::nullopt;
  std::optional<Json> obj = ParseObject(raw);
  if (!obj) return std::nullopt;
  bool bad = false;
  inMsg m;
  m.t = StringMember(*obj, "t", &bad).value_or("");
  m.code = StringMember(*obj, "code", &bad).value_or("");
  m.text = StringMember(*obj, "text", &bad).value_or("");
  m.which = StringMember(*obj, "which", &bad).value_or("");
  m.id = IntMember(*obj, "id", &bad).value_or(0);
  m.allow = BoolMember(*obj, "allow", &bad).value_or(false);
  m.yes = BoolMember(*obj, "yes", &bad).value_or(false);
  m.perms = stringList(*obj, "perms", &bad).value_or(std::vector<std::string>{});
  // One mistyped member drops the whole message, so a handler never acts on a default that stands
  // in for a malformed value.
  if (bad) return std::nullopt;
  return m;
}

// Only queues the text; inboxLoop parses and handles it, which keeps the handlers out of the GTK
// signal callback that posts.
void App::Post(std::string raw) { inbox_.TrySend(std::move(raw)); }

void App::inboxLoop() {
  for (;;) {
    std::optional<std::string> raw;
    // The end first: a page that never stops posting would hide it.
    if (Select(On(done_), On(stop_), inbox_.OnRecv([&](std::optional<std::string> v) { raw = std::move(v); })) != 2 ||
        !raw) {
      return;
    }
    Receive(*raw);
  }
}

// An unparsable message is dropped before the trace; an unknown type is traced and then ignored.
// Handlers run one at a time on the caller's task, so one that blocks holds up every later
// message, answers to questions included.
void App::Receive(const std::string& raw) {
  using handler = void (App::*)(const inMsg&);
  static const std::map<std::string, handler> kHandlers = {
      {"ready", &App::onReady}, {"code", &App::onCode},       {"consent", &App::onConsent},
      {"ask", &App::onAsk},     {"confirm", &App::onConfirm}, {"end", &App::onEnd},
      {"close", &App::onClose}, {"chat", &App::onChat},       {"file", &App::onFile},
      {"pause", &App::onPause}, {"resume", &App::onResume},   {"open-setting", &App::onOpenSetting},
  };
  std::optional<inMsg> m = inMsg::parse(raw);
  if (!m) return;
  if (trace_) trace_(m->t);
  auto it = kHandlers.find(m->t);
  if (it != kHandlers.end()) (this->*(it->second))(*m);
}

void App::onReady(const inMsg&) {
  {
    MutexLock lock(mu_);
    if (ready_) {
      // The page loaded again: rebuild it from what it has lost, not from
      // scripts it may already have run.
      pending_ = replay();
      confirm_ = false;
    } else {
      // First load: what was queued before the page was ready goes behind what is already pending,
      // in its original order.
      pending_.insert(pending_.end(), queue_.begin(), queue_.end());
    }
    ready_ = true;
    queue_.clear();
  }
  // Called once the lock's scope has closed, not under `mu_`.
  flush();
}

void App::onCode(const inMsg& m) {
  std::string_view code = TrimSpace(m.code);
  if (isCode(code)) codes_.TrySend(std::string(code));
}

void App::onEnd(const inMsg&) { runEnd(); }

void App::onClose(const inMsg&) { host_->Quit(); }

void App::onChat(const inMsg& m) {
  std::string_view text = TrimSpace(m.text);
  // The limit is in bytes after trimming, so 2000 ASCII characters fit but only 1000 two-byte
  // ones.
  if (text.empty() || text.size() > kMaxChat) return;
  events_.TrySend(session::UIEvent{.Chat = std::string(text)});
}

void App::onFile(const inMsg&) {
  // The chooser blocks until it closes, so it gets a task of its own; while
  // one is open, another request has nothing to add.
  if (picking_.exchange(true)) return;
  // Assigning over the previous std::jthread joins it first. That thread has already cleared
  // `picking_`, so the wait covers at most its last send.
  picker_ = std::jthread([this] {
    std::string path = host_->PickFile();
    picking_ = false;  // the chooser has closed: the next request opens one
    if (!path.empty()) events_.TrySend(session::UIEvent{.SendFile = path});
  });
}

// The sign carries the request: 1 here, -1 in onResume.
void App::onPause(const inMsg&) { events_.TrySend(session::UIEvent{.Pause = 1}); }

void App::onResume(const inMsg&) { events_.TrySend(session::UIEvent{.Pause = -1}); }

void App::onOpenSetting(const inMsg& m) {
  if (m.which == "screen") {
    desktop_->RequestScreen();
    desktop_->OpenScreenSettings();
  } else if (m.which == "control") {
    desktop_->RequestControl();
    desktop_->OpenControlSettings();
  }
}

}  // namespace yvo::appui
