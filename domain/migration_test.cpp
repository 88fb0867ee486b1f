// The rebuild of a database in the older layout at start-up: a DAG mined by
// an instance in that layout comes back, after New, as the same DAG on the
// other prefix, with the old data gone; a start stopped at a failed write is
// finished by the next one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "domain/domain.h"
#include "domain/domain_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using consensus::testharness::Backing;
using consensus::testharness::Harness;
using consensus::testharness::HarnessOptions;
using util::testutil::HasValue;
using util::testutil::IsOk;

// Small finality and merge set limits keep the pruning depth near 100.
consensus::Config migrationConfig() {
  consensus::Config config = testConfig();
  auto& p = config.Params;
  p.K = 3;
  p.MergeSetSizeLimit = 6;
  p.MergeDepth = 10;
  p.FinalityDuration = 10 * p.TargetTimePerBlock;
  return config;
}

struct olderDatabase {
  std::unique_ptr<Harness> harness;
  consensusState state;
  externalapi::DomainHash pruningPoint;
};

// Mines in the older layout until the pruning point has moved (or, with
// `blocks`, that many blocks), ending on two tips; closes the database.
void mineOlder(olderDatabase& out, std::optional<int> blocks) {
  HarnessOptions options;
  options.params = migrationConfig().Params;
  options.backing = Backing::kTempFolder;
  options.olderLayout = true;
  out.harness = std::make_unique<Harness>(options);
  Harness& h = *out.harness;
  for (int i = 0; i < 600; ++i) {
    if (blocks && i >= *blocks) break;
    if (!blocks && i > 0 && i % 20 == 0) {
      auto pp = h.Consensus().PruningPoint();
      ASSERT_THAT(pp, IsOk());
      if (*pp != h.GenesisHash()) break;
    }
    std::vector<std::shared_ptr<externalapi::DomainTransaction>> txs;
    if (i % 7 == 3) {
      auto spendable = h.Spendable();
      ASSERT_THAT(spendable, IsOk());
      if (!spendable->empty()) {
        txs.push_back(std::make_shared<externalapi::DomainTransaction>(
            h.Spend({spendable->front()}, 2, 100)));
      }
    }
    ASSERT_THAT(h.MineAndInsert(txs), IsOk()) << i;
  }
  auto wide = h.BuildWide({{}, {}});
  ASSERT_THAT(wide, IsOk());
  for (const auto& block : *wide) ASSERT_THAT(h.Insert(block), IsOk());
  auto state = stateOf(h.Consensus());
  ASSERT_THAT(state, IsOk());
  out.state = *state;
  ASSERT_EQ(out.state.tips.size(), 2u);
  auto pp = h.Consensus().PruningPoint();
  ASSERT_THAT(pp, IsOk());
  out.pruningPoint = *pp;
  if (!blocks) {
    ASSERT_NE(out.pruningPoint, h.GenesisHash());
  }
  ASSERT_THAT(h.Close(), IsOk());
}

void expectMigrated(node& n, const olderDatabase& older) {
  EXPECT_EQ(n.active(), 1);
  EXPECT_EQ(n.inactive(), std::nullopt);
  EXPECT_EQ(n.keysUnder(0), 0u);
  EXPECT_THAT(stateOf(*n.d->Consensus()), HasValue(older.state));
  EXPECT_THAT(n.d->Consensus()->PruningPoint(), HasValue(older.pruningPoint));
}

// The instance that asks for migration serves as the syncer: its pruning
// point proof reads every level's reachability tree, which the older layout
// keeps per level.
void expectTheSyncerBuildsItsProof(const std::string& folder) {
  node n(folder);
  auto made = consensus::NewConsensus(*testOptions().factory, migrationConfig(), n.db, 0, nullptr);
  ASSERT_THAT(made, IsOk());
  ASSERT_TRUE(made->ShouldMigrate);
  ASSERT_THAT(made->Consensus->BuildPruningPointProof(), IsOk());
}

TEST(MigrationTest, AMovedPruningPointIsRebuiltOnTheOtherPrefix) {
  olderDatabase older;
  mineOlder(older, std::nullopt);
  if (HasFatalFailure()) return;
  expectTheSyncerBuildsItsProof(older.harness->DatabasePath());
  if (HasFatalFailure()) return;
  node n(older.harness->DatabasePath());
  auto started = n.start(testOptions(), migrationConfig());
  ASSERT_THAT(started, IsOk());
  expectMigrated(n, older);

  // Reopened, the new layout asks for nothing more.
  n.reopen();
  ASSERT_THAT(n.start(testOptions(), migrationConfig()), IsOk());
  expectMigrated(n, older);
}

TEST(MigrationTest, AtTheGenesisNothingIsCopied) {
  olderDatabase older;
  mineOlder(older, 12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(older.pruningPoint, older.harness->GenesisHash());
  node n(older.harness->DatabasePath());
  auto started = n.start(testOptions(), migrationConfig());
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(n.active(), 1);
  EXPECT_EQ(n.keysUnder(0), 0u);
  // A new consensus, built as for a new database.
  EXPECT_THAT(n.d->Consensus()->Tips(),
              HasValue(std::vector<externalapi::DomainHash>{older.harness->GenesisHash()}));
}

// Every n-th write of the migration failed in turn (a sample spread over
// all of them): the failed start returns the error or, past the swap,
// succeeds; either way the next start ends with the migrated DAG.
// Both ways of migrating: the copy of a moved pruning point, and the new
// consensus of the genesis shortcut.
class MigrationFailureTest : public ::testing::TestWithParam<bool> {};

TEST_P(MigrationFailureTest, AStartStoppedAtAFailedWriteIsFinishedByTheNextStart) {
  const bool moved = GetParam();
  olderDatabase older;
  mineOlder(older, moved ? std::nullopt : std::optional<int>(12));
  if (HasFatalFailure()) return;
  const std::string source = older.harness->DatabasePath();
  if (moved) {
    expectTheSyncerBuildsItsProof(source);
    if (HasFatalFailure()) return;
  }
  // What the shortcut starts from: the genesis alone.
  std::optional<consensusState> expected;
  if (!moved) {
    node fresh;
    ASSERT_THAT(fresh.start(testOptions(), migrationConfig()), IsOk());
    auto state = stateOf(*fresh.d->Consensus());
    ASSERT_THAT(state, IsOk());
    expected = *state;
  }
  auto expectResult = [&](node& n) {
    if (moved) {
      expectMigrated(n, older);
      return;
    }
    EXPECT_EQ(n.active(), 1);
    EXPECT_EQ(n.inactive(), std::nullopt);
    EXPECT_EQ(n.keysUnder(0), 0u);
    EXPECT_THAT(stateOf(*n.d->Consensus()), HasValue(*expected));
  };

  auto copyOfOlder = [&](util::testutil::TempDir& dir) {
    const std::string target = dir.Path() + "/db";
    std::filesystem::copy(source, target, std::filesystem::copy_options::recursive);
    return target;
  };

  int writes = 0;
  {
    util::testutil::TempDir dir("qel-migration");
    node n(copyOfOlder(dir), true);
    auto started = n.start(testOptions(), migrationConfig());
    ASSERT_THAT(started, IsOk());
    writes = n.faults->Writes();
  }
  ASSERT_GT(writes, 0);
  std::vector<int> sample{1, 2, 3, writes - 1, writes};
  for (int i = 1; i < 8; ++i) sample.push_back(writes * i / 8);
  for (int failAt : sample) {
    SCOPED_TRACE(failAt);
    util::testutil::TempDir dir("qel-migration");
    node n(copyOfOlder(dir), true);
    n.faults->FailNthWrite(failAt);
    auto failed = n.start(testOptions(), migrationConfig());
    if (!failed.has_value()) {
      EXPECT_THAT(failed, util::testutil::ErrorIs(kv::testfixtures::ErrInjectedFault()));
    }
    n.reopen();
    ASSERT_THAT(n.start(testOptions(), migrationConfig()), IsOk());
    expectResult(n);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, MigrationFailureTest, ::testing::Bool());

}  // namespace
}  // namespace domain
