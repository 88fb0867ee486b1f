/*
 * Runs the adapter against a temporary LevelDB. The tests follow keys, reads, writes and cursors
 * through the wrappers, and mix in bucket and key classes that the adapter does not own, to reach
 * the path where it rebuilds them from bytes. The last test puts a database with switchable faults
 * in between, to see which commit hooks run when a commit succeeds, fails or is rolled back.
 */
#include "domain/consensus/database/database.h"

#include <gtest/gtest.h>

#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::database {
namespace {

namespace kv = infrastructure::db::database;
using kv::AsBytes;
using Bytes = std::vector<std::uint8_t>;

// A bucket of another implementation, with a path that lacks the final "/".
class foreignBucket : public model::DBBucket {
 public:
  explicit foreignBucket(Bytes path) : path_(std::move(path)) {}
  // Null is enough here and in Key, because toBucket asks a foreign bucket for its path and
  // nothing else.
  std::shared_ptr<const model::DBBucket> Bucket(std::span<const std::uint8_t>) const override {
    return nullptr;
  }
  std::shared_ptr<const model::DBKey> Key(std::span<const std::uint8_t>) const override {
    return nullptr;
  }
  std::span<const std::uint8_t> Path() const override { return path_; }

 private:
  Bytes path_;
};

class foreignKey : public model::DBKey {
 public:
  foreignKey(std::shared_ptr<const model::DBBucket> bucket, std::vector<std::uint8_t> suffix)
      : bucket_(std::move(bucket)), suffix_(std::move(suffix)) {}
  std::shared_ptr<const model::DBBucket> Bucket() const override { return bucket_; }
  // Left empty: toKey rebuilds a foreign key from its bucket and suffix and does not read these
  // bytes.
  std::vector<std::uint8_t> Bytes() const override { return {}; }
  std::span<const std::uint8_t> Suffix() const override { return suffix_; }

 private:
  std::shared_ptr<const model::DBBucket> bucket_;
  std::vector<std::uint8_t> suffix_;
};

class DBManagerTest : public ::testing::Test {
 protected:
  // Must stay above manager_, whose initializer reads t_.db: members are built in order of
  // declaration and destroyed in reverse, so the manager also goes first.
  kv::testfixtures::TempLevelDB t_;
  std::unique_ptr<model::DBManager> manager_ = New(t_.db);
  std::shared_ptr<const model::DBBucket> bucket_ = MakeBucket(Bytes{0x01})->Bucket(AsBytes("s"));
};

TEST_F(DBManagerTest, KeysAndBuckets) {
  // MakeBucket makes 0x01 into 0x01 "/", and the sub-bucket adds "s/" to that.
  EXPECT_EQ(Bytes(bucket_->Path().begin(), bucket_->Path().end()), (Bytes{0x01, '/', 's', '/'}));
  auto key = bucket_->Key(Bytes{0xaa});
  EXPECT_EQ(key->Bytes(), (Bytes{0x01, '/', 's', '/', 0xaa}));
  EXPECT_EQ(Bytes(key->Suffix().begin(), key->Suffix().end()), Bytes{0xaa});
  // The bucket taken from a key keeps the full path, so a sibling key can be made from it.
  EXPECT_EQ(key->Bucket()->Key(Bytes{0xbb})->Bytes(), (Bytes{0x01, '/', 's', '/', 0xbb}));
  EXPECT_TRUE(MakeBucket({})->Path().empty());
}

TEST_F(DBManagerTest, ReadsAndWritesPassThrough) {
  auto key = bucket_->Key(Bytes{0xaa});
  auto missing = manager_->Get(*key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_TRUE(ErrNotFound().SameAs(kv::ErrNotFound()));
  // The key is shown whole and in hex: 01, then 2f for "/", 73 for "s", 2f again, and the suffix
  // aa.
  EXPECT_EQ(missing.error().Message(), "key 012f732faa not found: not found");

  ASSERT_TRUE(manager_->Put(*key, AsBytes("v")).has_value());
  EXPECT_EQ(*manager_->Get(*key), Bytes{'v'});
  EXPECT_TRUE(*manager_->Has(*key));

  // The same key, built by another implementation without the final "/".
  foreignKey foreign(std::make_shared<foreignBucket>(Bytes{0x01, '/', 's'}), Bytes{0xaa});
  // toBucket adds the missing "/", so the lookup uses the same five bytes as the Put above.
  EXPECT_EQ(*manager_->Get(foreign), Bytes{'v'});

  auto tx = std::move(manager_->Begin()).value();
  ASSERT_TRUE(tx->Delete(*key).has_value());
  EXPECT_TRUE(*tx->Has(*key));  // committed data only
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_FALSE(*manager_->Has(*key));
  // The adapter keeps no closed flag for transactions; this error comes from the wrapped one.
  EXPECT_EQ(tx->Commit().error().Message(), "cannot commit a closed transaction");
}

TEST_F(DBManagerTest, Cursor) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(manager_->Put(*bucket_->Key(Bytes{i}), Bytes{i}).has_value());
  }
  // This key lies outside the bucket but begins with 0x01 "/s", just like the foreign path below.
  // A cursor opened on that path without the final "/" would take it in, and as "-" sorts before
  // "/", First would land on it.
  ASSERT_TRUE(
      manager_->Put(*MakeBucket(Bytes{0x01})->Key(AsBytes("s-count")), Bytes{}).has_value());

  auto cursor = std::move(manager_->Cursor(foreignBucket(Bytes{0x01, '/', 's'}))).value();
  ASSERT_TRUE(cursor->Seek(*bucket_->Key(Bytes{1})).has_value());
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(*cursor->Value(), Bytes{2});
  EXPECT_EQ((*cursor->Key())->Bytes(), (Bytes{0x01, '/', 's', '/', 2}));
  // Entry 2 was the last one in the bucket.
  EXPECT_FALSE(cursor->Next());
  // No entry has the suffix 9, and Seek reports that as an error, where Next merely returns false.
  EXPECT_TRUE(IsNotFoundError(cursor->Seek(*bucket_->Key(Bytes{9})).error()));
  // The move that reads the views with it, from the first entry on.
  ASSERT_TRUE(cursor->First());
  util::errors::Result<model::DBCursor::EntryViews> views = model::DBCursor::EntryViews();
  // First stood on entry 0, so this moves on to entry 1 and fills both views for it.
  ASSERT_TRUE(cursor->NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(Bytes(views->first.begin(), views->first.end()), Bytes{1});
  EXPECT_EQ(Bytes(views->second.begin(), views->second.end()), Bytes{1});

  ASSERT_TRUE(cursor->Close().has_value());
  // Takes its argument as auto, since the calls below return Results of different types.
  auto err = [](auto r) { return r.has_value() ? std::string("no error") : r.error().Message(); };
  EXPECT_EQ(err(cursor->Close()), "Tried using a closed DBCursor");
  EXPECT_EQ(err(cursor->Key()), "Tried using a closed DBCursor");
  EXPECT_EQ(err(cursor->Value()), "Tried using a closed DBCursor");
  EXPECT_EQ(err(cursor->Seek(*bucket_->Key(Bytes{1}))), "Tried using a closed DBCursor");
  // Fatal arrives here as an exception, which lets the test go on after the three calls that
  // cannot return an error.
  EXPECT_THROW(cursor->First(), util::errors::FatalError);
  EXPECT_THROW(cursor->Next(), util::errors::FatalError);
  EXPECT_THROW(cursor->NextEntry(views), util::errors::FatalError);
}

TEST_F(DBManagerTest, CommitHooksRunOnlyAfterTheWrite) {
  // Wraps the same database, so commits work as usual until the fault is switched on.
  auto faulty = std::make_shared<kv::testfixtures::FaultyDatabase>(t_.db);
  auto manager = New(faulty);
  std::vector<int> ran;

  auto tx = std::move(manager->Begin()).value();
  tx->OnCommitted([&] { ran.push_back(1); });
  tx->OnCommitted([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  faulty->FailBatchWrites(true);
  auto failing = std::move(manager->Begin()).value();
  failing->OnCommitted([&] { ran.push_back(3); });
  // The injected error must come through the adapter still recognizable, and hook 3 must be
  // dropped with the failed commit.
  EXPECT_THAT(failing->Commit(), util::testutil::ErrorIs(kv::testfixtures::ErrInjectedFault()));

  auto rolledBack = std::move(manager->Begin()).value();
  rolledBack->OnCommitted([&] { ran.push_back(4); });
  ASSERT_TRUE(rolledBack->RollbackUnlessClosed().has_value());
  // Unchanged since the first commit: neither the failed transaction nor the rolled-back one added
  // its number.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace domain::consensus::database
