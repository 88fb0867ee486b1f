/*
 * Checks the raw forms in both directions, and the exact error text for input of the wrong length.
 */
#include "domain/consensus/database/binaryserialization/binaryserialization.h"

#include <gtest/gtest.h>

namespace domain::consensus::database::binaryserialization {
namespace {

TEST(BinarySerializationTest, RoundTripsAndErrors) {
  DomainHash a(model::externalapi::HashArray{1}), b(model::externalapi::HashArray{2});
  auto bytes = SerializeHashes({a, b});
  EXPECT_EQ(bytes.size(), 64u);
  EXPECT_EQ(*DeserializeHashes(bytes), (std::vector<DomainHash>{a, b}));
  EXPECT_TRUE(DeserializeHashes({})->empty());
  EXPECT_EQ(DeserializeHashes(std::vector<std::uint8_t>(33)).error().Message(),
            "The length of hashBytes is not divisible by externalapi.DomainHashSize (32)");
  EXPECT_EQ(*DeserializeHash(SerializeHash(a)), a);
  EXPECT_EQ(DeserializeHash(std::vector<std::uint8_t>(5)).error().Message(),
            "invalid hash size. Want: 32, got: 5");

  // Pins the byte order itself: the low byte 2 comes first. A round trip alone would also pass if
  // both directions were reversed together.
  EXPECT_EQ(SerializeUint64(0x0102), (std::vector<std::uint8_t>{2, 1, 0, 0, 0, 0, 0, 0}));
  // With all 64 bits set, a byte lost or shifted to the wrong place would change the result.
  EXPECT_EQ(*DeserializeUint64(SerializeUint64(~0ULL)), ~0ULL);
  EXPECT_EQ(DeserializeUint64(std::vector<std::uint8_t>(7)).error().Message(),
            "the given value is 7 bytes so it cannot be deserialized into uint64");
}

}  // namespace
}  // namespace domain::consensus::database::binaryserialization
