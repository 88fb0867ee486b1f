/*
 * Pins the exact bytes of a serialized UTXO, first with every field filled, then with the smallest
 * element and two neighbours that differ from it in one field.
 */
#include <gtest/gtest.h>

#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::utils::utxo {
namespace {

using model::externalapi::DomainTransactionID;

TEST(SerializeUTXOTest, Layout) {
  model::externalapi::HashArray id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  // The bytes of each integer all differ, so a wrong byte order shows up.
  DomainOutpoint outpoint{DomainTransactionID(id), 0x01020304};
  auto entry =
      NewUTXOEntry(0x1112131415161718, {{0xaa, 0xbb, 0xcc}, 0x0102}, true, 0x2122232425262728);
  auto element = SerializeUTXO(*entry, outpoint);
  ASSERT_TRUE(element);
  std::vector<std::uint8_t> want(id.begin(), id.end());
  want.insert(want.end(), {0x04, 0x03, 0x02, 0x01});
  want.insert(want.end(), {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21});
  want.insert(want.end(), {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11});
  want.push_back(0x01);
  want.insert(want.end(), {0x02, 0x01});
  want.insert(want.end(), {3, 0, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), {0xaa, 0xbb, 0xcc});
  EXPECT_EQ(*element, want);
}

TEST(SerializeUTXOTest, MinimalElementAndDistinctFlags) {
  auto minimal = SerializeUTXO(*NewUTXOEntry(1, {}, false, 0), DomainOutpoint{}).value();
  std::vector<std::uint8_t> want(63, 0);
  // The amount's lowest byte lies at 32 + 4 + 8 = 44, after the transaction ID, index and DAA
  // score; with an empty script the 63 fixed bytes are all there is.
  want[44] = 1;
  EXPECT_EQ(minimal, want);

  auto coinbase = SerializeUTXO(*NewUTXOEntry(1, {}, true, 0), DomainOutpoint{}).value();
  auto otherScore = SerializeUTXO(*NewUTXOEntry(1, {}, false, 1), DomainOutpoint{}).value();
  EXPECT_NE(coinbase, minimal);
  EXPECT_NE(otherScore, minimal);
}

}  // namespace
}  // namespace domain::consensus::utils::utxo
