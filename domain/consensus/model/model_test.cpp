/*
 * Exercises the staging area's commit rules, the model's constants and comparisons, the cursor's
 * default NextEntry and the signed sorter, all without a database. The staging tests pass a
 * transaction that does nothing and register shards that count their commits, so the counters and
 * returned errors show what the area did. The cursor test walks a small in-memory cursor that
 * overrides the two view methods but leaves NextEntry to the base class.
 */
#include "domain/consensus/model/model.h"

#include <gtest/gtest.h>

#include <array>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/staging_area.h"
#include "domain/consensus/utils/sorters/sorters.h"

namespace domain::consensus::model {

namespace {

// Only passed through to the shards here.
class nullTransaction : public DBTransaction {
 public:
  util::errors::Result<void> Commit() override { return util::errors::Ok(); }
  util::errors::Result<void> Rollback() override { return util::errors::Ok(); }
  util::errors::Result<void> RollbackUnlessClosed() override { return util::errors::Ok(); }
  void OnCommitted(std::function<void()>) override {}
  util::errors::Result<std::unique_ptr<DBCursor>> Cursor(const DBBucket&) override {
    return util::errors::Error::New("unused");
  }
  util::errors::Result<std::vector<std::uint8_t>> Get(const DBKey&) override {
    return util::errors::Error::New("unused");
  }
  util::errors::Result<bool> Has(const DBKey&) override { return false; }
  util::errors::Result<void> Delete(const DBKey&) override { return util::errors::Ok(); }
  util::errors::Result<void> Put(const DBKey&, std::span<const std::uint8_t>) override {
    return util::errors::Ok();
  }
};

// Reports its commits through a counter owned by the test, which must outlive the shard. The count
// rises before the failure check, so a failing commit is counted too.
class recordingShard : public StagingShard {
 public:
  recordingShard(int* commits, bool fail) : commits_(commits), fail_(fail) {}
  util::errors::Result<void> Commit(DBTransaction&) override {
    ++*commits_;
    if (fail_) return util::errors::Error::New("shard failed");
    return util::errors::Ok();
  }

 private:
  int* commits_;
  bool fail_;
};

// A successful commit is final: the second call on the same area returns an error instead of
// writing the shards again.
TEST(StagingAreaTest, CommitOnceOnly) {
  nullTransaction tx;
  auto area = NewStagingArea();
  EXPECT_TRUE(area->Commit(tx).has_value());
  EXPECT_TRUE(area->IsCommitted());
  auto again = area->Commit(tx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Attempt to call Commit on already committed stagingArea");
}

// Shards are keyed by ID. Two requests for ID 1 run the factory once and return the same object;
// ID 2 runs it again, so the single area commit reaches two shards and leaves commits at 2.
TEST(StagingAreaTest, GetOrCreateShardCreatesOncePerID) {
  StagingArea area;
  int created = 0, commits = 0;
  auto create = [&] {
    ++created;
    return std::make_unique<recordingShard>(&commits, false);
  };
  StagingShard& a = area.GetOrCreateShard(1, create);
  StagingShard& b = area.GetOrCreateShard(1, create);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(created, 1);
  area.GetOrCreateShard(2, create);
  EXPECT_EQ(created, 2);
  nullTransaction tx;
  ASSERT_TRUE(area.Commit(tx).has_value());
  EXPECT_EQ(commits, 2);
}

// The area is marked committed only after success. The second Commit therefore reaches the shard
// again and returns its error, not the one for an already committed area.
TEST(StagingAreaTest, FailedShardLeavesTheAreaUncommitted) {
  StagingArea area;
  int commits = 0;
  area.GetOrCreateShard(1, [&] { return std::make_unique<recordingShard>(&commits, true); });
  nullTransaction tx;
  auto r = area.Commit(tx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "shard failed");
  EXPECT_FALSE(area.IsCommitted());
  EXPECT_EQ(area.Commit(tx).error().Message(), "shard failed");
}

TEST(ModelTest, VirtualHashes) {
  EXPECT_EQ(VirtualBlockHash().String(), std::string(64, 'f'));
  std::string fe;
  for (int i = 0; i < 32; ++i) fe += "fe";
  EXPECT_EQ(VirtualGenesisBlockHash().String(), fe);
}

// The end is the largest 64-bit unsigned value; formatting it as signed would print -1.
TEST(ModelTest, ReachabilityIntervalPrintsFullUnsigned) {
  ReachabilityInterval interval{1, 18446744073709551615ULL};
  EXPECT_EQ(interval.String(), "[1,18446744073709551615]");
}

TEST(ModelTest, RelationsCompareInOrder) {
  DomainHash a(externalapi::HashArray{1}), b(externalapi::HashArray{2});
  EXPECT_TRUE((BlockRelations{{a, b}, {}}).Equal(BlockRelations{{a, b}, {}}));
  EXPECT_FALSE((BlockRelations{{a, b}, {}}).Equal(BlockRelations{{b, a}, {}}));
}

// Wrapping adds context yet keeps the sentinel recognisable, and the two sentinels stay distinct
// from each other.
TEST(ModelTest, SentinelsAreRecognisedByIdentity) {
  auto wrapped = ErrBlockNotInSelectedParentChain().Wrap("lookup");
  EXPECT_TRUE(wrapped.Is(ErrBlockNotInSelectedParentChain()));
  EXPECT_FALSE(wrapped.Is(ErrReachedMaxTraversalAllowed()));
}

// A cursor with views of its own and no NextEntry: the fallback moves, then
// reads the views or their error, and leaves them at the end.
class viewCursor final : public DBCursor {
 public:
  util::errors::Result<void> Close() override { return util::errors::Ok(); }
  bool First() override { return (at_ = 0) < kEntries; }
  util::errors::Result<std::shared_ptr<const DBKey>> Key() override {
    return util::errors::Error::New("unused");
  }
  // The position steps before the test, so from its initial value the calls land on 0, 1 and 2 and
  // return true, then on 3 and return false.
  bool Next() override { return ++at_ < kEntries; }
  util::errors::Result<void> Seek(const DBKey&) override {
    return util::errors::Error::New("unused");
  }
  util::errors::Result<std::vector<std::uint8_t>> Value() override {
    return util::errors::Error::New("unused");
  }
  util::errors::Result<std::span<const std::uint8_t>> KeySuffixView() override {
    return std::span<const std::uint8_t>(&bytes_[at_], 1);
  }
  util::errors::Result<std::span<const std::uint8_t>> ValueView() override {
    // The middle entry has a readable key but a failing value, which shows that one bad view does
    // not end the walk.
    if (at_ == 1) return util::errors::Error::New("unreadable value");
    return std::span<const std::uint8_t>(&bytes_[at_], 2);
  }

 private:
  static constexpr size_t kEntries = 3;
  // Three entries need four bytes because each value view spans two: the last one, at position 2,
  // covers 12 and 13.
  std::array<std::uint8_t, 4> bytes_{10, 11, 12, 13};
  // Unsigned: the first Next wraps it round to the first entry.
  size_t at_ = static_cast<size_t>(-1);
};

TEST(DBCursorTest, NextEntryFallbackIsNextThenEntryView) {
  viewCursor cursor;
  // One result object is reused for every step, so it has to be able to go from views to an error
  // and back to views.
  util::errors::Result<DBCursor::EntryViews> views = DBCursor::EntryViews();
  ASSERT_TRUE(cursor.NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(views->first[0], 10);
  EXPECT_EQ(views->second.size(), 2u);
  ASSERT_TRUE(cursor.NextEntry(views));
  ASSERT_FALSE(views.has_value());
  EXPECT_EQ(views.error().Message(), "unreadable value");
  ASSERT_TRUE(cursor.NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(views->first[0], 12);
  // At the end the result is left untouched, so it still holds the views of the last entry, whose
  // key byte is 12.
  EXPECT_FALSE(cursor.NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(views->first[0], 12);
}

// Negative values must come first; compared as unsigned, -5 and -1 would land after 3.
TEST(SortersTest, Int64SliceSortsSigned) {
  utils::sorters::Int64Slice s({3, -1, 2, -5});
  s.Sort();
  EXPECT_EQ(s.Values(), (std::vector<std::int64_t>{-5, -1, 2, 3}));
}

}  // namespace
}  // namespace domain::consensus::model
