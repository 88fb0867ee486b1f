#pragma once

// Test support: gMock matchers for Result and Error, so that a test names the
// error it expects rather than only that a call failed.
//
//   EXPECT_THAT(Parse(text), IsOk());
//   EXPECT_THAT(Parse(text), HasValue(42));               // a value or a matcher
//   EXPECT_THAT(store.Get(key), ErrorIs(ErrNotFound()));  // the sentinel, anywhere in the chain
//   EXPECT_THAT(Parse(""), ErrorText("empty input"));     // the full text, or a matcher of it
//
// ErrorIs and ErrorText take a Result or a bare Error. On a mismatch every
// matcher prints the error's verbose form, with the place each node was made.

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "util/errors/errors.h"

namespace util::errors {

// How gtest prints a Result or an Error in a failed expectation: the text
// alone, since the matchers add the verbose form to their explanation.
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result.has_value()) {
    *os << "an error: " << result.error().Message();
  } else if constexpr (std::is_void_v<T>) {
    *os << "a value";
  } else {
    *os << "a value: " << ::testing::PrintToString(result.value());
  }
}

inline void PrintTo(const Error& error, std::ostream* os) { *os << error.Message(); }

}  // namespace util::errors

namespace util::testutil {

namespace internal {

template <typename T>
const errors::Error* errorOf(const errors::Result<T>& result) {
  return result.has_value() ? nullptr : &result.error();
}
inline const errors::Error* errorOf(const errors::Error& error) { return &error; }

}  // namespace internal

MATCHER(IsOk, negation ? "is an error" : "is a value") {
  if (arg.has_value()) return true;
  *result_listener << "which is an error: " << arg.error().Verbose();
  return false;
}

MATCHER_P(
    HasValue, matcher,
    std::string(negation ? "is an error or a value that " : "is a value that ") +
        ::testing::DescribeMatcher<decltype(std::declval<const arg_type&>().value())>(matcher)) {
  if (!arg.has_value()) {
    *result_listener << "which is an error: " << arg.error().Verbose();
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.value(), result_listener);
}

MATCHER_P(ErrorIs, sentinel,
          std::string(negation ? "is not an error wrapping \"" : "is an error wrapping \"") +
              sentinel.Message() + "\"") {
  const errors::Error* error = internal::errorOf(arg);
  if (error == nullptr) {
    *result_listener << "which is a value";
    return false;
  }
  if (error->Is(sentinel)) return true;
  *result_listener << "which is another error: " << error->Verbose();
  return false;
}

MATCHER_P(ErrorText, matcher,
          std::string(negation ? "is not an error whose text " : "is an error whose text ") +
              ::testing::DescribeMatcher<const std::string&>(matcher)) {
  const errors::Error* error = internal::errorOf(arg);
  if (error == nullptr) {
    *result_listener << "which is a value";
    return false;
  }
  if (::testing::Matches(::testing::SafeMatcherCast<const std::string&>(matcher))(
          error->Message())) {
    return true;
  }
  *result_listener << "which is the error: " << error->Verbose();
  return false;
}

}  // namespace util::testutil
