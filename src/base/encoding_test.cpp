/*
 * Checks both base64 encoders, the strict decoder and the constant-time comparison against fixed
 * vectors, seeded random bytes and malformed text. Decoder results are compared as optionals, so
 * one EXPECT_EQ covers both refusal and content. No state passes from one test to another.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace yvo {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::string_view in(tc.in);
    EXPECT_EQ(Base64Std(in.data(), in.size()), tc.std);
    EXPECT_EQ(Base64Url(B(in)), tc.url);
    // Empty input encodes to empty text, which the decoder refuses, so the way back is checked for
    // the other cases only.
    if (!in.empty()) {
      EXPECT_EQ(DecodeBase64Url(tc.url), B(in));
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwo) {
  // The 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Std(high.data(), high.size()), "+/+/");
  EXPECT_EQ(Base64Url(high), "-_-_");
  EXPECT_EQ(DecodeBase64Url("-_-_"), high);
  const Bytes two = {0xfb, 0xff};
  EXPECT_EQ(Base64Std(two.data(), two.size()), "+/8=");
  EXPECT_EQ(Base64Url(two), "-_8");
}

TEST(Base64, UrlRoundTripsEveryLength) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 70; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    std::string text = Base64Url(b);
    // Six bits a character, rounded up: n = 1 gives 13 / 6 = 2 and n = 3 gives 29 / 6 = 4.
    EXPECT_EQ(text.size(), (n * 8 + 5) / 6) << n;
    EXPECT_EQ(DecodeBase64Url(text), b) << n;
  }
  EXPECT_EQ(Base64Url(Bytes(32, 0xab)).size(), 43u);
}

TEST(Base64, StrictDecodeRefuses) {
  const std::string_view bad[] = {
      "",      // nothing
      "=",     // padding
      "Zg==",  // padded
      "Zm8=",
      "Zg=",
      "A",  // a length that cannot occur
      "Zm9vY",
      "Zh",    // leftover bits set: "Zg" is the only form of "f"
      "Zm9",   // leftover bits set: "Zm8" is "fo"
      "Zm+v",  // standard alphabet
      "Zm/v",
      "Zm9v Yg",  // white space
      "Zm9v\n",
      "Zm.v",
      "Zm\xc3\xa9v",                 // non-ASCII
      std::string_view("Zm\0v", 4),  // an embedded NUL
  };
  for (std::string_view text : bad) {
    EXPECT_EQ(DecodeBase64Url(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  const std::string a = "secret-token", b = "secret-token", c = "secret-tokem";
  EXPECT_TRUE(ConstantTimeEqual(a.data(), a.size(), b.data(), b.size()));
  EXPECT_FALSE(ConstantTimeEqual(a.data(), a.size(), c.data(), c.size()));
  EXPECT_FALSE(ConstantTimeEqual(a.data(), a.size(), b.data(), b.size() - 1));
  // With both lengths zero there is nothing to differ, whatever the pointers.
  EXPECT_TRUE(ConstantTimeEqual(a.data(), 0, c.data(), 0));
  // These bytes differ in the top bit alone, so no bit may be dropped.
  EXPECT_FALSE(ConstantTimeEqual("\x80", 1, "\x00", 1));
}

}  // namespace
}  // namespace yvo
