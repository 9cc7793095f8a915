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
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "capture/source.h"
#include "control/interfaces.h"
#include "input/injector.h"

namespace yvo::testing {
class HandlerProbe;
}  // namespace yvo::testing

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

// What the console asks of the live session itself. The handler posts
// them without waiting; the live loop applies them, so it stays the only
// writer of the session's live state.
struct ConsoleDrawsPointer {};  // "hello" listed "pointer"
struct QualityChosen {
  std::string Preset;  // one of "auto", "sharp", "smooth", "low"
};
struct MonitorChosen {
  int64_t Index = 0;
};
using SessionEvent = std::variant<ConsoleDrawsPointer, QualityChosen, MonitorChosen>;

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
  // The handler's work ends with this context: requests are refused from
  // then on and the terminal is killed at once, on the thread that ends it.
  // Close is still called afterwards.
  Context Ctx = Context::Background();
  std::shared_ptr<control::Perms> Perms;
  std::shared_ptr<control::UI> UI;
  // Sends one message on a data channel; fails when no transport is up.
  std::function<Result<>(const std::string& label, const Bytes& data, bool text)> Send;
  // Fires once at most `limit` bytes wait on that data channel unsent, or
  // once the transport it waits on is gone (at once when either holds
  // already). Empty: sending never waits for room. A waiter that gives up
  // fires the signal itself, so that the transport lets go of it.
  std::function<Signal(const std::string& label, uint64_t limit)> Room;
  // Records an audit event; the detail may be null.
  std::function<void(const std::string& event, const Json& detail)> Audit;
  std::shared_ptr<input::Injector> Input;
  std::shared_ptr<capture::MultiMonitor> Screen;
  std::shared_ptr<control::Clipboard> Clipboard;
  std::shared_ptr<control::Tools> Tools;
  std::shared_ptr<control::Power> Power;
  // Received files go here (created when needed); empty: no file transfer.
  std::string FilesDir;
  // Received files are handed to this user and group (the customer, when
  // this copy runs as root); -1: they stay this process's.
  int FilesOwner = -1, FilesGroup = -1;
  // How the activity line names FilesDir; empty: "Downloads/Varnelle".
  std::string FilesShown;
  ShellFactory Shell;
  std::string TechName;
  // Extra entries of every info message ("os", "version", "elevated").
  Json Info = Json::object();
  std::function<bool()> Paused;
  // Fires once sharing is not paused (fired already while it isn't); what
  // paused senders wait on. Empty: never paused.
  std::function<Signal()> Resumed;
  std::function<bool()> Asking;
  // Where the console's requests to the session go; a full queue drops them.
  Chan<SessionEvent> Events;
  // Allowed file-sending rate in bits per second; 0 or less: no limit.
  std::function<int64_t()> FileRate;
  std::shared_ptr<control::Laser> Laser;
};

// One per live session. Handle is called by one task (the pump), input in
// arrival order and bulk data in arrival order; ReleaseInput by that task
// too (input lost on its way in) or by the live session's own task;
// CustomerChat, OfferFile, PermsChanged and Close by the live session's own
// task. Nothing here blocks except Close, which waits for the handler's
// background tasks after cancelling them. Destroying a handler closes it.
class Handler {
 public:
  virtual ~Handler() = default;

  // Routes one incoming data-channel message by its channel label.
  virtual void Handle(const std::string& label, const Bytes& data, bool text) = 0;
  virtual void CustomerChat(const std::string& text) = 0;
  // The customer sends the file at `path` to the console, in the background;
  // from `opened` when set (`path` then only names it). Ignored without
  // FilesDir.
  virtual void OfferFile(const std::string& path, std::shared_ptr<Fd> opened) = 0;
  virtual void ReleaseInput() = 0;
  // The transport the messages came on stopped (dropped, replaced or
  // closed): releases held input and drops the file being received, with
  // its temporary file. Called by the live session's task while no Handle
  // runs.
  virtual void TransportStopped() = 0;
  // Sends the console a fresh info message.
  virtual void PermsChanged() = 0;
  // Ends background work and kills the terminal, releases held input, then
  // closes file transfers and waits for the handler's tasks: a task stuck
  // in a read never keeps keys down. Acts once.
  virtual void Close() = 0;

 private:
  friend class testing::HandlerProbe;
  // Messages refused so far (for tests, through the probe).
  virtual int64_t refused() const { return 0; }
};

// The handler over these dependencies; starts the clipboard watcher when
// there is a Clipboard.
std::unique_ptr<Handler> NewHandler(Deps d);

// What makes a handler: NewHandler, or a test's fake.
using Factory = std::function<std::unique_ptr<Handler>(Deps)>;

}  // namespace yvo::control
