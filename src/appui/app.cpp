#include "appui/app.h"

#include <set>
#include <utility>

#include "base/utf8.h"

namespace yvo::appui {
namespace {

constexpr size_t kMaxPageMessage = 16384;
constexpr size_t kMaxChat = 2000;
constexpr size_t kHistoryTrimAt = 300;
constexpr size_t kHistoryKeep = 200;

// Message types that switch the page to another screen.
const std::set<std::string> kScreens = {"code", "wait", "consent", "setup", "live", "ended"};

const std::map<std::string, std::string> kHints = {
    {"view", "Needed for remote support"},
    {"control", "So they can fix things for you"},
    {"clipboard", "Handy for passing links and text"},
    {"chat", "Type messages to each other"},
    {"files", "Saved in Downloads › Varnelle"},
};

const std::string kCaution = "Only use Varnelle";

// The JSON text made safe to paste into a script: "<", ">", "&", U+2028 and
// U+2029 only occur inside strings there, where \u escapes mean the same.
std::string scriptSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string script(const Json& msg) { return "window.yvo&&window.yvo.recv(" + scriptSafe(Encode(msg)) + ")"; }

bool isCode(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& s : list)
    if (s == v) return true;
  return false;
}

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

// One page message; absent members read as empty, zero or false.
struct App::inMsg {
  std::string t, code, text, which;
  int64_t id = 0;
  bool allow = false, yes = false;
  std::vector<std::string> perms;

  // Empty for a message too long, not a JSON object, or with a member of the wrong type.
  static std::optional<inMsg> parse(const std::string& raw) {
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
    if (bad) return std::nullopt;
    return m;
  }
};

App::App(std::shared_ptr<Host> host, std::shared_ptr<permissions::Desktop> desktop, ReadyTimes times)
    : host_(std::move(host)), desktop_(std::move(desktop)), times_(times) {
  inboxTask_ = std::jthread([this] { inboxLoop(); });
}

App::~App() {
  stop_.Fire();
  inboxTask_ = {};
  picker_ = {};
}

std::shared_ptr<App> New(std::shared_ptr<Host> host) {
  return std::make_shared<App>(std::move(host), permissions::X11Desktop());
}

// ---- page to agent ----

void App::Post(std::string raw) { inbox_.TrySend(std::move(raw)); }

void App::inboxLoop() {
  for (;;) {
    std::optional<std::string> raw;
    if (Select(inbox_.OnRecv([&](std::optional<std::string> v) { raw = std::move(v); }), On(done_), On(stop_)) != 0 ||
        !raw) {
      return;
    }
    Receive(*raw);
  }
}

void App::Receive(const std::string& raw) {
  using handler = void (App::*)(const inMsg&);
  static const std::map<std::string, handler> kHandlers = {
      {"ready", &App::onReady},   {"code", &App::onCode},       {"consent", &App::onConsent},
      {"ask", &App::onAsk},       {"confirm", &App::onConfirm}, {"end", &App::onEnd},
      {"close", &App::onClose},   {"chat", &App::onChat},       {"file", &App::onFile},
      {"pause", &App::onPause},   {"resume", &App::onResume},   {"open-setting", &App::onOpenSetting},
  };
  std::optional<inMsg> m = inMsg::parse(raw);
  if (!m) return;
  if (trace_) trace_(m->t);
  auto it = kHandlers.find(m->t);
  if (it != kHandlers.end()) (this->*(it->second))(*m);
}

void App::onReady(const inMsg&) {
  {
    std::lock_guard lock(mu_);
    if (ready_) {
      // The page loaded again: rebuild it from what it has lost, not from
      // scripts it may already have run.
      pending_ = replay();
      confirm_ = false;
    } else {
      pending_.insert(pending_.end(), queue_.begin(), queue_.end());
    }
    ready_ = true;
    queue_.clear();
  }
  flush();
}

void App::onCode(const inMsg& m) {
  std::string_view code = TrimSpace(m.code);
  if (isCode(code)) codes_.TrySend(std::string(code));
}

void App::onConsent(const inMsg& m) {
  std::optional<Chan<consent::Answer>> box;
  std::vector<std::string> offered;
  {
    std::lock_guard lock(mu_);
    auto it = consent_.find(m.id);
    if (it == consent_.end()) return;
    box = it->second;
    consent_.erase(it);
    offered = std::move(offered_[m.id]);
    offered_.erase(m.id);
  }
  consent::Answer answer;
  if (m.allow) {
    // The page's list is a wish: only what was offered can be granted, and
    // seeing the screen always comes with allowing.
    answer.Allow = true;
    answer.Perms = {"view"};
    for (const std::string& p : m.perms) {
      if (p != "view" && contains(offered, p) && !contains(answer.Perms, p)) answer.Perms.push_back(p);
    }
  }
  box->TrySend(std::move(answer));
}

void App::onAsk(const inMsg& m) {
  std::optional<Chan<bool>> box;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(m.id);
    if (it == waiting_.end()) return;
    box = it->second;
    waiting_.erase(it);
  }
  box->TrySend(m.yes);
}

void App::onConfirm(const inMsg& m) {
  std::lock_guard lock(mu_);
  confirm_ = m.yes;
}

void App::onEnd(const inMsg&) { runEnd(); }

void App::onClose(const inMsg&) { host_->Quit(); }

void App::onChat(const inMsg& m) {
  std::string_view text = TrimSpace(m.text);
  if (text.empty() || text.size() > kMaxChat) return;
  events_.TrySend(session::UIEvent{.Chat = std::string(text)});
}

void App::onFile(const inMsg&) {
  // The chooser blocks until it closes, so it gets a task of its own; while
  // one is open, another request has nothing to add.
  if (picking_.exchange(true)) return;
  picker_ = std::jthread([this] {
    std::string path = host_->PickFile();
    if (!path.empty()) events_.TrySend(session::UIEvent{.SendFile = path});
    picking_ = false;
  });
}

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

void App::runEnd() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    action = onEnd_;
  }
  if (action) action();
}

void App::Closed() {
  std::call_once(doneOnce_, [this] {
    done_.Fire();
    runEnd();
  });
}

// ---- agent to page ----

void App::send(const Json& msg) {
  const std::string js = script(msg);
  {
    std::lock_guard lock(mu_);
    remember(msg, js);
    if (!ready_) {
      queue_.push_back(js);
      return;
    }
    pending_.push_back(js);
  }
  flush();
}

// Hands pending scripts to the host in the order they were sent, without
// holding mu_ while the host runs: whichever thread finds no one evaluating
// takes over until nothing is left.
void App::flush() {
  std::unique_lock lock(mu_);
  if (flushing_) return;
  flushing_ = true;
  while (!pending_.empty()) {
    std::vector<std::string> batch = std::exchange(pending_, {});
    lock.unlock();
    for (const std::string& js : batch) host_->Eval(js);
    lock.lock();
  }
  flushing_ = false;
}

void App::remember(const Json& msg, const std::string& js) {
  bool bad = false;
  sentMsg m{.t = StringMember(msg, "t", &bad).value_or(""), .js = js, .id = IntMember(msg, "id", &bad).value_or(0)};
  if (m.t == "version" || m.t == "dev") {
    fixed_[m.t] = js;
    return;
  }
  if (kScreens.contains(m.t)) {
    history_.clear();
  } else if (history_.size() >= kHistoryTrimAt) {
    history_.erase(history_.begin() + 1, history_.end() - kHistoryKeep);
  }
  history_.push_back(std::move(m));
}

std::vector<std::string> App::replay() const {
  std::vector<std::string> out;
  for (const char* t : {"version", "dev"}) {
    if (auto it = fixed_.find(t); it != fixed_.end()) out.push_back(it->second);
  }
  for (const sentMsg& m : history_) {
    if (m.t == "ask" && !waiting_.contains(m.id)) continue;
    if (m.t == "consent" && !consent_.contains(m.id)) continue;
    out.push_back(m.js);
  }
  return out;
}

void App::Status(const std::string& text) { send({{"t", "status"}, {"text", text}}); }

void App::Activity(const std::string& text) { send({{"t", "activity"}, {"text", text}}); }

void App::Chat(const std::string& from, const std::string& text) {
  send({{"t", "chat"}, {"from", from}, {"text", text}});
}

void App::Connected(const std::string& techName, const std::vector<std::string>& descriptions) {
  setLive(true);
  send({{"t", "live"}, {"tech", techName}, {"perms", descriptions}});
}

void App::Recording(bool on) { send({{"t", "rec"}, {"on", on}}); }

void App::SharingPaused(bool paused) { send({{"t", "paused"}, {"on", paused}}); }

void App::Version(const std::string& v) { send({{"t", "version"}, {"text", v}}); }

void App::DevNotice(const std::string& text) { send({{"t", "dev"}, {"text", text}}); }

void App::ShowCodeEntry(const std::string& msg) {
  setLive(false);
  const bool dev = msg.find("DEVELOPMENT") != std::string::npos;
  if (!msg.empty() && !msg.starts_with(kCaution) && !dev) {
    send({{"t", "code"}, {"error", msg}});
    return;
  }
  if (dev) send({{"t", "dev"}, {"text", msg}});
  send({{"t", "code"}});
}

void App::HideCodeEntry() {
  send({{"t", "wait"}, {"title", "Connecting to Halvorn…"}, {"text", "This only takes a moment."}});
}

void App::Ended(const std::string& text) {
  setLive(false);
  send({{"t", "ended"}, {"text", text}});
}

void App::Message(const std::string& title, const std::string& text) { host_->Alert(title, text); }

void App::Close() { host_->Quit(); }

void App::OnEnd(std::function<void()> action) {
  std::lock_guard lock(mu_);
  onEnd_ = std::move(action);
}

void App::setLive(bool on) {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(live_, on) == on) return;
  }
  host_->SetTopmost(on);
}

bool App::QuestionOpen() {
  std::lock_guard lock(mu_);
  return !waiting_.empty() || !consent_.empty() || confirm_;
}

// ---- questions ----

bool App::ask(const Context& ctx, Json msg) {
  Chan<bool> box(1);
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    waiting_.emplace(id, box);
  }
  msg["t"] = "ask";
  msg["id"] = id;
  send(msg);
  std::optional<bool> reply;
  if (Select(box.OnRecv([&](std::optional<bool> v) { reply = v; }), On(ctx.Done()), On(done_)) == 0 && reply) {
    return *reply;
  }
  {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }
  send({{"t", "askCancel"}, {"id", id}});
  return false;
}

bool App::Confirm(const Context& ctx, const std::string& title, const std::string& question) {
  return ask(ctx, {{"title", title}, {"text", question}, {"yes", "Yes"}, {"no", "No"}, {"icon", "restart"}});
}

Result<bool> App::AskPerm(const Context& ctx, const std::string& techName, const std::string& perm) {
  return ask(ctx, {{"title", techName + " is asking for permission"},
                   {"text", consent::PermQuestion(techName, perm)},
                   {"yes", "Allow"},
                   {"no", "Don't allow"},
                   {"icon", perm}});
}

Result<consent::Answer> App::Ask(const Context& ctx, const consent::Request& req) {
  Chan<consent::Answer> box(1);
  Json perms = Json::array();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    consent_.emplace(id, box);
    std::vector<std::string>& offered = offered_[id];
    // Only what the customer can see on the consent screen can be granted there.
    for (const std::string& p : req.Perms) {
      if (!contains(consent::ScreenPerms, p)) continue;
      offered.push_back(p);
      perms.push_back({{"id", p}, {"label", consent::Describe(p).value_or(p)}, {"hint", kHints.at(p)}, {"locked", p == "view"}});
    }
  }
  send({{"t", "consent"},
        {"id", id},
        {"tech", req.TechName},
        {"job", req.JobRef},
        {"resume", req.Resume},
        {"elevated", req.Elevated},
        {"perms", perms}});

  std::optional<consent::Answer> reply;
  const size_t which =
      Select(On(done_), On(ctx.Done()), box.OnRecv([&](std::optional<consent::Answer> v) { reply = std::move(v); }));
  if (which == 2 && reply) return *reply;
  {
    std::lock_guard lock(mu_);
    consent_.erase(id);
    offered_.erase(id);
  }
  if (which == 1) return Fail(*ctx.Err());
  return consent::Answer{};
}

}  // namespace yvo::appui
