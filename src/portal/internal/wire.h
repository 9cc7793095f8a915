// The portal's messages as values: what a session asks for, and what its
// Start answered. Pure, for the portal client and its tests.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "portal/portal.h"

namespace yvo::portal {

// Device and source types, cursor and persist modes of the portal's API.
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPointer = 2;
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

// What one session asks for.
struct Plan {
  bool remote = false;  // a remote-desktop session (input too), else screen cast only
  uint32_t cursorMode = kCursorEmbedded;
  // Only a screen-cast-only session is remembered (ScreenCast version 4, on
  // SelectSources): a remembered remote-desktop session would be a standing
  // grant of screen and input to any program of the customer's that reads
  // the token.
  bool persistSources = false;
  std::string token;  // the token to restore, only where persisting
};

// remoteVersion, castVersion: the interfaces' "version", 0 when absent;
// cursorModes: ScreenCast's AvailableCursorModes.
Plan PlanFor(bool control, uint32_t remoteVersion, uint32_t castVersion, uint32_t cursorModes,
             const std::string& token);

// What Start answered.
struct Started {
  std::vector<Stream> streams;
  bool controls = false;  // both keyboard and pointer granted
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
