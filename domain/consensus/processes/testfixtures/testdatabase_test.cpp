/*
 * Checks that a committed value outlives a reopen while a batch refused by the fault injector
 * leaves nothing behind, on both backings, and that in-memory storages are separate from each
 * other and lock a path while it is open. The second test works on the key-value layer directly,
 * with neither injector nor manager.
 */
#include "domain/consensus/processes/testfixtures/testdatabase.h"

#include <gtest/gtest.h>

#include <vector>

#include "domain/consensus/database/database.h"
#include "infrastructure/db/database/ldb/inmemory.h"

namespace domain::consensus::processes::testfixtures {
namespace {

namespace kv = infrastructure::db::database;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class TestDatabaseTest : public ::testing::TestWithParam<Backing> {};

TEST_P(TestDatabaseTest, CommittedDataSurvivesReopenAndAFailedBatchLeavesNothing) {
  TestDatabase db(GetParam());
  auto key = db.Prefix().Key(bytes("k"));
  auto other = db.Prefix().Key(bytes("other"));
  {
    auto tx = db.Manager().Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Put(*key, bytes("v")).has_value());
    ASSERT_TRUE((*tx)->Commit().has_value());
  }
  // Armed only after the first commit, so that one key is written and the next batch is the one
  // that fails.
  db.Faults().FailBatchWrites(true);
  {
    auto tx = db.Manager().Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Put(*other, bytes("w")).has_value());
    auto committed = (*tx)->Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().Is(kv::testfixtures::ErrInjectedFault()));
  }
  // Reopening also replaces the injector, so the fault no longer applies, and the reads below go
  // to the stored files.
  db.Reopen();
  auto got = db.Manager().Get(*key);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, bytes("v"));
  auto missing = db.Manager().Get(*other);
  // A not-found error, not just any failure, proves that the key is absent rather than unreadable.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(database::IsNotFoundError(missing.error()));
}

INSTANTIATE_TEST_SUITE_P(Backings, TestDatabaseTest,
                         ::testing::Values(Backing::kInMemory, Backing::kTempFolder));

TEST(InMemoryLevelDBTest, SeparateStoragesAndALockedPath) {
  auto storage = kv::ldb::NewInMemoryStorage();
  auto first = kv::ldb::NewInMemoryLevelDB(storage, "/a", 1);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto again = kv::ldb::NewInMemoryLevelDB(storage, "/a", 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "database /a is already open");

  auto bucket = kv::MakeBucket(bytes("b"));
  ASSERT_TRUE((*first)->Put(bucket->Key(bytes("k")), bytes("v")).has_value());
  // The same path in another storage opens while the first is in use: both the lock and the files
  // belong to the storage.
  auto elsewhere = kv::ldb::NewInMemoryLevelDB(kv::ldb::NewInMemoryStorage(), "/a", 1);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().Message();
  auto has = (*elsewhere)->Has(bucket->Key(bytes("k")));
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);

  // Closing frees the path, and the files are still there.
  ASSERT_TRUE((*first)->Close().has_value());
  auto reopened = kv::ldb::NewInMemoryLevelDB(storage, "/a", 1);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  auto value = (*reopened)->Get(bucket->Key(bytes("k")));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, bytes("v"));
}

}  // namespace
}  // namespace domain::consensus::processes::testfixtures
