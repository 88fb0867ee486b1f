/*
 * Checks both directions of the base58 conversion on fixed pairs, then that a single foreign
 * character makes the whole text decode to nothing.
 */
#include "cmd/qelwallet/libqelwallet/bip32/base58/base58.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hex/hex.h"

namespace cmd::qelwallet::libqelwallet::bip32::base58 {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& text) {
  return util::hex::Decode(text).value();
}

TEST(Base58Test, EncodesAndDecodesBackWithLeadingZeros) {
  // 0x3a is 58 = 1 * 58 + 0, written "21" because the digit 1 is '2' and the digit 0 is '1'. In
  // "00000000ff", 255 = 4 * 58 + 23 gives "5Q" after four '1's for the zero bytes.
  const struct {
    std::string hex;
    std::string text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"39", "z"},
      {"3a", "21"},
      {"0001", "12"},
      {"00000000ff", "11115Q"},
      {"626262", "a3gV"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (const auto& c : cases) {
    const auto bytes = fromHex(c.hex);
    EXPECT_EQ(Encode(bytes), c.text) << c.hex;
    EXPECT_EQ(util::hex::Encode(Decode(c.text)), c.hex) << c.text;
  }
}

TEST(Base58Test, AForeignCharacterDecodesToNothing) {
  // The explicit length 3 keeps the embedded zero byte, and the split literal stops "\0" and "2"
  // from being read as one octal escape. Bytes above 127 check that the digit lookup does not use
  // a negative index.
  const std::string texts[] = {"0",
                               "O",
                               "I",
                               "l",
                               "12l3",
                               "a b",
                               "+",
                               std::string("1\0"
                                           "2",
                                           3),
                               "\xc3\xa9",
                               "z\xff"};
  for (const auto& text : texts) {
    EXPECT_TRUE(Decode(text).empty()) << text;
  }
}

}  // namespace
}  // namespace cmd::qelwallet::libqelwallet::bip32::base58
