// The handler's door: routes each data-channel message by its channel to
// the feature that owns it, and the "ctl" channel's rows by their type.
// The session's own requests (info, chat, monitor, quality, hello) are
// answered here; every feature keeps its own state.
#include "control/handler.h"

#include <algorithm>
#include <mutex>

#include "control/internal/clipboard_sync.h"
#include "control/internal/env.h"
#include "control/internal/files.h"
#include "control/internal/msg.h"
#include "control/internal/pointer_keys.h"
#include "control/internal/command_window.h"
#include "control/internal/tool_requests.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxCtl = 65536;
constexpr size_t kMaxFeatures = 16;

const char* const kPausedNotice = "The customer has paused sharing.";

class door final : public Handler {
 public:
  explicit door(Deps d)
      : d_(std::move(d)),
        env_(d_),
        keys_(env_),
        clipboard_(env_),
        tools_(env_),
        window_(env_),
        files_(d_.FilesDir.empty() ? nullptr : std::make_unique<Files>(env_)) {}
  ~door() override { Close(); }

  void Handle(const std::string& label, const Bytes& data, bool text) override;
  void CustomerChat(const std::string& text) override;
  void OfferFile(const std::string& path, std::shared_ptr<Fd> opened) override;
  void ReleaseInput() override { keys_.ReleaseAll(); }
  void TransportStopped() override {
    keys_.ReleaseAll();
    if (files_) files_->DropIncoming();
  }
  void PermsChanged() override { sendInfo(); }
  void Close() override;

 private:
  int64_t refused() const override { return env_.dropped(); }

  void handleCtl(const Bytes& data);
  void sendInfo();
  void chat(const ctlMsg& m);
  void monitor(const ctlMsg& m);
  void hello(const ctlMsg& m);
  void quality(const ctlMsg& m);
  void post(SessionEvent e) { d_.Events.TrySend(std::move(e)); }

  Deps d_;
  Env env_;
  PointerKeys keys_;
  ClipboardSync clipboard_;
  ToolRequests tools_;
  CommandWindow window_;
  const std::unique_ptr<Files> files_;  // null without FilesDir
  std::once_flag closeOnce_;
};

void door::Close() {
  std::call_once(closeOnce_, [this] {
    env_.End();  // kills the shell, whose context is a child of ours
    // First what must not wait for anything below: those may hang on a
    // stuck file system or network share.
    keys_.ReleaseAll();
    window_.Close();
    if (files_) files_->Close();
    clipboard_.Wait();
    tools_.Wait();
    window_.Wait();
  });
}

void door::Handle(const std::string& label, const Bytes& data, bool text) {
  if (env_.ctx.Err()) return;  // closed
  if (env_.paused() && label != "ctl") return;
  if (label == "ctl") {
    handleCtl(data);
  } else if (label == "ptr") {
    keys_.Pointer(data);
  } else if (label == "term") {
    window_.Handle(data);
  } else if (label == "file") {
    if (env_.has("files") && files_) {
      files_->Handle(data, text);
    } else {
      env_.drop("files");
    }
  } else {
    env_.drop("channel");
  }
}

void door::handleCtl(const Bytes& data) {
  std::optional<ctlMsg> m;
  if (data.size() <= kMaxCtl) m = decodeCtl({reinterpret_cast<const char*>(data.data()), data.size()});
  if (!m) return env_.drop("bad message");
  const std::string& t = m->T;
  if (oneOf(t, {"clip", "tool", "reboot"}) && env_.paused()) return env_.port.Notice(kPausedNotice);
  if (PointerKeys::IsInput(t)) return keys_.Input(*m);
  if (t == "hello") return hello(*m);
  if (t == "chat") return chat(*m);
  if (t == "clip") return clipboard_.Clip(*m);
  if (t == "monitor") return monitor(*m);
  if (t == "quality") return quality(*m);
  if (t == "tool") return tools_.Tool(*m);
  if (t == "reboot") return tools_.Reboot(*m);
  if (t == "mark" || t == "mark.clear") return keys_.Mark(*m);
  env_.drop("unknown message");
}

void door::sendInfo() {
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
  env_.port.Ctl(info);
}

void door::hello(const ctlMsg& m) {
  auto listed = m.Features.begin() + static_cast<std::ptrdiff_t>(std::min(m.Features.size(), kMaxFeatures));
  if (std::find(m.Features.begin(), listed, "pointer") != listed) post(ConsoleDrawsPointer{});
  sendInfo();
}

void door::quality(const ctlMsg& m) {
  if (oneOf(m.Name, {"auto", "sharp", "smooth", "low"})) post(QualityChosen{m.Name});
}

void door::chat(const ctlMsg& m) {
  if (!env_.has("chat") || !d_.UI) return env_.drop("chat");
  std::string text = cleanChat(m.Text);
  if (!text.empty()) d_.UI->Chat(d_.TechName, text);
}

void door::CustomerChat(const std::string& text) {
  if (!env_.has("chat")) return;
  std::string cleaned = cleanChat(text);
  if (!cleaned.empty()) env_.port.Ctl({{"t", "chat"}, {"text", cleaned}});
}

void door::OfferFile(const std::string& path, std::shared_ptr<Fd> opened) {
  if (files_ && env_.has("files")) files_->Offer(path, std::move(opened));
}

void door::monitor(const ctlMsg& m) {
  if (!d_.Screen) return;
  // An index outside int goes through as -1, which no source accepts.
  int i = (m.I >= INT32_MIN && m.I <= INT32_MAX) ? static_cast<int>(m.I) : -1;
  if (d_.Screen->Select(i)) {
    env_.audit("monitor", {{"monitor", m.I}});
    post(MonitorChosen{m.I});
  }
  sendInfo();
}

}  // namespace

std::unique_ptr<Handler> NewHandler(Deps d) { return std::make_unique<door>(std::move(d)); }

}  // namespace yvo::control
