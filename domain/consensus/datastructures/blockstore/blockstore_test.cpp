/*
 * Checks what is particular to the block store: clones on the way in and out, the all-or-nothing
 * list read, and the hash iterator on healthy and damaged data. Each test gets its own temporary
 * LevelDB with a store on top. Blocks are staged in an area and, where the iterator is involved,
 * committed first, since it reads the database alone. The damage test also takes the database
 * through a compaction and a reopening, and then rebuilds the manager and the store.
 */
#include "domain/consensus/datastructures/blockstore/blockstore.h"

#include <gtest/gtest.h>

#include <optional>

#include "domain/consensus/database/database.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"

namespace domain::consensus::datastructures::blockstore {
namespace {

namespace kv = infrastructure::db::database;
using model::DomainHash;
using model::StagingArea;

// The byte goes first and the rest stay zero, so a larger argument gives a later key: h(1) sorts
// before h(2).
DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

// The number appears in the header and as a one-byte payload, which is why the tests below expect
// a payload size of 1.
model::DomainBlock block(std::uint8_t i) {
  model::DomainBlock b;
  b.Header = utils::blockheader::NewImmutableBlockHeader(1, {}, h(i), h(0), h(0), 0, 0, 0, 0, 0,
                                                         util::bigint::BigInt(0), h(0));
  auto tx = std::make_shared<model::externalapi::DomainTransaction>();
  tx->Payload = {i};
  b.Transactions = {tx};
  return b;
}

class BlockStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the manager is built from this database and the store from the
  // manager and bucket. Destruction runs the other way, so the store goes first.
  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<model::DBManager> manager_ = database::New(t_.db);
  std::shared_ptr<const model::DBBucket> bucket_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
  std::unique_ptr<model::BlockStore> store_ = std::move(New(manager_, *bucket_, 10, true)).value();
};

TEST_F(BlockStoreTest, BlocksAreNeverShared) {
  StagingArea area;
  model::DomainBlock staged = block(1);
  store_->Stage(area, h(1), staged);
  // Had Stage kept the caller's transaction, the payload read back would now have two bytes.
  staged.Transactions[0]->Payload.push_back(9);
  auto first = *store_->Block(*manager_, area, h(1));
  auto second = *store_->Block(*manager_, area, h(1));
  EXPECT_NE(first, second);
  EXPECT_EQ(first->Transactions[0]->Payload.size(), 1u);
  // Emptying one returned clone must not reach the store; a shared record would make the next read
  // give size 0.
  first->Transactions[0]->Payload.clear();
  EXPECT_EQ((*store_->Block(*manager_, area, h(1)))->Transactions[0]->Payload.size(), 1u);
}

TEST_F(BlockStoreTest, BlocksFailsOnAnUnknownHashInTheMiddle) {
  StagingArea area;
  store_->Stage(area, h(1), block(1));
  store_->Stage(area, h(3), block(3));
  // h(2) was never staged, so h(1) is found first and the call must still fail as a whole.
  auto got = store_->Blocks(*manager_, area, {h(1), h(2), h(3)});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(database::IsNotFoundError(got.error()));
  EXPECT_EQ((*store_->Blocks(*manager_, area, {h(3), h(1)})).size(), 2u);
}

TEST_F(BlockStoreTest, AllBlockHashesListsStoredBlocksOnly) {
  StagingArea area;
  store_->Stage(area, h(2), block(2));
  store_->Stage(area, h(1), block(1));
  ASSERT_TRUE(util::staging::CommitAllChanges(*manager_, area).has_value());
  StagingArea pending;
  // This second area is never committed, so h(3) must be missing from the walk below.
  store_->Stage(pending, h(3), block(3));

  auto it = std::move(store_->AllBlockHashesIterator(*manager_)).value();
  std::vector<DomainHash> seen;
  for (bool ok = it->First(); ok; ok = it->Next()) seen.push_back(*it->Get());
  EXPECT_EQ(seen, (std::vector<DomainHash>{h(1), h(2)}));  // ascending; no count key
  ASSERT_TRUE(it->Close().has_value());
  EXPECT_EQ(it->Close().error().Message(), "Tried using a closed AllBlockHashesIterator");
  EXPECT_EQ(it->Get().error().Message(), "Tried using a closed AllBlockHashesIterator");
  EXPECT_THROW(it->First(), util::errors::FatalError);
}

TEST_F(BlockStoreTest, DamagedTableEndsTheHashWalkWithItsError) {
  StagingArea area;
  for (int i = 0; i < 200; ++i) {
    // The index stays under 256, so the cast to one byte keeps all 200 hashes distinct.
    model::DomainBlock b = block(static_cast<std::uint8_t>(i));
    b.Transactions[0]->Payload.assign(100, static_cast<std::uint8_t>(i));
    store_->Stage(area, h(static_cast<std::uint8_t>(i)), b);
  }
  ASSERT_TRUE(util::staging::CommitAllChanges(*manager_, area).has_value());
  // Moves the data into table files, the ones damaged below; the helper is expected to find
  // exactly one.
  ASSERT_TRUE(t_.db->Compact().has_value());
  store_.reset();
  t_.DamageAndReopen(
      [](const std::string& folder) { ASSERT_EQ(kv::testfixtures::DamageTables(folder), 1u); });
  // Both are rebuilt on the reopened database, since the old manager was made from the handle used
  // before the damage.
  manager_ = database::New(t_.db);
  store_ = std::move(New(manager_, *bucket_, 10, true)).value();

  auto it = std::move(store_->AllBlockHashesIterator(*manager_)).value();
  size_t seen = 0;
  std::optional<util::errors::Error> failed;
  // The error arrives as an entry: ok is true and Get fails. A loop that only watched ok would
  // miss it.
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto hash = it->Get();
    if (!hash.has_value()) {
      failed = hash.error();
      break;
    }
    ++seen;
  }
  EXPECT_LT(seen, 200u);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Message(), "Corruption: block checksum mismatch");
  // The walk ends after the error entry, and Close then reports the same error, so a caller who
  // skipped Get still learns of it.
  EXPECT_FALSE(it->Next());
  auto closed = it->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "Corruption: block checksum mismatch");
}

}  // namespace
}  // namespace domain::consensus::datastructures::blockstore
