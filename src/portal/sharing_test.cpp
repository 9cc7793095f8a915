#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "portal/portal.h"
#include "testing/wait.h"

namespace yvo::portal {
namespace {

using namespace std::chrono_literals;

class stubSession final : public ScreenCast {
 public:
  explicit stubSession(bool control) : control_(control) {}
  std::vector<Stream> Streams() const override { return {{.Node = 1, .W = 10, .H = 10}}; }
  bool Controls() const override { return control_; }
  Result<Fd> OpenPipeWire(const Context&) override { return Fail("none"); }
  Signal Closed() const override { return closed_; }
  void Close() override { closed_.Fire(); }
  void PointerTo(uint32_t, double, double) override {}
  void PointerButton(int, bool) override {}
  void Scroll(int, int) override {}
  void Key(int, bool) override {}
  void Keysym(uint32_t, bool) override {}
  void ReleaseAll() override {}

 private:
  const bool control_;
  Signal closed_;
};

// Answers each question as the customer would: `answers` in turn, "" for a
// share, "wait" for a question left open until its context ends.
struct customer {
  std::vector<std::string> answers;
  std::atomic<size_t> asked{0};
  std::vector<std::shared_ptr<stubSession>> sessions;  // written before the answer is returned

  Result<std::shared_ptr<ScreenCast>> answer(const Context& ctx, Needs needs) {
    const std::string a = answers.at(asked++);
    if (a == "wait") {
      (void)Wait(ctx, Signal());
      return Fail(*ctx.Err());
    }
    if (!a.empty()) return Fail(a);
    auto s = std::make_shared<stubSession>(needs.control);
    sessions.push_back(s);
    return s;
  }
};

// Polls, bounded by the safety limit: a lost answer fails instead of hanging.
bool eventually(const std::function<bool()>& cond) {
  for (const auto until = Clock::now() + testing::kSafety; Clock::now() < until;
       std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  return false;
}

TEST(Sharing, AnAnswerBecomesTheSessionOrTheRefusal) {
  customer c{.answers = {"you said no", ""}};
  Sharing sharing([&](const Context& ctx, Needs needs) { return c.answer(ctx, needs); });
  EXPECT_EQ(sharing.Current(), nullptr);
  sharing.Ask({.control = true});
  ASSERT_TRUE(eventually([&] { return !sharing.Refusal().empty(); }));
  EXPECT_EQ(sharing.Refusal(), "you said no");
  EXPECT_EQ(sharing.Current(), nullptr);

  sharing.Ask({.control = true});  // trying again clears the refusal
  ASSERT_TRUE(eventually([&] { return sharing.Current() != nullptr; }));
  EXPECT_EQ(sharing.Refusal(), "");
  EXPECT_TRUE(sharing.Current()->Controls());

  // The desktop ends it.
  c.sessions[0]->Close();
  EXPECT_EQ(sharing.Current(), nullptr);
}

TEST(Sharing, ANewQuestionOrTheEndCloseWhatWasThere) {
  customer c{.answers = {"", "wait", ""}};
  Sharing sharing([&](const Context& ctx, Needs needs) { return c.answer(ctx, needs); });
  sharing.Ask({});
  ASSERT_TRUE(eventually([&] { return sharing.Current() != nullptr; }));
  sharing.Ask({.control = true});  // left open
  EXPECT_TRUE(c.sessions[0]->Closed().Fired());
  ASSERT_TRUE(eventually([&] { return c.asked == 2; }));
  sharing.Ask({.control = true});  // overtakes the open one
  ASSERT_TRUE(eventually([&] { return sharing.Current() != nullptr; }));
  EXPECT_EQ(sharing.Refusal(), "") << "the overtaken question is no refusal";
  sharing.End();
  EXPECT_EQ(sharing.Current(), nullptr);
  EXPECT_TRUE(c.sessions[1]->Closed().Fired());
}

}  // namespace
}  // namespace yvo::portal
