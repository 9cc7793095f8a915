/*
 * Checks that errors match by identity and not by text, that wrapping keeps the causes reachable,
 * that payloads are found by type along the chain, and that Result carries success and failure.
 * The tests share kFixed, which stays unchanged because wrapping builds a new error around a copy
 * of its handle.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace yvo {
namespace {

struct CodeError {
  int code;
};

const Error kFixed{"fixed failure"};

TEST(Error, IdentityNotText) {
  Error same_text("fixed failure");
  EXPECT_FALSE(Is(same_text, kFixed));
  EXPECT_TRUE(Is(kFixed, kFixed));

  Error copy = kFixed;  // copies name the same error
  EXPECT_TRUE(Is(copy, kFixed));
  EXPECT_TRUE(copy.SameAs(kFixed));
}

TEST(Error, WrapKeepsIdentityAndText) {
  Error once = Wrap(kFixed, "could not reach Halvorn");
  Error twice = Wrap(once, "session");
  EXPECT_EQ(once.Text(), "could not reach Halvorn: fixed failure");
  EXPECT_EQ(twice.Text(), "session: could not reach Halvorn: fixed failure");
  EXPECT_TRUE(Is(twice, kFixed));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_FALSE(Is(once, twice));  // a cause is not its wrapper
  // The same text in a new Error means a new Impl, so it matches nothing in the chain.
  EXPECT_FALSE(Is(twice, Error("fixed failure")));

  Error replaced = Error::Wrapping(kFixed, "whole new text");
  EXPECT_EQ(replaced.Text(), "whole new text");
  ASSERT_NE(replaced.Cause(), nullptr);
  EXPECT_TRUE(replaced.Cause()->SameAs(kFixed));
  EXPECT_EQ(kFixed.Cause(), nullptr);
}

TEST(Error, TypedFoundThroughWraps) {
  Error typed = Error::Typed(CodeError{4003}, "grant refused");
  // The payload now lies two causes deep. The wrappers' own payloads are empty, so As passes over
  // them.
  Error wrapped = Wrap(Wrap(typed, "join"), "session");
  const CodeError* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 4003);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<CodeError>(kFixed), nullptr);

  // The payload nearest the outside wins.
  Error outer = Error::Wrapping(wrapped, "outer");
  Error retyped = Error::Typed(CodeError{1}, "retyped");
  EXPECT_EQ(As<CodeError>(outer)->code, 4003);
  EXPECT_EQ(As<CodeError>(retyped)->code, 1);
}

TEST(Error, ResultHelpers) {
  // The declared return type lets a plain int and the unexpected value from Fail both convert to
  // Result<int>.
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail("negative");
    if (v == 0) return Fail(Wrap(kFixed, "zero"));
    return v * 2;
  };
  EXPECT_EQ(*parse(3), 6);
  EXPECT_EQ(parse(-1).error().Text(), "negative");
  EXPECT_TRUE(Is(parse(0).error(), kFixed));

  Result<> ok = Ok();
  EXPECT_TRUE(ok.has_value());
  // Fail takes a copy of the handle, so the error inside the Result still has kFixed's identity.
  Result<> bad = Fail(kFixed);
  EXPECT_TRUE(Is(bad.error(), kFixed));
}

}  // namespace
}  // namespace yvo
