#include "util/staging/staging.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/consensus/database/database.h"
#include "domain/consensus/utils/lrucache/lrucache.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"

namespace util::staging {
namespace {

namespace kv = infrastructure::db::database;
namespace model = domain::consensus::model;
using domain::consensus::model::externalapi::DomainHash;
using Bytes = std::vector<std::uint8_t>;

DomainHash hashOf(std::uint8_t n) {
  domain::consensus::model::externalapi::HashArray bytes{};
  bytes[0] = n;
  return DomainHash(bytes);
}

// The smallest store of the kind the consensus builds: values by block hash,
// staged in a shard, cached in front of the database. Its shard writes into
// the transaction and queues the cache update on it.
class testStore {
 public:
  testStore(std::uint8_t prefix, std::string_view name)
      : shardID_(GenerateShardingID()),
        bucket_(domain::consensus::database::MakeBucket(Bytes{prefix})->Bucket(kv::AsBytes(name))) {
  }

  void Stage(model::StagingArea& area, const DomainHash& hash, std::string value) {
    shard(area).toAdd[hash] = std::move(value);
  }

  // Staged data, then the cache, then the database.
  errors::Result<std::string> Get(model::DBReader& reader, model::StagingArea& area,
                                  const DomainHash& hash) {
    auto& s = shard(area);
    if (auto it = s.toAdd.find(hash); it != s.toAdd.end()) return it->second;
    if (auto cached = cache_.Get(hash)) return *cached;
    QEL_ASSIGN_OR_RETURN(Bytes bytes, reader.Get(*key(hash)));
    return std::string(bytes.begin(), bytes.end());
  }

  bool Cached(const DomainHash& hash) const { return cache_.Has(hash); }

 private:
  struct shardImpl : model::StagingShard {
    explicit shardImpl(testStore* s) : store(s) {}
    errors::Result<void> Commit(model::DBTransaction& dbTx) override {
      for (const auto& [hash, value] : toAdd) {
        QEL_RETURN_IF_ERROR(dbTx.Put(*store->key(hash), kv::AsBytes(value)));
        dbTx.OnCommitted([c = &store->cache_, h = hash, v = value] { c->Add(h, v); });
      }
      return errors::Ok();
    }
    testStore* store;
    std::map<DomainHash, std::string> toAdd;
  };

  shardImpl& shard(model::StagingArea& area) {
    return static_cast<shardImpl&>(
        area.GetOrCreateShard(shardID_, [this] { return std::make_unique<shardImpl>(this); }));
  }
  std::shared_ptr<const model::DBKey> key(const DomainHash& hash) const {
    return bucket_->Key(hash.Bytes());
  }

  model::StagingShardID shardID_;
  std::shared_ptr<const model::DBBucket> bucket_;
  domain::consensus::utils::lrucache::LRUCache<std::string> cache_ =
      domain::consensus::utils::lrucache::New<std::string>(100, false, 1);
};

TEST(GenerateShardingIDTest, Consecutive) {
  const auto first = GenerateShardingID();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(GenerateShardingID(), first + 1);
}

class CommitAllChangesTest : public ::testing::Test {
 protected:
  // Every key of the database, as a count.
  size_t keyCount() {
    auto cursor = std::move(t_.db->Cursor(*kv::MakeBucket({}))).value();
    size_t n = 0;
    while (cursor->Next()) ++n;
    EXPECT_TRUE(cursor->Close().has_value());
    return n;
  }

  // Closes the database and opens its folder again, so that checks see what
  // was written to disk, not what the old handle holds.
  void reopen() {
    t_.Reopen();
    faulty_ = std::make_shared<kv::testfixtures::FaultyDatabase>(t_.db);
    manager_ = domain::consensus::database::New(faulty_);
  }

  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<kv::testfixtures::FaultyDatabase> faulty_ =
      std::make_shared<kv::testfixtures::FaultyDatabase>(t_.db);
  std::unique_ptr<model::DBManager> manager_ = domain::consensus::database::New(faulty_);
  testStore blocks_{0x00, "blocks"};
  testStore headers_{0x00, "headers"};
};

TEST_F(CommitAllChangesTest, EmptyAreaAndSecondCommit) {
  auto area = model::NewStagingArea();
  ASSERT_TRUE(CommitAllChanges(*manager_, *area).has_value());
  EXPECT_EQ(keyCount(), 0u);

  blocks_.Stage(*area, hashOf(1), "b1");
  auto again = CommitAllChanges(*manager_, *area);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Attempt to call Commit on already committed stagingArea");
  EXPECT_EQ(keyCount(), 0u);
  EXPECT_FALSE(blocks_.Cached(hashOf(1)));
}

TEST_F(CommitAllChangesTest, WritesEveryShardAndFillsTheCaches) {
  auto area = model::NewStagingArea();
  blocks_.Stage(*area, hashOf(1), "b1");
  blocks_.Stage(*area, hashOf(2), "b2");
  headers_.Stage(*area, hashOf(1), "h1");
  ASSERT_TRUE(CommitAllChanges(*manager_, *area).has_value());
  EXPECT_EQ(keyCount(), 3u);
  EXPECT_TRUE(blocks_.Cached(hashOf(2)));
  auto fresh = model::NewStagingArea();
  EXPECT_EQ(*headers_.Get(*manager_, *fresh, hashOf(1)), "h1");
}

// Whichever write fails, in a shard or the batch itself, the database gets
// nothing of the area and no cache serves a value the database lacks.
TEST_F(CommitAllChangesTest, FailedCommitWritesNothingAndCachesNothing) {
  struct Case {
    const char* name;
    int failWrite;  // 0: the batch write fails instead
  };
  const Case cases[] = {{"first put", 1}, {"middle put", 3}, {"last put", 4}, {"batch write", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto area = model::NewStagingArea();
    blocks_.Stage(*area, hashOf(1), "b1");
    blocks_.Stage(*area, hashOf(2), "b2");
    headers_.Stage(*area, hashOf(1), "h1");
    headers_.Stage(*area, hashOf(2), "h2");
    faulty_->FailNthWrite(c.failWrite);
    faulty_->FailBatchWrites(c.failWrite == 0);

    auto result = CommitAllChanges(*manager_, *area);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(kv::testfixtures::ErrInjectedFault()));
    // A failed batch write comes after the area's own commit; either way the
    // operation has failed and the area is not used again.
    EXPECT_EQ(area->IsCommitted(), c.failWrite == 0);
    reopen();
    EXPECT_EQ(keyCount(), 0u);

    auto fresh = model::NewStagingArea();
    for (std::uint8_t i = 1; i <= 2; ++i) {
      EXPECT_FALSE(blocks_.Cached(hashOf(i)));
      EXPECT_FALSE(headers_.Cached(hashOf(i)));
      auto read = blocks_.Get(*manager_, *fresh, hashOf(i));
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(domain::consensus::database::IsNotFoundError(read.error()));
    }
  }

  // The same changes go through once the faults are gone.
  faulty_->FailNthWrite(0);
  faulty_->FailBatchWrites(false);
  auto area = model::NewStagingArea();
  blocks_.Stage(*area, hashOf(1), "b1");
  ASSERT_TRUE(CommitAllChanges(*manager_, *area).has_value());
  EXPECT_EQ(keyCount(), 1u);
  EXPECT_TRUE(blocks_.Cached(hashOf(1)));
}

}  // namespace
}  // namespace util::staging
