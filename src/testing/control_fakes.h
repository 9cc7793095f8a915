// Fakes of what the control handler drives: an injector that records its
// calls, a clipboard in memory, tools, permissions, the customer's window,
// monitors, laser and restarts, and ControlWire, the session's side of a
// handler (sends, buffered bytes, audits). All are safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "capture/source.h"
#include "control/handler.h"
#include "input/injector.h"
#include "transport/rooms.h"

namespace yvo::testing {

// Each call as one line: "move X,Y,W,H 0.5,0.25", "button 0 down",
// "wheel 1,-2", "key KeyA up", "text hi", "release".
class RecordingInjector : public input::Injector {
 public:
  Result<> Move(const input::Rect& r, double xFrac, double yFrac) override;
  Result<> Button(int button, bool down) override;
  Result<> Wheel(int dx, int dy) override;
  Result<> Key(const std::string& name, bool down) override;
  Result<> Text(const std::string& text) override;
  void ReleaseAll() override;

  std::vector<std::string> Calls() const;
  void Clear();

 private:
  void record(std::string line);
  mutable Mutex mu_;
  std::vector<std::string> calls_ YVO_GUARDED_BY(mu_);
};

// The customer's clipboard in memory. Copy is the customer copying text;
// CopyPicture moves the change count without text.
class MemoryClipboard : public control::Clipboard {
 public:
  // How often Seq was read: each watcher tick reads it once.
  int SeqReads() const;
  Result<std::string> Get() override;
  uint32_t Seq() override;
  Result<> Set(const std::string& text) override;

  void Copy(const std::string& text);
  void CopyPicture();
  std::string Text() const;
  int Sets() const;
  void FailSet(bool fail);

 private:
  mutable Mutex mu_;
  std::string text_ YVO_GUARDED_BY(mu_);
  uint32_t seq_ YVO_GUARDED_BY(mu_) = 1;
  int sets_ YVO_GUARDED_BY(mu_) = 0;
  int seqReads_ YVO_GUARDED_BY(mu_) = 0;
  bool failSet_ YVO_GUARDED_BY(mu_) = false;
};

// Tools with a fixed process list. Kill ends only a process started with
// Run ("no such process" otherwise), records its pid and returns its name. With Block set,
// every call waits until Block(false) or its context's end, and then returns
// the context's error.
class FakeTools : public control::Tools {
 public:
  Result<std::string> Kill(const Context& ctx, int pid) override;
  Result<std::vector<control::Process>> Processes(const Context& ctx) override;
  Result<Json> SysInfo(const Context& ctx) override;

  // A process named `name` runs as `pid` until Kill ends it.
  void Run(int pid, const std::string& name);
  // What Processes lists from now on (two processes until then).
  void SetProcesses(std::vector<control::Process> list);
  void Block(bool on);
  std::vector<int> Killed() const;
  // Calls under way now, and the most there ever were at once.
  int Busy() const;
  int MostBusy() const;

 private:
  Result<> wait(const Context& ctx);
  mutable Mutex mu_;
  bool block_ YVO_GUARDED_BY(mu_) = false;
  Signal unblocked_ YVO_GUARDED_BY(mu_);
  int busy_ YVO_GUARDED_BY(mu_) = 0;
  int mostBusy_ YVO_GUARDED_BY(mu_) = 0;
  std::vector<control::Process> processes_ YVO_GUARDED_BY(mu_){{1, "init", 1.5, 2, "", false},
                                                             {42, "editor", 10, 0.5, "notes.txt", true}};
  std::map<int, std::string> running_ YVO_GUARDED_BY(mu_);
  std::vector<int> killed_ YVO_GUARDED_BY(mu_);
};

class FakePerms : public control::Perms {
 public:
  explicit FakePerms(std::vector<std::string> held = {});
  bool Has(const std::string& name) override;
  std::vector<std::string> List() override;
  void Grant(const std::string& name);

 private:
  mutable Mutex mu_;
  std::set<std::string> held_ YVO_GUARDED_BY(mu_);
};

class RecordingControlUI : public control::UI {
 public:
  void Activity(const std::string& text) override;
  void Chat(const std::string& from, const std::string& text) override;
  bool Confirm(const Context&, const std::string&, const std::string&) override { return false; }
  std::vector<std::string> Activities() const;
  std::vector<std::pair<std::string, std::string>> Chats() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> activity_ YVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> chats_ YVO_GUARDED_BY(mu_);
};

// Monitors as given; Select accepts an index of the list.
class FakeScreen : public capture::MultiMonitor {
 public:
  explicit FakeScreen(std::vector<capture::Monitor> mons) : mons_(std::move(mons)) {}
  std::vector<capture::Monitor> Monitors() override;
  Result<> Select(int index) override;
  capture::Monitor Current() override;

 private:
  mutable Mutex mu_;
  std::vector<capture::Monitor> mons_ YVO_GUARDED_BY(mu_);
  int cur_ YVO_GUARDED_BY(mu_) = 0;
};

// "point 1,0", "mark 2", "clear".
class FakeLaser : public control::Laser {
 public:
  void Point(double x, double y) override;
  void Mark(const std::vector<std::pair<double, double>>& pts) override;
  void Clear() override;
  std::vector<std::string> Calls() const;
  std::vector<std::pair<double, double>> LastMark() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> calls_ YVO_GUARDED_BY(mu_);
  std::vector<std::pair<double, double>> last_ YVO_GUARDED_BY(mu_);
};

// Reboot returns the given result and records the mode.
class FakePower : public control::Power {
 public:
  explicit FakePower(std::optional<Error> fail = std::nullopt) : fail_(std::move(fail)) {}
  Result<> Reboot(const Context& ctx, const std::string& mode) override;
  std::vector<std::string> Modes() const;

 private:
  std::optional<Error> fail_;
  mutable Mutex mu_;
  std::vector<std::string> modes_ YVO_GUARDED_BY(mu_);
};

// Polls `pred` until it holds or the safety limit passes (not a timing
// check: a lost wake-up fails the test instead of hanging it).
bool WaitUntil(const std::function<bool()>& pred);

// The session's side of a handler: records each message sent and each
// audit; Wait* block (with a generous safety limit, not a timing check)
// until a message arrives.
class ControlWire {
 public:
  struct Sent {
    std::string label;
    Bytes data;
    bool text = false;
    Json json;  // the parsed text message, null for binary ones
  };
  struct Audit {
    std::string event;
    Json detail;
  };

  // Send, Room and Audit bound to this wire.
  control::Deps Deps();

  std::vector<Sent> Messages() const;
  // The parsed text messages on `label`.
  std::vector<Json> Texts(const std::string& label) const;
  // The concatenated binary messages on `label`.
  std::string Binary(const std::string& label) const;
  std::vector<Audit> Audits() const;
  std::vector<Audit> Audits(const std::string& event) const;
  void Clear();

  // Waits until a text message on `label` satisfies `pred`; returns it, or
  // null when none came within the safety limit.
  Json WaitText(const std::string& label, const std::function<bool(const Json&)>& pred);
  Json WaitType(const std::string& label, const std::string& t);

  // Bytes waiting on each of "file" and "term"; their waiters are told.
  void SetBuffered(uint64_t n);
  // Sends of binary messages fail from now on.
  void FailBinary(bool on);
  // From now on `fn` sees each text message on the sender's thread, once it
  // is recorded and before the send returns, outside the wire's lock: a
  // console that answers at once, in the handler's own sending (it may call
  // the handler and wait for its reply). Null stops it.
  void OnText(std::function<void(const Sent&)> fn);

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_ YVO_GUARDED_BY(mu_);
  std::vector<Audit> audits_ YVO_GUARDED_BY(mu_);
  uint64_t buffered_ YVO_GUARDED_BY(mu_) = 0;
  transport::Rooms rooms_;
  bool failBinary_ YVO_GUARDED_BY(mu_) = false;
  std::function<void(const Sent&)> onText_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::testing
