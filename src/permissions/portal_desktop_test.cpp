/*
 * Compares both sentences of InstructionsFor, whole, for questions that name different sets of
 * choices. A change to the wording, the punctuation or the curly quotes there has to be made in
 * this table as well.
 */
#include <gtest/gtest.h>

#include "permissions/readiness.h"

namespace yvo::permissions {
namespace {

// What the customer reads before the system's question names what it shows.
TEST(Instructions, NameTheQuestionsOwnChoices) {
  // A label that a row leaves out of `q` is empty, which makes InstructionsFor drop that part or
  // use its fallback.
  struct Case {
    std::string name;
    portal::Question q;
    Instructions said;
  };
  // The last row has no labels at all: the title's parentheses go, and the button falls back to
  // “Share”.
  const Case cases[] = {
      {"GNOME 48 with control",
       {.title = "Remote Desktop", .share = "Share", .interaction = "Allow Remote Interaction"},
       {"Your computer now asks whether to share your screen (\u201cRemote Desktop\u201d): choose \u201cShare\u201d.",
        "In that question, switch on \u201cAllow Remote Interaction\u201d before you choose \u201cShare\u201d."}},
      {"GNOME 48 with the clipboard",
       {.title = "Remote Desktop", .share = "Share", .clipboard = "Allow Clipboard Access"},
       {"Your computer now asks whether to share your screen (\u201cRemote Desktop\u201d): choose \u201cShare\u201d, "
        "with \u201c"
        "Allow Clipboard Access\u201d on.",
        "The same question lets your technician use your mouse and keyboard."}},
      {"KDE, no switches",
       {.title = "Remote control requested", .share = "Share"},
       {"Your computer now asks whether to share your screen (\u201cRemote control requested\u201d): choose "
        "\u201cShare\u201d.",
        "The same question lets your technician use your mouse and keyboard."}},
      {"a desktop we don't know",
       {},
       {"Your computer now asks whether to share your screen: choose \u201cShare\u201d.",
        "The same question lets your technician use your mouse and keyboard."}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT rather than ASSERT lets the remaining sentences and rows
    // still be checked.
    SCOPED_TRACE(c.name);
    const Instructions said = InstructionsFor(c.q);
    EXPECT_EQ(said.screen, c.said.screen);
    EXPECT_EQ(said.control, c.said.control);
  }
}

}  // namespace
}  // namespace yvo::permissions
