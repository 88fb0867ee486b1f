/*
 * Checks how the three predefined subnetwork IDs are classed, ordered and printed, and which error
 * each malformed input gives.
 */
#include "domain/consensus/utils/subnetworks/subnetworks.h"

#include <gtest/gtest.h>

namespace domain::consensus::utils::subnetworks {
namespace {

TEST(SubnetworksTest, BuiltIns) {
  EXPECT_FALSE(IsBuiltIn(SubnetworkIDNative));
  EXPECT_TRUE(IsBuiltInOrNative(SubnetworkIDNative));
  EXPECT_TRUE(IsBuiltIn(SubnetworkIDCoinbase));
  EXPECT_TRUE(IsBuiltIn(SubnetworkIDRegistry));
  // "03" plus 38 zeros is 40 digits, or 20 bytes: a well-formed ID just past the built-in ones.
  EXPECT_FALSE(IsBuiltIn(*FromString("03" + std::string(38, '0'))));
  EXPECT_FALSE(IsBuiltInOrNative(*FromString("03" + std::string(38, '0'))));
  EXPECT_TRUE(Less(SubnetworkIDNative, SubnetworkIDCoinbase));
  EXPECT_EQ(SubnetworkIDCoinbase.String(), "01" + std::string(38, '0'));
}

TEST(SubnetworksTest, ParseErrors) {
  std::vector<std::uint8_t> b19(19);
  EXPECT_EQ(FromBytes(b19).error().Message(), "invalid hash size. Want: 20, got: 19");
  // An odd digit count fails in the decoder, so its message appears and not the length one. The 38
  // digits below decode to 19 bytes and reach the length check.
  EXPECT_EQ(FromString(std::string(39, '0')).error().Message(),
            "encoding/hex: odd length hex string");
  EXPECT_EQ(FromString(std::string(38, '0')).error().Message(),
            "invalid hash size. Want: 20, got: 19");
  EXPECT_EQ(*FromString("02" + std::string(38, '0')), SubnetworkIDRegistry);
}

}  // namespace
}  // namespace domain::consensus::utils::subnetworks
