/*
 * Checks what building a consensus instance leaves behind: a fresh start, a restart, a start
 * without genesis, a database in the older layout, a corrupt stored count, and a start cut off at
 * each write. Tests of normal running go through Harness, which owns the instance, its clock and
 * its database. Tests that need control over the raw database call NewConsensus directly on an
 * in-memory LevelDB and reach the stores through Parts(). In those, the instance has to be
 * released before its database is closed. UTXO results are compared with a replay oracle or with a
 * snapshot taken earlier.
 */
#include "domain/consensus/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

using model::externalapi::BlockStatus;
using testharness::Backing;
using testharness::Harness;
using testharness::HarnessOptions;
using util::testutil::IsOk;

// Covers both steps of Init. The genesis is staged as pending verification and must end up valid
// once it is added, and it must replace the virtual genesis, which the first step stages as the
// sole tip.
TEST(NewConsensusTest, AFreshDatabaseGetsTheGenesisValidAndTheVirtualOnIt) {
  Harness h;
  auto status = h.Status(h.GenesisHash());
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, BlockStatus::StatusUTXOValid);
  auto parents = h.VirtualParents();
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(*parents, std::vector<DomainHash>{h.GenesisHash()});
  auto tips = h.Tips();
  ASSERT_THAT(tips, IsOk());
  EXPECT_EQ(*tips, std::vector<DomainHash>{h.GenesisHash()});
}

}  // namespace
}  // namespace domain::consensus

namespace domain::consensus {
namespace {

TEST(HarnessSmokeTest, MinesAChainWithASpend) {
  Harness h;
  for (int i = 0; i < 15; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk()) << i;
  auto spendable = h.Spendable();
  ASSERT_THAT(spendable, IsOk());
  // An empty list would make front() below undefined, so the test stops here.
  ASSERT_FALSE(spendable->empty());
  auto tx = std::make_shared<DomainTransaction>(h.Spend({spendable->front()}, 2, 100));
  ASSERT_THAT(h.MineAndInsert({tx}), IsOk());
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto set = h.VirtualUTXOSet();
  auto oracle = h.ReplayOracle();
  ASSERT_THAT(set, IsOk());
  ASSERT_THAT(oracle, IsOk());
  EXPECT_EQ(*set, *oracle);
  // Index 1 is the second output of the spend. Looking it up by name shows that the transaction
  // was really accepted, which equality with the oracle alone would not.
  EXPECT_EQ(set->count(
                model::externalapi::DomainOutpoint{utils::consensushashing::TransactionID(*tx), 1}),
            1u);
}

}  // namespace
}  // namespace domain::consensus

namespace domain::consensus {
namespace {

using util::testutil::ErrorText;
namespace kv = infrastructure::db::database;

// Takes its argument by value, so the caller's vector keeps its order. Used where two lists must
// hold the same hashes but may order them differently.
std::vector<DomainHash> sortedHashes(std::vector<DomainHash> hashes) {
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

// Blocks with spends, then the database closed and opened again: the
// instance built over it resumes where the first one stopped, and goes on.
TEST(NewConsensusTest, AReopenedDatabaseResumesTheState) {
  HarnessOptions options;
  // The state has to outlive the closed database, so it is kept in a folder that Reopen can open
  // again.
  options.backing = Backing::kTempFolder;
  Harness h(options);
  for (int i = 0; i < 14; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk()) << i;
  auto pool = h.Spendable();
  ASSERT_THAT(pool, IsOk());
  // Each of the two parallel blocks spends an output of its own, so the blocks do not conflict.
  ASSERT_GE(pool->size(), 2u);
  auto wide = h.BuildWide({{std::make_shared<DomainTransaction>(h.Spend({(*pool)[0]}, 2, 10))},
                           {std::make_shared<DomainTransaction>(h.Spend({(*pool)[1]}, 2, 10))}});
  ASSERT_THAT(wide, IsOk());
  for (const auto& block : *wide) ASSERT_THAT(h.Insert(block), IsOk());

  // Snapshots taken before the restart. The comparisons after Reopen are exact, so the order of
  // tips and parents must survive as well as their contents.
  auto tips = h.Tips();
  auto parents = h.VirtualParents();
  auto set = h.VirtualUTXOSet();
  auto chain = h.SelectedChain();
  auto daaScore = h.Consensus().GetVirtualDAAScore();
  ASSERT_THAT(tips, IsOk());
  ASSERT_THAT(parents, IsOk());
  ASSERT_THAT(set, IsOk());
  ASSERT_THAT(chain, IsOk());
  ASSERT_THAT(daaScore, IsOk());
  // Neither wide block builds on the other, so both stay tips. This makes the restart restore a
  // DAG with a fork and not just a plain chain.
  ASSERT_EQ(tips->size(), 2u);

  ASSERT_THAT(h.Reopen(), IsOk());
  EXPECT_THAT(h.Tips(), util::testutil::HasValue(*tips));
  EXPECT_THAT(h.VirtualParents(), util::testutil::HasValue(*parents));
  EXPECT_THAT(h.VirtualUTXOSet(), util::testutil::HasValue(*set));
  EXPECT_THAT(h.SelectedChain(), util::testutil::HasValue(*chain));
  EXPECT_THAT(h.Consensus().GetVirtualDAAScore(), util::testutil::HasValue(*daaScore));
  StagingArea stagingArea;
  // 1 genesis + 14 mined blocks + 2 wide blocks = 17.
  EXPECT_THAT(h.Parts().blockStore->Count(stagingArea), util::testutil::HasValue(17u));

  // Init again finds everything in place and changes nothing.
  ASSERT_THAT(h.Consensus().Init(false), IsOk());
  // Init returns early on both checks: the virtual genesis already has a status, and the block
  // count is above 0. Without the count check it would try the genesis again and fail with a
  // duplicate block error.
  EXPECT_THAT(h.Parts().blockStore->Count(stagingArea), util::testutil::HasValue(17u));

  auto next = h.MineAndInsert();
  ASSERT_THAT(next, IsOk());
  // The first block mined after the restart must merge both restored tips. Sorted, because the
  // header may list its parents in another order.
  EXPECT_EQ(sortedHashes(next->Header->DirectParents()), sortedHashes(*tips));
  auto oracle = h.ReplayOracle();
  ASSERT_THAT(oracle, IsOk());
  EXPECT_THAT(h.VirtualUTXOSet(), util::testutil::HasValue(*oracle));
}

// The virtual genesis is still committed, with a status and as the sole tip, but it has no entry
// in the block store. That is why the count is 0 although the database is not empty.
TEST(NewConsensusTest, SkippingTheGenesisLeavesTheBlockStoreEmpty) {
  HarnessOptions options;
  options.skipAddingGenesis = true;
  Harness h(options);
  StagingArea stagingArea;
  EXPECT_THAT(h.Parts().blockStore->Count(stagingArea), util::testutil::HasValue(0u));
  EXPECT_THAT(h.Status(model::VirtualGenesisBlockHash()),
              util::testutil::HasValue(BlockStatus::StatusUTXOValid));
  EXPECT_THAT(h.Status(h.GenesisHash()), util::testutil::ErrorIs(database::ErrNotFound()));
  EXPECT_THAT(h.Tips(),
              util::testutil::HasValue(std::vector<DomainHash>{model::VirtualGenesisBlockHash()}));
}

// An in-memory database for tests that call NewConsensus themselves. Declare it before the result
// of NewConsensus: locals are destroyed in reverse order, so the instance is gone before the
// destructor closes the database.
struct memoryDatabase {
  memoryDatabase() {
    auto opened = kv::ldb::NewInMemoryLevelDB(storage, "/factory", 8);
    QEL_CHECK(opened.has_value(), "cannot open the test database");
    db = std::move(opened).value();
    // Wraps the same database that the tests hand to NewConsensus, so what they commit through the
    // manager is there when the instance is built.
    manager = database::New(db);
  }
  ~memoryDatabase() {
    manager.reset();
    (void)db->Close();
  }
  // Declared first, so it exists before the constructor body opens a database on it and is
  // destroyed after the other members.
  std::shared_ptr<kv::ldb::InMemoryStorage> storage = kv::ldb::NewInMemoryStorage();
  std::shared_ptr<kv::Database> db;
  std::shared_ptr<model::DBManager> manager;
};

Config testConfig() {
  Config config;
  config.Params = testharness::FastParams();
  return config;
}

// Left unset, the option would create every cache at full size up front. That is costly here,
// since the interrupted start test builds two instances for each write.
Factory testFactory() {
  Factory factory = NewFactory();
  factory.preallocateCaches = false;
  return factory;
}

// A database whose level-0 bucket holds a reachability tree of its own:
// the instance comes back for migration, untouched.
TEST(NewConsensusTest, TheOlderReachabilityLayoutAsksForMigration) {
  memoryDatabase m;
  {
    // The bucket path is prefix 0, then level 0. The prefix must equal the dbPrefix given to
    // NewConsensus below, or the older data would not be found.
    const std::uint8_t prefix = 0, level = 0;
    auto levelBucket = database::MakeBucket(std::span<const std::uint8_t>(&prefix, 1))
                           ->Bucket(std::span<const std::uint8_t>(&level, 1));
    std::shared_ptr<model::ReachabilityDataStore> store =
        datastructures::reachabilitydatastore::New(*levelBucket, 10, false);
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdag =
        datastructures::ghostdagdatastore::New(*levelBucket, 10, false);
    auto manager = processes::reachabilitymanager::New(m.manager, ghostdag, store);
    StagingArea stagingArea;
    // Init merely stages the tree; the commit on the next line puts it in the database.
    ASSERT_THAT(manager->Init(stagingArea), IsOk());
    ASSERT_THAT(util::staging::CommitAllChanges(*m.manager, stagingArea), IsOk());
  }
  auto made = NewConsensus(testFactory(), testConfig(), m.db, 0, nullptr);
  ASSERT_THAT(made, IsOk());
  EXPECT_TRUE(made->ShouldMigrate);
  auto* impl = dynamic_cast<consensus*>(made->Consensus.get());
  ASSERT_NE(impl, nullptr);
  StagingArea stagingArea;
  // This status is staged in the first commit of Init, together with the tips and GHOSTDAG data.
  // Its absence shows that the instance was not initialised.
  EXPECT_THAT(impl->Parts().blockStatusStore->Exists(*m.manager, stagingArea,
                                                     model::VirtualGenesisBlockHash()),
              util::testutil::HasValue(false));
}

TEST(NewConsensusTest, AnUnreadableStoredCountFailsTheBuildWithTheStoresError) {
  memoryDatabase m;
  const std::uint8_t prefix = 0;
  auto bucket = database::MakeBucket(std::span<const std::uint8_t>(&prefix, 1));
  // Must match the key under which the block store keeps its count, inside the same prefix bucket;
  // otherwise the garbage would go unread and the build would succeed.
  const std::string name = "blocks-count";
  auto key = bucket->Key(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff};
  ASSERT_THAT(m.manager->Put(*key, garbage), IsOk());
  auto made = NewConsensus(testFactory(), testConfig(), m.db, 0, nullptr);
  EXPECT_THAT(made, ErrorText(::testing::HasSubstr("failed to decode stored count")));
}

TEST(NewConsensusTest, MainnetSizesAndLevels) {
  const CacheSizes sizes = DeriveCacheSizes(dagconfig::MainnetParams());
  EXPECT_EQ(sizes.finalityDepth, 86'400u);
  EXPECT_EQ(sizes.pruningWindowSizeForCaches, 185'798u);
  // The sum of the two sizes above: 86,400 + 185,798 = 272,198.
  EXPECT_EQ(sizes.pruningWindowSizePlusFinalityDepthForCache, 272'198u);

  HarnessOptions options;
  options.params = dagconfig::MainnetParams();
  Harness h(options);
  EXPECT_EQ(h.Parts().expectedDAAWindowDurationInMilliseconds, 2'641'000);
  // The per-level lists must have equal lengths, because one level number indexes all of them.
  EXPECT_EQ(h.Parts().dagTopologyManagers.size(), 226u);
  EXPECT_EQ(h.Parts().ghostdagManagers.size(), 226u);
  EXPECT_EQ(h.Parts().ghostdagDataStores.size(), 226u);
  EXPECT_EQ(h.Parts().blockRelationStores.size(), 226u);
  EXPECT_THAT(h.Status(h.GenesisHash()), util::testutil::HasValue(BlockStatus::StatusUTXOValid));
}

// About 44 minutes on the main network: a selected tip younger than the
// expected duration of the DAA window is nearly synced, one that old is not.
TEST(NewConsensusTest, MainnetNearlySyncedWindow) {
  HarnessOptions options;
  options.params = dagconfig::MainnetParams();
  // Lets the harness mine a block without doing the main network's proof of work.
  options.params.SkipProofOfWork = true;
  Harness h(options);
  auto block = h.MineAndInsert();
  ASSERT_THAT(block, IsOk());
  const std::int64_t tipTime = block->Header->TimeInMilliseconds();
  // The limit is exclusive: at an age of 2,640,999 ms the tip still counts as nearly synced, and
  // one millisecond later, at 2,641,000, it does not.
  h.Clock().Set(tipTime + 2'640'999);
  EXPECT_THAT(h.Consensus().IsNearlySynced(), util::testutil::HasValue(true));
  h.Clock().Set(tipTime + 2'641'000);
  EXPECT_THAT(h.Consensus().IsNearlySynced(), util::testutil::HasValue(false));
}

// Start-up stopped at every one of its writes in turn: the next start on
// the same database finishes it, and the instance is as after an
// uninterrupted start.
TEST(NewConsensusTest, AStartStoppedAtAnyWriteIsFinishedByTheNextStart) {
  // Few block levels: each level's records are writes of their own, and
  // more levels add only more writes inside the same transactions.
  Config config = testConfig();
  config.Params.MaxBlockLevel = 3;
  // A header caches its level for one maximum: the network's shared genesis
  // has cached it for the network's own.
  auto genesis = std::make_shared<DomainBlock>(config.Params.GenesisBlock->Clone());
  // The round trip through the mutable form makes a new header object with the same contents, so
  // the level is worked out again for a maximum of 3 and the genesis hash still matches.
  genesis->Header = genesis->Header->ToMutable()->ToImmutable();
  config.Params.GenesisBlock = genesis;
  auto storage = kv::ldb::NewInMemoryStorage();
  // Each path is a separate database within one shared storage, so opening a path again finds what
  // the earlier run committed. The fault wrapper is new on each call, with no failure set.
  auto open = [&](const std::string& path) {
    auto opened = kv::ldb::NewInMemoryLevelDB(storage, path, 8);
    QEL_CHECK(opened.has_value(), "cannot open the test database");
    return std::make_shared<kv::testfixtures::FaultyDatabase>(std::move(opened).value());
  };
  // An undisturbed start counts the writes first; the loop below then fails each of them in turn.
  int writes = 0;
  {
    auto db = open("/count");
    auto made = NewConsensus(testFactory(), config, db, 0, nullptr);
    ASSERT_THAT(made, IsOk());
    writes = db->Writes();
    made->Consensus.reset();
    ASSERT_THAT(db->Close(), IsOk());
  }
  // More than one write is needed for a stop to fall partway through. The upper bound keeps the
  // loop short, as every write costs two more starts.
  ASSERT_GT(writes, 1);
  ASSERT_LT(writes, 200);
  for (int n = 1; n <= writes; ++n) {
    const std::string path = "/stopped-" + std::to_string(n);
    {
      auto db = open(path);
      // Set before the build, because the writes under test happen inside NewConsensus.
      db->FailNthWrite(n);
      {
        auto made = NewConsensus(testFactory(), config, db, 0, nullptr);
        EXPECT_FALSE(made.has_value()) << "write " << n;
      }
      ASSERT_THAT(db->Close(), IsOk());
    }
    // If the stop came after the virtual genesis was committed but before the genesis was, this
    // start finds the status present and the block count 0, skips the first step and inserts the
    // genesis.
    auto db = open(path);
    auto made = NewConsensus(testFactory(), config, db, 0, nullptr);
    ASSERT_THAT(made, IsOk()) << "write " << n;
    auto* impl = dynamic_cast<consensus*>(made->Consensus.get());
    ASSERT_NE(impl, nullptr);
    const auto& parts = impl->Parts();
    StagingArea stagingArea;
    EXPECT_THAT(
        parts.blockStatusStore->Get(*parts.databaseContext, stagingArea, config.Params.GenesisHash),
        util::testutil::HasValue(BlockStatus::StatusUTXOValid))
        << "write " << n;
    EXPECT_THAT(parts.dagTopologyManagers[0]->Parents(stagingArea, model::VirtualBlockHash()),
                util::testutil::HasValue(std::vector<DomainHash>{config.Params.GenesisHash}))
        << "write " << n;
    EXPECT_THAT(parts.pruningStore->PruningPoint(*parts.databaseContext, stagingArea),
                util::testutil::HasValue(config.Params.GenesisHash))
        << "write " << n;
    // A flag still set would mean that a pruning point update was left unfinished by the recovery.
    EXPECT_THAT(parts.pruningStore->HadStartedUpdatingPruningPointUTXOSet(*parts.databaseContext),
                util::testutil::HasValue(false))
        << "write " << n;
    // Releases the instance, and with it the stores that impl and parts refer to, before the
    // database is closed.
    made->Consensus.reset();
    ASSERT_THAT(db->Close(), IsOk());
  }
}

}  // namespace
}  // namespace domain::consensus
