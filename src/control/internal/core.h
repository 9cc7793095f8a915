// The handler's state and logic behind the Handler door; Files and the
// terminal reach the session through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/internal/files.h"
#include "control/handler.h"
#include "control/internal/msg.h"
#include "control/internal/tasks.h"

namespace yvo::control {

class Terminal;

class Core {
 public:
  explicit Core(const Deps& d) : Core(d, WithCancel(d.Ctx)) {}
  ~Core();

  void Handle(const std::string& label, const Bytes& data, bool text);
  void SendCtl(const Json& v);
  void CustomerChat(const std::string& text);
  void OfferFile(const std::string& path);
  void ReleaseInput();
  void TransportStopped();
  void PermsChanged() { sendInfo(); }
  int64_t Dropped() const;
  void Close();

  // What Files and the terminal use; safe from any thread.
  const Deps& deps() const { return d_; }
  const Context& ctx() const { return ctx_; }
  bool has(const std::string& perm) const;
  bool paused() const;
  void audit(const std::string& event, const Json& detail) const;
  void activity(const std::string& text) const;
  void drop(const std::string& reason);
  // Fails when there is no Send or the send fails.
  Result<> send(const std::string& label, const Bytes& data, bool text) const;
  Result<> sendJson(const std::string& label, const Json& v) const;
  uint64_t buffered(const std::string& label) const;
  int64_t fileRate() const;
  void notice(const std::string& text);

 private:
  Core(Deps d, std::pair<Context, CancelFunc> life);
  void handleCtl(const Bytes& data);
  bool inputRow(const std::string& t) const;
  void controlMsg(const ctlMsg& m);
  bool inputBlocked();
  void sendInfo();
  void chat(const ctlMsg& m);
  void monitor(const ctlMsg& m);
  void hello(const ctlMsg& m);
  void quality(const ctlMsg& m);
  void post(SessionEvent e);

  // Pointer channel and marks.
  void handlePtr(const Bytes& data);
  void move(double x, double y);
  void mark(const ctlMsg& m);

  // Tools and restart requests.
  void tool(const ctlMsg& m);
  Json runTool(const ctlMsg& m);
  void reboot(const ctlMsg& m);

  // Clipboard.
  void clip(const ctlMsg& m);
  void watchClipboard();

  // Terminal.
  void handleTerm(const Bytes& data);
  void openTerminal();
  void termOutput(const Context& ctx, const std::string& bytes);
  void termExit(const Terminal* t, int code);

  Deps d_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> blocked_{false};
  std::once_flag closeOnce_;

  mutable std::mutex mu_;  // guards dropped_, term_, lastClp_, settingClp_, clpGen_
  int64_t dropped_ = 0;
  std::shared_ptr<Terminal> term_;
  uint32_t lastClp_ = 0;
  bool settingClp_ = false;  // "clip" is setting the clipboard: the watcher skips
  uint64_t clpGen_ = 0;      // counts "clip" sets, so a reading that overlaps one is dropped

  std::unique_ptr<Files> files_;  // null without FilesDir
  Tasks tasks_{2, 4};             // tool and restart requests
  Tasks termTasks_{6, 0};         // a command window's reader, writer and waiter: two windows while one ends
  std::jthread watcher_;
};

}  // namespace yvo::control
