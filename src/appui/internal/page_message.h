// The page's messages as the bridge's handlers (page_messages.cpp,
// questions.cpp) read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appui/app.h"

namespace yvo::appui {

// One page message; absent members read as empty, zero or false.
struct App::inMsg {
  std::string t, code, text, which;
  int64_t id = 0;
  bool allow = false, yes = false;
  std::vector<std::string> perms;

  // Empty for a message too long, not a JSON object, or with a member of the wrong type.
  static std::optional<inMsg> parse(const std::string& raw);
};

}  // namespace yvo::appui
