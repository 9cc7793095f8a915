/*
 * Keeps what the bridge asks of its native shell and turns the evaluated scripts back into JSON
 * messages for tests to read or wait for. Eval stores the raw script under mu_ and wakes waiters;
 * decoding happens when a test looks. FakeDesktop only logs its calls here.
 */
#include "testing/fake_host.h"

#include "base/mutex.h"

#include <chrono>

namespace yvo::testing {
namespace {

constexpr auto kSafety = std::chrono::seconds(20);

Json decode(const std::string& js) {
  const std::string prefix = "window.yvo&&window.yvo.recv(";
  // A script of another form gives null but keeps its place, so Messages lines up with Scripts.
  if (!js.starts_with(prefix) || !js.ends_with(")")) return nullptr;
  // With {"t":"x"} as the argument the script has 38 characters, the prefix 28 and the bracket 1,
  // which leaves the 9 of the object.
  return ParseObject(js.substr(prefix.size(), js.size() - prefix.size() - 1)).value_or(Json());
}

std::string typeOf(const Json& m) {
  if (!m.is_object() || !m.contains("t") || !m["t"].is_string()) return "";
  return m["t"].get<std::string>();
}

}  // namespace

void FakeHost::Alert(const std::string& title, const std::string& text) {
  MutexLock lock(mu_);
  alerts_.emplace_back(title, text);
}

void FakeHost::Eval(const std::string& js) {
  {
    MutexLock lock(mu_);
    scripts_.push_back(js);
  }
  changed_.notify_all();
}

std::string FakeHost::PickFile() {
  MutexLock lock(mu_);
  return pick_;
}

void FakeHost::Quit() {
  MutexLock lock(mu_);
  ++quits_;
}

void FakeHost::SetTopmost(bool on) {
  MutexLock lock(mu_);
  topmost_.push_back(on);
}

void FakeHost::SetPick(std::string path) {
  MutexLock lock(mu_);
  pick_ = std::move(path);
}

std::vector<Json> FakeHost::Messages() const {
  std::vector<Json> out;
  for (const std::string& js : Scripts()) out.push_back(decode(js));
  return out;
}

std::vector<Json> FakeHost::OfType(const std::string& t) const {
  std::vector<Json> out;
  for (Json& m : Messages())
    if (typeOf(m) == t) out.push_back(std::move(m));
  return out;
}

bool FakeHost::WaitMessages(const std::function<bool(const std::vector<Json>&)>& pred) const {
  MutexLock lock(mu_);
  // pred runs with mu_ held, so it must not call this host's getters; for the same reason the
  // scripts are decoded here and not through Messages.
  return lock.WaitFor(changed_, kSafety, [&]() YVO_REQUIRES(mu_) {
    std::vector<Json> msgs;
    for (const std::string& js : scripts_) msgs.push_back(decode(js));
    return pred(msgs);
  });
}

Json FakeHost::WaitType(const std::string& t) const {
  Json found;
  WaitMessages([&](const std::vector<Json>& msgs) {
    for (const Json& m : msgs) {
      // The first match wins, even one that arrived before the wait began.
      if (typeOf(m) == t) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> FakeHost::Scripts() const {
  MutexLock lock(mu_);
  return scripts_;
}

std::vector<bool> FakeHost::TopmostCalls() const {
  MutexLock lock(mu_);
  return topmost_;
}

std::vector<std::pair<std::string, std::string>> FakeHost::Alerts() const {
  MutexLock lock(mu_);
  return alerts_;
}

int FakeHost::Quits() const {
  MutexLock lock(mu_);
  return quits_;
}

void FakeDesktop::log(const std::string& call) {
  MutexLock lock(mu_);
  calls_.push_back(call);
}

std::vector<std::string> FakeDesktop::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

}  // namespace yvo::testing
