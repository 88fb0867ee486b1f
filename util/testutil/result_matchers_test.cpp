/*
 * Checks the Result and Error matchers from both sides: which inputs they accept, and what they
 * say when they refuse one. The first test uses the matchers directly, negated forms included. The
 * second passes mismatching inputs through a helper that captures a matcher's explanation, then
 * compares that text, the printed form of a Result and the matchers' own descriptions. Both
 * compare errors against one shared sentinel.
 */
#include "util/testutil/result_matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace util::testutil {
namespace {

using errors::Error;
using errors::Result;
using ::testing::HasSubstr;
using ::testing::Not;

// The static makes repeated calls return one and the same error. ErrorIs depends on that, since a
// second error made with equal text does not match.
const Error& sentinel() {
  static const Error e = Error::New("not found");
  return e;
}

// What a matcher says about `value` when it does not match.
template <typename M, typename T>
std::string explain(const M& matcher, const T& value) {
  ::testing::StringMatchResultListener listener;
  // A matcher that unexpectedly accepts the value fails here, rather than only through a puzzling
  // text comparison in the caller.
  EXPECT_FALSE(::testing::ExplainMatchResult(matcher, value, &listener));
  return listener.str();
}

TEST(ResultMatchersTest, MatchValuesAndErrors) {
  const Result<int> value = 7;
  const Result<int> failed = sentinel().Wrap("key 01 not found");
  const Result<void> ok = errors::Ok();
  const Result<void> voidFailed = Error::New("disk full");

  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(failed, Not(IsOk()));
  EXPECT_THAT(value, HasValue(7));
  EXPECT_THAT(value, HasValue(::testing::Gt(6)));
  EXPECT_THAT(value, Not(HasValue(8)));
  EXPECT_THAT(failed, Not(HasValue(7)));

  EXPECT_THAT(failed, ErrorIs(sentinel()));
  EXPECT_THAT(failed.error(), ErrorIs(sentinel()));
  // The same text is not the same error.
  EXPECT_THAT(Result<int>(Error::New("not found")), Not(ErrorIs(sentinel())));
  EXPECT_THAT(value, Not(ErrorIs(sentinel())));

  // Wrap puts its own text before the inner one, joined by a colon. A plain string must equal that
  // whole text, so "not found" alone is refused below.
  EXPECT_THAT(failed, ErrorText("key 01 not found: not found"));
  EXPECT_THAT(voidFailed, ErrorText("disk full"));
  EXPECT_THAT(voidFailed.error(), ErrorText(HasSubstr("full")));
  EXPECT_THAT(failed, Not(ErrorText("not found")));
  EXPECT_THAT(ok, Not(ErrorText("disk full")));
}

TEST(ResultMatchersTest, MismatchesPrintTheVerboseError) {
  const Result<int> failed = Error::New("inner").Wrap("outer");
  const Result<int> value = 3;
  for (const std::string& said :
       {explain(IsOk(), failed), explain(HasValue(3), failed), explain(ErrorIs(sentinel()), failed),
        explain(ErrorText("other"), failed)}) {
    EXPECT_THAT(said, HasSubstr("outer: inner"));
    // The file name comes from the place recorded when an error is made, so renaming this file
    // means changing this string.
    EXPECT_THAT(said, HasSubstr("result_matchers_test.cpp"));
  }
  EXPECT_EQ(explain(ErrorIs(sentinel()), value), "which is a value");
  EXPECT_EQ(explain(ErrorText("x"), value), "which is a value");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(::testing::PrintToString(failed).rfind("an error: outer: inner", 0), 0u);
  EXPECT_EQ(::testing::PrintToString(value), "a value: 3");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(ErrorIs(sentinel())),
            "is an error wrapping \"not found\"");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(HasValue(3)), "is a value that is equal to 3");
}

}  // namespace
}  // namespace util::testutil
