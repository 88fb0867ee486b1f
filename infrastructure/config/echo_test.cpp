/*
 * Runs a table of inputs through echoValue, then feeds uncut results back in to show that a second
 * pass changes nothing.
 */
#include "infrastructure/config/echo.h"

#include <gtest/gtest.h>

namespace infrastructure::config {
namespace {

TEST(EchoValueTest, EscapesAndCuts) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string want;
  };
  // The explicit length 3 keeps the NUL, where a plain literal would end at "a". In the last row
  // two escapes fill the limit of 8 exactly and the third would make 12.
  const Case cases[] = {
      {"plain text, with \\ and \"quotes\"", kEchoLimit, "plain text, with \\ and \"quotes\""},
      {"", kEchoLimit, ""},
      {std::string("a\0b", 3), kEchoLimit, "a\\x00b"},
      {"\x1b[2J\r\n\t\x7f", kEchoLimit, "\\x1b[2J\\x0d\\x0a\\x09\\x7f"},
      {"caf\xc3\xa9 \xff", kEchoLimit, "caf\\xc3\\xa9 \\xff"},
      {std::string(200, 'x'), kEchoLimit, std::string(200, 'x')},
      {std::string(201, 'x'), kEchoLimit, std::string(200, 'x') + "... (201 bytes)"},
      // An escape is never split by the cut.
      {"abc\x01zz", 6, "abc... (6 bytes)"},
      {"abc\x01zz", 7, "abc\\x01... (6 bytes)"},
      {std::string(20 << 20, '\0'), 8, "\\x00\\x00... (20971520 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(echoValue(c.value, c.limit), c.want);
    // Echoing an echo that was not cut changes nothing.
    if (c.want.find("... (") == std::string::npos) {
      // Uses the default limit, which the longest uncut echo, 200 bytes, just meets.
      EXPECT_EQ(echoValue(c.want), c.want);
    }
  }
}

}  // namespace
}  // namespace infrastructure::config
