// Build-time hooks: empty in a release build; a development build
// (YVOLINK_DEV) sets them to trust development keys, reach a local broker,
// choose the screen source and stand in for the computer's restart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/flags.h"
#include "capture/source.h"
#include "grant/grant.h"

namespace yvo::app {

struct Hooks {
  std::function<void(FlagSet&)> devFlags;                       // defines more options
  std::function<grant::Keys()> devKeys;                         // added to the built-in keys
  std::function<std::string()> devBroker;                       // non-empty: replaces the broker URL
  std::function<std::shared_ptr<capture::Source>()> devSource;  // non-null: replaces the screen source
  std::function<std::string()> devDesktop;  // "x11" or "portal": the desktop path, whatever the session says
  std::function<std::vector<std::string>()>
      devArgs;                              // the options above as given, for the agent's own restarts
  std::function<std::string()> devRestart;  // non-empty: a program run instead of restarting the computer
  std::function<std::string()> devElevate;  // non-empty: a program run instead of pkexec
  std::string devWarning;
};

// The hooks of this build; the values behind them are filled in by the
// options devFlags defines.
Hooks& hooks();

}  // namespace yvo::app
