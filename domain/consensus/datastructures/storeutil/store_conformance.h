#pragma once

// One suite run over every store: stage, read back staged, commit, read from
// the cache, read from a fresh store (the database), delete and count, plus a
// failed commit that must leave neither the database nor a cache changed.
//
// A store joins by an adapter with these members, then
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, StoreConformanceTest, Types<Adapter...>):
//   Store, Value                      the store interface and its value type
//   kDeletes, kCounts                 whether the store deletes and counts
//   make(db, bucket)                  a store over the database and bucket
//   value(i)                          the i-th sample value (distinct per i)
//   stage/get(store, [db,] area, key[, value])
//   has(store, db, area, key)         only for stores that answer existence
//   equal(a, b)
// Stores with Delete and Count use the names Delete(area, key) and
// Count(area).

#include <gtest/gtest.h>

#include "domain/consensus/database/database.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::datastructures::storetest {

namespace kv = infrastructure::db::database;
using model::DomainHash;
using model::StagingArea;

inline DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

// Stores whose entries are fixed once staged say so with
// `static constexpr bool kFirstStagingWins = true`.
template <typename A>
constexpr bool firstStagingWins() {
  if constexpr (requires { A::kFirstStagingWins; }) {
    return A::kFirstStagingWins;
  } else {
    return false;
  }
}

template <typename A>
concept AnswersExistence = requires(typename A::Store& s, model::DBReader& db, StagingArea& a) {
  A::has(s, db, a, h(0));
};

// A database that fails every read: whatever is read through it must come
// from a store's staged data or its cache.
class unreadableDB final : public model::DBReader {
 public:
  util::errors::Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket&) override {
    return fail();
  }
  util::errors::Result<std::vector<std::uint8_t>> Get(const model::DBKey&) override {
    return fail();
  }
  util::errors::Result<bool> Has(const model::DBKey&) override { return fail(); }

 private:
  static util::errors::Error fail() {
    return util::errors::Error::New("read reached the database");
  }
};

template <typename A>
class StoreConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A fresh store over the same database: reads can only come from disk.
  void reopen() { store_ = A::make(manager_, *bucket_); }

  void commit(StagingArea& area) {
    auto r = util::staging::CommitAllChanges(*manager_, area);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  void expectNotFound(const DomainHash& k) {
    StagingArea area;
    auto got = A::get(*store_, *manager_, area, k);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(database::IsNotFoundError(got.error())) << got.error().Message();
    if constexpr (AnswersExistence<A>) {
      EXPECT_FALSE(*A::has(*store_, *manager_, area, k));
    }
  }

  void expectValue(const DomainHash& k, const typename A::Value& want) {
    StagingArea area;
    auto got = A::get(*store_, *manager_, area, k);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(A::equal(*got, want));
  }

  std::uint64_t count() {
    StagingArea area;
    return *store_->Count(area);
  }

  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<kv::testfixtures::FaultyDatabase> faulty_ =
      std::make_shared<kv::testfixtures::FaultyDatabase>(t_.db);
  std::shared_ptr<model::DBManager> manager_ = database::New(faulty_);
  std::shared_ptr<const model::DBBucket> bucket_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
  std::unique_ptr<typename A::Store> store_;
};

TYPED_TEST_SUITE_P(StoreConformanceTest);

TYPED_TEST_P(StoreConformanceTest, StagedReadsAreSeenOnlyInTheirArea) {
  using A = TypeParam;
  StagingArea area, other;
  A::stage(*this->store_, area, h(1), A::value(1));
  EXPECT_TRUE(this->store_->IsStaged(area));
  EXPECT_FALSE(this->store_->IsStaged(other));
  auto got = A::get(*this->store_, *this->manager_, area, h(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(A::equal(*got, A::value(1)));
  if constexpr (AnswersExistence<A>) {
    EXPECT_TRUE(*A::has(*this->store_, *this->manager_, area, h(1)));
    EXPECT_FALSE(*A::has(*this->store_, *this->manager_, other, h(1)));
  }
  this->expectNotFound(h(1));
}

TYPED_TEST_P(StoreConformanceTest, CommittedValuesReadFromCacheAndDatabase) {
  using A = TypeParam;
  StagingArea area;
  A::stage(*this->store_, area, h(1), A::value(1));
  A::stage(*this->store_, area, h(2), A::value(2));
  A::stage(*this->store_, area, h(2), A::value(3));
  // The last staging wins, unless the store keeps the first one.
  const auto want2 = firstStagingWins<A>() ? A::value(2) : A::value(3);
  this->commit(area);
  this->expectValue(h(1), A::value(1));
  this->expectValue(h(2), want2);
  this->reopen();
  this->expectValue(h(1), A::value(1));
  this->expectValue(h(2), want2);
}

TYPED_TEST_P(StoreConformanceTest, CommittedValuesAreServedFromTheCache) {
  using A = TypeParam;
  StagingArea area;
  A::stage(*this->store_, area, h(1), A::value(1));
  this->commit(area);
  unreadableDB unreadable;
  StagingArea fresh;
  auto got = A::get(*this->store_, unreadable, fresh, h(1));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(A::equal(*got, A::value(1)));
  if constexpr (AnswersExistence<A>) {
    EXPECT_TRUE(*A::has(*this->store_, unreadable, fresh, h(1)));
  }
}

TYPED_TEST_P(StoreConformanceTest, FailedCommitWritesAndCachesNothing) {
  using A = TypeParam;
  this->faulty_->FailBatchWrites(true);
  StagingArea area;
  A::stage(*this->store_, area, h(1), A::value(1));
  EXPECT_THAT(util::staging::CommitAllChanges(*this->manager_, area),
              util::testutil::ErrorIs(kv::testfixtures::ErrInjectedFault()));
  this->faulty_->FailBatchWrites(false);
  this->expectNotFound(h(1));  // not from the cache
  this->reopen();
  this->expectNotFound(h(1));  // not from the database
  if constexpr (A::kCounts) {
    EXPECT_EQ(this->count(), 0u);
  }
}

TYPED_TEST_P(StoreConformanceTest, DeleteAndLastOperationWins) {
  using A = TypeParam;
  if constexpr (A::kDeletes) {
    StagingArea first;
    A::stage(*this->store_, first, h(1), A::value(1));
    A::stage(*this->store_, first, h(2), A::value(2));
    this->commit(first);

    StagingArea second;
    this->store_->Delete(second, h(1));
    // Still present through the area that deletes it, until it commits.
    EXPECT_TRUE(A::get(*this->store_, *this->manager_, second, h(1)).has_value());
    // Deleting after staging deletes the stored value too.
    A::stage(*this->store_, second, h(2), A::value(5));
    this->store_->Delete(second, h(2));
    // Staging after deleting keeps the staged value.
    this->store_->Delete(second, h(3));
    A::stage(*this->store_, second, h(3), A::value(3));
    this->commit(second);

    this->expectNotFound(h(1));
    this->expectNotFound(h(2));
    this->expectValue(h(3), A::value(3));
    this->reopen();
    this->expectNotFound(h(1));
    this->expectNotFound(h(2));
    this->expectValue(h(3), A::value(3));
  }
}

TYPED_TEST_P(StoreConformanceTest, CountFollowsTheStoredKeys) {
  using A = TypeParam;
  if constexpr (A::kCounts) {
    EXPECT_EQ(this->count(), 0u);
    StagingArea first;
    for (std::uint8_t i = 1; i <= 3; ++i) A::stage(*this->store_, first, h(i), A::value(i));
    EXPECT_EQ(*this->store_->Count(first), 3u);
    this->commit(first);
    EXPECT_EQ(this->count(), 3u);
    this->reopen();
    EXPECT_EQ(this->count(), 3u);

    StagingArea second;
    A::stage(*this->store_, second, h(1), A::value(9));  // already stored
    this->store_->Delete(second, h(7));                  // never stored
    this->store_->Delete(second, h(2));
    EXPECT_EQ(*this->store_->Count(second), 2u);
    this->commit(second);
    EXPECT_EQ(this->count(), 2u);
    this->reopen();
    EXPECT_EQ(this->count(), 2u);

    // Deleting everything and more never underflows; zero is stored as an
    // empty value and read back as zero.
    StagingArea third;
    for (std::uint8_t i = 1; i <= 9; ++i) this->store_->Delete(third, h(i));
    this->commit(third);
    EXPECT_EQ(this->count(), 0u);
    this->reopen();
    EXPECT_EQ(this->count(), 0u);
  }
}

REGISTER_TYPED_TEST_SUITE_P(StoreConformanceTest, StagedReadsAreSeenOnlyInTheirArea,
                            CommittedValuesReadFromCacheAndDatabase,
                            CommittedValuesAreServedFromTheCache,
                            FailedCommitWritesAndCachesNothing, DeleteAndLastOperationWins,
                            CountFollowsTheStoredKeys);

}  // namespace domain::consensus::datastructures::storetest
