// Hostile JSON for the tests of every parser of outside input: messages
// whose only fault is how deeply they nest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace yvo::testing {

struct NestedMessage {
  std::string shape;
  std::string text;
  size_t levels;  // of the nested value
};

// Messages of exactly `size` bytes: `prefix`, one value nested as deeply as
// the bytes left allow, `suffix`, then blanks. The value is well formed, so
// a parser without a depth limit takes it: nested arrays "[[[...]]]" (half a
// level a byte) and nested objects {"a":{"a":...}}.
inline std::vector<NestedMessage> NestedMessages(const std::string& prefix, const std::string& suffix,
                                                 size_t size) {
  const size_t room = size - prefix.size() - suffix.size();
  auto padded = [&](const std::string& value) {
    return prefix + value + suffix + std::string(room - value.size(), ' ');
  };
  const size_t arrays = room / 2, objects = (room - 1) / 6;
  std::string nestedObjects;
  for (size_t i = 0; i < objects; ++i) nestedObjects += "{\"a\":";
  nestedObjects += "0" + std::string(objects, '}');
  return {
      {"arrays", padded(std::string(arrays, '[') + std::string(arrays, ']')), arrays},
      {"objects", padded(nestedObjects), objects},
  };
}

}  // namespace yvo::testing
