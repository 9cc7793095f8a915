// Everything one session is run with: the customer's code or ticket, the
// broker and trust, the providers of screen, input, clipboard, tools, files
// and transport, the front end and the platform's hand-over hooks.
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
#include "permissions/readiness.h"
#include "session/ui.h"
#include "transport/transport.h"
#include "video/encoder.h"
#include "wsclient/wsclient.h"

namespace yvo::session {

// Restart and elevation hooks; each may be absent.
struct Platform {
  std::function<Result<>(const std::string& ticket, const std::string& mode)> PrepareResume;
  std::function<void()> CancelResume;
  std::function<Result<>()> Restart;
  // Waits while the system asks for the administrator's password; ends with ctx.
  std::function<Result<>(const Context& ctx, const std::string& ticket)> RelaunchElevated;
};

// The session speaks the transport contract's words.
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
  // Its pointer reports, where it has them (PointerReports), are what the
  // console draws the pointer from.
  std::shared_ptr<capture::Source> Source;
  std::function<std::shared_ptr<Transport>()> NewTransport;
  video::Factory NewVideo;
  std::shared_ptr<UI> Notify;
  // What the front end's readiness step asks before the screen is shared:
  // the X11 display, or the desktop portal's question. May be absent.
  std::shared_ptr<permissions::Desktop> Desktop;
  // "x11" or "wayland": the path the screen, input and readiness take, for
  // the console's "info"; empty: not said.
  std::string DesktopPath;
  int FPS = 0;
  std::shared_ptr<input::Injector> Input;
  std::shared_ptr<control::Laser> Laser;
  // Shows on the customer's screen that the technician can see it (a frame
  // around the shared monitor): on while the session is live and sharing is
  // not paused. May be absent.
  std::function<void(bool on)> Presence;
  std::shared_ptr<control::Clipboard> Clipboard;
  std::shared_ptr<control::Tools> Tools;
  control::ShellFactory Shell;
  std::string FilesDir;
  // As control::Deps has them: who gets received files, how the customer
  // is told where they are.
  int FilesOwner = -1, FilesGroup = -1;
  std::string FilesShown;
  session::Platform Platform;
  bool Elevated = false;
  bool Resume = false;
  std::optional<wsclient::TLSConfig> TLS;
  std::function<std::chrono::system_clock::time_point()> Now;

  // The permissions this configuration can carry out, in a fixed order.
  std::vector<std::string> supported() const;
};

}  // namespace yvo::session
