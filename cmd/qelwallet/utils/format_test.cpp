/*
 * Checks the formatted text of amounts from zero to the largest 64-bit value, character for
 * character.
 */
#include "cmd/qelwallet/utils/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cmd::qelwallet::utils {
namespace {

TEST(FormatQumTest, NineteenCharactersWithEightDecimals) {
  struct Case {
    std::uint64_t amount;
    std::string want;
  };
  // The largest amount ends in 552002 rather than 551615 because the conversion to double keeps
  // only about 16 significant digits.
  const Case cases[] = {
      {0, "                   "},
      {1, "         0.00000001"},
      {99'990'000, "         0.99990000"},
      {100'000'000, "         1.00000000"},
      {123'456'789'012, "      1234.56789012"},
      // Wider than the column: nothing is cut.
      {18'446'744'073'709'551'615ULL, "184467440737.09552002"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatQum(c.amount), c.want) << c.amount;
  }
}

}  // namespace
}  // namespace cmd::qelwallet::utils
