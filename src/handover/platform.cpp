#include "handover/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "dbus/bus.h"

namespace yvo::handover {

namespace {

constexpr const char* kEntryName = "varnelle-resume.desktop";
constexpr size_t kMaxEntry = 16 * 1024;
// No limit of ours: the system asks for a password first, and a yes that
// came after we had given up would restart without the way back prepared.

std::string reason() { return std::strerror(errno); }

// One argument of an Exec key: quoted, the characters quoting reserves
// escaped, then the escapes every string value gets (backslash, and % for
// Exec's field codes). None for control characters, which have no form there.
std::optional<std::string> execArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::string autostartFolder() {
  const std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
  return config.empty() ? "" : config + "/autostart";
}

// Replaces the file at `path` with `text` (mode 0600) in one step, made
// durable: the restart comes right after.
Result<> writeDurably(const std::string& path, const std::string& text) {
  const std::string dir = path.substr(0, path.rfind('/'));
  (void)::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);  // ~/.config on a fresh account
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("could not create " + dir + ": " + reason());
  if (Result<> written = ReplaceFileDurably(path, text); !written)
    return Fail(Wrap(written.error(), "could not write " + path));
  return Ok();
}

// The entry's text, when it is a small regular file.
std::optional<std::string> readEntry(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!f.Valid() || ::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxEntry)
    return std::nullopt;
  std::string text(size_t(st.st_size), '\0');
  if (::pread(f.Get(), text.data(), text.size(), 0) != ssize_t(text.size())) return std::nullopt;
  return text;
}

// The restart that PrepareResume arranged, for CancelResume.
struct prepared {
  Mutex mu;
  std::string ticketFile YVO_GUARDED_BY(mu);  // empty: none
};

Result<> rebootByLogind() {
  auto bus = dbus::Bus::Open(dbus::Bus::Kind::System);
  if (!bus) return Fail("can't reach the system to restart: " + bus.error().Text());
  // No time limit: the system may be asking for an administrator's password.
  auto reply = (*bus)->Invoke(Context::Background(), {.dest = "org.freedesktop.login1",
                                                      .path = "/org/freedesktop/login1",
                                                      .iface = "org.freedesktop.login1.Manager",
                                                      .method = "Reboot",
                                                      .args = g_variant_new("(b)", TRUE),
                                                      .interactive = true});
  if (!reply) return Fail("the system refused the restart: " + reply.error().Text());
  return Ok();
}

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr auto kBusQuery = std::chrono::seconds(1);

// Whether logind answers on the system bus. Its folders under /run prove
// nothing: container images keep them with no logind running.
bool logindRuns() {
  auto bus = dbus::Bus::Open(dbus::Bus::Kind::System);
  if (!bus) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBusQuery);
  auto reply = (*bus)->Invoke(ctx, {.dest = "org.freedesktop.DBus",
                                    .path = "/org/freedesktop/DBus",
                                    .iface = "org.freedesktop.DBus",
                                    .method = "NameHasOwner",
                                    .args = g_variant_new("(s)", "org.freedesktop.login1"),
                                    .reply = G_VARIANT_TYPE("(b)")});
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply->value.get(), "(b)", &owned);
  return owned;
}

// An X display that root can show windows on.
bool rootCanOpenDisplay() {
  const char* display = ::getenv("DISPLAY");
  return display && *display;
}

// What the administrator copy's exit status says, pkexec's own first.
Error elevationFailed(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    return Error("the administrator's password wasn't given");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return Error("the system didn't allow running as administrator");
  return Error("the administrator copy ended at once");
}

// The link to the administrator copy that took over, for the window.
struct elevatedLink {
  Mutex mu;
  ElevatedCopy copy YVO_GUARDED_BY(mu);
};

elevatedLink& theLink() {
  static elevatedLink link;
  return link;
}

// Starts the copy and waits until it has taken its ticket (the file is
// gone), it has ended, the limit is reached or ctx ends. Removing the file
// decides: the copy or this one, whoever removes it first, has the ticket.
// Once the system has let the copy run as root, this one can't signal it.
// The copy's standard input is a socket to this one, which shows its window.
Result<> relaunch(const Context& ctx, const Program& program, const std::string& ticket,
                  const SystemCalls& sys) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return Fail("socketpair: " + reason());
  Fd ours(pair[0]), theirs(pair[1]);
  Result<std::string> file = program.writeTicket(ticket, false);
  if (!file) return Fail(file.error());
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (const char* v = ::getenv("DISPLAY")) argv.push_back(std::string("DISPLAY=") + v);
  // pkexec gives the copy root's home, where X would look for the authority
  // file when none is named: name the customer's.
  const char* xauth = ::getenv("XAUTHORITY");
  const char* home = ::getenv("HOME");
  if (xauth && *xauth) {
    argv.push_back(std::string("XAUTHORITY=") + xauth);
  } else if (home && home[0] == '/') {
    argv.push_back(std::string("XAUTHORITY=") + home + "/.Xauthority");
  }
  argv.insert(argv.end(), {program.elevated, "-elevated", "-window-link", "-resume-file", *file});
  argv.insert(argv.end(), program.extraArgs.begin(), program.extraArgs.end());
  Result<pid_t> pid = sys.startAsRoot(argv, theirs.Get());
  theirs.Reset();  // the copy's now: its going shows on ours
  if (!pid) {
    ::unlink(file->c_str());
    return Fail(pid.error());
  }
  auto keep = [&ours, pid = *pid] {
    MutexLock l(theLink().mu);
    theLink().copy = {.link = std::move(ours), .pid = pid};
  };
  const auto limit = std::chrono::steady_clock::now() + sys.elevateLimit;
  for (;;) {
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      const bool taken = ::access(file->c_str(), F_OK) != 0;
      ::unlink(file->c_str());
      if (taken && WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      return Fail(elevationFailed(status));
    }
    // Running with its ticket; reaped once its window is done.
    if (::access(file->c_str(), F_OK) != 0) {
      keep();
      return Ok();
    }
    const bool late = std::chrono::steady_clock::now() >= limit;
    Timer poll(std::chrono::milliseconds(100));
    if (late || Select(On(ctx.Done()), On(poll.Fired())) == 0) {
      if (::unlink(file->c_str()) != 0) {  // taken just now
        keep();
        return Ok();
      }
      ::kill(*pid, SIGTERM);  // refused once it runs as root; then it finds no ticket
      (void)::waitpid(*pid, nullptr, WNOHANG);
      if (!late) return Fail(*ctx.Err());
      return Fail("nobody gave the administrator's password in time");
    }
  }
}

}  // namespace

SystemCalls RealSystem() {
  SystemCalls sys;
  // Without logind nothing can restart the computer for us, and the console
  // should not offer it.
  if (logindRuns()) sys.reboot = rebootByLogind;
  if (::access(kPkexec, X_OK) == 0) sys.startAsRoot = StartAsRootWith(kPkexec);
  return sys;
}

std::function<Result<pid_t>(const std::vector<std::string>&, int)> StartAsRootWith(const std::string& program) {
  if (!rootCanOpenDisplay()) return {};
  return [program](const std::vector<std::string>& argv, int input) {
    // Its own session: the copy outlives the password question.
    return Spawn({.path = program, .args = argv, .in = input, .newSession = true});
  };
}

ElevatedCopy TakeElevatedCopy() {
  MutexLock l(theLink().mu);
  return std::exchange(theLink().copy, {});
}

std::string ResumeEntryPath() {
  const std::string dir = autostartFolder();
  return dir.empty() ? "" : dir + "/" + kEntryName;
}

Result<std::string> ResumeEntry(const Program& program, const std::string& ticketFile) {
  std::vector<std::string> args = {program.self};
  args.insert(args.end(), program.extraArgs.begin(), program.extraArgs.end());
  args.insert(args.end(), {"-resume-file", ticketFile});
  std::string exec;
  for (const std::string& a : args) {
    std::optional<std::string> quoted = execArg(a);
    if (!quoted) return Fail("a path with control characters can't be started after the restart");
    exec += (exec.empty() ? "" : " ") + *quoted;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varnelle\n"
         "Comment=Reconnects you to your Halvorn technician after the restart\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void ForgetResumeEntry(const std::string& ticketFile) {
  const std::string path = ResumeEntryPath();
  std::optional<std::string> quoted = execArg(ticketFile);
  if (path.empty() || !quoted) return;
  if (std::optional<std::string> entry = readEntry(path);
      entry && entry->find(" " + *quoted + "\n") != std::string::npos)
    ::unlink(path.c_str());
}

session::Platform LinuxPlatform(Program program, SystemCalls sys) {
  auto state = std::make_shared<prepared>();
  session::Platform p;
  p.PrepareResume = [program, state](const std::string& ticket, const std::string& mode) -> Result<> {
    if (mode != "normal") return Fail("only a normal restart is possible on this computer");
    const std::string path = ResumeEntryPath();
    if (path.empty()) return Fail("no autostart folder: HOME is not set");
    Result<std::string> file = program.writeTicket(ticket, true);
    if (!file) return Fail(file.error());
    Result<std::string> entry = ResumeEntry(program, *file);
    Result<> written = entry ? writeDurably(path, *entry) : Result<>(Fail(entry.error()));
    if (!written) {
      ::unlink(file->c_str());
      return Fail(written.error());
    }
    MutexLock l(state->mu);
    state->ticketFile = *file;
    return Ok();
  };
  p.CancelResume = [state] {
    MutexLock l(state->mu);
    if (state->ticketFile.empty()) return;
    ForgetResumeEntry(state->ticketFile);
    ::unlink(state->ticketFile.c_str());
    state->ticketFile.clear();
  };
  p.Restart = sys.reboot;
  if (sys.startAsRoot && ::access(program.elevated.c_str(), X_OK) == 0) {
    p.RelaunchElevated = [program, sys](const Context& ctx, const std::string& ticket) {
      return relaunch(ctx, program, ticket, sys);
    };
  }
  return p;
}

}  // namespace yvo::handover
