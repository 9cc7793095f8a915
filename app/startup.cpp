#include "app/startup.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "app/console.h"
#include "app/elevated.h"
#include "app/flags.h"
#include "app/hooks.h"
#include "app/resume_file.h"
#include "app/this_program.h"
#include "base/spawn.h"
#include "base/utf8.h"
#include "capture/portal_source.h"
#include "capture/x11_source.h"
#include "clipboard/portal_clipboard.h"
#include "clipboard/x11_clipboard.h"
#include "control/handler.h"
#include "control/linux_tools.h"
#include "grant/grant.h"
#include "input/portal_injector.h"
#include "input/xtest_injector.h"
#include "overlay/x11_end_keys.h"
#include "overlay/x11_overlay.h"
#include "permissions/readiness.h"
#include "rtc/rtc.h"
#include "video/h264_encoder.h"

#ifndef YVOLINK_VERSION
#define YVOLINK_VERSION "0.0.0-dev"
#endif
#ifndef YVOLINK_BROKER_URL
#define YVOLINK_BROKER_URL "wss://connect.halvorn.example/v1/agent"
#endif

namespace yvo::app {

const std::regex codeRE(R"(^\d{6}$)");
const std::regex resumeRE(R"(^[A-Za-z0-9_-]{43}$)");
// A Linux download has no extension, or ".AppImage"; ".exe" is the Windows one.
const std::regex ticketRE(
    R"(Yvolink-[A-Za-z0-9_-]{1,64}-([A-Za-z0-9_-]{43})(?: \(\d+\))?(?:\.exe|\.AppImage)?$)");

// Both are empty until installWindow sets them, so that call has to come before run for the window
// to be used.
GuiFn gui;
std::function<void(const std::string&)> messageBoxFatal;

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

using namespace std::chrono_literals;
constexpr auto kEndKeysPatience = 5s;
constexpr auto kEndKeysRetry = 100ms;
constexpr auto kPortalProbeLimit = 2s;  // a portal that does not answer has no clipboard for us

// PRETTY_NAME of /etc/os-release, without its quotes.
std::string osVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // The size check keeps a lone quote from counting as its own closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return "";
}

// With the terminal front end the message goes to out; with the window it goes to err and, if one
// is set, to the alert.
void fatal(const options& opts, const std::string& message, std::ostream& out, std::ostream& err) {
  if (!gui || opts.console) {
    out << message << "\n" << std::flush;
    return;
  }
  err << message << "\n" << std::flush;
  if (messageBoxFatal) messageBoxFatal(message);
}

// This program's absolute path; empty when the system does not say.
std::string selfPath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || size_t(n) >= path.size()) return "";
  path.resize(size_t(n));
  return path;
}

// A Wayland desktop session: the screen, input and clipboard go through the
// desktop portal, and X11 sees only the programs that run on Xwayland.
bool waylandSession() {
  const char* type = ::getenv("XDG_SESSION_TYPE");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  return (type && std::string(type) == "wayland") || (wayland && *wayland);
}

// The system's calls, the restart replaced where a development build says so.
handover::SystemCalls systemFor(const Hooks& h) {
  handover::SystemCalls sys = handover::RealSystem();
  if (const std::string restart = h.devRestart ? h.devRestart() : ""; !restart.empty()) {
    sys.reboot = [restart]() -> Result<> {
      Result<pid_t> pid = Spawn({.path = restart});
      int status = 0;
      if (!pid || ::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("the restart stand-in failed");
      return Ok();
    };
  }
  if (const std::string elevate = h.devElevate ? h.devElevate() : ""; !elevate.empty())
    sys.startAsRoot = handover::StartAsRootWith(elevate);
  if (waylandSession()) sys.startAsRoot = {};  // root cannot open a Wayland display
  return sys;
}

// The X11 desktop: the screen, the pointer and the way out of the display,
// input by XTest.
void x11Desktop(session::Config& cfg) {
  auto source = std::make_shared<capture::X11Source>();
  cfg.Source = source;
  cfg.Desktop = permissions::X11Desktop();
  cfg.DesktopPath = "x11";
  cfg.Input = std::make_shared<input::XTestInjector>();
  std::shared_ptr<overlay::X11Overlay> drawn =
      overlay::X11Overlay::Open([source] { return source->Current(); });
  if (drawn) {
    cfg.Laser = drawn;
    cfg.Presence = [drawn](bool on) { drawn->Frame(on); };
  }
  cfg.Clipboard = clipboard::X11Clipboard::Open();
}

// A Wayland desktop: everything through one desktop portal session, which
// the readiness step starts with the system's question. No laser, frame or
// end keys: Wayland lets no program draw over others or grab keys.
// The clipboard is the portal's where it has one; elsewhere (portal 1.16)
// Xwayland's X11 clipboard, which GNOME mirrors, where there is an X display
// and xclip.
void portalDesktop(session::Config& cfg) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const portal::Options opts{
      .Desktop = desktop ? desktop : "", .LoadToken = loadPortalToken, .SaveToken = savePortalToken};
  auto sharing = std::make_shared<portal::Sharing>(
      [opts](const Context& ctx, portal::Needs needs) { return portal::Start(ctx, opts, needs); });
  cfg.Source = std::make_shared<capture::PortalSource>(sharing);
  cfg.Desktop = permissions::PortalDesktop(sharing, opts);
  cfg.DesktopPath = "wayland";
  cfg.Input = std::make_shared<input::PortalInjector>(sharing);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPortalProbeLimit);
  if (portal::OffersClipboard(ctx, opts))
    cfg.Clipboard = std::make_shared<clipboard::PortalClipboard>(sharing);
  else
    cfg.Clipboard = clipboard::X11Clipboard::Open();
}

// -resume-file: its ticket becomes the -resume ticket.
Result<> takeResumeFile(options* opts) {
  if (opts->resumeFile.empty()) return Ok();
  if (!opts->resume.empty()) return Fail("-resume and -resume-file can't be used together");
  // The entry that started us is spent, whether or not its ticket holds.
  handover::ForgetResumeEntry(opts->resumeFile);
  Result<std::string> ticket = readResumeFile(opts->resumeFile);
  if (!ticket) return Fail(ticket.error());
  opts->resume = *ticket;
  return Ok();
}

}  // namespace

std::string versionLine() { return std::string("Varnelle ") + YVOLINK_VERSION + " (linux/" + kArch + ")"; }

std::string cleanCode(const std::string& code) {
  std::string out;
  // Inside the code only plain spaces go: "123 456" becomes "123456", but an inner tab stays and
  // later fails codeRE.
  for (char c : TrimSpace(code))
    if (c != ' ') out += c;
  return out;
}

Result<session::Config> baseConfig() {
  const Hooks& h = hooks();
  grant::Keys keys = grant::TrustedKeys();
  if (h.devKeys) {
    for (auto& [kid, key] : h.devKeys()) keys[kid] = key;
  }
  if (keys.empty()) return Fail("This build isn't set up for Halvorn's servers yet. Please contact Halvorn.");

  session::Config cfg;
  cfg.BrokerURL = YVOLINK_BROKER_URL;
  cfg.OS = "linux";
  cfg.OSVersion = osVersion();
  cfg.Version = YVOLINK_VERSION;
  cfg.TrustedKeys = std::move(keys);
  if (h.devBroker) {
    if (std::string url = h.devBroker(); !url.empty()) cfg.BrokerURL = url;
  }
  cfg.NewTransport = rtc::New;
  cfg.NewVideo = video::NewH264;
  const std::string path = h.devDesktop ? h.devDesktop() : "";
  if (path == "portal" || (path != "x11" && waylandSession())) {
    portalDesktop(cfg);
  } else {
    x11Desktop(cfg);
  }
  if (h.devSource) {
    if (std::shared_ptr<capture::Source> dev = h.devSource()) cfg.Source = dev;
  }
  cfg.Tools = std::make_shared<control::LinuxTools>();
  cfg.Shell = control::DefaultShell;
  cfg.FilesDir = control::DefaultDir();
  if (std::string self = selfPath(); !self.empty()) cfg.Platform = linuxPlatform(self, systemFor(h));
  return cfg;
}

endKeys holdEndKeys(const Context& ctx, std::function<void()> end, bool takingOver) {
  if (waylandSession()) return {};  // Xwayland would see the keys only while one of its windows has the focus
  const auto until = Clock::now() + (takingOver ? kEndKeysPatience : Duration::zero());
  for (;;) {
    if (std::shared_ptr<overlay::X11EndKeys> keys = overlay::X11EndKeys::Grab(end))
      return {.held = keys, .text = overlay::kEndKeysText};
    if (Clock::now() >= until) return {};
    Timer again(kEndKeysRetry);
    if (Select(On(ctx.Done()), On(again.Fired())) == 0) return {};
  }
}

bool chooseJoin(const options& opts, const std::string& argv0, session::Config* cfg) {
  // A malformed resume ticket is no error: the choice falls through to the code, then to the file
  // name.
  if (std::regex_match(opts.resume, resumeRE)) {
    cfg->Ticket = opts.resume;
    cfg->Resume = true;
    return true;
  }
  if (!opts.code.empty()) {
    cfg->Code = cleanCode(opts.code);
    // A code that fails the pattern still ends the choice. "12345" stays in Code and gives false,
    // and the file name isn't tried.
    return std::regex_match(cfg->Code, codeRE);
  }
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole name.
  std::string base = argv0.substr(argv0.find_last_of('/') + 1);
  std::smatch m;
  if (std::regex_search(base, m, ticketRE)) {
    cfg->Ticket = m[1];
    return true;
  }
  return false;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  options opts;
  FlagSet flags(args.empty() ? "yvolink" : args[0]);
  flags.Bool("version", &opts.showVer, "print the version and exit");
  flags.String("code", &opts.code, "6-digit code from your Halvorn technician");
  flags.String("resume", &opts.resume, "resume ticket (set by Varnelle itself after a restart)");
  flags.String("resume-file", &opts.resumeFile,
               "file holding a resume ticket, removed once read (set by Varnelle itself after a restart)");
  flags.Bool("console", &opts.console, "use the terminal instead of the window");
  flags.Bool("elevated", &opts.elevated, "started as administrator by Varnelle");
  flags.Bool("window-link", &opts.windowLink,
             "the window is shown by the copy that started this one, on standard input (set by Varnelle itself)");
  if (hooks().devFlags) hooks().devFlags(flags);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  switch (flags.Parse(rest, err)) {
    case FlagSet::Outcome::Help:
      return 0;
    case FlagSet::Outcome::Error:
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }

  if (opts.showVer) {
    out << versionLine() << "\n" << std::flush;
    return 0;
  }
  // Before anything reads the environment or loads a library: as root,
  // nothing the customer's session set may count.
  if (opts.elevated && ::geteuid() == 0) cleanRootEnvironment();
  if (Result<> taken = takeResumeFile(&opts); !taken) {
    err << taken.error().Text() << "\n" << std::flush;
    return 2;
  }
  auto cfg = baseConfig();
  if (!cfg) {
    fatal(opts, cfg.error().Text(), out, err);
    return 3;
  }
  // Only a copy that really runs as the administrator says it does.
  cfg->Elevated = opts.elevated && ::geteuid() == 0;
  // The administrator copy's home is root's, and the entry that brings the
  // agent back after a restart belongs in the customer's: no restart there.
  if (cfg->Elevated) cfg->Platform = {};
  bool joinNow = chooseJoin(opts, args.empty() ? "" : args[0], &*cfg);
  if (cfg->Elevated && opts.windowLink && !opts.console) return runElevatedWindow(*cfg, joinNow);
  // Only the window can show an administrator copy's window; and a copy
  // run as root never opens one itself.
  if (!gui || opts.console || cfg->Elevated) {
    cfg->Platform.RelaunchElevated = {};
    return runConsole(*cfg);
  }
  return gui(*cfg, joinNow);
}

}  // namespace yvo::app
