#include "testing/control_fakes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "testing/wait.h"
#include "transport/transport.h"

namespace yvo::testing {

namespace {

// Shortens the six decimals of std::to_string: 0.25 gives "0.250000" and then "0.25"; 10 gives
// "10.000000", then "10." and "10". The decimal point stops the trimming, so zeros of the whole
// part survive. Anything that rounds to zero at six decimals loses its value.
std::string num(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.ends_with(".")) s.pop_back();
  return s;
}

}  // namespace

// ---- RecordingInjector ----

void RecordingInjector::record(std::string line) {
  MutexLock lock(mu_);
  calls_.push_back(std::move(line));
}

Result<> RecordingInjector::Move(const input::Rect& r, double x, double y) {
  record("move " + std::to_string(r.X) + "," + std::to_string(r.Y) + "," + std::to_string(r.W) + "," +
         std::to_string(r.H) + " " + num(x) + "," + num(y));
  return Ok();
}

Result<> RecordingInjector::Button(int button, bool down) {
  record("button " + std::to_string(button) + (down ? " down" : " up"));
  return Ok();
}

Result<> RecordingInjector::Wheel(int dx, int dy) {
  record("wheel " + std::to_string(dx) + "," + std::to_string(dy));
  return Ok();
}

Result<> RecordingInjector::Key(const std::string& name, bool down) {
  record("key " + name + (down ? " down" : " up"));
  return Ok();
}

Result<> RecordingInjector::Text(const std::string& text) {
  record("text " + text);
  return Ok();
}

void RecordingInjector::ReleaseAll() { record("release"); }

std::vector<std::string> RecordingInjector::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

void RecordingInjector::Clear() {
  MutexLock lock(mu_);
  calls_.clear();
}

// ---- MemoryClipboard ----

Result<std::string> MemoryClipboard::Get() {
  MutexLock lock(mu_);
  return text_;
}

uint32_t MemoryClipboard::Seq() {
  MutexLock lock(mu_);
  ++seqReads_;
  return seq_;
}

Result<> MemoryClipboard::Set(const std::string& text) {
  MutexLock lock(mu_);
  if (failSet_) return Fail("set failed");
  text_ = text;
  ++seq_;
  ++sets_;
  return Ok();
}

int MemoryClipboard::SeqReads() const {
  MutexLock lock(mu_);
  return seqReads_;
}

void MemoryClipboard::Copy(const std::string& text) {
  MutexLock lock(mu_);
  text_ = text;
  ++seq_;
}

void MemoryClipboard::CopyPicture() {
  MutexLock lock(mu_);
  text_.clear();
  ++seq_;
}

std::string MemoryClipboard::Text() const {
  MutexLock lock(mu_);
  return text_;
}

int MemoryClipboard::Sets() const {
  MutexLock lock(mu_);
  return sets_;
}

void MemoryClipboard::FailSet(bool fail) {
  MutexLock lock(mu_);
  failSet_ = fail;
}

// ---- FakeTools ----

Result<> FakeTools::wait(const Context& ctx) {
  Signal unblocked;
  {
    MutexLock lock(mu_);
    mostBusy_ = std::max(mostBusy_, ++busy_);
    unblocked = unblocked_;
    if (!block_) unblocked.Fire();
  }
  (void)Wait(ctx, unblocked);
  MutexLock lock(mu_);
  --busy_;
  if (ctx.Err()) return Fail(*ctx.Err());
  return Ok();
}

Result<std::string> FakeTools::Kill(const Context& ctx, int pid) {
  if (auto r = wait(ctx); !r) return Fail(r.error());
  MutexLock lock(mu_);
  auto it = running_.find(pid);
  if (it == running_.end()) return Fail("no such process");
  std::string name = std::move(it->second);
  running_.erase(it);
  killed_.push_back(pid);
  return name;
}

Result<std::vector<control::Process>> FakeTools::Processes(const Context& ctx) {
  if (auto r = wait(ctx); !r) return Fail(r.error());
  MutexLock lock(mu_);
  return processes_;
}

void FakeTools::SetProcesses(std::vector<control::Process> list) {
  MutexLock lock(mu_);
  processes_ = std::move(list);
}

Result<Json> FakeTools::SysInfo(const Context& ctx) {
  if (auto r = wait(ctx); !r) return Fail(r.error());
  return Json{{"host", "pc"}};
}

void FakeTools::Run(int pid, const std::string& name) {
  MutexLock lock(mu_);
  running_[pid] = name;
}

void FakeTools::Block(bool on) {
  MutexLock lock(mu_);
  block_ = on;
  if (on) {
    unblocked_ = Signal();
  } else {
    unblocked_.Fire();
  }
}

int FakeTools::Busy() const {
  MutexLock lock(mu_);
  return busy_;
}

int FakeTools::MostBusy() const {
  MutexLock lock(mu_);
  return mostBusy_;
}

std::vector<int> FakeTools::Killed() const {
  MutexLock lock(mu_);
  return killed_;
}

// ---- FakePerms ----

FakePerms::FakePerms(std::vector<std::string> held) : held_(held.begin(), held.end()) {}

bool FakePerms::Has(const std::string& name) {
  MutexLock lock(mu_);
  return held_.count(name) > 0;
}

std::vector<std::string> FakePerms::List() {
  MutexLock lock(mu_);
  return {held_.begin(), held_.end()};
}

void FakePerms::Grant(const std::string& name) {
  MutexLock lock(mu_);
  held_.insert(name);
}

// ---- RecordingControlUI ----

void RecordingControlUI::Activity(const std::string& text) {
  MutexLock lock(mu_);
  activity_.push_back(text);
}

void RecordingControlUI::Chat(const std::string& from, const std::string& text) {
  MutexLock lock(mu_);
  chats_.emplace_back(from, text);
}

std::vector<std::string> RecordingControlUI::Activities() const {
  MutexLock lock(mu_);
  return activity_;
}

std::vector<std::pair<std::string, std::string>> RecordingControlUI::Chats() const {
  MutexLock lock(mu_);
  return chats_;
}

// ---- FakeScreen ----

std::vector<capture::Monitor> FakeScreen::Monitors() {
  MutexLock lock(mu_);
  return mons_;
}

Result<> FakeScreen::Select(int index) {
  MutexLock lock(mu_);
  if (index < 0 || index >= static_cast<int>(mons_.size())) return Fail("no such monitor");
  cur_ = index;
  return Ok();
}

capture::Monitor FakeScreen::Current() {
  MutexLock lock(mu_);
  return mons_.empty() ? capture::Monitor{} : mons_[cur_];
}

// ---- FakeLaser ----

void FakeLaser::Point(double x, double y) {
  MutexLock lock(mu_);
  calls_.push_back("point " + num(x) + "," + num(y));
}

void FakeLaser::Mark(const std::vector<std::pair<double, double>>& pts) {
  MutexLock lock(mu_);
  calls_.push_back("mark " + std::to_string(pts.size()));
  last_ = pts;
}

void FakeLaser::Clear() {
  MutexLock lock(mu_);
  calls_.push_back("clear");
}

std::vector<std::string> FakeLaser::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<std::pair<double, double>> FakeLaser::LastMark() const {
  MutexLock lock(mu_);
  return last_;
}

// ---- FakePower ----

Result<> FakePower::Reboot(const Context&, const std::string& mode) {
  {
    MutexLock lock(mu_);
    modes_.push_back(mode);
  }
  if (fail_) return Fail(*fail_);
  return Ok();
}

std::vector<std::string> FakePower::Modes() const {
  MutexLock lock(mu_);
  return modes_;
}

bool WaitUntil(const std::function<bool()>& pred) {
  auto limit = Clock::now() + kSafety;
  // The condition is tested before the clock, so it is tried at least once and success during the
  // last sleep still counts.
  while (!pred()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- ControlWire ----

control::Deps ControlWire::Deps() {
  control::Deps d;
  d.Send = [this](const std::string& label, const Bytes& data, bool text) -> Result<> {
    if (data.size() > transport::kMaxMessage) return Fail(transport::MessageTooLarge(data.size()));
    Sent s{label, data, text, nullptr};
    if (text) {
      if (auto v = ParseObject(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) s.json = *v;
    }
    std::function<void(const Sent&)> onText;
    {
      MutexLock lock(mu_);
      if (!text && failBinary_) return Fail("send failed");
      sent_.push_back(s);
      if (text) onText = onText_;
    }
    cv_.notify_all();
    if (onText) onText(s);
    return Ok();
  };
  d.Room = [this](const std::string& label, uint64_t limit) {
    return rooms_.Wait(label, limit, [this] {
      MutexLock lock(mu_);
      return buffered_;
    });
  };
  d.Audit = [this](const std::string& event, const Json& detail) {
    MutexLock lock(mu_);
    audits_.push_back({event, detail});
  };
  return d;
}

std::vector<ControlWire::Sent> ControlWire::Messages() const {
  MutexLock lock(mu_);
  return sent_;
}

std::vector<Json> ControlWire::Texts(const std::string& label) const {
  std::vector<Json> out;
  MutexLock lock(mu_);
  for (const Sent& s : sent_)
    if (s.text && s.label == label) out.push_back(s.json);
  return out;
}

std::string ControlWire::Binary(const std::string& label) const {
  std::string out;
  MutexLock lock(mu_);
  for (const Sent& s : sent_)
    if (!s.text && s.label == label) out.append(s.data.begin(), s.data.end());
  return out;
}

std::vector<ControlWire::Audit> ControlWire::Audits() const {
  MutexLock lock(mu_);
  return audits_;
}

std::vector<ControlWire::Audit> ControlWire::Audits(const std::string& event) const {
  std::vector<Audit> out;
  // Audits() takes the lock itself; locking mu_ here as well would deadlock, as it is not
  // recursive.
  for (Audit& a : Audits())
    if (a.event == event) out.push_back(a);
  return out;
}

void ControlWire::Clear() {
  MutexLock lock(mu_);
  sent_.clear();
  audits_.clear();
}

Json ControlWire::WaitText(const std::string& label, const std::function<bool(const Json&)>& pred) {
  MutexLock lock(mu_);
  Json found;
  auto match = [&]() YVO_REQUIRES(mu_) {
    for (const Sent& s : sent_) {
      if (s.text && s.label == label && pred(s.json)) {
        found = s.json;
        return true;
      }
    }
    return false;
  };
  lock.WaitFor(cv_, kSafety, match);
  return found;
}

Json ControlWire::WaitType(const std::string& label, const std::string& t) {
  // The is_object test comes first because value() throws on anything else, including the null
  // left by unparsable text.
  return WaitText(label, [&](const Json& j) { return j.is_object() && j.value("t", "") == t; });
}

void ControlWire::SetBuffered(uint64_t n) {
  {
    MutexLock lock(mu_);
    buffered_ = n;
  }
  for (const char* label : {"file", "term"}) rooms_.Check(label, n);
}

void ControlWire::FailBinary(bool on) {
  MutexLock lock(mu_);
  failBinary_ = on;
}

void ControlWire::OnText(std::function<void(const Sent&)> fn) {
  MutexLock lock(mu_);
  onText_ = std::move(fn);
}

}  // namespace yvo::testing
