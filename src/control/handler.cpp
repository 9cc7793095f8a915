#include "control/handler.h"

#include <algorithm>
#include <chrono>

#include "control/internal/core.h"
#include "control/internal/terminal.h"
#include "input/keys.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxCtl = 65536;
constexpr size_t kMaxPtr = 256;
constexpr size_t kMaxFeatures = 16;

const char* const kPausedNotice = "The customer has paused sharing.";
const char* const kCtrlAltDelNotice =
    "Ctrl+Alt+Del can't be sent from here. Use Tools to end a program, or ask the customer to press it.";

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// ---- Handler: the door ----

std::unique_ptr<Handler> Handler::New(Deps d) { return std::unique_ptr<Handler>(new Handler(std::move(d))); }
Handler::Handler(Deps d) : core_(std::make_unique<Core>(std::move(d))) {}
Handler::~Handler() { core_->Close(); }
void Handler::Handle(const std::string& label, const Bytes& data, bool text) { core_->Handle(label, data, text); }
void Handler::CustomerChat(const std::string& text) { core_->CustomerChat(text); }
void Handler::OfferFile(const std::string& path) { core_->OfferFile(path); }
void Handler::ReleaseInput() { core_->ReleaseInput(); }
void Handler::TransportStopped() { core_->TransportStopped(); }
void Handler::PermsChanged() { core_->PermsChanged(); }
int64_t Handler::Dropped() const { return core_->Dropped(); }
void Handler::Close() { core_->Close(); }

// ---- Core ----

Core::Core(Deps d, std::pair<Context, CancelFunc> life)
    : d_(std::move(d)), ctx_(std::move(life.first)), cancel_(std::move(life.second)) {
  if (!d_.FilesDir.empty()) files_ = std::make_unique<Files>(d_.FilesDir);
  if (d_.Clipboard) {
    lastClp_ = d_.Clipboard->Seq();
    watcher_ = std::jthread([this] { watchClipboard(); });
  }
}

Core::~Core() { Close(); }

void Core::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();  // kills the terminal, whose context is a child of ours
    // First what must not wait for anything below: those may hang on a
    // stuck file system or network share.
    if (d_.Input) d_.Input->ReleaseAll();
    std::shared_ptr<Terminal> t;
    {
      std::lock_guard lock(mu_);
      t.swap(term_);
    }
    if (t) t->Close();
    if (files_) files_->Close();
    if (watcher_.joinable()) watcher_.join();
    tasks_.Wait();
    termTasks_.Wait();
  });
}

bool Core::has(const std::string& perm) const { return d_.Perms && d_.Perms->Has(perm); }
bool Core::paused() const { return d_.Paused && d_.Paused(); }

void Core::audit(const std::string& event, const Json& detail) const {
  if (d_.Audit) d_.Audit(event, detail);
}

void Core::activity(const std::string& text) const {
  if (d_.UI) d_.UI->Activity(text);
}

void Core::drop(const std::string& reason) {
  int64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++dropped_;
  }
  if (n == 1 || n % 100 == 0) audit("perm_refused", {{"what", reason}, {"count", n}});
}

int64_t Core::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<> Core::send(const std::string& label, const Bytes& data, bool text) const {
  if (!d_.Send) return Fail("not connected");
  return d_.Send(label, data, text);
}

Result<> Core::sendJson(const std::string& label, const Json& v) const {
  std::string s = Encode(v);
  return send(label, Bytes(s.begin(), s.end()), true);
}

uint64_t Core::buffered(const std::string& label) const { return d_.Buffered ? d_.Buffered(label) : 0; }
int64_t Core::fileRate() const { return d_.FileRate ? d_.FileRate() : 0; }

void Core::SendCtl(const Json& v) { (void)sendJson("ctl", v); }
void Core::notice(const std::string& text) { SendCtl({{"t", "notice"}, {"text", text}}); }

void Core::Handle(const std::string& label, const Bytes& data, bool text) {
  if (ctx_.Err()) return;  // closed
  if (paused() && label != "ctl") return;
  if (label == "ctl") {
    handleCtl(data);
  } else if (label == "ptr") {
    handlePtr(data);
  } else if (label == "term") {
    handleTerm(data);
  } else if (label == "file") {
    if (has("files") && files_) {
      files_->Handle(*this, data, text);
    } else {
      drop("files");
    }
  } else {
    drop("channel");
  }
}

bool Core::inputRow(const std::string& t) const {
  return oneOf(t, {"btn", "key", "type", "combo", "wheel", "release"});
}

void Core::handleCtl(const Bytes& data) {
  std::optional<ctlMsg> m;
  if (data.size() <= kMaxCtl) m = decodeCtl(view(data));
  if (!m) return drop("bad message");
  const std::string& t = m->T;
  if (oneOf(t, {"clip", "tool", "reboot"}) && paused()) return notice(kPausedNotice);
  if (inputRow(t)) {
    if (inputBlocked()) return;
    if (!has("control") || !d_.Input) return drop("control");
    return controlMsg(*m);
  }
  if (t == "hello") return hello(*m);
  if (t == "chat") return chat(*m);
  if (t == "clip") return clip(*m);
  if (t == "monitor") return monitor(*m);
  if (t == "quality") return quality(*m);
  if (t == "tool") return tool(*m);
  if (t == "reboot") return reboot(*m);
  if (t == "mark" || t == "mark.clear") return mark(*m);
  drop("unknown message");
}

void Core::controlMsg(const ctlMsg& m) {
  input::Injector& in = *d_.Input;
  if (m.T == "btn") {
    if (m.X >= 0 && m.Y >= 0 && !(m.X == 0 && m.Y == 0)) move(m.X, m.Y);
    (void)in.Button(static_cast<int>(m.B), m.Down);
  } else if (m.T == "key") {
    if (input::ValidCode(m.Code)) (void)in.Key(m.Code, m.Down);
  } else if (m.T == "type") {
    (void)in.Text(m.Text);
  } else if (m.T == "combo") {
    if (m.Name == "ctrl_alt_del") return notice(kCtrlAltDelNotice);
    (void)input::PressCombo(in, m.Name);
  } else if (m.T == "wheel") {
    (void)in.Wheel(static_cast<int>(m.DX), static_cast<int>(m.DY));
  } else if (m.T == "release") {
    in.ReleaseAll();
  }
}

bool Core::inputBlocked() {
  bool want = (d_.Asking && d_.Asking()) || paused();
  if (!want) {
    blocked_.store(false);
    return false;
  }
  if (!blocked_.exchange(true) && d_.Input) d_.Input->ReleaseAll();
  return true;
}

void Core::sendInfo() {
  Json info = {{"t", "info"}};
  info["perms"] = d_.Perms ? Json(d_.Perms->List()) : Json(nullptr);
  if (d_.Info.is_object()) {
    for (auto& [k, v] : d_.Info.items()) info[k] = v;
  }
  if (d_.Screen) {
    Json mons = Json::array();
    for (const capture::Monitor& mon : d_.Screen->Monitors()) {
      mons.push_back({{"i", mon.Index}, {"x", mon.X}, {"y", mon.Y}, {"w", mon.W}, {"h", mon.H}, {"primary", mon.Primary}});
    }
    info["monitors"] = mons;
    info["monitor"] = d_.Screen->Current().Index;
  }
  Json features = Json::array();
  auto offer = [&](bool present, const char* name) {
    if (present) features.push_back(name);
  };
  offer(d_.Input != nullptr, "control");
  offer(d_.Clipboard != nullptr, "clipboard");
  offer(files_ != nullptr, "files");
  offer(static_cast<bool>(d_.Shell), "terminal");
  offer(d_.Tools != nullptr, "tools");
  offer(d_.Power != nullptr, "reboot");
  offer(d_.Laser != nullptr, "laser");
  for (const char* always : {"pause", "quality", "pointer"}) features.push_back(always);
  info["features"] = features;
  SendCtl(info);
}

void Core::post(SessionEvent e) { d_.Events.TrySend(std::move(e)); }

void Core::hello(const ctlMsg& m) {
  auto listed = m.Features.begin() + static_cast<std::ptrdiff_t>(std::min(m.Features.size(), kMaxFeatures));
  if (std::find(m.Features.begin(), listed, "pointer") != listed) post(ConsoleDrawsPointer{});
  sendInfo();
}

void Core::quality(const ctlMsg& m) {
  if (oneOf(m.Name, {"auto", "sharp", "smooth", "low"})) post(QualityChosen{m.Name});
}

void Core::chat(const ctlMsg& m) {
  if (!has("chat") || !d_.UI) return drop("chat");
  std::string text = cleanChat(m.Text);
  if (!text.empty()) d_.UI->Chat(d_.TechName, text);
}

void Core::CustomerChat(const std::string& text) {
  if (!has("chat")) return;
  std::string cleaned = cleanChat(text);
  if (!cleaned.empty()) SendCtl({{"t", "chat"}, {"text", cleaned}});
}

void Core::OfferFile(const std::string& path) {
  if (files_ && has("files")) files_->Offer(*this, path);
}

void Core::ReleaseInput() {
  if (d_.Input) d_.Input->ReleaseAll();
}

void Core::TransportStopped() {
  ReleaseInput();
  if (files_) files_->DropIncoming();
}

void Core::monitor(const ctlMsg& m) {
  if (!d_.Screen) return;
  // An index outside int goes through as -1, which no source accepts.
  int i = (m.I >= INT32_MIN && m.I <= INT32_MAX) ? static_cast<int>(m.I) : -1;
  if (d_.Screen->Select(i)) {
    audit("monitor", {{"monitor", m.I}});
    post(MonitorChosen{m.I});
  }
  sendInfo();
}

// ---- Pointer channel and marks ----

void Core::handlePtr(const Bytes& data) {
  std::optional<ctlMsg> m;
  if (data.size() <= kMaxPtr) m = decodeCtl(view(data));
  if (!m) return drop("bad pointer message");
  if (m->T == "laser") {
    if (!has("control") || !d_.Laser) return drop("control");
    return d_.Laser->Point(clamp01(m->X), clamp01(m->Y));
  }
  if (!has("control") || !d_.Input) return drop("control");
  if (inputBlocked()) return;
  move(m->X, m->Y);
}

void Core::move(double x, double y) {
  input::Rect r;
  if (d_.Screen) {
    capture::Monitor cur = d_.Screen->Current();
    r = {cur.X, cur.Y, cur.W, cur.H};
  }
  if (r.W != 0 && r.H != 0) (void)d_.Input->Move(r, x, y);
}

void Core::mark(const ctlMsg& m) {
  if (!has("control") || !d_.Laser || paused()) return drop("control");
  if (m.T == "mark.clear") return d_.Laser->Clear();
  if (m.Pts.size() < 2 || m.Pts.size() > 2000) return drop("bad mark");
  std::vector<std::pair<double, double>> pts;
  pts.reserve(m.Pts.size());
  for (auto [x, y] : m.Pts) pts.emplace_back(clamp01(x), clamp01(y));
  d_.Laser->Mark(pts);
}

}  // namespace yvo::control
