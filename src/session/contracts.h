// The contracts between the session core and everything around it: the
// configuration, the customer-facing front end, the platform hooks and the
// transport to the technician's console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "capture/source.h"
#include "consent/consent.h"
#include "control/interfaces.h"
#include "input/injector.h"
#include "transport/transport.h"
#include "video/encoder.h"
#include "wsclient/wsclient.h"

namespace yvo::session {

// What EnsureReady must make ready.
struct Readiness {
  bool Screen = false;
  bool Control = false;
};

// One customer action; exactly one member is set.
struct UIEvent {
  std::string Chat;
  std::string SendFile;
  int Pause = 0;  // 1 pause, -1 resume
};

// The customer-facing front end. Called from several threads at once; only
// AskPerm, Confirm and EnsureReady may block (until their context ends).
class UI {
 public:
  virtual ~UI() = default;
  virtual void Activity(const std::string& text) = 0;
  // False when refused or the context ended; an error counts as a refusal.
  virtual Result<bool> AskPerm(const Context& ctx, const std::string& techName, const std::string& perm) = 0;
  virtual void Chat(const std::string& from, const std::string& text) = 0;
  virtual bool Confirm(const Context& ctx, const std::string& title, const std::string& question) = 0;
  // The granted permissions' descriptions, in permission-name order.
  virtual void Connected(const std::string& techName, const std::vector<std::string>& descriptions) = 0;
  virtual Result<> EnsureReady(const Context& ctx, const Readiness& r) = 0;
  // Empty when the front end offers no customer actions.
  virtual std::optional<Chan<UIEvent>> Events() = 0;
  virtual void Recording(bool on) = 0;
  virtual void SharingPaused(bool paused) = 0;
  virtual void Status(const std::string& text) = 0;
};

// Offered by front ends that can tell whether a question is on screen.
class QuestionTracker {
 public:
  virtual ~QuestionTracker() = default;
  virtual bool QuestionOpen() = 0;
};

// A UI that shows nothing and refuses every question.
class BaseUI : public UI {
 public:
  void Activity(const std::string&) override {}
  Result<bool> AskPerm(const Context&, const std::string&, const std::string&) override { return false; }
  void Chat(const std::string&, const std::string&) override {}
  bool Confirm(const Context&, const std::string&, const std::string&) override { return false; }
  void Connected(const std::string&, const std::vector<std::string>&) override {}
  Result<> EnsureReady(const Context&, const Readiness&) override { return Ok(); }
  std::optional<Chan<UIEvent>> Events() override { return std::nullopt; }
  void Recording(bool) override {}
  void SharingPaused(bool) override {}
  void Status(const std::string&) override {}
};

// Restart and elevation hooks; each may be absent.
struct Platform {
  std::function<Result<>(const std::string& ticket, const std::string& mode)> PrepareResume;
  std::function<void()> CancelResume;
  std::function<Result<>()> Restart;
  std::function<Result<>(const std::string& ticket)> RelaunchElevated;
};

// The session speaks the transport contract's words.
using transport::BitrateSource;
using transport::Candidate;
using transport::ChannelMsg;
using transport::ICEServer;
using transport::KeyframeToken;
using transport::Transport;

// Everything one call of Run needs.
struct Config {
  std::string BrokerURL;
  std::string Code;
  std::string Ticket;
  std::string Version;
  std::string OS;
  std::string OSVersion;
  std::map<std::string, Bytes> TrustedKeys;
  std::shared_ptr<consent::Asker> Consent;
  std::shared_ptr<capture::Source> Source;
  std::function<std::shared_ptr<Transport>()> NewTransport;
  video::Factory NewVideo;
  std::shared_ptr<UI> Notify;
  int FPS = 0;
  std::shared_ptr<input::Injector> Input;
  std::shared_ptr<control::Laser> Laser;
  std::shared_ptr<control::Clipboard> Clipboard;
  std::shared_ptr<control::Tools> Tools;
  control::ShellFactory Shell;
  std::string FilesDir;
  session::Platform Platform;
  bool Elevated = false;
  bool Resume = false;
  std::optional<wsclient::TLSConfig> TLS;
  std::function<std::chrono::system_clock::time_point()> Now;

  // The permissions this configuration can carry out, in a fixed order.
  std::vector<std::string> supported() const;
};

inline const Error ErrDeclined{"you declined the session"};
inline const Error ErrRebooting{"restarting the computer; Varnelle will reconnect after you sign in"};
inline const Error ErrHandedOver{"continuing as administrator in a new Varnelle window"};

// The broker refused the join: "join failed: " + Code.
struct JoinError {
  std::string Code;
};

}  // namespace yvo::session
