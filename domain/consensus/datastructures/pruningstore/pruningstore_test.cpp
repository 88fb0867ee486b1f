/*
 * Drives the pruning store through staging, commit and reopening, and compares the results with
 * the raw bytes in the database where the layout matters. The fixture keeps one store for a whole
 * test, and fresh() opens another on the same bucket, whose empty cache forces reads from the
 * database. Staged changes become visible to other areas only after commit(area), while the
 * imported set and its multiset go through a transaction that the test commits itself.
 */
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/statestore_testing.h"
#include "domain/consensus/utils/multiset/multiset.h"

namespace domain::consensus::datastructures::pruningstore {
namespace {

using model::StagingArea;
using namespace statetest;

class PruningStoreTest : public StateStoreTest {
 protected:
  // The cache holds only 2 pruning points, fewer than the six some tests store, so not all of them
  // can be answered from memory.
  std::unique_ptr<model::PruningStore> fresh() { return New(*bucket_, 2, true); }

  // Reads through an empty area, so only a committed index is found.
  std::uint64_t currentIndex(model::PruningStore& s) {
    StagingArea area;
    return *s.CurrentPruningPointIndex(*manager_, area);
  }

  // Commits pruning points 0..n-1 (hashes 100, 101, ...).
  void storePruningPoints(std::uint8_t n) {
    // All points share one area, so each call has to see the index staged by the call before it;
    // otherwise the second would try index 0 again and be refused.
    StagingArea area;
    for (std::uint8_t i = 0; i < n; ++i) {
      ASSERT_TRUE(store_->StagePruningPoint(*manager_, area, h(static_cast<std::uint8_t>(100 + i)))
                      .has_value());
    }
    commit(area);
  }

  std::shared_ptr<const model::DBKey> key(std::string_view name) {
    return bucket_->Key(storeutil::NameBytes(name));
  }

  // The initialiser calls fresh(), which needs bucket_ from the base class; base members are ready
  // by then.
  std::unique_ptr<model::PruningStore> store_ = fresh();
};

TEST_F(PruningStoreTest, FirstPruningPointGetsIndexZero) {
  StagingArea area;
  EXPECT_FALSE(*store_->HasPruningPoint(*manager_, area));
  EXPECT_TRUE(database::IsNotFoundError(store_->PruningPoint(*manager_, area).error()));
  EXPECT_FALSE(store_->IsStaged(area));

  ASSERT_TRUE(store_->StagePruningPoint(*manager_, area, h(7)).has_value());
  EXPECT_TRUE(store_->IsStaged(area));
  EXPECT_TRUE(*store_->HasPruningPoint(*manager_, area));
  EXPECT_EQ(*store_->CurrentPruningPointIndex(*manager_, area), 0u);
  EXPECT_EQ(*store_->PruningPoint(*manager_, area), h(7));
}

TEST_F(PruningStoreTest, NextPruningPointFollowsTheStoredIndex) {
  storePruningPoints(6);
  // The reopened store has staged nothing itself. It must learn from the database that indexes 0
  // to 5 are taken and give the next point index 6.
  auto reopened = fresh();
  EXPECT_EQ(currentIndex(*reopened), 5u);

  StagingArea area;
  ASSERT_TRUE(reopened->StagePruningPoint(*manager_, area, h(9)).has_value());
  commit(area);
  // The same number 6 appears in two byte orders: low byte first in this value, high byte first in
  // the key checked below.
  EXPECT_EQ(*raw(*key("pruning-block-index")), (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0}));
  auto byIndex = bucket_->Bucket(storeutil::NameBytes("pruning-point-by-index"));
  // The stored hash is a protobuf message: tag 0x0A, length 0x20 = 32, then the 32 hash bytes.
  std::vector<std::uint8_t> dbHash = {0x0A, 0x20};
  const auto nine = h(9);
  dbHash.insert(dbHash.end(), nine.Bytes().begin(), nine.Bytes().end());
  EXPECT_EQ(*raw(*byIndex->Key(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 6})), dbHash);

  StagingArea later;
  auto again = fresh();
  EXPECT_EQ(*again->PruningPoint(*manager_, later), h(9));
  // Index 2 was the third point stored, hash 100 + 2.
  EXPECT_EQ(*again->PruningPointByIndex(*manager_, later, 2), h(102));
}

TEST_F(PruningStoreTest, LowerIndexLeavesTheCurrentIndex) {
  storePruningPoints(6);
  StagingArea area;
  // Index 3 was committed earlier with hash 103. Replacing it from a new area is allowed, since
  // only a second staging in the same area is refused.
  ASSERT_TRUE(store_->StagePruningPointByIndex(*manager_, area, h(3), 3).has_value());
  EXPECT_EQ(*store_->CurrentPruningPointIndex(*manager_, area), 5u);
  EXPECT_EQ(*store_->PruningPointByIndex(*manager_, area, 3), h(3));
  commit(area);
  EXPECT_EQ(currentIndex(*fresh()), 5u);
}

TEST_F(PruningStoreTest, SeveralIndexesInOneAreaAndNoIndexTwice) {
  StagingArea area;
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->StagePruningPointByIndex(*manager_, area, h(i), i).has_value());
  }
  EXPECT_EQ(*store_->CurrentPruningPointIndex(*manager_, area), 2u);
  auto twice = store_->StagePruningPointByIndex(*manager_, area, h(9), 1);
  EXPECT_EQ(twice.error().Message(),
            h(1).String() + " is already staged for pruning point with index 1");
  // The refused call must leave the first hash for index 1 in place.
  EXPECT_EQ(*store_->PruningPointByIndex(*manager_, area, 1), h(1));
}

TEST_F(PruningStoreTest, UpdatingFlagCanBeStagedAlone) {
  StagingArea area;
  store_->StageStartUpdatingPruningPointUTXOSet(area);
  EXPECT_TRUE(store_->IsStaged(area));
  const int writes = faulty_->Writes();
  commit(area);
  // Exactly one write, the flag itself: no pruning point, index or candidate may be written along
  // with it.
  EXPECT_EQ(faulty_->Writes() - writes, 1);
  EXPECT_EQ(*raw(*key("updating-pruning-point-utxo-set")), (std::vector<std::uint8_t>{0x00}));
  EXPECT_TRUE(*store_->HadStartedUpdatingPruningPointUTXOSet(*manager_));
  ASSERT_TRUE(store_->FinishUpdatingPruningPointUTXOSet(*manager_).has_value());
  EXPECT_FALSE(*store_->HadStartedUpdatingPruningPointUTXOSet(*manager_));
}

TEST_F(PruningStoreTest, Candidate) {
  StagingArea area;
  EXPECT_FALSE(*store_->HasPruningPointCandidate(*manager_, area));
  store_->StagePruningPointCandidate(area, h(4));
  // The second candidate replaces the first, so h(5) is what the commit stores.
  store_->StagePruningPointCandidate(area, h(5));
  EXPECT_TRUE(store_->IsStaged(area));
  EXPECT_TRUE(*store_->HasPruningPointCandidate(*manager_, area));
  commit(area);
  StagingArea later;
  EXPECT_EQ(*fresh()->PruningPointCandidate(*manager_, later), h(5));
}

TEST_F(PruningStoreTest, StoredIndexOfTheWrongLengthIsRefused) {
  ASSERT_TRUE(
      manager_->Put(*key("pruning-block-index"), std::vector<std::uint8_t>{1, 2, 3}).has_value());
  StagingArea area;
  // Staging has to know the current index first, so the unreadable value stops the call before it
  // changes the area.
  auto got = store_->StagePruningPoint(*manager_, area, h(1));
  EXPECT_EQ(got.error().Message(),
            "the given value is 3 bytes so it cannot be deserialized into uint64");
  EXPECT_FALSE(store_->IsStaged(area));  // nothing staged by the failed call
}

TEST_F(PruningStoreTest, CommittingTheImportedSetCopiesIt) {
  auto pruningPointSet = [&] { return asSet(*store_->PruningPointUTXOs(*manager_, {}, 100)); };
  // Gives the pruning point's set an entry that the import lacks. Committing the still empty
  // import must remove it.
  ASSERT_TRUE(store_->UpdatePruningPointUTXOSet(*manager_, *diff({{outpoint(1, 0), entry(1)}}, {}))
                  .has_value());
  ASSERT_TRUE(store_->CommitImportedPruningPointUTXOSet(*manager_).has_value());
  EXPECT_TRUE(pruningPointSet().empty());  // the imported set was empty

  auto tx = std::move(manager_->Begin()).value();
  ASSERT_TRUE(store_
                  ->AppendImportedPruningPointUTXOs(
                      *tx, {{outpoint(2, 0), entry(2)}, {outpoint(2, 1), entry(3)}})
                  .has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  // The second run shows that a commit leaves the import in place and replaces the set instead of
  // adding to it.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(store_->CommitImportedPruningPointUTXOSet(*manager_).has_value());
    EXPECT_EQ(pruningPointSet(), (Set{{outpoint(2, 0), {2, 1}}, {outpoint(2, 1), {3, 1}}}));
  }
  ASSERT_TRUE(store_->ClearImportedPruningPointUTXOs(*manager_).has_value());
  auto it = std::move(store_->ImportedPruningPointUTXOIterator(*manager_)).value();
  EXPECT_FALSE(it->First());
  ASSERT_TRUE(it->Close().has_value());
  // Clearing the import must not touch the two entries already copied.
  EXPECT_EQ(pruningPointSet().size(), 2u);
}

TEST_F(PruningStoreTest, ImportedMultiset) {
  EXPECT_TRUE(database::IsNotFoundError(store_->ImportedPruningPointMultiset(*manager_).error()));
  auto multiset = utils::multiset::New();
  multiset->Add(std::vector<std::uint8_t>{1, 2, 3});
  auto tx = std::move(manager_->Begin()).value();
  ASSERT_TRUE(store_->UpdateImportedPruningPointMultiset(*tx, *multiset).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  // The multisets are compared by hash, after a full round of encoding, storing and decoding.
  EXPECT_EQ((*store_->ImportedPruningPointMultiset(*manager_))->Hash(), multiset->Hash());
  ASSERT_TRUE(store_->ClearImportedPruningPointMultiset(*manager_).has_value());
  EXPECT_TRUE(database::IsNotFoundError(store_->ImportedPruningPointMultiset(*manager_).error()));
}

}  // namespace
}  // namespace domain::consensus::datastructures::pruningstore
