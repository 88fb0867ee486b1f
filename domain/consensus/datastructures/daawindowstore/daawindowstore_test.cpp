/*
 * Checks the window store's memory of misses, its rule that the first staging wins, and the exact
 * database keys it writes. Several tests go around the store, writing or listing keys directly
 * through the manager, to tell answers from memory apart from answers from the database. The last
 * test covers the heap slice store, which is committed like the others but writes nothing.
 */
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"

#include <gtest/gtest.h>

#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/statestore_testing.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::datastructures::daawindowstore {
namespace {

using model::BlockGHOSTDAGDataHashPair;
using model::StagingArea;
using namespace statetest;
using util::testutil::ErrorIs;

// The number goes into the hash and the scores alike, so a test can tell which pair came back:
// pair(2) has hash h(2) and blue score 2.
BlockGHOSTDAGDataHashPair pair(std::uint8_t i) {
  return {h(i), model::externalapi::NewBlockGHOSTDAGData(i, util::bigint::BigInt(i), h(0), {h(0)},
                                                         {}, {{h(0), 1}})};
}

class DAAWindowStoreTest : public StateStoreTest {
 protected:
  std::unique_ptr<model::BlocksWithTrustedDataDAAWindowStore> store_ = New(*bucket_, 10, true);
  // The bucket the store itself uses, rebuilt here so that tests can reach its keys directly.
  std::shared_ptr<const model::DBBucket> window_ =
      bucket_->Bucket(storeutil::NameBytes("daa-window"));
};

// The first read goes to the database and records the miss; the later ones show that the record is
// used, and that it belongs to one store object.
TEST_F(DAAWindowStoreTest, RemembersMisses) {
  StagingArea area;
  auto first = store_->DAAWindowBlock(*manager_, area, h(1), 0);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(database::IsNotFoundError(first.error()));

  // Stored behind the store's back: the remembered miss still answers.
  auto stored = storeutil::EncodeMessage(
      database::serialization::BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair(pair(5)));
  // The key is built by hand: the block's bucket, then eight zero bytes for index 0.
  ASSERT_TRUE(
      manager_->Put(*window_->Bucket(h(1).Bytes())->Key(std::vector<std::uint8_t>(8, 0)), stored)
          .has_value());
  auto second = store_->DAAWindowBlock(*manager_, area, h(1), 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(database::IsNotFoundError(second.error()));
  // The wrapped text is that of ErrDAAWindowBlockNotFound, so this answer came from the remembered
  // miss.
  EXPECT_EQ(second.error().Message(), "DAA window block not found: not found");
  // A new store remembers nothing and finds the entry, which proves that the write did succeed.
  EXPECT_EQ((*New(*bucket_, 10, true)->DAAWindowBlock(*manager_, area, h(1), 0)).Hash, h(5));
}

TEST_F(DAAWindowStoreTest, CommitReplacesARememberedMiss) {
  StagingArea probe;
  // Makes the store remember a miss first; if the commit did not overwrite it, the read below
  // would still fail.
  EXPECT_THAT(store_->DAAWindowBlock(*manager_, probe, h(1), 0), ErrorIs(database::ErrNotFound()));

  StagingArea area;
  EXPECT_FALSE(store_->IsStaged(area));
  store_->Stage(area, h(1), 0, pair(2));
  store_->Stage(area, h(1), 0, pair(3));  // the first staging stays
  EXPECT_TRUE(store_->IsStaged(area));
  commit(area);
  StagingArea later;
  auto got = *store_->DAAWindowBlock(*manager_, later, h(1), 0);
  EXPECT_EQ(got.Hash, h(2));
  EXPECT_EQ(got.GHOSTDAGData->BlueScore(), 2u);
}

// A bucket path gets a separator after the hash unless it already ends in one. The two hashes
// cover both cases, since this layout decides whether stored entries can be found again.
TEST_F(DAAWindowStoreTest, KeysOfEveryBlockHash) {
  model::externalapi::HashArray bytes{};
  bytes[31] = 0x2F;  // the separator byte
  const DomainHash separated(bytes);
  StagingArea area;
  store_->Stage(area, h(1), 1, pair(1));
  store_->Stage(area, separated, 1, pair(2));
  commit(area);

  // Lists the raw keys under the window bucket; the suffix is the part after that bucket's own
  // path.
  auto cursor = std::move(manager_->Cursor(*window_)).value();
  std::vector<std::vector<std::uint8_t>> suffixes;
  for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
    auto key = *cursor->Key();
    suffixes.emplace_back(key->Suffix().begin(), key->Suffix().end());
  }
  ASSERT_TRUE(cursor->Close().has_value());
  const std::vector<std::uint8_t> index1 = {1, 0, 0, 0, 0, 0, 0, 0};
  // Expected suffix: 32 hash bytes, the separator if one is added, and 8 index bytes, so 41 bytes
  // for h(1) and 40 for the hash ending in the separator.
  auto expected = [&](const DomainHash& hash, bool slash) {
    std::vector<std::uint8_t> out(hash.Bytes().begin(), hash.Bytes().end());
    if (slash) out.push_back('/');
    out.insert(out.end(), index1.begin(), index1.end());
    return out;
  };
  // The cursor returns keys in byte order, and the separated hash starts with a zero byte, so it
  // comes first although it was staged second.
  EXPECT_EQ(suffixes, (std::vector<std::vector<std::uint8_t>>{expected(separated, false),
                                                              expected(h(1), true)}));
  StagingArea later;
  // Reading through a new store shows that the shorter key is also rebuilt correctly on lookup.
  EXPECT_EQ((*New(*bucket_, 10, true)->DAAWindowBlock(*manager_, later, separated, 1)).Hash, h(2));
}

TEST(WindowHeapSliceStoreTest, SlicesLiveInMemoryOnly) {
  kv::testfixtures::TempLevelDB t;
  auto db = database::New(t.db);
  auto store = blockwindowheapslicestore::New(10, true);
  auto slice = std::make_shared<const std::vector<model::BlockWindowEntry>>(
      std::vector<model::BlockWindowEntry>{{h(1), pair(1).GHOSTDAGData, 10, 0x207fffff},
                                           {h(2), pair(2).GHOSTDAGData, 20, 0x207fffff}});

  StagingArea area;
  EXPECT_FALSE(store->IsStaged(area));
  auto missing = store->Get(area, h(1), 5);
  EXPECT_TRUE(database::IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().Message(), "Window heap slice not found: not found");
  store->Stage(area, h(1), 5, slice);
  EXPECT_TRUE(store->IsStaged(area));
  // Compares pointers, not contents: the staged list is handed back without a copy.
  EXPECT_EQ(*store->Get(area, h(1), 5), slice);
  // The commit moves the slice from the area into the store's memory, where a later area can find
  // it.
  ASSERT_TRUE(util::staging::CommitAllChanges(*db, area).has_value());

  StagingArea later;
  EXPECT_EQ(*store->Get(later, h(1), 5), slice);  // the very list
  EXPECT_THAT(store->Get(later, h(1), 6), ErrorIs(database::ErrNotFound()));
  // An empty bucket path puts no prefix on the cursor, so it would find a key written anywhere in
  // this database.
  auto cursor = std::move(db->Cursor(*database::MakeBucket(std::vector<std::uint8_t>{}))).value();
  EXPECT_FALSE(cursor->First());  // nothing written
  ASSERT_TRUE(cursor->Close().has_value());
  // A second store stands for a restart: the slice is gone and has to be computed again.
  auto restarted = blockwindowheapslicestore::New(10, true);
  EXPECT_TRUE(database::IsNotFoundError(restarted->Get(later, h(1), 5).error()));
}

}  // namespace
}  // namespace domain::consensus::datastructures::daawindowstore
