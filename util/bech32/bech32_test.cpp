/*
 * Pins the encoded form to literal texts, checks that Decode undoes Encode, and checks which error
 * each kind of bad text gives. Most cases share the payload from key32, the bytes 1 to 32, and the
 * prefix "qel", so the data starts at index 4.
 */
#include "util/bech32/bech32.h"

#include <gtest/gtest.h>

#include <numeric>

namespace util::bech32 {
namespace {

std::vector<std::uint8_t> key32() {
  std::vector<std::uint8_t> k(32);
  std::iota(k.begin(), k.end(), std::uint8_t{1});
  return k;
}

TEST(Bech32Test, EncodeKnownText) {
  EXPECT_EQ(Encode("qel", key32(), 0),
            "qel:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jq4a094zpw");
}

TEST(Bech32Test, DataLengthFollowsPayload) {
  // 33 bytes are 264 bits: 53 characters, then 8 of checksum.
  std::string text = Encode("qel", key32(), 0);
  EXPECT_EQ(text.size() - 4, 61u);
  std::vector<std::uint8_t> k33(33, 7);
  // The version and 33 bytes are 272 bits, which need 55 values of five bits, the last one padded.
  EXPECT_EQ(Encode("qel", k33, 1).size() - 4, 55u + 8u);
}

TEST(Bech32Test, RoundTripAndPrefixLowerCased) {
  // The prefix "a:b" works only if the split is made at the last colon.
  for (const char* prefix : {"qel", "veltatest", "a:b"}) {
    auto decoded = Decode(Encode(prefix, key32(), 8));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->prefix, prefix);
    EXPECT_EQ(decoded->version, 8);
    EXPECT_EQ(decoded->payload, key32());
  }
  std::string text = Encode("qel", key32(), 0);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto decoded = Decode(upper);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->prefix, "qel");
  EXPECT_EQ(decoded->payload, key32());
}

TEST(Bech32Test, LeftoverBitsAreIgnored) {
  // The last data character carries four payload bits and one padding bit;
  // here the padding bit is set.
  auto decoded = Decode("qel:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jpx7kwvpj0");
  // This text ends its data with 'p' (1) where Encode writes 'q' (0), and carries a checksum that
  // matches. Both therefore decode to the same payload.
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->payload, key32());
}

TEST(Bech32Test, EveryChangedCharacterFailsTheChecksum) {
  const std::string text = Encode("qel", key32(), 0);
  const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  for (size_t i = 4; i < text.size(); ++i) {
    std::string changed = text;
    // The next character of the set, wrapping from the last to the first, always differs and is
    // always a valid one, so the failure has to come from the checksum and not from the character
    // lookup.
    changed[i] = charset[(charset.find(text[i]) + 1) % charset.size()];
    auto decoded = Decode(changed);
    ASSERT_FALSE(decoded) << changed;
    EXPECT_EQ(decoded.error().Message().rfind("checksum failed. Expected ", 0), 0u);
  }
  // A change inside the checksum: the expected checksum is the original one.
  std::string changed = text;
  // Either choice differs from the character it replaces, and leaves the data part untouched.
  changed.back() = changed.back() == 'q' ? 'p' : 'q';
  auto decoded = Decode(changed);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message(), "checksum failed. Expected " + text.substr(text.size() - 8) +
                                           ", got " + changed.substr(changed.size() - 8));
}

TEST(Bech32Test, DecodeErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The rows follow the order of the checks in Decode, and each text passes the checks before the
  // one it is meant to fail. "qelqel:qqqqqqq" has seven characters after the colon, one too few
  // for a checksum. The last row has a valid checksum but only one data character, whose five bits
  // do not make a byte.
  const Case cases[] = {
      {"qel:abcde", "invalid bech32 string length 9"},
      {"qel:qqqqq qqqq", "invalid character in string: ' '"},
      {"qel:qqqqq\x7fqqqq", "invalid character in string: '\x7f'"},
      {"qel:Qqqqqqqqqq", "string not all lowercase or all uppercase"},
      {"qqqqqqqqqqqq", "invalid index of ':'"},
      {":qqqqqqqqqqq", "invalid index of ':'"},
      {"qelqel:qqqqqqq", "invalid index of ':'"},
      {"qel:qqqqqqqqb",
       "failed converting data to bytes: invalid character not part of charset: b"},
      {"qel:rj9npp6qc", "decoded data is too short to hold the version byte"},
  };
  for (const auto& c : cases) {
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace util::bech32
