/*
 * Checks the text form of durations in both directions: what the formatter prints, what the parser
 * accepts, which error text it gives, and that formatted text parses back to the same value.
 * Tables are walked by one loop, and a failing row is printed with its own input. Both ends of the
 * signed 64-bit nanosecond range are covered, since the negative end reaches one nanosecond
 * further than the positive one.
 */
#include "util/mstime/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace util::mstime {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatCases) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The last row has no positive counterpart in 64 bits, so negating its signed count before
  // printing would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {12300ns, "12.3\xC2\xB5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {2min, "2m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {4h, "4h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParseCases) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The micro unit is accepted with either of two UTF-8 letters, C2 B5 and CE BC. Units may come
  // in any order, as in "3m1h".
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5s", 1500ms},
      {"1.s", 1s},
      {".5s", 500ms},
      {"250ms", 250ms},
      {"12.3\xC2\xB5s", 12300ns},
      {"12.3\xCE\xBCs", 12300ns},
      {"10us", 10us},
      {"7ns", 7ns},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"3m1h", 1h + 3min},
      {"24h", 24h},
      {"1.0000000000000000000001s", 1s},  // digits past what fits are dropped
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test here, because the next line reads a value that a failed parse does not hold.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* err;
  };
  // A blank counts as part of the unit, so "1 s" reports " s". In the last row each part fits on
  // its own and only the sum passes the maximum, by one nanosecond.
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1", "missing unit in duration \"1\""},
      {"1s2", "missing unit in duration \"1s2\""},
      {"3x", "unknown unit \"x\" in duration \"3x\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // The values pass through different shapes of text: 1001us becomes "1.001ms", 3601s becomes
  // "1h0m1s" and -61s becomes "-1m1s".
  for (Duration d : {Duration(1ns), Duration(999ns), Duration(1001us), Duration(59999ms),
                     Duration(3601s), Duration(-61s)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace util::mstime
