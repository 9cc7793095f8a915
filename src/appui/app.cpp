/*
 * Turns the front end's calls into JSON messages for the page and gives them to the host as
 * scripts that call window.yvo.recv. send() records each message for a later reload, then leaves
 * its script in queue_ until the page is ready, or in pending_ for flush() to evaluate in order.
 * replay() picks from that record what a reloaded page needs. mu_ guards the shared state and is
 * released before the host or the end action runs, so either may call back into the App.
 */
#include "appui/app.h"

#include "base/mutex.h"

#include <set>
#include <utility>

namespace yvo::appui {
namespace {

// Cutting from 300 entries down to about 200 spares the history a shift on every message once it
// is long.
constexpr size_t kHistoryTrimAt = 300;
constexpr size_t kHistoryKeep = 200;

// Message types that switch the page to another screen.
const std::set<std::string> kScreens = {"code", "wait", "consent", "setup", "live", "ended"};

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
      // U+2028 and U+2029 are three bytes in UTF-8 (E2 80 A8 and E2 80 A9), so the two bytes after
      // the first are skipped here.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string script(const Json& msg) { return "window.yvo&&window.yvo.recv(" + scriptSafe(Encode(msg)) + ")"; }

}  // namespace

App::App(std::shared_ptr<Host> host, std::shared_ptr<permissions::Desktop> desktop, ReadyTimes times)
    : host_(std::move(host)), desktop_(std::move(desktop)), times_(times) {
  inboxTask_ = std::jthread([this] { inboxLoop(); });
}

App::~App() {
  stop_.Fire();
  // Assigning an empty jthread joins the running one. This comes after stop_ fires, and before the
  // members the task uses are destroyed.
  inboxTask_ = {};
  picker_ = {};
}

std::shared_ptr<App> New(std::shared_ptr<Host> host) {
  return std::make_shared<App>(std::move(host), permissions::X11Desktop());
}

void App::runEnd() {
  std::function<void()> action;
  {
    MutexLock lock(mu_);
    // Copied, so that the action runs without mu_ and may itself call OnEnd.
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
    MutexLock lock(mu_);
    // Recorded under the same lock that queues the script, so history and delivery agree on the
    // order.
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
  MutexLock lock(mu_);
  // The flushing thread looks at pending_ again before it stops, so it takes this caller's script
  // too. send() can therefore return before its script has run.
  if (flushing_) return;
  flushing_ = true;
  while (!pending_.empty()) {
    std::vector<std::string> batch = std::exchange(pending_, {});
    lock.Unlock();
    for (const std::string& js : batch) host_->Eval(js);
    lock.Lock();
  }
  flushing_ = false;
}

void App::remember(const Json& msg, const std::string& js) {
  bool bad = false;
  // A message without an id is stored with 0.
  sentMsg m{.t = StringMember(msg, "t", &bad).value_or(""), .js = js, .id = IntMember(msg, "id", &bad).value_or(0)};
  if (m.t == "version" || m.t == "dev") {
    // Only the latest of each is kept, apart from history_, so a change of screen does not lose
    // it.
    fixed_[m.t] = js;
    return;
  }
  if (kScreens.contains(m.t)) {
    history_.clear();
  } else if (history_.size() >= kHistoryTrimAt) {
    // With 300 entries this erases indexes 1 to 99: the first entry, normally the screen itself,
    // and the last 200 stay.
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
    // An id no longer in the map was answered or withdrawn, and must not be asked again after a
    // reload.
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
  Json live = {{"t", "live"}, {"tech", techName}, {"perms", descriptions}};
  {
    MutexLock lock(mu_);
    if (!endKeys_.empty()) live["keys"] = endKeys_;
  }
  send(live);
}

void App::EndKeys(const std::string& keys) {
  MutexLock lock(mu_);
  endKeys_ = keys;
}

void App::Recording(bool on) { send({{"t", "rec"}, {"on", on}}); }

void App::SharingPaused(bool paused) { send({{"t", "paused"}, {"on", paused}}); }

void App::Version(const std::string& v) { send({{"t", "version"}, {"text", v}}); }

void App::DevNotice(const std::string& text) { send({{"t", "dev"}, {"text", text}}); }

void App::ShowCodeEntry(const std::string& msg) {
  setLive(false);
  const bool dev = msg.find("DEVELOPMENT") != std::string::npos;
  // A caution falls through to the plain code screen and its text is not sent; other text becomes
  // the screen's error.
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
  MutexLock lock(mu_);
  onEnd_ = std::move(action);
}

void App::setLive(bool on) {
  {
    MutexLock lock(mu_);
    // Only a change reaches the host: a second Connected in a row does not raise the window again.
    if (std::exchange(live_, on) == on) return;
  }
  host_->SetTopmost(on);
}

}  // namespace yvo::appui
