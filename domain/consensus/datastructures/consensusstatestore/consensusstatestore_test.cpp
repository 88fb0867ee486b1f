/*
 * Exercises the consensus state store end to end: changes are staged in a StagingArea, committed,
 * and read back either through the same store, whose cache may answer, or through a new store over
 * the same bucket, which has to go to the database. The helper store() stages and commits
 * additions, and committed() reads the stored set into a comparable map. The paging test also
 * covers the pruning point set of the pruning store, because both sets share one key encoding and
 * one paging contract. The remaining tests cover failed commits, tips, the import of a whole set
 * and the iterator's closed state.
 */
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/datastructures/storeutil/statestore_testing.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::datastructures::consensusstatestore {
namespace {

using model::StagingArea;
using namespace statetest;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;

class ConsensusStateStoreTest : public StateStoreTest {
 protected:
  // A new store over the same bucket starts with an empty cache, so what it returns shows what was
  // really written.
  std::unique_ptr<model::ConsensusStateStore> fresh() { return New(*bucket_, 10, true); }

  void store(const std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>& pairs) {
    StagingArea area;
    store_->StageVirtualUTXODiff(area, diff(pairs, {}));
    commit(area);
  }

  // VirtualUTXOs takes no staging area, so staged changes cannot show up here. The limit of 1000
  // is far above what these tests store, which makes one page the whole set.
  Set committed(model::ConsensusStateStore& s) {
    return asSet(*s.VirtualUTXOs(*manager_, {}, 1000));
  }

  // The initializer calls fresh(), which dereferences bucket_; this works because the base class
  // is constructed before this member.
  std::unique_ptr<model::ConsensusStateStore> store_ = fresh();
};

// These bytes are the database keys, so a change in the encoding would make stored entries
// unreachable. With index 0 the key is an outer tag and length (2 bytes), an inner tag and length
// (2) and the hash (32), 36 in total; a zero index is left out altogether.
TEST(UTXOSetKeysTest, OutpointKeysAreTheStoredOutpointEncoding) {
  auto zero = storeutil::SerializeOutpoint(outpoint(7, 0));
  ASSERT_EQ(zero.size(), 36u);
  EXPECT_EQ(std::vector<std::uint8_t>(zero.begin(), zero.begin() + 5),
            (std::vector<std::uint8_t>{0x0A, 0x22, 0x0A, 0x20, 7}));
  // A nonzero index adds a tag byte and a varint: 127 still fits one byte, giving 36 + 2 = 38.
  auto small = storeutil::SerializeOutpoint(outpoint(7, 127));
  ASSERT_EQ(small.size(), 38u);
  EXPECT_EQ(small[36], 0x10);
  EXPECT_EQ(small[37], 127);
  // 256 needs two varint bytes, low seven bits first: 0x80 holds 0 plus the continuation bit, and
  // 0x02 stands for 2 * 128.
  auto large = storeutil::SerializeOutpoint(outpoint(7, 256));
  ASSERT_EQ(large.size(), 39u);
  EXPECT_EQ(large[37], 0x80);
  EXPECT_EQ(large[38], 0x02);
  EXPECT_EQ(*storeutil::DeserializeOutpoint(large), outpoint(7, 256));
}

// Both stored UTXO sets page the same way: in key order, after the given
// outpoint, which must be stored.
struct pager {
  const char* name;
  // Writes the pairs through the store's own write path, so the keys being paged are the ones the
  // store itself builds.
  std::function<void(model::DBManager&, const model::DBBucket&,
                     const std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>&)>
      fill;
  // Returns at most the given number of pairs; an empty optional starts at the first key.
  std::function<util::errors::Result<std::vector<model::OutpointAndUTXOEntryPair>>(
      model::DBManager&, const model::DBBucket&, const std::optional<DomainOutpoint>&,
      std::int64_t)>
      page;
};

// Filling and paging each build their own store, so a page cannot be answered from the cache of
// the store that wrote it.
std::vector<pager> pagers() {
  return {
      {"virtual",
       [](model::DBManager& db, const model::DBBucket& b, const auto& pairs) {
         auto s = New(b, 10, true);
         StagingArea area;
         s->StageVirtualUTXODiff(area, diff(pairs, {}));
         // A failing ASSERT returns from the enclosing function, which therefore has to return
         // void. Here it ends the lambda, not the test that called it.
         ASSERT_TRUE(util::staging::CommitAllChanges(db, area).has_value());
       },
       [](model::DBManager& db, const model::DBBucket& b, const auto& from, std::int64_t limit) {
         return New(b, 10, true)->VirtualUTXOs(db, from, limit);
       }},
      {"pruning point",
       [](model::DBManager& db, const model::DBBucket& b, const auto& pairs) {
         // This set is written straight through the database manager, with no staging area and no
         // commit step.
         ASSERT_TRUE(pruningstore::New(b, 2, true)
                         ->UpdatePruningPointUTXOSet(db, *diff(pairs, {}))
                         .has_value());
       },
       [](model::DBManager& db, const model::DBBucket& b, const auto& from, std::int64_t limit) {
         return pruningstore::New(b, 2, true)->PruningPointUTXOs(db, from, limit);
       }},
  };
}

TEST_F(ConsensusStateStoreTest, PagesFollowKeyOrder) {
  for (const auto& p : pagers()) {
    SCOPED_TRACE(p.name);
    kv::testfixtures::TempLevelDB t;
    auto db = database::New(t.db);
    auto bucket = database::MakeBucket(std::vector<std::uint8_t>{0x01});
    std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>> pairs;
    // The indexes lie on both sides of the varint length change at 128 and are inserted in
    // descending order, so a correct result cannot come from insertion order.
    for (std::uint32_t index : {256u, 129u, 128u, 127u, 2u, 0u}) {
      pairs.emplace_back(outpoint(5, index), entry(index));
    }
    pairs.emplace_back(outpoint(9, 1), entry(1));
    pairs.emplace_back(outpoint(3, 4), entry(4));
    const auto& b = *bucket;
    p.fill(*db, b, pairs);

    auto all = *p.page(*db, b, std::nullopt, 100);
    std::vector<DomainOutpoint> order;
    for (const auto& pair : all) order.push_back(pair.Outpoint);
    // Key order is not numeric order, because the varint's low bits come first: 128 is 80 01, 256
    // is 80 02 and 129 is 81 01, so 256 sorts before 129. Index 0 leads its hash because its key
    // is a prefix of the others. Across transactions the hash bytes decide: 3, 5, 9.
    EXPECT_EQ(order, (std::vector<DomainOutpoint>{
                         outpoint(3, 4), outpoint(5, 0), outpoint(5, 2), outpoint(5, 127),
                         outpoint(5, 128), outpoint(5, 256), outpoint(5, 129), outpoint(9, 1)}));

    // Pages of 3, each after the last outpoint of the one before.
    std::vector<DomainOutpoint> paged;
    std::optional<DomainOutpoint> from;
    // Eight outpoints in pages of three come as 3, 3 and 2, and the fourth, empty page ends the
    // loop. The start is exclusive; if it were inclusive, the last outpoint would be returned
    // again and the loop would not end.
    for (;;) {
      auto page = *p.page(*db, b, from, 3);
      if (page.empty()) break;
      EXPECT_LE(page.size(), 3u);
      for (const auto& pair : page) paged.push_back(pair.Outpoint);
      from = page.back().Outpoint;
    }
    EXPECT_EQ(paged, order);

    // A limit of 0 gives an empty page, not an error.
    EXPECT_TRUE(p.page(*db, b, std::nullopt, 0)->empty());
    // Starting from the last stored outpoint is valid and simply finds nothing after it.
    EXPECT_TRUE(p.page(*db, b, outpoint(9, 1), 10)->empty());
    // Index 1 would fall between the stored 0 and 2, yet the call does not move on to the next
    // key: an unknown start is a not-found error.
    auto missing = p.page(*db, b, outpoint(5, 1), 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(database::IsNotFoundError(missing.error())) << missing.error().Message();
  }
}

// Covers the three ways a diff can touch an outpoint: removed, added, and replaced, and checks
// each while staged, after the commit, and from a store with an empty cache.
TEST_F(ConsensusStateStoreTest, StagedDiffReadsAsTheCommitWillStore) {
  const auto removed = outpoint(1, 0), added = outpoint(2, 0), replaced = outpoint(3, 0);
  store({{removed, entry(10)}, {replaced, entry(30, 1)}});

  StagingArea area;
  // The replaced outpoint is in both halves, with its old entry (30, score 1) removed and its new
  // one (31, score 2) added; reads must return the new one.
  store_->StageVirtualUTXODiff(area, diff({{added, entry(20)}, {replaced, entry(31, 2)}},
                                          {{removed, entry(10)}, {replaced, entry(30, 1)}}));
  EXPECT_TRUE(store_->IsStaged(area));

  struct row {
    DomainOutpoint outpoint;
    bool present;
    std::uint64_t amount;
  };
  const std::vector<row> rows = {{removed, false, 0}, {added, true, 20}, {replaced, true, 31}};
  // A removed outpoint reads as missing: from the staged diff by its own text,
  // once committed as a missing key.
  auto check = [&](model::ConsensusStateStore& s, StagingArea& a, const char* when,
                   const auto& missing) {
    SCOPED_TRACE(when);
    for (const auto& r : rows) {
      auto got = s.UTXOByOutpoint(*manager_, a, r.outpoint);
      EXPECT_EQ(*s.HasUTXOByOutpoint(*manager_, a, r.outpoint), r.present);
      if (r.present) {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ((*got)->Amount(), r.amount);
      } else {
        ASSERT_THAT(got, missing);
      }
    }
  };
  check(*store_, area, "staged", ErrorText("outpoint was not found"));
  EXPECT_EQ(store_->UTXOByOutpoint(*manager_, area, removed).error().Message(),
            "outpoint was not found");

  // The committed set is unchanged until the commit; the staged view is not.
  EXPECT_EQ(committed(*store_), (Set{{removed, {10, 1}}, {replaced, {30, 1}}}));
  // Unlike paging, the iterator takes the staging area and merges its diff into the committed
  // entries.
  auto it = std::move(store_->VirtualUTXOSetIterator(*manager_, area)).value();
  Set viewed;
  ASSERT_TRUE(storeutil::ForEachUTXO(*it, [&](const DomainOutpoint& o, const UTXOEntryPtr& e) {
                viewed[o] = {e->Amount(), e->BlockDAAScore()};
                return util::errors::Ok();
              }).has_value());
  ASSERT_TRUE(it->Close().has_value());
  EXPECT_EQ(viewed, (Set{{added, {20, 1}}, {replaced, {31, 2}}}));

  commit(area);
  // A new area has nothing staged, so from here on the answers come from the cache or the
  // database.
  StagingArea after;
  check(*store_, after, "committed, cached", ErrorIs(database::ErrNotFound()));
  auto gone = store_->UTXOByOutpoint(*manager_, after, removed);
  EXPECT_TRUE(database::IsNotFoundError(gone.error()));
  auto reopened = fresh();
  StagingArea fromDisk;
  check(*reopened, fromDisk, "committed, from the database", ErrorIs(database::ErrNotFound()));
  // The view was collected before the commit, so equality shows that the staged iterator predicted
  // exactly what was stored.
  EXPECT_EQ(committed(*reopened), viewed);
}

// The cache may change only once the batch has been written; otherwise it would serve entries the
// database does not hold, or miss ones it does.
TEST_F(ConsensusStateStoreTest, FailedCommitLeavesTheCacheAsItWas) {
  const auto kept = outpoint(1, 0), neverStored = outpoint(2, 0);
  store({{kept, entry(10)}});
  StagingArea read;
  ASSERT_TRUE(store_->UTXOByOutpoint(*manager_, read, kept).has_value());  // now cached

  faulty_->FailBatchWrites(true);
  StagingArea area;
  // The diff removes a cached entry and adds a new one, so a cache updated too early would give
  // itself away in either direction.
  store_->StageVirtualUTXODiff(area, diff({{neverStored, entry(20)}}, {{kept, entry(10)}}));
  store_->StageTips(area, {h(9)});
  EXPECT_THAT(util::staging::CommitAllChanges(*manager_, area),
              ErrorIs(kv::testfixtures::ErrInjectedFault()));
  // Writes work again before the reads, which should see the state from before the failed commit.
  faulty_->FailBatchWrites(false);

  StagingArea after;
  EXPECT_EQ((*store_->UTXOByOutpoint(*manager_, after, kept))->Amount(), 10u);
  EXPECT_TRUE(
      database::IsNotFoundError(store_->UTXOByOutpoint(*manager_, after, neverStored).error()));
  EXPECT_TRUE(database::IsNotFoundError(store_->Tips(after, *manager_).error()));
}

// Both directions are checked by changing the caller's vector after staging and the returned
// vector after reading.
TEST_F(ConsensusStateStoreTest, TipsAreCopiedInAndOut) {
  StagingArea empty;
  EXPECT_TRUE(database::IsNotFoundError(store_->Tips(empty, *manager_).error()));
  EXPECT_FALSE(store_->IsStaged(empty));

  StagingArea area;
  std::vector<DomainHash> tips = {h(2), h(1)};
  store_->StageTips(area, tips);
  tips.push_back(h(3));
  auto got = *store_->Tips(area, *manager_);
  EXPECT_EQ(got, (std::vector<DomainHash>{h(2), h(1)}));
  got.clear();
  EXPECT_EQ(store_->Tips(area, *manager_)->size(), 2u);
  commit(area);
  StagingArea later;
  // The tips come back in the order staged, h(2) before h(1), not sorted.
  EXPECT_EQ(*fresh()->Tips(later, *manager_), (std::vector<DomainHash>{h(2), h(1)}));

  StagingArea none;
  // An empty list is a value of its own: it counts as staged and is stored, so a later read
  // succeeds with no tips instead of failing as not found.
  store_->StageTips(none, {});
  EXPECT_TRUE(store_->IsStaged(none));
  commit(none);
  EXPECT_TRUE(fresh()->Tips(later, *manager_)->empty());
}

// The flag must be set before the import, so that an interrupted import can be recognised by
// HadStartedImportingPruningPointUTXOSet.
TEST_F(ConsensusStateStoreTest, ImportNeedsTheFlagAndReplacesTheWholeSet) {
  const auto old = outpoint(1, 0);
  store({{old, entry(10)}, {outpoint(1, 1), entry(11)}});
  StagingArea read;
  ASSERT_TRUE(store_->UTXOByOutpoint(*manager_, read, old).has_value());  // now cached

  auto imported =
      utils::utxo::NewUTXOCollection({{outpoint(4, 0), entry(40)}, {outpoint(4, 300), entry(41)}});
  auto it = imported->Iterator();
  // The refusal must leave both the stored set and the iterator untouched: the set still has two
  // entries, and the same iterator feeds the successful import below.
  auto refused = store_->ImportPruningPointUTXOSetIntoVirtualUTXOSet(*manager_, *it);
  EXPECT_EQ(refused.error().Message(),
            "cannot import pruning point UTXO set without calling "
            "StartImportingPruningPointUTXOSet first");
  EXPECT_EQ(committed(*store_).size(), 2u);

  ASSERT_TRUE(store_->StartImportingPruningPointUTXOSet(*manager_).has_value());
  EXPECT_TRUE(*store_->HadStartedImportingPruningPointUTXOSet(*manager_));
  ASSERT_TRUE(store_->ImportPruningPointUTXOSetIntoVirtualUTXOSet(*manager_, *it).has_value());
  EXPECT_TRUE(it->Close().has_value());  // left open for its owner
  // Outpoint (1, 1), which the import does not mention, is gone as well: the set is replaced, not
  // merged.
  EXPECT_EQ(committed(*store_), (Set{{outpoint(4, 0), {40, 1}}, {outpoint(4, 300), {41, 1}}}));
  StagingArea after;
  // This entry was cached before the import, so finding it missing shows that the cache was
  // dropped along with the stored set.
  EXPECT_TRUE(database::IsNotFoundError(store_->UTXOByOutpoint(*manager_, after, old).error()));
  ASSERT_TRUE(store_->FinishImportingPruningPointUTXOSet(*manager_).has_value());
  EXPECT_FALSE(*store_->HadStartedImportingPruningPointUTXOSet(*manager_));
}

// After Close, the calls that return a Result report the error, a second Close included, while
// First and Next throw.
TEST_F(ConsensusStateStoreTest, ClosedIteratorRefusesUse) {
  StagingArea area;
  auto it = std::move(store_->VirtualUTXOSetIterator(*manager_, area)).value();
  ASSERT_TRUE(it->Close().has_value());
  EXPECT_EQ(it->Close().error().Message(), "Tried using a closed utxoSetIterator");
  EXPECT_EQ(it->Get().error().Message(), "Tried using a closed utxoSetIterator");
  EXPECT_THROW(it->First(), util::errors::FatalError);
  EXPECT_THROW(it->Next(), util::errors::FatalError);
}

}  // namespace
}  // namespace domain::consensus::datastructures::consensusstatestore
