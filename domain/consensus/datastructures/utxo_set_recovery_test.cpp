// The multi-step UTXO set updates, stopped after every possible number of
// writes and then recovered the way start-up does, on the database closed and
// opened again: the result must be the one of an uninterrupted run, with the
// flag key gone. And the same steps over a damaged table: they fail with the
// damage and leave the flags that make start-up run them again.

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/statestore_testing.h"
#include "domain/consensus/datastructures/storeutil/walk.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::datastructures {
namespace {

using model::StagingArea;
using util::errors::Result;
using namespace statetest;
using util::testutil::ErrorIs;

using Pairs = std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>;

// One node's stores over the database; a new one stands for a restart.
struct node {
  explicit node(const model::DBBucket& bucket)
      : state(consensusstatestore::New(bucket, 4, true)),
        pruning(pruningstore::New(bucket, 2, true)) {}
  std::unique_ptr<model::ConsensusStateStore> state;
  std::unique_ptr<model::PruningStore> pruning;
};

class UTXOSetRecoveryTest : public StateStoreTest {
 protected:
  Set virtualSet(node& n) { return asSet(*n.state->VirtualUTXOs(*manager_, {}, 1000)); }
  Set pruningPointSet(node& n) { return asSet(*n.pruning->PruningPointUTXOs(*manager_, {}, 1000)); }

  // A fresh database with old virtual and pruning point sets and an imported
  // set that differs from both.
  void seed() {
    node n(*bucket_);
    StagingArea area;
    n.state->StageVirtualUTXODiff(area, diff({{outpoint(1, 0), entry(10)},
                                              {outpoint(1, 1), entry(11)},
                                              {outpoint(2, 0), entry(20)}},
                                             {}));
    commit(area);
    ASSERT_TRUE(
        n.pruning
            ->UpdatePruningPointUTXOSet(
                *manager_, *diff({{outpoint(1, 0), entry(10)}, {outpoint(3, 0), entry(30)}}, {}))
            .has_value());
    auto tx = std::move(manager_->Begin()).value();
    ASSERT_TRUE(n.pruning
                    ->AppendImportedPruningPointUTXOs(*tx, {{outpoint(1, 0), entry(12, 2)},
                                                            {outpoint(4, 0), entry(40)},
                                                            {outpoint(4, 200), entry(41)}})
                    .has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    // Cache some of what the import replaces.
    StagingArea read;
    ASSERT_TRUE(n.state->UTXOByOutpoint(*manager_, read, outpoint(1, 0)).has_value());
  }

  // A consensus of its own in the same database, for the next run.
  void reset(int run) {
    bucket_ = database::MakeBucket(std::vector<std::uint8_t>{static_cast<std::uint8_t>(run)});
  }

  // The steps after the flag is raised; what start-up runs again.
  Result<void> importSteps(node& n) {
    QEL_ASSIGN_OR_RETURN(auto it, n.pruning->ImportedPruningPointUTXOIterator(*manager_));
    auto imported = n.state->ImportPruningPointUTXOSetIntoVirtualUTXOSet(*manager_, *it);
    auto closed = it->Close();
    QEL_RETURN_IF_ERROR(imported);
    QEL_RETURN_IF_ERROR(closed);
    QEL_RETURN_IF_ERROR(n.pruning->CommitImportedPruningPointUTXOSet(*manager_));
    return n.state->FinishImportingPruningPointUTXOSet(*manager_);
  }

  // The whole import: the flag goes in with the new pruning point's staged
  // data, in one transaction.
  Result<void> importAll(node& n) {
    StagingArea area;
    QEL_RETURN_IF_ERROR(n.pruning->StagePruningPointByIndex(*manager_, area, h(50), 0));
    QEL_ASSIGN_OR_RETURN(auto tx, manager_->Begin());
    QEL_RETURN_IF_ERROR(area.Commit(*tx));
    QEL_RETURN_IF_ERROR(n.state->StartImportingPruningPointUTXOSet(*tx));
    QEL_RETURN_IF_ERROR(tx->Commit());
    return importSteps(n);
  }

  Result<void> recoverImport(node& n) {
    QEL_ASSIGN_OR_RETURN(bool started, n.state->HadStartedImportingPruningPointUTXOSet(*manager_));
    return started ? importSteps(n) : importAll(n);
  }

  const std::shared_ptr<const model::externalapi::UTXODiff> pruningPointDiff_ = diff(
      {{outpoint(3, 0), entry(31, 2)}, {outpoint(5, 0), entry(50)}, {outpoint(5, 300), entry(51)}},
      {{outpoint(3, 0), entry(30)}, {outpoint(1, 0), entry(10)}});

  Result<void> updateSteps(node& n) {
    QEL_RETURN_IF_ERROR(n.pruning->UpdatePruningPointUTXOSet(*manager_, *pruningPointDiff_));
    return n.pruning->FinishUpdatingPruningPointUTXOSet(*manager_);
  }

  // Moving the pruning point: the new point and the flag commit together.
  Result<void> updateAll(node& n) {
    StagingArea area;
    QEL_RETURN_IF_ERROR(n.pruning->StagePruningPoint(*manager_, area, h(60)));
    n.pruning->StageStartUpdatingPruningPointUTXOSet(area);
    QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(*manager_, area));
    return updateSteps(n);
  }

  Result<void> recoverUpdate(node& n) {
    QEL_ASSIGN_OR_RETURN(bool started, n.pruning->HadStartedUpdatingPruningPointUTXOSet(*manager_));
    return started ? updateSteps(n) : updateAll(n);
  }
};

// For every k, the k-th write of the run fails (the crash) and a restarted
// node recovers. The uninterrupted run fixes the number of writes to cover.
TEST_F(UTXOSetRecoveryTest, ImportSurvivesACrashAfterEveryWrite) {
  const Set imported = {
      {outpoint(1, 0), {12, 2}}, {outpoint(4, 0), {40, 1}}, {outpoint(4, 200), {41, 1}}};
  seed();
  const int before = faulty_->Writes();
  {
    node n(*bucket_);
    ASSERT_TRUE(importAll(n).has_value());
  }
  const int total = faulty_->Writes() - before;
  ASSERT_GT(total, 10);

  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    reset(k);
    seed();
    faulty_->FailNthWrite(k);
    {
      node crashed(*bucket_);
      ASSERT_THAT(importAll(crashed), ErrorIs(kv::testfixtures::ErrInjectedFault()));
    }
    reopen();
    node restarted(*bucket_);
    auto recovered = recoverImport(restarted);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().Message();

    EXPECT_EQ(virtualSet(restarted), imported);
    EXPECT_EQ(pruningPointSet(restarted), imported);
    EXPECT_FALSE(*restarted.state->HadStartedImportingPruningPointUTXOSet(*manager_));
    StagingArea area;
    EXPECT_EQ(*restarted.pruning->PruningPoint(*manager_, area), h(50));
    // Reads agree with the listing, whatever was cached before the crash.
    EXPECT_EQ((*restarted.state->UTXOByOutpoint(*manager_, area, outpoint(1, 0)))->Amount(), 12u);
    EXPECT_TRUE(database::IsNotFoundError(
        restarted.state->UTXOByOutpoint(*manager_, area, outpoint(2, 0)).error()));
  }
}

TEST_F(UTXOSetRecoveryTest, PruningPointUpdateSurvivesACrashAfterEveryWrite) {
  const Set updated = {
      {outpoint(3, 0), {31, 2}}, {outpoint(5, 0), {50, 1}}, {outpoint(5, 300), {51, 1}}};
  seed();
  const int before = faulty_->Writes();
  {
    node n(*bucket_);
    ASSERT_TRUE(updateAll(n).has_value());
    EXPECT_EQ(pruningPointSet(n), updated);
  }
  const int total = faulty_->Writes() - before;
  ASSERT_GT(total, 5);

  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    reset(k);
    seed();
    faulty_->FailNthWrite(k);
    {
      node crashed(*bucket_);
      ASSERT_THAT(updateAll(crashed), ErrorIs(kv::testfixtures::ErrInjectedFault()));
    }
    reopen();
    node restarted(*bucket_);
    auto recovered = recoverUpdate(restarted);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().Message();
    EXPECT_EQ(pruningPointSet(restarted), updated);
    EXPECT_FALSE(*restarted.pruning->HadStartedUpdatingPruningPointUTXOSet(*manager_));
    StagingArea area;
    EXPECT_EQ(*restarted.pruning->CurrentPruningPointIndex(*manager_, area), 0u);
    EXPECT_EQ(*restarted.pruning->PruningPoint(*manager_, area), h(60));
  }
}

TEST_F(UTXOSetRecoveryTest, LostBatchOfTheFirstStepMeansNothingStarted) {
  const Set imported = {
      {outpoint(1, 0), {12, 2}}, {outpoint(4, 0), {40, 1}}, {outpoint(4, 200), {41, 1}}};
  seed();
  faulty_->FailBatchWrites(true);
  {
    node crashed(*bucket_);
    ASSERT_THAT(importAll(crashed), ErrorIs(kv::testfixtures::ErrInjectedFault()));
    ASSERT_THAT(updateAll(crashed), ErrorIs(kv::testfixtures::ErrInjectedFault()));
  }
  reopen();
  node restarted(*bucket_);
  EXPECT_FALSE(*restarted.state->HadStartedImportingPruningPointUTXOSet(*manager_));
  EXPECT_FALSE(*restarted.pruning->HadStartedUpdatingPruningPointUTXOSet(*manager_));
  EXPECT_EQ(virtualSet(restarted).size(), 3u);  // untouched
  ASSERT_TRUE(recoverImport(restarted).has_value());
  EXPECT_EQ(virtualSet(restarted), imported);
}

// Enough entries under one transaction ID to fill many table blocks.
Pairs many(std::uint8_t tx, std::uint32_t n) {
  Pairs out;
  for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(outpoint(tx, i), entry(1000 + i));
  return out;
}

template <typename T>
void expectDamage(const Result<T>& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("Corruption: block checksum mismatch", 0), 0u)
      << got.error().Message();
}

// Walks the whole iterator through the shared helper.
Result<void> walkAll(std::unique_ptr<model::ReadOnlyUTXOSetIterator> it) {
  return storeutil::WalkThenClose(*it, [](model::ReadOnlyUTXOSetIterator& at) -> Result<void> {
    QEL_RETURN_IF_ERROR(at.Get());
    return util::errors::Ok();
  });
}

TEST_F(UTXOSetRecoveryTest, DamagedImportedSetStopsTheImportWithItsFlagsKept) {
  {
    node n(*bucket_);
    auto tx = std::move(manager_->Begin()).value();
    ASSERT_TRUE(n.pruning
                    ->AppendImportedPruningPointUTXOs(
                        *tx,
                        [] {
                          std::vector<model::externalapi::OutpointAndUTXOEntryPair> out;
                          for (auto& [o, e] : many(7, 600)) out.push_back({o, e});
                          return out;
                        }())
                    .has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    ASSERT_TRUE(n.state->StartImportingPruningPointUTXOSet(*manager_).has_value());
  }
  damageTables();

  node n(*bucket_);
  expectDamage(importSteps(n));
  EXPECT_TRUE(*n.state->HadStartedImportingPruningPointUTXOSet(*manager_));
  expectDamage(n.pruning->CommitImportedPruningPointUTXOSet(*manager_));
  expectDamage(n.pruning->ClearImportedPruningPointUTXOs(*manager_));
  expectDamage(walkAll(std::move(n.pruning->ImportedPruningPointUTXOIterator(*manager_)).value()));
  // Start-up runs the import again and fails the same way: nothing is taken
  // for done.
  reopen();
  node restarted(*bucket_);
  EXPECT_TRUE(*restarted.state->HadStartedImportingPruningPointUTXOSet(*manager_));
  expectDamage(recoverImport(restarted));
  EXPECT_TRUE(*restarted.state->HadStartedImportingPruningPointUTXOSet(*manager_));
}

TEST_F(UTXOSetRecoveryTest, DamagedVirtualSetFailsEveryWalk) {
  {
    node n(*bucket_);
    StagingArea area;
    n.state->StageVirtualUTXODiff(area, diff(many(7, 600), {}));
    commit(area);
    ASSERT_TRUE(n.state->StartImportingPruningPointUTXOSet(*manager_).has_value());
  }
  damageTables();

  node n(*bucket_);
  expectDamage(n.state->VirtualUTXOs(*manager_, {}, 1000));
  StagingArea plain;
  expectDamage(walkAll(std::move(n.state->VirtualUTXOSetIterator(*manager_, plain)).value()));
  // Through the staged diff's iterator too.
  StagingArea staged;
  n.state->StageVirtualUTXODiff(staged, diff({{outpoint(9, 0), entry(9)}}, {}));
  expectDamage(walkAll(std::move(n.state->VirtualUTXOSetIterator(*manager_, staged)).value()));
  // The import first clears the old set: the clearing walk fails too.
  auto source = std::move(n.pruning->ImportedPruningPointUTXOIterator(*manager_)).value();
  expectDamage(n.state->ImportPruningPointUTXOSetIntoVirtualUTXOSet(*manager_, *source));
  EXPECT_TRUE(source->Close().has_value());
  EXPECT_TRUE(*n.state->HadStartedImportingPruningPointUTXOSet(*manager_));
}

TEST_F(UTXOSetRecoveryTest, DamagedPruningPointSetFailsItsWalks) {
  {
    node n(*bucket_);
    ASSERT_TRUE(
        n.pruning->UpdatePruningPointUTXOSet(*manager_, *diff(many(7, 600), {})).has_value());
  }
  damageTables();

  node n(*bucket_);
  expectDamage(n.pruning->PruningPointUTXOs(*manager_, {}, 1000));
  expectDamage(walkAll(std::move(n.pruning->PruningPointUTXOIterator(*manager_)).value()));
  // A page from an outpoint before the damage reads up to it, then fails.
  expectDamage(n.pruning->PruningPointUTXOs(*manager_, outpoint(7, 0), 1000));
  // Paging never passes the damage either.
  auto first = n.pruning->PruningPointUTXOs(*manager_, {}, 10);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 10u);
}

}  // namespace
}  // namespace domain::consensus::datastructures
