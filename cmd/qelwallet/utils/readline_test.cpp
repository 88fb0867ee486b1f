/*
 * Feeds ReadLine from in-memory strings and checks the trimming and the error for input that lacks
 * a final line feed.
 */
#include "cmd/qelwallet/utils/readline.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "util/testutil/result_matchers.h"

namespace cmd::qelwallet::utils {
namespace {

using util::testutil::ErrorIs;
using util::testutil::HasValue;

TEST(ReadLineTest, LinesAreTrimmed) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Inner spaces stay, a carriage return before the line feed goes, and a blank line is an empty
  // value, not an error.
  const Case cases[] = {
      {"y\n", "y"},   {"  word one  \t\r\nrest", "word one"}, {"\n", ""}, {" \t \n", ""},
      {"a\r\n", "a"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    EXPECT_THAT(ReadLine(in), HasValue(c.want)) << c.input;
  }
}

TEST(ReadLineTest, EndOfInputWithoutLineFeed) {
  for (const std::string input : {"", "y", "partial answer"}) {
    std::istringstream in(input);
    EXPECT_THAT(ReadLine(in), ErrorIs(ErrEndOfInput())) << input;
  }
  // The line before the end is still read; the end comes after it.
  std::istringstream in("first\nsecond");
  EXPECT_THAT(ReadLine(in), HasValue(std::string("first")));
  // No line feed follows "second", so its text is dropped and the call fails.
  EXPECT_THAT(ReadLine(in), ErrorIs(ErrEndOfInput()));
}

}  // namespace
}  // namespace cmd::qelwallet::utils
