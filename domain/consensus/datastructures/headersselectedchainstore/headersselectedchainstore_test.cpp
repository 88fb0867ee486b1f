/*
 * Drives the store against the fixture's database: a chain is staged and committed, then read
 * through the store that wrote it or through another one opened on the same bucket. The reopened
 * store starts with no cached entries, so its answers must come from the database. Other checks
 * read the stored bytes directly, which pins the persisted layout. The last test covers the
 * selected tip store in the same way.
 */
#include "domain/consensus/datastructures/headersselectedchainstore/headersselectedchainstore.h"

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/headersselectedtipstore/headersselectedtipstore.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/statestore_testing.h"

namespace domain::consensus::datastructures::headersselectedchainstore {
namespace {

using model::SelectedChainPath;
using model::StagingArea;
using namespace statetest;

class HeadersSelectedChainStoreTest : public StateStoreTest {
 protected:
  std::unique_ptr<model::HeadersSelectedChainStore> fresh() { return New(*bucket_, 10, true); }

  // Commits the chain h(0) (genesis) .. h(top).
  void storeChain(std::uint8_t top) {
    // One change with nothing removed, so on an empty chain h(i) gets index i. `top` must be below
    // 255, or the 8-bit counter wraps and the loop does not end. A failed ASSERT here leaves only
    // this helper, not the calling test.
    StagingArea area;
    SelectedChainPath path;
    for (std::uint8_t i = 0; i <= top; ++i) path.Added.push_back(h(i));
    ASSERT_TRUE(store_->Stage(*manager_, area, path).has_value());
    commit(area);
  }

  std::optional<std::vector<std::uint8_t>> highest() {
    return raw(*bucket_->Key(storeutil::NameBytes("highest-chain-block-index")));
  }

  // Built while the fixture is constructed, before SetUp, so the base class must have bucket_
  // ready by the end of its constructor.
  std::unique_ptr<model::HeadersSelectedChainStore> store_ = fresh();
};

TEST_F(HeadersSelectedChainStoreTest, GenesisGetsIndexZero) {
  storeChain(0);
  // Eight zero bytes show that index 0 is written out; on an empty chain the key would be missing
  // instead.
  EXPECT_EQ(*highest(), std::vector<std::uint8_t>(8, 0));
  auto reopened = fresh();
  for (auto* s : {store_.get(), reopened.get()}) {
    StagingArea area;
    EXPECT_EQ(*s->GetHashByIndex(*manager_, area, 0), h(0));
    EXPECT_EQ(*s->GetIndexByHash(*manager_, area, h(0)), 0u);
  }
}

TEST_F(HeadersSelectedChainStoreTest, ReorganisationReplacesTheTop) {
  storeChain(10);
  const auto x = h(20), y = h(21), z = h(22);
  StagingArea area;
  // The added blocks come first in the braces, then the removed ones. Highest 10 with two removed
  // gives 9 as the first index, so x, y and z get 9, 10 and 11.
  ASSERT_TRUE(store_->Stage(*manager_, area, {{x, y, z}, {h(10), h(9)}}).has_value());
  EXPECT_TRUE(store_->IsStaged(area));

  // Within the area the change already reads as committed.
  auto removed = store_->GetIndexByHash(*manager_, area, h(10));
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(database::IsNotFoundError(removed.error()));
  EXPECT_EQ(removed.error().Message(), "couldn't find block " + h(10).String() + ": not found");
  EXPECT_EQ(*store_->GetHashByIndex(*manager_, area, 9), x);
  EXPECT_EQ(*store_->GetIndexByHash(*manager_, area, z), 11u);

  // One change per area; the first stays.
  EXPECT_EQ(store_->Stage(*manager_, area, {{h(30)}, {}}).error().Message(),
            "can't stage when there's already staged data");
  EXPECT_EQ(*store_->GetHashByIndex(*manager_, area, 11), z);

  commit(area);
  EXPECT_EQ(*highest(), (std::vector<std::uint8_t>{11, 0, 0, 0, 0, 0, 0, 0}));
  auto reopened = fresh();
  for (auto* s : {store_.get(), reopened.get()}) {
    StagingArea later;
    for (const auto& [hash, index] :
         std::vector<std::pair<DomainHash, std::uint64_t>>{{h(8), 8}, {x, 9}, {y, 10}, {z, 11}}) {
      EXPECT_EQ(*s->GetIndexByHash(*manager_, later, hash), index);
      EXPECT_EQ(*s->GetHashByIndex(*manager_, later, index), hash);
    }
    // h(9) must be gone by hash although index 9 is in use again by x; index 12 is one above the
    // new top.
    EXPECT_TRUE(database::IsNotFoundError(s->GetIndexByHash(*manager_, later, h(9)).error()));
    EXPECT_TRUE(database::IsNotFoundError(s->GetHashByIndex(*manager_, later, 12).error()));
  }
}

TEST_F(HeadersSelectedChainStoreTest, FailedStageLeavesTheAreaAsItWas) {
  storeChain(3);
  StagingArea area;
  // h(2) is found and h(50) is not: nothing of the change may stay behind.
  auto failed = store_->Stage(*manager_, area, {{h(40)}, {h(3), h(50)}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(database::IsNotFoundError(failed.error()));
  EXPECT_FALSE(store_->IsStaged(area));
  EXPECT_EQ(*store_->GetIndexByHash(*manager_, area, h(3)), 3u);

  // The same area is used again: with h(3) removed the first index is 3 + 1 - 1 = 3, which h(40)
  // takes.
  ASSERT_TRUE(store_->Stage(*manager_, area, {{h(40)}, {h(3)}}).has_value());
  commit(area);
  StagingArea later;
  EXPECT_EQ(*fresh()->GetHashByIndex(*manager_, later, 3), h(40));
}

TEST_F(HeadersSelectedChainStoreTest, RemovingOnlyLowersTheHighestIndex) {
  storeChain(3);
  StagingArea area;
  // The first free index becomes 3 + 1 - 2 = 2, so the highest drops to 1, and the block added
  // later through a reopened store gets 2.
  ASSERT_TRUE(store_->Stage(*manager_, area, {{}, {h(3), h(2)}}).has_value());
  commit(area);
  EXPECT_EQ(*highest(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  auto reopened = fresh();
  StagingArea next;
  ASSERT_TRUE(reopened->Stage(*manager_, next, {{h(9)}, {}}).has_value());
  commit(next);
  StagingArea later;
  EXPECT_EQ(*fresh()->GetIndexByHash(*manager_, later, h(9)), 2u);
}

TEST_F(HeadersSelectedChainStoreTest, IndexForms) {
  storeChain(1);
  auto byIndex = bucket_->Bucket(storeutil::NameBytes("chain-block-hash-by-index"));
  auto byHash = bucket_->Bucket(storeutil::NameBytes("chain-block-index-by-hash"));
  const auto one = h(1);
  EXPECT_EQ(*raw(*byIndex->Key(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1})),
            std::vector<std::uint8_t>(one.Bytes().begin(), one.Bytes().end()));
  EXPECT_EQ(*raw(*byHash->Key(one.Bytes())), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

  // Written past the store, so that the read meets a value of one byte instead of eight. h(7) is
  // not on the chain, so no cached or staged entry is found first.
  ASSERT_TRUE(manager_->Put(*byHash->Key(h(7).Bytes()), std::vector<std::uint8_t>{1}).has_value());
  StagingArea area;
  EXPECT_EQ(store_->GetIndexByHash(*manager_, area, h(7)).error().Message(),
            "the given value is 1 bytes so it cannot be deserialized into uint64");
}

TEST_F(HeadersSelectedChainStoreTest, SelectedTip) {
  auto tips = headersselectedtipstore::New(*bucket_);
  StagingArea area;
  EXPECT_FALSE(*tips->Has(*manager_, area));
  EXPECT_TRUE(database::IsNotFoundError(tips->HeadersSelectedTip(*manager_, area).error()));
  tips->Stage(area, h(1));
  // Staging again replaces the first tip, so only h(2) is committed.
  tips->Stage(area, h(2));
  EXPECT_TRUE(tips->IsStaged(area));
  EXPECT_TRUE(*tips->Has(*manager_, area));
  commit(area);
  const auto two = h(2);
  std::vector<std::uint8_t> dbHash = {0x0A, 0x20};
  dbHash.insert(dbHash.end(), two.Bytes().begin(), two.Bytes().end());
  EXPECT_EQ(*raw(*bucket_->Key(storeutil::NameBytes("headers-selected-tip"))), dbHash);
  StagingArea later;
  EXPECT_EQ(*headersselectedtipstore::New(*bucket_)->HeadersSelectedTip(*manager_, later), two);
}

}  // namespace
}  // namespace domain::consensus::datastructures::headersselectedchainstore
