// A test with a private Xvfb server and a display connection of its own to
// it; skipped where Xvfb is not installed.
#pragma once

#include <gtest/gtest.h>

// After gtest: Xlib defines None and friends as macros.
#include <X11/Xlib.h>

#include <memory>

#include "testing/xvfb_process.h"

namespace yvo::testing {

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbProcess::Available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<XvfbProcess>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(xvfb_->Display().c_str());
    ASSERT_NE(d_, nullptr);
  }

  // Derived tests stop what uses the server first.
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
    xvfb_.reset();
  }

  std::unique_ptr<XvfbProcess> xvfb_;
  Display* d_ = nullptr;
};

}  // namespace yvo::testing
