/*
 * Runs X11Clipboard against an Xvfb server, with xclip and a bare Xlib client in the part of other
 * programs. SetUp starts a server and opens the clipboard on it for each test, so counts begin at
 * 0 and no earlier owner remains. Changes made by others reach the watcher thread at their own
 * pace, so those tests poll through SeqMovesFrom before they read, while the count after Set is
 * checked without a wait.
 */
#include "clipboard/x11_clipboard.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None and friends as macros.
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include "testing/xvfb_process.h"
#include "clipboard/internal/run.h"

namespace yvo::clipboard {
namespace {

using yvo::testing::XvfbProcess;
using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so clip_ is not used while
    // null.
    if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed: the X11 clipboard is not tested";
    if (access("/usr/bin/xclip", X_OK) != 0)
      GTEST_SKIP() << "xclip is not installed: the X11 clipboard is not tested";
    xvfb_ = std::make_unique<XvfbProcess>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    clip_ = X11Clipboard::Open(xvfb_->Display());
    ASSERT_NE(clip_, nullptr);
  }

  // Another program copying or pasting, as the customer would.
  Result<std::string> Xclip(std::vector<std::string> args, std::string input = "") {
    args.insert(args.end(), {"-selection", "clipboard", "-display", xvfb_->Display()});
    return RunProgram({.path = "/usr/bin/xclip",
                       .args = std::move(args),
                       .input = std::move(input),
                       .readOutput = true,
                       .keepOutput = 4 << 20,
                       .limit = 20s});
  }

  // Waits for Seq to move, bounded by a generous safety limit.
  bool SeqMovesFrom(uint32_t before) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (clip_->Seq() != before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before clip_ and so destroyed after it: the clipboard closes down while the server
  // object still exists.
  std::unique_ptr<XvfbProcess> xvfb_;
  std::unique_ptr<X11Clipboard> clip_;
};

TEST_F(X11ClipboardTest, EmptyWithoutOwner) {
  EXPECT_EQ(clip_->Get().value_or("error"), "");
  EXPECT_EQ(clip_->Seq(), 0u);
}

TEST_F(X11ClipboardTest, SetIsReadByOthersAndCountedAtOnce) {
  // The last text is empty yet still gives the clipboard an owner, so the change is counted and
  // Get runs xclip.
  for (const std::string text : {"h\xc3\xa9llo \xe2\x82\xac \xd0\xb6\nline two", "second", ""}) {
    const uint32_t before = clip_->Seq();
    ASSERT_TRUE(clip_->Set(text));
    EXPECT_NE(clip_->Seq(), before) << "Seq right after Set must include the change";
    EXPECT_EQ(Xclip({"-o", "-t", "UTF8_STRING"}).value_or("error"), text);
    EXPECT_EQ(clip_->Get().value_or("error"), text);
  }
}

TEST_F(X11ClipboardTest, SeesTextCopiedByOthers) {
  // Copying "same" twice must move the count both times: owner changes are counted, not texts.
  for (const std::string text : {"\xd0\xb6\xe2\x82\xac\xc3\xa9", "same", "same"}) {
    const uint32_t before = clip_->Seq();
    ASSERT_TRUE(Xclip({"-i"}, text));
    ASSERT_TRUE(SeqMovesFrom(before));
    EXPECT_EQ(clip_->Get().value_or("error"), text);
  }
}

TEST_F(X11ClipboardTest, EmptyOnceTheOwnerHasGone) {
  Display* d = XOpenDisplay(xvfb_->Display().c_str());
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  // Get is not called while this window owns the clipboard: the test answers no selection
  // requests, so xclip would wait until its limit.
  ASSERT_TRUE(SeqMovesFrom(0));
  const uint32_t owned = clip_->Seq();
  XCloseDisplay(d);
  ASSERT_TRUE(SeqMovesFrom(owned));
  EXPECT_EQ(clip_->Get().value_or("error"), "");
}

TEST_F(X11ClipboardTest, GetCutsLongText) {
  // 1,500,000 bytes go in and 1,048,576 (1 << 20) come back.
  ASSERT_TRUE(Xclip({"-i"}, std::string(1'500'000, 'q')));
  ASSERT_TRUE(SeqMovesFrom(0));
  EXPECT_EQ(clip_->Get().value_or("error"), std::string(1 << 20, 'q'));
}

TEST_F(X11ClipboardTest, LostServerIsAnErrorNotAnExit) {
  // Gives the clipboard an owner; without one Get would return "" without running xclip, and the
  // lost server would not show.
  ASSERT_TRUE(clip_->Set("before"));
  const uint32_t seq = clip_->Seq();
  xvfb_->Kill();
  EXPECT_FALSE(clip_->Get());
  EXPECT_FALSE(clip_->Set("after"));
  EXPECT_EQ(clip_->Seq(), seq);
  clip_.reset();  // the watcher has ended or ends now
}

TEST(X11ClipboardOpenTest, NoDisplayNoClipboard) { EXPECT_EQ(X11Clipboard::Open(":2147483"), nullptr); }

}  // namespace
}  // namespace yvo::clipboard
