/*
 * Checks parsing, encoding and typed member reads, largely through tables that pair an input with
 * its expected outcome. Refused text must come back as an empty optional, not as an exception. The
 * nesting cases stand on both sides of kMaxJsonDepth, and the member reads cover the ends of the
 * int64_t range and the rule that the bad flag is only ever set.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/nested_json.h"

namespace yvo {
namespace {

TEST(ParseObject, AcceptsOneObjectWithWhiteSpaceAround) {
  auto v = ParseObject(" \t\r\n{\"type\":\"hello\",\"n\":3,\"nested\":{\"a\":[1,2]}} \n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["type"], "hello");
  EXPECT_EQ((*v)["nested"]["a"][1], 2);
  EXPECT_TRUE(ParseObject("{}").has_value());
  EXPECT_TRUE(ParseObject("{\"name\":\"J\xc3\xb8rn \xf0\x9f\x98\x80\"}").has_value());
}

TEST(ParseObject, Refuses) {
  struct Case {
    const char* why;
    // A std::string and not a char pointer, so that the row with a NUL keeps all three of its
    // bytes.
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only white space", "  "},
      {"array", "[1,2]"},
      {"string", "\"x\""},
      {"number", "3"},
      {"null", "null"},
      {"two objects", "{}{}"},
      {"trailing text", "{\"a\":1} x"},
      {"trailing comma", "{\"a\":1,}"},
      {"truncated", "{\"a\":"},
      {"comment", "{/* c */}"},
      {"single quotes", "{'a':1}"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}"},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}"},
      {"lone surrogate escape", "{\"a\":\"\\ud800\"}"},
      {"byte order mark", "\xef\xbb\xbf{}"},
      {"NUL after the object", std::string("{}\0", 3)},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ParseObject(tc.text), std::nullopt) << tc.why;
  }
}

// Nesting is limited before the parser runs: values that deep would cost
// recursion wherever they are copied, compared or encoded.
TEST(ParseObject, NestingUpToTheLimit) {
  // An object whose member "a" makes it `levels` deep, after the members in `before`.
  auto nested = [](size_t levels, const std::string& before = "") {
    // The object is the first level, hence levels - 1 pairs of brackets: nested(3) gives
    // {"a":[[]]}.
    return "{" + before + "\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(ParseObject(nested(kMaxJsonDepth)).has_value());
  EXPECT_EQ(ParseObject(nested(kMaxJsonDepth + 1)), std::nullopt);
  // Brackets in strings are text, also after an escaped quote.
  EXPECT_TRUE(ParseObject(nested(kMaxJsonDepth, "\"s\":\"" + std::string(100, '[') + "\",")).has_value());
  // The escaped quote does not end the string, so the four brackets after it leave the depth alone
  // and level 65 is still reached.
  EXPECT_EQ(ParseObject(nested(kMaxJsonDepth + 1, R"("s":"\"]]]]",)")), std::nullopt);
}

TEST(ParseObject, RefusesA64KiBMessageNested32KLevelsDeep) {
  for (const auto& m : testing::NestedMessages("{\"a\":", "}", 65536)) {
    SCOPED_TRACE(m.shape);
    ASSERT_EQ(m.text.size(), 65536u);
    EXPECT_FALSE(ParseObject(m.text).has_value());
  }
  // The brackets are never closed, but that is not what decides: the 64th '[' brings the depth to
  // 65 and the scan stops there, before any parsing.
  EXPECT_FALSE(ParseObject("{\"a\":" + std::string(32768, '[') + "}").has_value());
  EXPECT_FALSE(ParseObject(std::string(65536, '{')).has_value());
}

TEST(Encode, CompactSortedAndSafe) {
  // The keys are given out of order on purpose. Json keeps objects sorted by key, at the inner
  // level too.
  Json v = {{"zeta", 1}, {"alpha", {{"y", true}, {"x", nullptr}}}, {"mid", "caf\xc3\xa9"}};
  EXPECT_EQ(Encode(v), "{\"alpha\":{\"x\":null,\"y\":true},\"mid\":\"caf\xc3\xa9\",\"zeta\":1}");
  // Invalid UTF-8 is replaced instead of throwing.
  Json bad = {{"s", std::string("a\xff"
                                "b")}};
  // The bad byte becomes U+FFFD, the bytes ef bf bd. The literal is split before "b" because b is
  // a hex digit and would be read as part of the escape.
  EXPECT_EQ(Encode(bad),
            "{\"s\":\"a\xef\xbf\xbd"
            "b\"}");
  EXPECT_EQ(Encode(Json{{"q", "\"\\\n"}}), "{\"q\":\"\\\"\\\\\\n\"}");
}

TEST(Members, TypedReads) {
  // "big" is INT64_MAX and "huge" is one more, which parses as unsigned but does not fit int64_t.
  // "whole" is written 2.0, so it is a floating-point number and no integer, in spite of its
  // value.
  auto obj = ParseObject(R"({
    "s": "text", "i": -42, "big": 9223372036854775807, "huge": 9223372036854775808,
    "f": 1.5, "whole": 2.0, "b": true, "n": null, "arr": [], "o": {}
  })");
  ASSERT_TRUE(obj.has_value());

  struct Case {
    const char* key;
    std::optional<std::string> str;
    std::optional<int64_t> integer;
    std::optional<bool> boolean;
    bool str_bad, int_bad, bool_bad;
  };
  const Case cases[] = {
      {"s", "text", {}, {}, false, true, true},
      {"i", {}, -42, {}, true, false, true},
      {"big", {}, INT64_MAX, {}, true, false, true},
      {"huge", {}, {}, {}, true, true, true},
      {"f", {}, {}, {}, true, true, true},
      {"whole", {}, {}, {}, true, true, true},
      {"b", {}, {}, true, true, true, false},
      {"n", {}, {}, {}, false, false, false},  // null counts as missing
      {"missing", {}, {}, {}, false, false, false},
      {"arr", {}, {}, {}, true, true, true},
      {"o", {}, {}, {}, true, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    // Fresh flags for each row, since the readers set a flag but never reset it; a shared one
    // would carry a complaint into later rows.
    bool sb = false, ib = false, bb = false;
    EXPECT_EQ(StringMember(*obj, tc.key, &sb), tc.str);
    EXPECT_EQ(IntMember(*obj, tc.key, &ib), tc.integer);
    EXPECT_EQ(BoolMember(*obj, tc.key, &bb), tc.boolean);
    EXPECT_EQ(sb, tc.str_bad);
    EXPECT_EQ(ib, tc.int_bad);
    EXPECT_EQ(bb, tc.bool_bad);
  }

  // A negative number is parsed as signed, so IntMember returns it without the range check that
  // unsigned values go through.
  auto min = ParseObject(R"({"m": -9223372036854775808})");
  bool bad = false;
  EXPECT_EQ(IntMember(*min, "m", &bad), INT64_MIN);
  EXPECT_FALSE(bad);

  // A good read never clears an earlier complaint.
  bad = true;
  // This lets a caller pass one flag to several reads and test it once at the end.
  EXPECT_EQ(StringMember(*obj, "s", &bad), "text");
  EXPECT_TRUE(bad);

  // Reads of something that is not an object find nothing.
  bad = false;
  // The flag stays false here, so the caller cannot tell a value that is no object from a missing
  // member.
  EXPECT_EQ(StringMember(Json::array(), "s", &bad), std::nullopt);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace yvo
