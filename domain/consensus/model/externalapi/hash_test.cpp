/*
 * Pins down how hashes are parsed, printed, ordered and used as keys. Most cases start from
 * hashWithFirstByte, which sets byte 0 apart from the other 31 so that a mix-up of byte positions
 * shows.
 */
#include "domain/consensus/model/externalapi/hash.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace domain::consensus::model::externalapi {
namespace {

DomainHash hashWithFirstByte(std::uint8_t first, std::uint8_t rest) {
  HashArray a;
  a.fill(rest);
  a[0] = first;
  return DomainHash(a);
}

TEST(DomainHashTest, TextRoundTripsInEitherCase) {
  DomainHash h = hashWithFirstByte(0xab, 0x00);
  // Byte 0 gives the first two characters and the other 31 bytes give 62 zeros; a byte-reversed
  // print would end in "ab" instead.
  std::string text = "ab" + std::string(62, '0');
  EXPECT_EQ(h.String(), text);
  EXPECT_EQ(*NewDomainHashFromString(text), h);
  EXPECT_EQ(*NewDomainHashFromString("AB" + std::string(62, '0')), h);
}

TEST(DomainHashTest, ConstructionErrors) {
  struct Case {
    std::string name;
    util::errors::Result<DomainHash> got;
    std::string want;
  };
  std::vector<std::uint8_t> shortBytes(31);
  // The "zz" text has the full 64 characters, so it passes the length check and fails in the
  // decoder, whose error must arrive unchanged.
  Case cases[] = {
      {"63 characters", NewDomainHashFromString(std::string(63, '0')),
       "hash string length is 63, while it should be be 64"},
      {"non-hex character", NewDomainHashFromString("zz" + std::string(62, '0')),
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"31 bytes", NewDomainHashFromByteSlice(shortBytes), "invalid hash size. Want: 32, got: 31"},
  };
  for (const auto& c : cases) {
    // ASSERT stops the test here, because error() on the next line needs a failed result.
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
}

TEST(DomainHashTest, OrderIsByteOrder) {
  // Every byte of low after the first is larger than in high, so low sorts first only if byte 0
  // outweighs the rest.
  DomainHash low = hashWithFirstByte(0x00, 0xff);
  DomainHash high = hashWithFirstByte(0x01, 0x00);
  EXPECT_TRUE(low.Less(high));
  EXPECT_FALSE(high.Less(low));
  EXPECT_TRUE(low.LessOrEqual(low));
  EXPECT_FALSE(low.Less(low));
}

TEST(DomainHashTest, CopiesDoNotShareBytes) {
  DomainHash h = hashWithFirstByte(1, 2);
  auto bytes = h.ByteSlice();
  bytes[0] = 9;
  EXPECT_EQ(h.ByteArray()[0], 1);
  EXPECT_EQ(NewZeroHash(), DomainHash());
}

TEST(DomainHashTest, HashesEqualIsOrdered) {
  DomainHash a = hashWithFirstByte(1, 0), b = hashWithFirstByte(2, 0);
  EXPECT_TRUE(HashesEqual({a, b}, {a, b}));
  EXPECT_FALSE(HashesEqual({a, b}, {b, a}));
  // The shorter list is a prefix of the longer one, so the length has to count.
  EXPECT_FALSE(HashesEqual({a}, {a, b}));
}

TEST(DomainHashTest, UsableAsMapKey) {
  // The first two entries are equal and collapse into one, which takes both std::hash and
  // operator== on DomainHash.
  std::unordered_set<DomainHash> set{hashWithFirstByte(1, 0), hashWithFirstByte(1, 0),
                                     hashWithFirstByte(2, 0)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace domain::consensus::model::externalapi
