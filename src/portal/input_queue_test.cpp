#include "portal/internal/input_queue.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <string>
#include <thread>
#include <vector>

namespace yvo::portal {
namespace {

using namespace std::chrono_literals;
using Kind = InputEvent::Kind;

InputEvent key(int code, bool down) { return {.kind = Kind::Keycode, .code = code, .down = down}; }
InputEvent sym(int code, bool down) { return {.kind = Kind::Keysym, .code = code, .down = down}; }
InputEvent button(int code, bool down) { return {.kind = Kind::Button, .code = code, .down = down}; }
InputEvent motion(double x) { return {.kind = Kind::Motion, .node = 7, .x = x, .y = 1}; }

std::string text(const InputEvent& e) {
  switch (e.kind) {
    case Kind::Motion: return "move " + std::to_string(int(e.x));
    case Kind::Nudge: return "nudge";
    case Kind::Axis: return "axis " + std::to_string(e.steps);
    case Kind::Button: return "button " + std::to_string(e.code) + (e.down ? " down" : " up");
    case Kind::Keycode: return "key " + std::to_string(e.code) + (e.down ? " down" : " up");
    case Kind::Keysym: return "sym " + std::to_string(e.code) + (e.down ? " down" : " up");
  }
  return "?";
}

// Takes what is queued now, as a desktop that takes every call (or none).
std::vector<std::string> drain(InputQueue& q, bool reached = true) {
  std::vector<std::string> got;
  while (q.Len() > 0) {
    got.push_back(text(*q.Next()));
    q.Done(reached);
  }
  return got;
}

// A paste three times the queue's size into a desktop that is slow at
// first: every call arrives, in order, and nothing is left down.
TEST(InputQueue, APasteBeyondTheQueueArrivesWhole) {
  InputQueue q(1024, 10s);
  std::jthread paste([&] {
    for (int i = 0; i < 1500; ++i) {
      EXPECT_TRUE(q.Push(sym(0x61 + i % 26, true)));
      EXPECT_TRUE(q.Push(sym(0x61 + i % 26, false)));
    }
  });
  std::this_thread::sleep_for(100ms);  // the queue fills and the paste waits
  std::vector<std::string> got;
  while (got.size() < 3000) {
    got.push_back(text(*q.Next()));
    q.Done(true);
  }
  for (int i = 0; i < 1500; ++i) {
    const std::string code = std::to_string(0x61 + i % 26);
    ASSERT_EQ(got[2 * i], "sym " + code + " down") << i;
    ASSERT_EQ(got[2 * i + 1], "sym " + code + " up") << i;
  }
  paste.join();
  q.ReleaseAll();
  EXPECT_TRUE(drain(q).empty());
}

// Motion that piles up becomes its newest position, never across a button.
TEST(InputQueue, MotionMergesUpToTheNextButton) {
  InputQueue q(4, 1s);
  for (const InputEvent& e : {motion(1), motion(2), button(BTN_LEFT, true), motion(3), motion(4), motion(5)})
    EXPECT_TRUE(q.Push(e));
  EXPECT_EQ(drain(q), (std::vector<std::string>{"move 2", "button 272 down", "move 5"}));
}

// A desktop that takes nothing: a press waits its bound and is dropped, a
// release still goes in, and motion merges.
TEST(InputQueue, AStalledDesktopLosesPressesNotReleases) {
  InputQueue q(2, 50ms);
  EXPECT_TRUE(q.Push(key(KEY_A, true)));
  EXPECT_TRUE(q.Push(motion(1)));
  EXPECT_TRUE(q.Push(motion(2)));
  EXPECT_FALSE(q.Push(key(KEY_B, true)));
  EXPECT_FALSE(q.Push(key(KEY_C, true)));  // without waiting again: nothing moved
  EXPECT_TRUE(q.Push(key(KEY_A, false)));
  EXPECT_EQ(drain(q), (std::vector<std::string>{"key 30 down", "move 2", "key 30 up"}));
  EXPECT_TRUE(q.Push(key(KEY_B, true)));  // the desktop took calls: there is room
}

TEST(InputQueue, ReleaseAllLetsGoOfWhatIsDownOrWillBe) {
  InputQueue q(64, 1s);
  // Reached the desktop: Ctrl, A and the left button down; B's release lost.
  for (const InputEvent& e : {key(KEY_LEFTCTRL, true), key(KEY_A, true), button(BTN_LEFT, true), key(KEY_B, true)})
    q.Push(e);
  EXPECT_EQ(drain(q).size(), 4u);
  q.Push(key(KEY_B, false));
  EXPECT_EQ(drain(q, /*reached=*/false), (std::vector<std::string>{"key 48 up"}));
  // Still queued: Shift and é down, a C pressed and let go.
  for (const InputEvent& e : {key(KEY_LEFTSHIFT, true), sym(0xe9, true), key(KEY_C, true), key(KEY_C, false)})
    q.Push(e);
  q.ReleaseAll();
  EXPECT_EQ(drain(q), (std::vector<std::string>{"key 42 down", "sym 233 down", "key 46 down", "key 46 up",
                                                "key 30 up", "key 48 up", "sym 233 up", "key 29 up",
                                                "key 42 up", "button 272 up"}));
  q.ReleaseAll();
  EXPECT_TRUE(drain(q).empty()) << "released twice";
}

TEST(InputQueue, CloseEndsEveryWait) {
  InputQueue full(1, 10s), empty(1, 10s);
  full.Push(key(KEY_A, true));
  std::jthread pushing([&] { EXPECT_FALSE(full.Push(key(KEY_B, true))); });
  std::jthread sending([&] { EXPECT_FALSE(empty.Next()); });
  std::this_thread::sleep_for(50ms);
  full.Close();
  empty.Close();
  pushing.join();
  sending.join();
  EXPECT_FALSE(full.Push(key(KEY_A, false)));
}

}  // namespace
}  // namespace yvo::portal
