// The portal's messages as values: what a session asks for, and what its
// Start answered. Pure, for the portal client and its tests.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbus/bus.h"
#include "portal/portal.h"

namespace yvo::portal {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";

inline dbus::Call portalCall(const char* iface, const char* method, GVariant* args,
                             const GVariantType* reply = nullptr) {
  return {.dest = kPortal, .path = kPath, .iface = iface, .method = method, .args = args, .reply = reply};
}

// Device and source types, cursor and persist modes of the portal's API.
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPointer = 2;
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

// What one session asks for.
struct Plan {
  // A remote-desktop session, else screen cast only: for input, and for the
  // clipboard, which the portal shares with remote-desktop sessions only.
  bool remote = false;
  bool screen = true;      // asks for a monitor
  bool devices = false;    // asks for the keyboard and pointer
  bool clipboard = false;  // asks for the clipboard
  uint32_t cursorMode = kCursorEmbedded;
  // Only a screen-cast-only session is remembered (ScreenCast version 4, on
  // SelectSources): a remembered remote-desktop session would be a standing
  // grant of screen and input to any program of the customer's that reads
  // the token.
  bool persistSources = false;
  std::string token;  // the token to restore, only where persisting
};

// The interfaces' "version", 0 when absent; ScreenCast's AvailableCursorModes.
struct Offered {
  uint32_t remote = 0;
  uint32_t cast = 0;
  uint32_t clipboard = 0;
  uint32_t cursorModes = 0;
};
Plan PlanFor(Needs needs, const Offered& offered, const std::string& token);

// The question's words on `desktop` (XDG_CURRENT_DESKTOP) for a session
// planned as `plan`.
Question QuestionFor(const std::string& desktop, const Offered& offered, const Plan& plan);

// The types a new clipboard owner offers, from SelectionOwnerChanged's
// options: "mime_types" as the interface documents it ("as"), or wrapped in a
// tuple ("(as)") as portal 1.20 sends it.
std::vector<std::string> MimeTypes(GVariant* options);

// What Start answered.
struct Started {
  std::vector<Stream> streams;
  bool controls = false;   // both keyboard and pointer granted
  bool clipboard = false;  // the clipboard shared
  std::string token;      // the next restore token; empty: none
};
Started ParseStarted(GVariant* results);

// The request path's sender part: the unique name without its colon, dots
// as underscores (":1.42" -> "1_42").
std::string RequestSender(const std::string& uniqueName);

// An a{sv} of the given entries; takes floating values.
using Entries = std::vector<std::pair<std::string, GVariant*>>;
GVariant* Dict(const Entries& entries);

}  // namespace yvo::portal
