#include "app/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/test_files.h"
#include "overlay/x11_end_keys.h"
#include "testing/xvfb_process.h"

namespace yvo::app {
namespace {

TEST(ChooseJoin, PicksResumeThenCodeThenFileName) {
  ASSERT_EQ(ticket43.size(), 43u);
  struct Case {
    options opts;
    std::string argv0;
    std::string code, ticket;
    bool resume, now;
  };
  // The resume tickets of 42 and 44 characters, and the one of 43 with a "!", must each give way
  // to the code. "12345" shows that a bad code blocks the ticket in the file name, and the last
  // case that a ticket in a directory name doesn't count.
  for (const Case& tc : std::vector<Case>{
           {{.resume = ticket43}, "/x/yvolink", "", ticket43, true, true},
           {{.code = "123456", .resume = ticket43.substr(1)}, "yvolink", "123456", "", false, true},
           {{.code = "123456", .resume = ticket43 + "A"}, "yvolink", "123456", "", false, true},
           {{.code = "123456", .resume = ticket43.substr(1) + "!"}, "yvolink", "123456", "", false, true},
           {{.code = "  123 456  "}, "yvolink", "123456", "", false, true},
           {{.code = "12345"}, "/d/Yvolink-acme-" + ticket43 + ".exe", "12345", "", false, false},
           {{}, "/d/Yvolink-acme-" + ticket43 + " (2).exe", "", ticket43, false, true},
           {{}, "/d/Yvolink-a-b-" + ticket43 + ".exe", "", ticket43, false, true},
           {{}, "/d/Yvolink-acme-" + ticket43, "", ticket43, false, true},
           {{}, "/d/Yvolink-acme-" + ticket43 + ".AppImage", "", ticket43, false, true},
           {{}, "/d/Yvolink-acme-" + ticket43.substr(1) + ".exe", "", "", false, false},
           {{}, "/Yvolink-acme-" + ticket43 + ".exe/yvolink", "", "", false, false},
       }) {
    // A fresh configuration for each case, so a field that chooseJoin leaves alone shows its
    // default and not the previous case's value.
    session::Config cfg;
    bool now = chooseJoin(tc.opts, tc.argv0, &cfg);
    EXPECT_EQ(cfg.Code, tc.code) << tc.argv0;
    EXPECT_EQ(cfg.Ticket, tc.ticket) << tc.argv0;
    EXPECT_EQ(cfg.Resume, tc.resume) << tc.argv0;
    EXPECT_EQ(now, tc.now) << tc.argv0 << " " << tc.opts.code;
  }
}

TEST(TicketRE, DownloadNamesWithAndWithoutExtension) {
  struct Case {
    std::string name;
    bool match;
  };
  // The pattern is anchored at the end and allows one duplicate number and then one extension, so
  // two extensions or a trailing space fail. "Yvolink--" fails because the part before the ticket
  // needs at least one character.
  for (const Case& c : std::vector<Case>{
           {"Yvolink-acme-" + ticket43 + ".exe", true},
           {"Yvolink-acme-" + ticket43 + ".AppImage", true},
           {"Yvolink-acme-" + ticket43, true},
           {"Yvolink-acme-" + ticket43 + " (2).exe", true},
           {"Yvolink-acme-" + ticket43 + " (12).AppImage", true},
           {"Yvolink-acme-" + ticket43 + " (3)", true},
           // Near misses: another extension or case, a half-finished
           // download, a malformed duplicate number, a ticket of the wrong length.
           {"Yvolink-acme-" + ticket43 + ".appimage", false},
           {"Yvolink-acme-" + ticket43 + ".AppImage.part", false},
           {"Yvolink-acme-" + ticket43 + ".exe.AppImage", false},
           {"Yvolink-acme-" + ticket43 + ".AppImage.exe", false},
           {"Yvolink-acme-" + ticket43 + ".zip", false},
           {"Yvolink-acme-" + ticket43 + ".", false},
           {"Yvolink-acme-" + ticket43 + "(2).AppImage", false},
           {"Yvolink-acme-" + ticket43 + " (x)", false},
           {"Yvolink-acme-" + ticket43 + " (2) ", false},
           {"Yvolink-acme-" + ticket43 + "x", false},
           {"Yvolink-acme-" + ticket43.substr(1), false},
           {"Yvolink-acme-" + ticket43.substr(1) + ".AppImage", false},
           {"Yvolink--" + ticket43 + ".AppImage", false},
       }) {
    std::smatch m;
    ASSERT_EQ(std::regex_search(c.name, m, ticketRE), c.match) << c.name;
    if (c.match) {
      // The group must hold the ticket alone, without the duplicate number or extension that the
      // whole match includes.
      EXPECT_EQ(m[1], ticket43) << c.name;
    }
  }
}

TEST(CodeRE, SixAsciiDigitsOnly) {
  for (const char* ok : {"000000", "123456"}) EXPECT_TRUE(std::regex_match(std::string(ok), codeRE));
  // "12 456" has six characters but fails, since removing spaces is cleanCode's work. The
  // Arabic-Indic digits take two bytes each in UTF-8, and the pattern looks at single bytes.
  // regex_match must consume the whole string, so the trailing newline fails too.
  for (const char* bad : {"12345", "1234567", "12345a", "12 456", "١٢٣٤٥٦", "123456\n"})
    EXPECT_FALSE(std::regex_match(std::string(bad), codeRE)) << bad;
}

struct Ran {
  int status;
  std::string out, err;
};

// Adds the program name that run expects in args[0]. It holds no ticket, so chooseJoin can find
// none there.
Ran runWith(std::vector<std::string> args) {
  std::ostringstream out, err;
  args.insert(args.begin(), "yvolink");
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Run, VersionPrintsOneLineEvenWhenTheConfigurationIsRefused) {
  Ran r = runWith({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, versionLine() + "\n");
  EXPECT_TRUE(r.out.starts_with("Varnelle "));
  // Also fails on a processor for which kArch is "unknown".
  EXPECT_TRUE(r.out.ends_with(" (linux/amd64)\n") || r.out.ends_with(" (linux/arm64)\n"));
}

// The keys are checked before chooseJoin, so the valid code is never used and no front end starts.
// Because of -console, fatal writes to out even if a window front end is installed.
TEST(Run, RefusedConfigurationPrintsOnStandardOutputAndExits3) {
  // This build has no built-in keys, and none were given with -trust.
  Ran r = runWith({"-trust=", "-console", "-code", "123456"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "This build isn't set up for Halvorn's servers yet. Please contact Halvorn.\n");
}

TEST(Run, BadOptionsExit2AndHelpExits0) {
  Ran bad = runWith({"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of yvolink:\n"));
  Ran help = runWith({"-help"});
  EXPECT_EQ(help.status, 0);
  // Each entry is looked up by itself, because the development flags may add others to the list.
  for (const char* text : {"  -code string\n    \t6-digit code from your Halvorn technician\n",
                           "  -console\n    \tuse the terminal instead of the window\n",
                           "  -elevated\n    \tstarted as administrator by Varnelle\n",
                           "  -resume string\n    \tresume ticket (set by Varnelle itself after a restart)\n",
                           "  -version\n    \tprint the version and exit\n"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
}

TEST(BaseConfig, DevelopmentKeysAndBroker) {
  Ran r = runWith({"-trust", "nope", "-version"});
  EXPECT_EQ(r.status, 0);
  auto cfg = baseConfig();  // -trust was parsed above and only held an invalid entry
  ASSERT_FALSE(cfg);
  std::string key = std::string(42, 'A') + "A";
  runWith({"-trust", "dev-1:" + key, "-broker", "ws://127.0.0.1:9/v1/agent", "-version"});
  cfg = baseConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->BrokerURL, "ws://127.0.0.1:9/v1/agent");
  EXPECT_EQ(cfg->TrustedKeys.count("dev-1"), 1u);
  EXPECT_EQ(cfg->OS, "linux");
  EXPECT_FALSE(cfg->Elevated);
  // The clipboard needs a display (and xclip); the rest works anywhere.
  std::vector<std::string> supported = {"view", "chat", "record", "control", "files", "terminal"};
  if (cfg->Clipboard) supported.insert(supported.begin() + 4, "clipboard");
  EXPECT_EQ(cfg->supported(), supported);
  EXPECT_TRUE(cfg->NewTransport);
  EXPECT_TRUE(cfg->NewVideo);
  ASSERT_TRUE(cfg->Source);
  EXPECT_EQ(cfg->Source->Name(), "X11 screenshots");

  runWith({"-trust", "dev-1:" + key, "-source", "synthetic", "-version"});
  cfg = baseConfig();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Source);
  EXPECT_EQ(cfg->Source->Name(), "Synthetic test pattern");
  runWith({"-trust=", "-broker=", "-source=", "-version"});
}

// The administrator copy starts while the copy it replaces still holds the
// combination; any other start takes no for an answer.
TEST(HoldEndKeys, AnAdministratorCopyWaitsForTheCombinationToBeLetGo) {
  if (!testing::XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed";
  testing::XvfbProcess xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  EnvVar display("DISPLAY", xvfb.Display());
  std::unique_ptr<overlay::X11EndKeys> other = overlay::X11EndKeys::Grab([] {});
  ASSERT_TRUE(other);
  EXPECT_EQ(holdEndKeys(
                Context::Background(), [] {}, false)
                .text,
            "");
  std::jthread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.reset();
  });
  endKeys keys = holdEndKeys(
      Context::Background(), [] {}, true);
  EXPECT_EQ(keys.text, "Ctrl+Alt+Shift+E");
  EXPECT_TRUE(keys.held);
}

}  // namespace
}  // namespace yvo::app
