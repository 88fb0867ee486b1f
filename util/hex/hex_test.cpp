/*
 * Checks both directions of the hex conversion, with a table that pairs each input with its bytes
 * or its exact error text.
 */
#include "util/hex/hex.h"

#include <gtest/gtest.h>

namespace util::hex {
namespace {

TEST(HexTest, EncodeIsLowerCase) {
  std::vector<std::uint8_t> b{0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(Encode(b), "00abcdff");
  EXPECT_EQ(Encode({}), "");
}

TEST(HexTest, DecodeCases) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> want;
    std::string err;
  };
  // An empty err marks a case that must succeed. "00g" is both odd in length and invalid, and the
  // character must win.
  const Case cases[] = {
      {"", {}, ""},
      {"00abCDff", {0x00, 0xab, 0xcd, 0xff}, ""},
      {"abc", {}, "encoding/hex: odd length hex string"},
      {"zz", {}, "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"00g", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("0\x01", 2), {}, "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text);
    if (c.err.empty()) {
      // Stops the test here, so that an error result is not dereferenced below.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace util::hex
