/*
 * Checks the text of the four known networks and of two unknown values. The identifiers are
 * written out as numbers, so changing a constant in the header makes a row fail.
 */
#include "app/appmessage/olvexoxanet.h"

#include <gtest/gtest.h>

namespace app::appmessage {
namespace {

TEST(OlvexoxaNetTest, String) {
  struct Case {
    OlvexoxaNet net;
    const char* want;
  };
  const Case cases[] = {
      {OlvexoxaNet(0x3ddcf71d), "Mainnet"},
      {OlvexoxaNet(0xddb8af8f), "Testnet"},
      {OlvexoxaNet(0x374dcf1c), "Simnet"},
      {OlvexoxaNet(0x732d87e1), "Devnet"},
      {OlvexoxaNet(0), "Unknown OlvexoxaNet (0)"},
      {OlvexoxaNet(0xffffffff), "Unknown OlvexoxaNet (4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.net.String(), c.want);
}

}  // namespace
}  // namespace app::appmessage
