/*
 * Feeds short argument lists to a FlagSet with one text flag and one switch, then compares the
 * outcome, the values, the leftover arguments and the error output. A new set is built for each
 * list, so no case sees another's values.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace yvo::app {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string code;
  bool console = false;
  std::string err;
  std::vector<std::string> rest;
};

// The set points into `p`, so it is used only here, while `p` is in scope.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("yvolink");
  flags.String("code", &p.code, "6-digit code");
  flags.Bool("console", &p.console, "use the terminal");
  std::ostringstream err;
  p.outcome = flags.Parse(args, err);
  p.err = err.str();
  p.rest = flags.Rest();
  return p;
}

TEST(FlagSet, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string code;
    bool console;
    std::vector<std::string> rest;
  };
  // "-code=" is an empty value, not a missing one. Flags after "x" or "--" are left unparsed, and
  // "-code" takes "-console" as its text.
  for (const Case& tc : std::vector<Case>{
           {{"-code", "12"}, "12", false, {}},
           {{"--code=12", "-console"}, "12", true, {}},
           {{"-code=", "-console=false"}, "", false, {}},
           {{"-console=T", "x", "-code", "1"}, "", true, {"x", "-code", "1"}},
           {{"-console", "--", "-code"}, "", true, {"-code"}},
           {{"-code", "-console"}, "-console", false, {}},
       }) {
    Parsed p = parse(tc.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok) << p.err;
    EXPECT_EQ(p.code, tc.code);
    EXPECT_EQ(p.console, tc.console);
    EXPECT_EQ(p.rest, tc.rest);
  }
}

TEST(FlagSet, ErrorsPrintTheProblemAndTheUsage) {
  // The map's order puts code before console. No default is shown, because code is still empty
  // when the usage is printed.
  const std::string usage =
      "Usage of yvolink:\n"
      "  -code string\n"
      "    \t6-digit code\n"
      "  -console\n"
      "    \tuse the terminal\n";
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  for (const Case& tc : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope\n"},
           {{"-code"}, "flag needs an argument: -code\n"},
           {{"-console=maybe"}, "invalid boolean value \"maybe\" for -console: parse error\n"},
           {{"---code"}, "bad flag syntax: ---code\n"},
       }) {
    Parsed p = parse(tc.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Error);
    EXPECT_EQ(p.err, tc.problem + usage);
  }
  // Neither name is defined here, so the built-in help answers, with no problem line before the
  // usage.
  for (const char* help : {"-h", "-help", "--help"}) {
    Parsed p = parse({help});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Help);
    EXPECT_EQ(p.err, usage);
  }
}

}  // namespace
}  // namespace yvo::app
