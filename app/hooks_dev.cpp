// The development build's hooks: -broker, -trust, -source and the stand-ins
// for the restart and pkexec.
#include <iostream>

#include "app/hooks.h"
#include "capture/synthetic_source.h"

namespace yvo::app {
namespace {

// The text of each option as typed. An empty string counts as not given, and the hooks then leave
// the normal behaviour in place.
struct DevOptions {
  std::string broker;
  std::string trust;
  std::string source;
  std::string restart;
  std::string elevate;
};

// One instance for the whole process, made on first use. Its address never changes, which matters
// because devFlags hands out pointers to its members for the parser to fill in.
DevOptions& options() {
  static DevOptions opts;
  return opts;
}

}  // namespace

Hooks& hooks() {
  static Hooks dev{
      .devFlags =
          [](FlagSet& flags) {
            // Registers only where the value goes. The other hooks read options() when they are
            // called, so they must be called after parsing to see what was typed.
            flags.String("broker", &options().broker,
                         "development: broker URL to use instead of the built-in one");
            flags.String("trust", &options().trust,
                         "development: more trusted grant keys, kid:key entries separated by ,");
            flags.String("source", &options().source, "development: screen source, x11, portal or synthetic");
            flags.String("restart-stand-in", &options().restart,
                         "development: a program run instead of restarting the computer");
            flags.String("elevate-stand-in", &options().elevate,
                         "development: a program run instead of pkexec, with its arguments");
          },
      .devKeys = [] { return grant::ParseKeys(options().trust); },
      .devBroker = [] { return options().broker; },
      .devSource = []() -> std::shared_ptr<capture::Source> {
        // Only "synthetic" makes a source here. For "x11", "portal" or no name the result is null,
        // which keeps the desktop's own source; an unknown name does the same after a warning.
        const std::string& name = options().source;
        if (name == "synthetic") return std::make_shared<capture::SyntheticSource>();
        if (!name.empty() && name != "x11" && name != "portal")
          std::cerr << "unknown -source \"" << name << "\": using this desktop's\n";
        return nullptr;  // the desktop's own
      },
      // The test pattern keeps the X11 path's input and readiness, which ask
      // nothing, on any desktop.
      .devDesktop = [] { return options().source == "synthetic" ? std::string("x11") : options().source; },
      .devArgs =
          [] {
            std::vector<std::string> args;
            // Builds name and value pairs and skips empty ones: with only -source x11 given, the
            // result is "-source", "x11".
            for (auto [name, value] : {std::pair{"-broker", options().broker},
                                       {"-trust", options().trust},
                                       {"-source", options().source}})
              if (!value.empty()) args.insert(args.end(), {name, value});
            return args;
          },
      .devRestart = [] { return options().restart; },
      .devElevate = [] { return options().elevate; },
      .devWarning = "DEVELOPMENT BUILD: trusts development keys. Not for customers.",
  };
  return dev;
}

}  // namespace yvo::app
