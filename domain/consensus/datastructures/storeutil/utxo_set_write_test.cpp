// A UTXO set write hands LevelDB its keys in key order, which its sort works
// out from the outpoints alone: the transaction ID byte by byte, then the
// index by its varint bytes, where 256 (80 02) comes before 129 (81 01).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/inmemory.h"

namespace domain::consensus::datastructures::storeutil {
namespace {

using Bytes = std::vector<std::uint8_t>;
using model::externalapi::DomainTransactionID;

constexpr std::uint32_t kIndexes[] = {0, 1, 127, 128, 129, 255, 256, 16383, 16384, 0xffffffffu};

// Outpoints whose IDs share their first bytes in every way the sort groups
// by: all alike, alike but the last byte, alike in the first byte or two.
std::vector<DomainOutpoint> outpoints(size_t count) {
  std::mt19937 random(35);
  std::vector<DomainOutpoint> out;
  for (size_t i = 0; out.size() < count; ++i) {
    model::externalapi::HashArray id;
    for (auto& b : id) b = static_cast<std::uint8_t>(random());
    switch (i % 4) {
      case 0:
        id.fill(0x42);
        id[29] = static_cast<std::uint8_t>(i >> 16);
        id[30] = static_cast<std::uint8_t>(i >> 8);
        id[31] = static_cast<std::uint8_t>(i);
        break;
      case 1:
        id[0] = 0x42;
        break;
      case 2:
        id[0] = 0x42;
        id[1] = 0x42;
        break;
      default:
        break;
    }
    for (std::uint32_t index : kIndexes) out.push_back({DomainTransactionID(id), index});
  }
  return out;
}

utils::utxo::UTXOMap entries(const std::vector<DomainOutpoint>& of, std::uint64_t daaScore) {
  utils::utxo::UTXOMap out;
  for (const auto& o : of) {
    out.emplace(o, utils::utxo::NewUTXOEntry(o.Index, {{0x51}, 0}, false, daaScore));
  }
  return out;
}

class UTXOSetWriteTest : public ::testing::TestWithParam<size_t> {
 protected:
  std::shared_ptr<infrastructure::db::database::Database> db_ =
      infrastructure::db::database::ldb::NewInMemoryLevelDB(
          infrastructure::db::database::ldb::NewInMemoryStorage(), "set", 1)
          .value();
  std::unique_ptr<model::DBManager> manager_ = database::New(db_);
  std::shared_ptr<const model::DBBucket> bucket_ =
      database::MakeBucket(std::vector<std::uint8_t>{'s', '/'});
};

// Sizes below and above where the sort starts grouping, and one whose groups
// are grouped again.
TEST_P(UTXOSetWriteTest, WritesRemovalsThenAdditionsEachInKeyOrder) {
  const auto all = outpoints(GetParam());
  const auto third = static_cast<std::ptrdiff_t>(all.size() / 3);
  const std::vector<DomainOutpoint> removed(all.begin(), all.begin() + third);
  const std::vector<DomainOutpoint> added(all.begin() + third, all.end());
  auto diff =
      utils::utxo::NewUTXODiffFromCollections(utils::utxo::NewUTXOCollection(entries(added, 2)),
                                              utils::utxo::NewUTXOCollection(entries(removed, 1)))
          .value();

  std::vector<Bytes> removedKeys, addedKeys;
  auto tx = manager_->Begin().value();
  ASSERT_TRUE(WriteUTXODiff(
                  *tx, *bucket_, *diff,
                  [&](const DomainOutpoint& o) { removedKeys.push_back(SerializeOutpoint(o)); },
                  [&](const DomainOutpoint& o, const UTXOEntryPtr& entry) {
                    EXPECT_EQ(entry->Amount(), o.Index);
                    addedKeys.push_back(SerializeOutpoint(o));
                  })
                  .has_value());
  ASSERT_TRUE(tx->Commit().has_value());

  for (auto [keys, of] : {std::pair{&removedKeys, &removed}, std::pair{&addedKeys, &added}}) {
    std::vector<Bytes> expected;
    for (const auto& o : *of) expected.push_back(SerializeOutpoint(o));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*keys, expected);
  }
  // What the walk reads back is the additions, in the same order.
  auto it = UTXOSetIterator(*manager_, *bucket_).value();
  std::vector<Bytes> stored;
  ASSERT_TRUE(
      ForEachUTXO(*it,
                  [&](const DomainOutpoint& o, const UTXOEntryPtr&) -> util::errors::Result<void> {
                    stored.push_back(SerializeOutpoint(o));
                    return util::errors::Ok();
                  })
          .has_value());
  EXPECT_EQ(stored, addedKeys);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UTXOSetWriteTest, ::testing::Values(30, 3000, 200000));

}  // namespace
}  // namespace domain::consensus::datastructures::storeutil
