// Edge cases of the per-block stores beyond the shared suite: name spaces,
// unstaging, remembered absence, the reindex root, the two facts of the
// UTXO diff and DAA stores, copies, and stored values that do not decode.

#include <gtest/gtest.h>

#include <functional>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"
#include "domain/consensus/datastructures/multisetstore/multisetstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/datastructures/storetestutil/storetestutil.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"

namespace domain::consensus::datastructures {
namespace {

namespace kv = infrastructure::db::database;
namespace tu = storetestutil;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using tu::H;
using util::errors::Result;

// Counts the reads that reach the database.
class countingReader final : public DBReader {
 public:
  // Holds only a reference, so the wrapped reader must outlive this object.
  explicit countingReader(DBReader& inner) : inner_(inner) {}
  // Cursors pass through uncounted; the count covers Get and Has alone.
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& b) override {
    return inner_.Cursor(b);
  }
  Result<std::vector<std::uint8_t>> Get(const model::DBKey& k) override {
    ++reads;
    return inner_.Get(k);
  }
  Result<bool> Has(const model::DBKey& k) override {
    ++reads;
    return inner_.Has(k);
  }
  int reads = 0;

 private:
  DBReader& inner_;
};

// Every test gets its own temporary database and builds its stores under the same prefix bucket. A
// second store made with the same prefix therefore sees the first one's committed records but
// starts with an empty cache, which is how the tests tell cached values from stored ones.
class PerBlockStoresTest : public ::testing::Test {
 protected:
  // A failed ASSERT in a helper returns from the helper only, so the test body still runs on after
  // a failed commit.
  void commit(StagingArea& area) {
    auto r = util::staging::CommitAllChanges(*db_, area);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  template <typename T>
  static void expectNotFound(const Result<T>& r) {
    // Must be fatal: the next line calls error(), which is only meaningful when the result holds
    // no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(database::IsNotFoundError(r.error())) << r.error().Message();
  }

  // Declared before db_, whose initialiser uses t_.db; members are also destroyed in reverse
  // order, so db_ lets go of its handle first.
  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<model::DBManager> db_ = database::New(t_.db);
  std::shared_ptr<const model::DBBucket> prefix_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
};

// The last argument of Stage and Get picks the name space. Block 1 is staged under true only, and
// block 2 under both with scores 2 and 3, so a lookup in the wrong space shows up either as a
// found record or as the wrong score.
TEST_F(PerBlockStoresTest, GHOSTDAGNameSpacesAreIndependent) {
  auto store = ghostdagdatastore::New(*prefix_, 10, true);
  StagingArea area;
  store->Stage(area, H(1), tu::GHOSTDAGData(1), true);
  store->Stage(area, H(2), tu::GHOSTDAGData(2), false);
  store->Stage(area, H(2), tu::GHOSTDAGData(3), true);
  // The separation must already hold inside the area, before anything is written.
  expectNotFound(store->Get(*db_, area, H(1), false));
  commit(area);

  for (int pass = 0; pass < 2; ++pass) {  // from the cache, then from the database
    StagingArea fresh;
    expectNotFound(store->Get(*db_, fresh, H(1), false));
    EXPECT_EQ((*store->Get(*db_, fresh, H(1), true))->BlueScore(), 1u);
    EXPECT_EQ((*store->Get(*db_, fresh, H(2), false))->BlueScore(), 2u);
    EXPECT_EQ((*store->Get(*db_, fresh, H(2), true))->BlueScore(), 3u);
    // The new store has an empty cache, so the second pass has to read what the commit wrote.
    store = ghostdagdatastore::New(*prefix_, 10, true);
  }
}

// Staged changes are dropped in two stores sharing one area, with the GHOSTDAG store holding a
// record in each of its name spaces. Both must then look untouched, in the area and in the
// database.
TEST_F(PerBlockStoresTest, UnstageAllDiscardsTheArea) {
  auto relations = blockrelationstore::New(*prefix_, 10, true);
  auto ghostdag = ghostdagdatastore::New(*prefix_, 10, true);
  StagingArea area;
  relations->StageBlockRelation(area, H(1), tu::Relations(1));
  ghostdag->Stage(area, H(1), tu::GHOSTDAGData(1), false);
  ghostdag->Stage(area, H(1), tu::GHOSTDAGData(1), true);
  relations->UnstageAll(area);
  ghostdag->UnstageAll(area);
  EXPECT_FALSE(relations->IsStaged(area));
  EXPECT_FALSE(ghostdag->IsStaged(area));
  EXPECT_FALSE(*relations->Has(*db_, area, H(1)));
  expectNotFound(ghostdag->Get(*db_, area, H(1), true));
  // Committing the emptied area must write nothing. The lookups below go through new stores, so a
  // leftover record could not be hidden by a cache.
  commit(area);
  StagingArea fresh;
  expectNotFound(blockrelationstore::New(*prefix_, 10, true)->BlockRelation(*db_, fresh, H(1)));
  expectNotFound(ghostdagdatastore::New(*prefix_, 10, true)->Get(*db_, fresh, H(1), false));
}

TEST_F(PerBlockStoresTest, ReachabilityAbsenceIsRemembered) {
  auto store = reachabilitydatastore::New(*prefix_, 10, true);
  countingReader reader(*db_);
  {
    // The first lookup gets an area of its own. What the second lookup remembers must therefore
    // live in the store, not in the staging area.
    StagingArea area;
    auto first = store->ReachabilityData(reader, area, H(1));
    expectNotFound(first);
    // The database's own error, as the database gives it.
    auto key = prefix_->Bucket(storeutil::NameBytes("reachability-data"))->Key(H(1).Bytes());
    EXPECT_EQ(first.error().Message(), db_->Get(*key).error().Message());
  }
  StagingArea area;
  auto second = store->ReachabilityData(reader, area, H(1));
  expectNotFound(second);
  // The wording differs from the database's message compared above, which shows that this error
  // was built from the remembered absence. It still has to satisfy IsNotFoundError, because
  // callers test for that and not for the text.
  EXPECT_EQ(second.error().Message(), "reachability data not found: not found");
  EXPECT_FALSE(*store->HasReachabilityData(reader, area, H(1)));
  // Three lookups, one read: only the first reached the database.
  EXPECT_EQ(reader.reads, 1);

  // A staged record wins over the mark; its commit replaces the mark.
  store->StageReachabilityData(area, H(1), tu::Reachability(1));
  EXPECT_TRUE(*store->HasReachabilityData(reader, area, H(1)));
  // The commit writes through db_, not through the counting reader, so it cannot change the count.
  commit(area);
  StagingArea fresh;
  EXPECT_TRUE((*store->ReachabilityData(reader, fresh, H(1)))->Equal(tu::Reachability(1).get()));
  // Still one read: the record came from the store's cache, so the commit must have put it there
  // in place of the absence mark.
  EXPECT_EQ(reader.reads, 1);
}

// With a cache size of 0 there is nowhere to keep an absence mark, so each of the two lookups
// costs a read.
TEST_F(PerBlockStoresTest, ReachabilityWithoutCacheRemembersNothing) {
  auto store = reachabilitydatastore::New(*prefix_, 0, false);
  countingReader reader(*db_);
  StagingArea area;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(*store->HasReachabilityData(reader, area, H(1)));
  EXPECT_EQ(reader.reads, 2);
}

// The reindex root is a single value with no block hash in its key. It is checked when absent,
// when staged, when held by the store after the commit, and when read by a new store.
TEST_F(PerBlockStoresTest, ReachabilityReindexRoot) {
  auto store = reachabilitydatastore::New(*prefix_, 10, true);
  StagingArea area;
  expectNotFound(store->ReachabilityReindexRoot(*db_, area));
  // A failed read must not leave the area looking as if it had changes to commit.
  EXPECT_FALSE(store->IsStaged(area));
  store->StageReachabilityReindexRoot(area, H(7));
  EXPECT_TRUE(store->IsStaged(area));
  EXPECT_EQ(*store->ReachabilityReindexRoot(*db_, area), H(7));
  commit(area);

  countingReader reader(*db_);
  StagingArea fresh;
  EXPECT_EQ(*store->ReachabilityReindexRoot(reader, fresh), H(7));
  // No reads at all: the store that took part in the commit keeps the root in memory. The new
  // store below has no such copy and must find it in the database.
  EXPECT_EQ(reader.reads, 0);
  EXPECT_EQ(*reachabilitydatastore::New(*prefix_, 10, true)->ReachabilityReindexRoot(*db_, fresh),
            H(7));
}

// The record is rejected by an exception at the moment of staging, not by an error result at
// commit.
TEST_F(PerBlockStoresTest, ReachabilityRecordWithoutIntervalIsFatal) {
  auto store = reachabilitydatastore::New(*prefix_, 10, true);
  StagingArea area;
  EXPECT_THROW(
      store->StageReachabilityData(area, H(1), utils::reachabilitydata::EmptyReachabilityData()),
      util::errors::FatalError);
}

TEST_F(PerBlockStoresTest, UTXODiffChildIsOptional) {
  auto store = utxodiffstore::New(*prefix_, 10, true);
  StagingArea area;
  store->Stage(area, H(1), tu::Diff(1), std::nullopt);
  expectNotFound(store->UTXODiffChild(*db_, area, H(1)));
  EXPECT_FALSE(*store->HasUTXODiffChild(*db_, area, H(1)));
  // An absent child leaves the one staged before in place.
  store->Stage(area, H(2), tu::Diff(1), H(9));
  // This second call replaces the diff but says nothing about the child. After the commit block 2
  // must have diff 2 together with child H(9), so a missing child means "leave as is" and not
  // "remove".
  store->Stage(area, H(2), tu::Diff(2), std::nullopt);
  commit(area);

  StagingArea fresh;
  // A new store, so the answers below come from the database and not from a cache filled by the
  // commit.
  auto reopened = utxodiffstore::New(*prefix_, 10, true);
  expectNotFound(reopened->UTXODiffChild(*db_, fresh, H(1)));
  EXPECT_EQ(*reopened->UTXODiffChild(*db_, fresh, H(2)), H(9));
  EXPECT_EQ((*reopened->UTXODiff(*db_, fresh, H(2)))->String(), tu::Diff(2)->String());
}

// Delete takes both facts of a block, whatever was staged before it.
TEST_F(PerBlockStoresTest, DeleteRemovesBothFacts) {
  auto diffs = utxodiffstore::New(*prefix_, 10, true);
  auto daa = daablocksstore::New(*prefix_, 10, 10, true);
  StagingArea first;
  diffs->Stage(first, H(1), tu::Diff(1), H(2));
  daa->StageDAAScore(first, H(1), 5);
  daa->StageBlockDAAAddedBlocks(first, H(1), {H(3)});
  commit(first);

  // Block 1 now has committed facts and, for the diff store, a newer staged version as well. The
  // deletion must beat both: if the staged diff were still written at commit, the block would come
  // back.
  StagingArea second;
  diffs->Stage(second, H(1), tu::Diff(2), H(4));  // staged, then deleted
  diffs->Delete(second, H(1));
  daa->Delete(second, H(1));
  // A deletion is pending work, so it counts as staged even though no new value is waiting.
  EXPECT_TRUE(diffs->IsStaged(second));
  EXPECT_TRUE(daa->IsStaged(second));
  EXPECT_EQ(*daa->DAAScore(*db_, second, H(1)), 5u);  // until the commit
  commit(second);

  for (int pass = 0; pass < 2; ++pass) {  // caches, then a fresh store
    StagingArea fresh;
    expectNotFound(diffs->UTXODiff(*db_, fresh, H(1)));
    expectNotFound(diffs->UTXODiffChild(*db_, fresh, H(1)));
    EXPECT_FALSE(*diffs->HasUTXODiffChild(*db_, fresh, H(1)));
    expectNotFound(daa->DAAScore(*db_, fresh, H(1)));
    expectNotFound(daa->DAAAddedBlocks(*db_, fresh, H(1)));
    // Replacing both stores empties their caches, so the second pass checks that the records are
    // gone from the database too.
    diffs = utxodiffstore::New(*prefix_, 10, true);
    daa = daablocksstore::New(*prefix_, 10, 10, true);
  }
}

TEST_F(PerBlockStoresTest, MutableValuesAreCopiedInAndOut) {
  auto multisets = multisetstore::New(*prefix_, 10, true);
  auto acceptance = acceptancedatastore::New(*prefix_, 10, true);
  // The expected values are built separately from the staged ones, so the changes made below
  // cannot reach them.
  const auto wantHash = tu::MultisetOf(1)->Hash();
  const auto wantData = tu::Acceptance(1);
  StagingArea area;
  auto multiset = tu::MultisetOf(1);
  auto data = tu::Acceptance(1);
  multisets->Stage(area, H(1), *multiset);
  acceptance->Stage(area, H(1), data);
  const std::uint8_t extra[] = {0xee};
  // The caller changes its own objects after staging. The fee sits behind pointers inside the
  // vector, so copying the vector alone would still share it; the store has to copy deeply.
  multiset->Add(extra);
  data[0]->TransactionAcceptanceData[0]->Fee = 99;

  for (int pass = 0; pass < 2; ++pass) {  // staged, then cached
    auto gotMultiset = std::move(multisets->Get(*db_, area, H(1))).value();
    auto gotData = std::move(acceptance->Get(*db_, area, H(1))).value();
    EXPECT_EQ(gotMultiset->Hash(), wantHash);
    EXPECT_TRUE(model::externalapi::AcceptanceDataEqual(gotData, wantData));
    // Now the returned objects are changed. If the first pass had handed out the store's own
    // value, the second pass would see the extra element or the fee of 99.
    gotMultiset->Add(extra);
    gotData[0]->TransactionAcceptanceData[0]->Fee = 99;
    if (pass == 0) commit(area);
  }
}

// Stored values that do not decode fail the read with the decoder's error.
TEST_F(PerBlockStoresTest, UndecodableValues) {
  using Bytes = std::vector<std::uint8_t>;
  // Builds a protobuf message with one length-delimited field: tag 0x0a, a length byte, then n
  // filler bytes. For n = 31 that is 33 bytes in all. One length byte is enough only while n is
  // below 128.
  auto dbHash = [](size_t n) {
    Bytes b = {0x0a, static_cast<std::uint8_t>(n)};
    b.resize(2 + n, 0x11);
    return b;
  };
  // The length is a two-byte varint: 0xff gives 127 and 0x02 gives 2 * 128 = 256, together 383.
  // With the tag that makes a 3-byte header.
  Bytes multiset = {0x0a, 0xff, 0x02};  // a 383-byte bytes field
  multiset.resize(3 + 383, 0x01);
  auto finality = finalitystore::New(*prefix_, 10, true);
  auto roots = mergedepthrootstore::New(*prefix_, 10, true);
  auto daa = daablocksstore::New(*prefix_, 10, 10, true);
  auto multisets = multisetstore::New(*prefix_, 10, true);
  auto diffs = utxodiffstore::New(*prefix_, 10, true);
  auto reachability = reachabilitydatastore::New(*prefix_, 10, true);
  auto relations = blockrelationstore::New(*prefix_, 10, true);

  // A read that wrongly succeeds yields a text that matches no expected message, so the case fails
  // by comparison without calling error() on a value.
  auto message = [](const auto& r) -> std::string {
    return r.has_value() ? "<no error>" : r.error().Message();
  };
  struct Case {
    const char* name;
    const char* bucket;  // nullptr: the reindex root key
    // Lets two cases share a bucket under different keys, as the two DAA score cases do. The
    // reindex root case ignores it.
    std::uint8_t block;
    Bytes value;
    std::function<std::string(StagingArea&)> read;
    std::string want;
  };
  // The first group stores bare bytes, so the size itself is wrong: 33 bytes of added blocks leave
  // a remainder of 1 when divided by 32. The diff child, the reindex root and the multiset are
  // well-formed messages whose field has the wrong length, so they pass the message decoder and
  // fail at the length check. The relations value announces 0x20 = 32 bytes but carries one, so
  // the message decoder itself fails.
  const Case cases[] = {
      {"finality point of 31 bytes", "finality-points", 1, Bytes(31, 1),
       [&](StagingArea& a) { return message(finality->FinalityPoint(*db_, a, H(1))); },
       "invalid hash size. Want: 32, got: 31"},
      {"merge depth root of 33 bytes", "merge-depth-roots", 1, Bytes(33, 1),
       [&](StagingArea& a) { return message(roots->MergeDepthRoot(*db_, a, H(1))); },
       "invalid hash size. Want: 32, got: 33"},
      {"DAA score of 7 bytes", "daa-score", 1, Bytes(7, 1),
       [&](StagingArea& a) { return message(daa->DAAScore(*db_, a, H(1))); },
       "the given value is 7 bytes so it cannot be deserialized into uint64"},
      {"DAA score of 9 bytes", "daa-score", 2, Bytes(9, 1),
       [&](StagingArea& a) { return message(daa->DAAScore(*db_, a, H(2))); },
       "the given value is 9 bytes so it cannot be deserialized into uint64"},
      {"added blocks of 33 bytes", "daa-added-blocks", 1, Bytes(33, 1),
       [&](StagingArea& a) { return message(daa->DAAAddedBlocks(*db_, a, H(1))); },
       "The length of hashBytes is not divisible by externalapi.DomainHashSize (32)"},
      {"multiset of 383 bytes", "multisets", 1, multiset,
       [&](StagingArea& a) { return message(multisets->Get(*db_, a, H(1))); },
       "mutliset bytes expected to be in length of 384 but got 383"},
      {"UTXO diff child of 31 bytes", "utxo-diff-children", 1, dbHash(31),
       [&](StagingArea& a) { return message(diffs->UTXODiffChild(*db_, a, H(1))); },
       "invalid hash size. Want: 32, got: 31"},
      {"reindex root of 31 bytes", nullptr, 1, dbHash(31),
       [&](StagingArea& a) { return message(reachability->ReachabilityReindexRoot(*db_, a)); },
       "invalid hash size. Want: 32, got: 31"},
      {"truncated relations", "block-relations", 1, Bytes{0x0a, 0x20, 0x01},
       [&](StagingArea& a) { return message(relations->BlockRelation(*db_, a, H(1))); },
       "failed to decode stored block relations"},
  };
  for (const Case& c : cases) {
    const std::string_view name = c.bucket ? c.bucket : "reachability-reindex-root";
    // Block records sit in a named bucket under the block's hash, while the reindex root sits
    // directly under the prefix.
    auto key = c.bucket ? prefix_->Bucket(storeutil::NameBytes(name))->Key(H(c.block).Bytes())
                        : prefix_->Key(storeutil::NameBytes(name));
    // Written straight to the database, past the stores, so that no cache knows of the value.
    ASSERT_TRUE(db_->Put(*key, c.value).has_value());
    for (int read = 0; read < 2; ++read) {  // nothing was cached
      StagingArea area;
      EXPECT_EQ(c.read(area), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace domain::consensus::datastructures
