// The control handler: carries out the technician's data-channel requests
// (input, clipboard, chat, monitor and quality choice, files, terminal,
// tools, restarts) within the customer's permissions, and sends the
// customer's side (chat, clipboard, capabilities) to the console.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "capture/source.h"
#include "control/interfaces.h"
#include "input/injector.h"

namespace yvo::control {

// The customer's current permission set. Safe to call from any thread.
class Perms {
 public:
  virtual ~Perms() = default;
  virtual bool Has(const std::string& name) = 0;
  virtual std::vector<std::string> List() = 0;
};

// The parts of the customer's window the handler uses. Safe to call from
// any thread; Activity and Chat must not block.
class UI {
 public:
  virtual ~UI() = default;
  virtual void Activity(const std::string& text) = 0;
  virtual void Chat(const std::string& from, const std::string& text) = 0;
  virtual bool Confirm(const Context& ctx, const std::string& title, const std::string& text) = 0;
};

class Core;
class Handler;

// File transfer on the "file" channel. Made by the session with NewFiles,
// handed to the handler in Deps and closed by the handler's Close.
class Files {
 public:
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // The customer sends the file at `path` to the console: starts a sending
  // in the background with a fresh id. Does not block.
  void Offer(Handler& h, const std::string& path);
  // Stops sending and listing (waits for their tasks) and drops a
  // half-received file.
  void Close();
  const std::string& Dir() const;

  struct Impl;

 private:
  friend class Core;
  friend std::shared_ptr<Files> NewFiles(const std::string& dir);
  explicit Files(std::string dir);
  // One message from the "file" channel.
  void handle(Core& c, const Bytes& data, bool text);
  std::unique_ptr<Impl> impl_;
};

// A Files that stores received files in `dir` (created when needed).
std::shared_ptr<Files> NewFiles(const std::string& dir);

// The folder for received files: the XDG download folder (else ~/Downloads)
// joined with "Varnelle"; the temporary folder's "Varnelle" without a home.
std::string DefaultDir();

// "/bin/sh -s": the shell reads its commands from standard input.
std::optional<Command> DefaultShell(const Context& ctx);

// What the session hands the handler. Every member may be absent; an absent
// capability is not announced and requests for it are refused. Functions
// and interfaces are called from the handler's tasks as well as from the
// caller of Handle: they must be safe to call from any thread and must not
// block for long (Confirm and the providers' context-bound calls aside).
struct Deps {
  std::shared_ptr<control::Perms> Perms;
  std::shared_ptr<control::UI> UI;
  // Sends one message on a data channel; fails when no transport is up.
  std::function<Result<>(const std::string& label, const Bytes& data, bool text)> Send;
  // Bytes queued on that data channel and not yet sent.
  std::function<uint64_t(const std::string& label)> Buffered;
  // Records an audit event; the detail may be null.
  std::function<void(const std::string& event, const Json& detail)> Audit;
  std::shared_ptr<input::Injector> Input;
  std::shared_ptr<capture::MultiMonitor> Screen;
  std::shared_ptr<control::Clipboard> Clipboard;
  std::shared_ptr<control::Tools> Tools;
  std::shared_ptr<control::Power> Power;
  std::shared_ptr<control::Files> Files;
  ShellFactory Shell;
  std::string TechName;
  // Extra entries of every info message ("os", "version", "elevated").
  Json Info = Json::object();
  std::function<void()> OnMonitor;
  std::function<bool()> Paused;
  std::function<bool()> Asking;
  std::function<void(const std::vector<std::string>& features)> OnHello;
  std::function<void(const std::string& preset)> OnQuality;
  // Allowed file-sending rate in bits per second; 0 or less: no limit.
  std::function<int64_t()> FileRate;
  std::shared_ptr<control::Laser> Laser;
};

// One per live session. Handle is called by one task (the pump), in arrival
// order; CustomerChat, ReleaseInput, PermsChanged and Close by the live
// session's own task. Nothing here blocks except Close, which waits for the
// handler's background tasks after cancelling them.
class Handler {
 public:
  // Copies the dependencies and starts the clipboard watcher when there is
  // a Clipboard.
  static std::unique_ptr<Handler> New(Deps d);
  ~Handler();  // closes the handler when Close was not called
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Routes one incoming data-channel message by its channel label.
  void Handle(const std::string& label, const Bytes& data, bool text);
  // Sends `v` as JSON on "ctl"; send errors are ignored.
  void SendCtl(const Json& v);
  void CustomerChat(const std::string& text);
  void ReleaseInput();
  // Sends the console a fresh info message.
  void PermsChanged();
  // Refused messages so far.
  int64_t Dropped() const;
  // Ends background work, closes the terminal and Files, releases held
  // input and waits for the handler's tasks. Acts once.
  void Close();

 private:
  friend class Files;
  explicit Handler(Deps d);
  std::unique_ptr<Core> core_;
};

}  // namespace yvo::control
