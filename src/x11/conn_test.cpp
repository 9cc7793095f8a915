// The shared connection's error handling, in a process that set handlers of
// its own before any connection, as a GUI toolkit does.
// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <atomic>

#include "testing/xvfb_process.h"
#include "x11/conn.h"

namespace yvo::x11 {
namespace {

using yvo::testing::XvfbProcess;

std::atomic<int> programErrors{0};
std::atomic<int> programIOErrors{0};

[[maybe_unused]] const bool kProgramHandlers = [] {
  XSetErrorHandler([](Display*, XErrorEvent*) {
    ++programErrors;
    return 0;
  });
  XSetIOErrorHandler([](Display*) {
    ++programIOErrors;
    return 0;
  });
  return true;
}();

// No client owns this id, so requests on it fail.
constexpr XID kNoSuchId = 0x1fffff;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed: the X connection is not tested";
    xvfb_ = std::make_unique<XvfbProcess>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    conn_ = Conn::Open(xvfb_->Display());
    ASSERT_TRUE(conn_);
    programErrors = 0;
  }

  std::unique_ptr<XvfbProcess> xvfb_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(ConnTest, TrapsRecordTheFirstErrorAndNest) {
  Display* d = conn_->Get();
  Trap outer;
  XMapWindow(d, kNoSuchId);
  XSync(d, False);
  EXPECT_EQ(outer.Code(), BadWindow);
  {
    Trap inner;
    XSync(d, False);
    EXPECT_EQ(inner.Code(), 0);
    XFreePixmap(d, kNoSuchId);
    XMapWindow(d, kNoSuchId);
    XSync(d, False);
    EXPECT_EQ(inner.Code(), BadPixmap);
  }
  XFreePixmap(d, kNoSuchId);  // the outer trap keeps its first error
  XSync(d, False);
  EXPECT_EQ(outer.Code(), BadWindow);
  EXPECT_TRUE(conn_->Ok());
  EXPECT_EQ(programErrors, 0);
}

TEST_F(ConnTest, UntrappedErrorsReachTheProgramOnlyForItsOwnDisplays) {
  XMapWindow(conn_->Get(), kNoSuchId);
  XSync(conn_->Get(), False);
  EXPECT_TRUE(conn_->Ok());
  EXPECT_EQ(programErrors, 0);

  Display* theirs = XOpenDisplay(xvfb_->Display().c_str());
  ASSERT_NE(theirs, nullptr);
  XMapWindow(theirs, kNoSuchId);
  XSync(theirs, False);
  XCloseDisplay(theirs);
  EXPECT_EQ(programErrors, 1);
}

TEST_F(ConnTest, LostServerMarksTheConnectionDead) {
  xvfb_->Kill();
  XSync(conn_->Get(), False);
  EXPECT_FALSE(conn_->Ok());
  EXPECT_EQ(programIOErrors, 0);
  conn_.reset();  // closing a dead connection must not end the process either
}

}  // namespace
}  // namespace yvo::x11
