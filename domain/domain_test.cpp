// The domain over the real consensus and LevelDB: the prefix records and the
// data under each prefix through every step of a staging consensus, each
// state checked after the database was closed and opened again.

#include "domain/domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domain/consensus/model/model.h"
#include "domain/consensusreference/consensusreference.h"
#include "domain/domain_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using util::testutil::ErrorText;
using util::testutil::IsOk;

const std::string kAlreadyExists =
    "cannot create staging consensus when a staging consensus already exists";
const std::string kNoActiveToStage =
    "cannot create a staging consensus when there's no active consensus";
const std::string kFreshMigrates = "A fresh consensus should never return shouldMigrate=true";
const std::string kNothingToCommit = "there's no inactive prefix to commit";
const std::string kNoActiveToCommit =
    "cannot commit a staging consensus when there's no active consensus";

void deleteRootKey(node& n, const std::string& name) {
  auto key = kv::MakeBucket({})->Key(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  ASSERT_THAT(n.db->Delete(key), IsOk());
}

// What the records and the two prefixes hold after the database was opened
// again.
struct onDisk {
  std::optional<std::uint8_t> active;
  std::optional<std::uint8_t> inactive;
  bool dataUnder0;
  bool dataUnder1;
};

struct edgeCase {
  std::string name;
  // Runs on a node whose domain was started once on a new database.
  std::function<void(node&)> run;
  onDisk expected;
};

TEST(DomainTest, PrefixStatesAfterReopening) {
  const std::vector<edgeCase> cases{
      {"a new database is recorded as prefix 0", [](node&) {}, {0, std::nullopt, true, false}},
      {"a leftover staging prefix is gone before the consensus is built",
       [](node& n) {
         auto before = stateOf(*n.d->Consensus());
         ASSERT_THAT(before, IsOk());
         n.reopen();
         ASSERT_THAT(prefixmanager::SetPrefixAsInactive(*n.db, prefixmanager::prefix::Prefix(1)),
                     IsOk());
         const std::uint8_t one = 1;
         const std::vector<std::uint8_t> junk{1, 2, 3};
         ASSERT_THAT(
             n.db->Put(kv::MakeBucket(std::span<const std::uint8_t>(&one, 1))->Key(junk), junk),
             IsOk());
         ASSERT_THAT(n.start(), IsOk());
         EXPECT_EQ(n.inactive(), std::nullopt);
         EXPECT_EQ(n.keysUnder(1), 0u);
         EXPECT_THAT(stateOf(*n.d->Consensus()), util::testutil::HasValue(*before));
       },
       {0, std::nullopt, true, false}},
      {"staging on 1, committed: 1 is active and 0 is empty",
       [](node& n) {
         auto former = n.d->Consensus();
         ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
         EXPECT_EQ(n.inactive(), 1);
         auto staging = n.d->StagingConsensus();
         ASSERT_NE(staging, former);
         former.reset();
         ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
         EXPECT_EQ(n.d->Consensus(), staging);
         // The staging instance started without the genesis.
         EXPECT_THAT(n.d->Consensus()->Tips(),
                     util::testutil::HasValue(std::vector<externalapi::DomainHash>{
                         consensus::model::VirtualGenesisBlockHash()}));
       },
       {1, std::nullopt, false, true}},
      {"a second staging consensus is refused",
       [](node& n) {
         ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
         auto first = n.d->StagingConsensus();
         EXPECT_THAT(n.d->InitStagingConsensusWithoutGenesis(), ErrorText(kAlreadyExists));
         EXPECT_EQ(n.d->StagingConsensus(), first);
       },
       {0, 1, true, true}},
      {"a commit without a staging consensus changes nothing",
       [](node& n) {
         auto active = n.d->Consensus();
         EXPECT_THAT(n.d->CommitStagingConsensus(), ErrorText(kNothingToCommit));
         EXPECT_EQ(n.d->Consensus(), active);
       },
       {0, std::nullopt, true, false}},
      {"a delete without a staging consensus succeeds and changes nothing",
       [](node& n) { EXPECT_THAT(n.d->DeleteStagingConsensus(), IsOk()); },
       {0, std::nullopt, true, false}},
      {"a deleted staging consensus leaves nothing under its prefix",
       [](node& n) {
         ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
         EXPECT_GT(n.keysUnder(1), 0u);
         ASSERT_THAT(n.d->DeleteStagingConsensus(), IsOk());
         EXPECT_THAT(n.d->CommitStagingConsensus(), ErrorText(kNothingToCommit));
       },
       {0, std::nullopt, true, false}},
      {"no staging consensus without an active record",
       [](node& n) {
         deleteRootKey(n, "active-prefix");
         EXPECT_THAT(n.d->InitStagingConsensusWithoutGenesis(), ErrorText(kNoActiveToStage));
       },
       {std::nullopt, std::nullopt, true, false}},
      {"no commit without an active record",
       [](node& n) {
         ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
         deleteRootKey(n, "active-prefix");
         auto active = n.d->Consensus();
         EXPECT_THAT(n.d->CommitStagingConsensus(), ErrorText(kNoActiveToCommit));
         EXPECT_EQ(n.d->Consensus(), active);
       },
       {std::nullopt, 1, true, true}},
      {"a staging prefix holding the older layout is refused and stays recorded",
       [](node& n) {
         // Data of the older layout under prefix 1, not recorded as staging.
         consensus::Factory older = *testOptions().factory;
         older.olderLayoutForTests = true;
         ASSERT_THAT(consensus::NewConsensus(older, testConfig(), n.db, 1, nullptr), IsOk());
         EXPECT_THAT(n.d->InitStagingConsensusWithoutGenesis(), ErrorText(kFreshMigrates));
         EXPECT_EQ(n.inactive(), 1);
       },
       {0, 1, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    ASSERT_THAT(n.start(), IsOk());
    c.run(n);
    n.reopen();
    EXPECT_EQ(n.active(), c.expected.active);
    EXPECT_EQ(n.inactive(), c.expected.inactive);
    EXPECT_EQ(n.keysUnder(0) > 0, c.expected.dataUnder0);
    EXPECT_EQ(n.keysUnder(1) > 0, c.expected.dataUnder1);
    // The next start always comes back to one active consensus.
    if (!c.expected.active) continue;
    ASSERT_THAT(n.start(), IsOk());
    EXPECT_EQ(n.inactive(), std::nullopt);
    EXPECT_EQ(n.keysUnder(*c.expected.active == 0 ? 1 : 0), 0u);
    EXPECT_THAT(n.d->Consensus()->Tips(), IsOk());
  }
}

TEST(DomainTest, TheNextStagingConsensusUsesTheFormerPrefix) {
  node n;
  ASSERT_THAT(n.start(), IsOk());
  for (std::uint8_t expected : std::vector<std::uint8_t>{1, 0, 1}) {
    ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
    EXPECT_EQ(n.inactive(), expected);
    ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
    n.reopen();
    EXPECT_EQ(n.active(), expected);
    EXPECT_EQ(n.keysUnder(expected == 0 ? 1 : 0), 0u);
    ASSERT_THAT(n.start(), IsOk());
  }
}

// The mining manager's parts hold references made before any commit.
TEST(DomainTest, AReferenceMadeBeforeTheCommitYieldsTheNewInstance) {
  node n;
  ASSERT_THAT(n.start(), IsOk());
  consensusreference::ConsensusReference reference(n.impl().slot());
  consensusreference::ConsensusReference copy = reference;
  auto former = reference.Consensus();
  EXPECT_EQ(former, n.d->Consensus());
  ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
  auto staging = n.d->StagingConsensus();
  former.reset();
  ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
  EXPECT_EQ(reference.Consensus(), staging);
  EXPECT_EQ(copy.Consensus(), staging);
}

// A holder of the former instance keeps a usable instance; the former data
// stays until no one but the domain holds it (here: past the wait), and the
// next start deletes it.
TEST(DomainTest, AHeldFormerInstanceKeepsItsData) {
  node n;
  ASSERT_THAT(n.start(), IsOk());
  auto former = n.d->Consensus();
  auto before = stateOf(*former);
  ASSERT_THAT(before, IsOk());
  ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
  std::thread holder([&former, &before] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still the former instance, on its own data.
    EXPECT_THAT(stateOf(*former), util::testutil::HasValue(*before));
    former.reset();
  });
  ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
  holder.join();
  EXPECT_EQ(n.keysUnder(0), 0u);
  EXPECT_EQ(n.inactive(), std::nullopt);
}

// A commit whose former instance is still held past the wait leaves the
// former prefix recorded; the next staging consensus finishes that deletion
// instead of refusing, whether the holder let go in between or not.
TEST(DomainTest, TheNextStagingConsensusFinishesALeftFormerPrefix) {
  struct {
    const char* name;
    bool letGoBeforeTheNextInit;
    // The former instance is let go in time, but deleting its data fails.
    bool failTheDelete;
  } cases[] = {{"let go in between", true, false},
               {"still held", false, false},
               {"the delete failed", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    n.reopen(/*faulty=*/true);
    ASSERT_THAT(n.start(), IsOk());
    n.impl().setReleaseWait(std::chrono::milliseconds(20));
    auto former = n.d->Consensus();
    ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
    if (c.failTheDelete) {
      former.reset();
      // The swap's two records, then the first key of the former data.
      n.faults->FailNthWrite(3);
    }
    ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
    n.faults->FailNthWrite(0);
    EXPECT_EQ(n.active(), 1);
    EXPECT_EQ(n.inactive(), 0);
    EXPECT_GT(n.keysUnder(0), 0u);
    if (c.letGoBeforeTheNextInit) former.reset();

    const std::size_t freshKeys = [] {
      node fresh;
      EXPECT_THAT(fresh.start(), IsOk());
      EXPECT_THAT(fresh.d->InitStagingConsensusWithoutGenesis(), IsOk());
      return fresh.keysUnder(1);
    }();
    ASSERT_THAT(n.d->InitStagingConsensusWithoutGenesis(), IsOk());
    EXPECT_EQ(n.inactive(), 0);
    // Only what a new staging consensus writes is left under the prefix.
    EXPECT_EQ(n.keysUnder(0), freshKeys);
    former.reset();
    ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
    EXPECT_EQ(n.active(), 0);
    EXPECT_EQ(n.inactive(), std::nullopt);
    EXPECT_THAT(n.d->Consensus()->Tips(), IsOk());
  }
}

TEST(DomainTest, StagingConsensusWithoutOneIsFatal) {
  node n;
  ASSERT_THAT(n.start(), IsOk());
  EXPECT_THROW((void)n.d->StagingConsensus(), util::errors::FatalError);
}

}  // namespace
}  // namespace domain
