/*
 * Runs the pruning manager over small sketched DAGs and holds its results against plain
 * recomputations. The base fixture carries headers and GHOSTDAG data and covers the choice of the
 * pruning point; the derived one adds bodies, UTXO sets, diffs and acceptance data and covers the
 * set update and the deletion. Parents are added before children, and add() has the manager tell
 * which pruning point a header must name. A virtual staged on top then moves the candidate and the
 * pruning point, and a move raises a flag that stands until the set update finishes. The helpers
 * read committed state, so staged changes must be committed first.
 */
#include "domain/consensus/processes/pruningmanager/pruningmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/genesisstatemanager.h"
#include "domain/consensus/processes/testfixtures/headerfixtures.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::pruningmanager {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::VirtualBlockHash;
using model::externalapi::BlockHeader;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::BlockLevelParents;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using util::errors::Result;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;

// With an interval of 4 a block's finality score is its blue score divided by 4, rounded down.
// With a depth of 10, the first move off a genesis at blue score 0 needs a tip at 14: the block at
// 4 is the lowest with finality score 1, and 4 + 10 = 14. Several chain lengths further down are
// fitted to these two values and have to be worked out again when either changes.
constexpr std::uint64_t kFinalityInterval = 4;
constexpr std::uint64_t kPruningDepth = 10;

// A sketch header that names a pruning point, and a UTXO commitment when given.
BlockHeaderPtr naming(BlockHeaderPtr inner, const DomainHash& pruningPoint,
                      std::optional<DomainHash> commitment = std::nullopt) {
  auto header = std::make_shared<testfixtures::OverriddenHeader>(std::move(inner));
  header->SetPruningPoint(pruningPoint).SetUTXOCommitment(std::move(commitment));
  return header;
}

// Answers only whether the genesis block is stored.
class genesisBlockStore final : public model::BlockStore {
 public:
  // An error rather than an empty answer: should the manager come to read blocks through this
  // store, the call fails visibly instead of passing on nothing.
  Result<std::unique_ptr<model::BlockIterator>> AllBlockHashesIterator(model::DBReader&) override {
    return util::errors::Error::New("not used");
  }
  Result<std::shared_ptr<model::DomainBlock>> Block(model::DBReader&, StagingArea&,
                                                    const DomainHash&) override {
    return util::errors::Error::New("not used");
  }
  Result<std::vector<std::shared_ptr<model::DomainBlock>>> Blocks(
      model::DBReader&, StagingArea&, const std::vector<DomainHash>&) override {
    return util::errors::Error::New("not used");
  }
  Result<std::uint64_t> Count(StagingArea&) override { return hasGenesis ? 1 : 0; }
  void Delete(StagingArea&, const DomainHash&) override {}
  Result<bool> HasBlock(model::DBReader&, StagingArea&, const DomainHash& hash) override {
    return hasGenesis && hash == genesis;
  }
  bool IsStaged(StagingArea&) override { return false; }
  void Stage(StagingArea&, const DomainHash&, const model::DomainBlock&) override {}

  DomainHash genesis;
  bool hasGenesis = false;
};

// Two header stores stand side by side here. consensus.headerStore has the plain sketch headers
// and is given to the traversal manager, while `headers` has the wrapped ones that name a pruning
// point and is given to the pruning manager. A block added to the sketch directly is unknown to
// `headers` until a test puts a wrapped header there.
class PruningManagerTest : public ::testing::Test {
 protected:
  PruningManagerTest() : sketch(consensus) {
    pruningStore = datastructures::pruningstore::New(consensus.Database().Prefix(), 10, false);
    headers = std::make_shared<testfixtures::MapHeaderStore>();
    blocks = std::make_shared<genesisBlockStore>();
    // The genesis goes in while `manager` is still null, which is what makes add() let it name
    // itself. makeManager() has to follow, because it hands the genesis hash to both managers.
    genesis = add("g", {});
    blocks->genesis = genesis;
    makeManager(blocks, {});
  }

  // Replaces the traversal and the pruning manager together, bound to the stores as they are at
  // this moment. Once `pruningStore` is reassigned or the database reopened, this has to run
  // again, or the managers go on with the old objects.
  void makeManager(std::shared_ptr<model::BlockStore> blockStore, UTXOSetUpdateDeps deps) {
    const auto& db = consensus.Database().SharedManager();
    traversal = dagtraversalmanager::New(
        db, consensus.dagTopologyManager, consensus.ghostdagDataStore,
        consensus.reachabilityManager, consensus.ghostdagManager,
        datastructures::daawindowstore::New(consensus.Database().Prefix(), 0, false),
        datastructures::blockwindowheapslicestore::New(100, false), consensus.headerStore, genesis,
        10);
    manager = New(db, traversal, consensus.dagTopologyManager, consensus.ghostdagDataStore,
                  pruningStore, std::move(blockStore), headers, consensus.reachabilityDataStore,
                  genesis, kFinalityInterval, kPruningDepth, std::move(deps));
  }

  // Adds a block whose header names the pruning point expected for it
  // (the genesis names itself).
  DomainHash add(const std::string& name, std::vector<std::string> parents) {
    SketchBlock block;
    block.parents = std::move(parents);
    auto added = sketch.Add(name, block);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    DomainHash named = added.has_value() ? *added : DomainHash();
    // The question is put before the block has an entry in `headers`, so the answer cannot rest on
    // the block's own header there. The headers of its ancestors may be needed, hence parents have
    // to be added and wrapped first.
    if (manager) {
      StagingArea area;
      auto expected = manager->ExpectedHeaderPruningPoint(area, *added);
      EXPECT_TRUE(expected.has_value()) << name << ": " << expected.error().Message();
      if (expected.has_value()) named = *expected;
    }
    StagingArea area;
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, *added);
    EXPECT_TRUE(inner.has_value());
    headers->headers[*added] = naming(*inner, named);
    return *added;
  }

  std::uint64_t blueScore(const DomainHash& hash) { return sketch.GHOSTDAGData(hash)->BlueScore(); }
  // Integer division groups blue scores 4 to 7 under finality score 1, 8 to 11 under 2, and so on.
  // The pruning point is the lowest chain block of its group.
  std::uint64_t score(const DomainHash& hash) { return blueScore(hash) / kFinalityInterval; }

  void stageVirtual(StagingArea& area, const DomainHash& selectedParent) {
    const std::uint64_t virtualScore = blueScore(selectedParent) + 1;
    consensus.ghostdagDataStore->Stage(
        area, VirtualBlockHash(),
        model::externalapi::NewBlockGHOSTDAGData(virtualScore, virtualScore, selectedParent,
                                                 {selectedParent}, {}, {}),
        false);
  }

  // The virtual and the pruning point move share one area and so are committed together. When the
  // manager fails, the area is dropped and the stores keep their previous state.
  Result<void> updateAndCommit(const DomainHash& selectedParent) {
    StagingArea area;
    stageVirtual(area, selectedParent);
    auto updated = manager->UpdatePruningPointByVirtual(area);
    if (updated.has_value()) {
      EXPECT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
      // These DAGs carry no UTXO data: stand in for a finished UTXO set
      // update, without which the pruning point would not move again.
      EXPECT_TRUE(pruningStore->FinishUpdatingPruningPointUTXOSet(consensus.DB()).has_value());
    }
    return updated;
  }

  // A fresh staging area shows committed state alone; a move still staged elsewhere is not seen.
  // The result is dereferenced unchecked, so a pruning point must have been committed before.
  DomainHash pruningPoint() {
    StagingArea area;
    return *pruningStore->PruningPoint(consensus.DB(), area);
  }
  DomainHash candidate() {
    StagingArea area;
    if (!*pruningStore->HasPruningPointCandidate(consensus.DB(), area)) return genesis;
    return *pruningStore->PruningPointCandidate(consensus.DB(), area);
  }
  std::vector<DomainHash> history() {
    StagingArea area;
    std::vector<DomainHash> out;
    const std::uint64_t index = *pruningStore->CurrentPruningPointIndex(consensus.DB(), area);
    for (std::uint64_t i = 0; i <= index; ++i) {
      out.push_back(*pruningStore->PruningPointByIndex(consensus.DB(), area, i));
    }
    return out;
  }

  // The chain of `tip` below it, lowest first.
  std::vector<DomainHash> chainBelow(const DomainHash& tip) {
    std::vector<DomainHash> chain;
    auto current = sketch.GHOSTDAGData(tip)->SelectedParent();
    // The walk ends at the virtual genesis, a marker that is no block of the sketch, so the
    // genesis is the lowest entry. Inserting at the front turns the downward walk into rising blue
    // scores, which the move test relies on to stop its search early.
    while (current.has_value() && *current != model::VirtualGenesisBlockHash()) {
      chain.insert(chain.begin(), *current);
      current = sketch.GHOSTDAGData(*current)->SelectedParent();
    }
    return chain;
  }

  std::string names(const std::vector<DomainHash>& hashes) {
    std::string out;
    for (const auto& h : hashes) out += sketch.Name(h) + " ";
    return out;
  }

  // `finishUpdate`: stand in for the genesis's UTXO set update.
  void initialise(bool finishUpdate = true) {
    // No virtual is staged here: while no pruning point is stored, the manager adopts the genesis
    // as soon as the block store has it. That step also raises the flag for the UTXO set update,
    // so passing false leaves later moves blocked.
    blocks->hasGenesis = true;
    StagingArea area;
    ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
    if (finishUpdate) {
      ASSERT_TRUE(pruningStore->FinishUpdatingPruningPointUTXOSet(consensus.DB()).has_value());
    }
  }

  TestConsensus consensus;
  DAGSketch sketch;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<testfixtures::MapHeaderStore> headers;
  std::shared_ptr<genesisBlockStore> blocks;
  std::shared_ptr<model::DAGTraversalManager> traversal;
  std::shared_ptr<model::PruningManager> manager;
  DomainHash genesis;
};

TEST_F(PruningManagerTest, GenesisBecomesThePruningPointOnceStored) {
  {
    StagingArea area;
    ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    // With no genesis stored the call succeeds and stages nothing, so it can be repeated until the
    // genesis is there.
    EXPECT_FALSE(pruningStore->IsStaged(area));
  }
  initialise(false);
  EXPECT_EQ(history(), std::vector<DomainHash>{genesis});
  EXPECT_EQ(candidate(), genesis);
  EXPECT_TRUE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));

  // With the genesis as the virtual's selected parent nothing moves.
  StagingArea area;
  stageVirtual(area, genesis);
  ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
  EXPECT_FALSE(pruningStore->IsStaged(area));
  // A block on the genesis names the genesis.
  const DomainHash a = add("a", {"g"});
  StagingArea fresh;
  EXPECT_EQ(*manager->ExpectedHeaderPruningPoint(fresh, a), genesis);
}

// Checks the manager after each of 80 steps against an oracle that scans the selected chain
// afresh. A plain step raises the tip's blue score by 1 and a fork step by 2, both less than the
// interval of 4, so at most one move falls due per step. The forks replace blocks near the tip,
// well above the candidate, and so do not disturb points already chosen.
TEST_F(PruningManagerTest, MovesByFinalityScoreAlongAChainWithForks) {
  initialise();
  std::string tipName = "g";
  DomainHash tip = genesis;
  DomainHash expectedPruningPoint = genesis;
  std::vector<DomainHash> expectedHistory{genesis};
  int moves = 0;
  for (int i = 0; i < 80; ++i) {
    const std::string name = "c" + std::to_string(i);
    const DomainHash added = add(name, {tipName});
    // Side blocks that stay off the selected chain, and now and then a
    // short fork that takes it over one block above the old tip's parent.
    if (i % 7 == 3) {
      // At i = 3 the old tip is c2, so the side block sits on c1 beside c2 and loses to c3, which
      // is one block higher.
      add("side" + std::to_string(i), {sketch.Name(*sketch.GHOSTDAGData(tip)->SelectedParent())});
    }
    std::string nextTipName = name;
    if (i % 11 == 5 && i > 0) {
      const std::string parentName = sketch.Name(*sketch.GHOSTDAGData(tip)->SelectedParent());
      // At i = 5 the old tip is c4. c5 is two blocks above c3, while f5c, on f5b on f5a on c3, is
      // three above it, so the selected tip changes over to the fork.
      add("f" + std::to_string(i) + "a", {tipName == "g" ? "g" : parentName});
      add("f" + std::to_string(i) + "b", {"f" + std::to_string(i) + "a"});
      add("f" + std::to_string(i) + "c", {"f" + std::to_string(i) + "b"});
      nextTipName = "f" + std::to_string(i) + "c";
    }
    ASSERT_EQ(sketch.Name(*sketch.SelectedTip()), nextTipName)
        << "the sketch's tip moved elsewhere";
    tipName = nextTipName;
    tip = sketch.Hash(tipName);
    SCOPED_TRACE(tipName);
    (void)added;

    // What the tip's header names is what the virtual on top of it moves to.
    StagingArea area;
    // Asked before updateAndCommit(), while the store still holds the previous pruning point, so
    // the header's answer and the virtual's move start from the same stored state.
    auto expectedHeader = manager->ExpectedHeaderPruningPoint(area, tip);
    ASSERT_TRUE(expectedHeader.has_value()) << expectedHeader.error().Message();

    ASSERT_TRUE(updateAndCommit(tip).has_value());

    // The oracle: the candidate is the highest chain block the pruning
    // depth below the tip; the pruning point the lowest such block of the
    // next finality score.
    std::optional<DomainHash> highestDeep;
    std::optional<DomainHash> lowestNext;
    for (const DomainHash& x : chainBelow(tip)) {
      // Blue scores rise along the chain, so the first block less than 10 below the tip ends the
      // search. With the tip at 18 and the pruning point at 4, blocks up to 8 count: the one at 8
      // is the candidate and, as the first with finality score 2, also the next pruning point. At
      // 19 the candidate goes on to 9 and the pruning point stays.
      if (blueScore(tip) < blueScore(x) + kPruningDepth) break;
      highestDeep = x;
      if (!lowestNext && score(x) == score(expectedPruningPoint) + 1) lowestNext = x;
    }
    if (lowestNext) {
      expectedPruningPoint = *lowestNext;
      expectedHistory.push_back(*lowestNext);
      ++moves;
    }
    EXPECT_EQ(sketch.Name(candidate()), sketch.Name(highestDeep.value_or(genesis)));
    EXPECT_EQ(sketch.Name(pruningPoint()), sketch.Name(expectedPruningPoint));
    EXPECT_EQ(sketch.Name(*expectedHeader), sketch.Name(expectedPruningPoint));
    // While the tip is below depth plus interval, the genesis stays.
    if (blueScore(tip) < kPruningDepth + kFinalityInterval) {
      EXPECT_EQ(pruningPoint(), genesis);
    }
  }
  EXPECT_EQ(names(history()), names(expectedHistory));
  // Seven of the 80 steps are fork steps, so the last tip lies 87 blocks above the genesis. That
  // puts the candidate at 77 with finality score 19, well past this bound.
  EXPECT_GT(moves, 10);
  // The pruning point trails the candidate by less than one interval.
  EXPECT_EQ(score(pruningPoint()), score(candidate()));
}

TEST_F(PruningManagerTest, RefusesToAdvanceMoreThanOneIntervalAtOnce) {
  initialise();
  // AddChain() bypasses add(), so the pruning point does not follow the chain and the headers have
  // to be wrapped by hand. A tip at blue score 30 puts the candidate at 20, finality score 5,
  // while the genesis has 0, so a single update would have to skip the pruning points of scores 1
  // to 4.
  auto last = sketch.AddChain("c", "g", 30);
  ASSERT_TRUE(last.has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    StagingArea area;
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, hash);
    headers->headers[hash] = naming(*inner, genesis);
  }
  StagingArea area;
  stageVirtual(area, sketch.Hash(*last));
  EXPECT_THAT(manager->UpdatePruningPointByVirtual(area),
              ErrorText("cannot advance pruning point by more than one finality interval at once"));
  // Read through the area of the failed call, so this also shows that no new pruning point was
  // staged before the error came back.
  EXPECT_EQ(*pruningStore->PruningPoint(consensus.DB(), area), genesis);
  EXPECT_EQ(*pruningStore->CurrentPruningPointIndex(consensus.DB(), area), 0u);
}

TEST_F(PruningManagerTest, DoesNotMoveWhileTheUTXOSetUpdateIsUnfinished) {
  initialise(false);
  std::string tipName = "g";
  // Far enough for one move, not so far that it would be two intervals.
  for (int i = 0; i < 16; ++i) {
    const std::string name = "c" + std::to_string(i);
    add(name, {tipName});
    tipName = name;
    StagingArea area;
    stageVirtual(area, sketch.Hash(tipName));
    ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  }
  // The candidate moved on; the pruning point waits for the genesis's set.
  EXPECT_EQ(pruningPoint(), genesis);
  // The last tip is at 16, so the candidate stands at 6 and the waiting move goes to the block at
  // 4. A tip at 18 would put the candidate at 8, two intervals from the genesis, and the catch-up
  // below would be refused.
  EXPECT_NE(candidate(), genesis);
  ASSERT_TRUE(pruningStore->FinishUpdatingPruningPointUTXOSet(consensus.DB()).has_value());
  ASSERT_TRUE(updateAndCommit(sketch.Hash(tipName)).has_value());
  EXPECT_NE(pruningPoint(), genesis);
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(PruningManagerTest, HeadersOffThePruningPointChainFallBackToTheHistory) {
  initialise();
  std::string tipName = "g";
  for (int i = 0; i < 60; ++i) {
    const std::string name = "c" + std::to_string(i);
    add(name, {tipName});
    tipName = name;
    ASSERT_TRUE(updateAndCommit(sketch.Hash(tipName)).has_value());
  }
  const auto fullHistory = history();
  // Sixty blocks put the tip at 60, the candidate at 50 and the pruning point at 48, with a
  // history entry at each multiple of 4 from 0 to 48.
  ASSERT_GE(fullHistory.size(), 5u);

  // The candidate itself is the low end of its own walk, which answers the
  // current pruning point; that lies less than the pruning depth below the
  // candidate, so the answer is the highest history entry that does not.
  {
    const DomainHash c = candidate();
    StagingArea area;
    auto expected = manager->ExpectedHeaderPruningPoint(area, c);
    ASSERT_TRUE(expected.has_value()) << expected.error().Message();
    std::optional<DomainHash> highestInDepth;
    for (const DomainHash& entry : fullHistory) {
      // The history rises, so the last match is the highest. For the candidate at 50 that is the
      // entry at 40, since 40 + 10 = 50, while 44 would need a block at 54.
      if (blueScore(c) >= blueScore(entry) + kPruningDepth) highestInDepth = entry;
    }
    ASSERT_TRUE(highestInDepth.has_value());
    EXPECT_NE(*highestInDepth, pruningPoint());
    EXPECT_EQ(sketch.Name(*expected), sketch.Name(*highestInDepth));
  }

  // A fork from c5 lacks the pruning point on its chain: each block names
  // what its selected parent names while that is deep enough, else the
  // highest entry of the history that is.
  std::string forkParent = "c5";
  // c5 is at blue score 6, so x0 is at 7, where not even the genesis lies 10 below. Neither branch
  // finds an entry then, and the expectation keeps the genesis it starts from. From x3, at 10, the
  // genesis named by the selected parent is deep enough and is passed on.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "x" + std::to_string(i);
    const DomainHash hash = add(name, {forkParent});
    forkParent = name;
    SCOPED_TRACE(name);
    const DomainHash selectedParent = *sketch.GHOSTDAGData(hash)->SelectedParent();
    const DomainHash named = headers->headers[selectedParent]->PruningPoint();
    DomainHash expected = genesis;
    if (blueScore(hash) >= headers->headers[named]->BlueScore() + kPruningDepth) {
      expected = named;
    } else {
      for (auto it = fullHistory.rbegin(); it != fullHistory.rend(); ++it) {
        if (blueScore(hash) >= blueScore(*it) + kPruningDepth) {
          expected = *it;
          break;
        }
      }
    }
    EXPECT_EQ(sketch.Name(headers->headers[hash]->PruningPoint()), sketch.Name(expected));
  }
}

TEST_F(PruningManagerTest, AHeaderForkingBetweenPruningPointAndCandidateIsARuleError) {
  initialise();
  std::string tipName = "g";
  for (int i = 0; i < 60; ++i) {
    const std::string name = "c" + std::to_string(i);
    add(name, {tipName});
    tipName = name;
    ASSERT_TRUE(updateAndCommit(sketch.Hash(tipName)).has_value());
  }
  // After 60 blocks the pruning point is at 48 and the candidate at 50, so the fork starts from
  // the block at 49 and shares the pruning point but not the candidate. The virtual is not moved
  // while the fork grows, which keeps both points fixed for the rest of the test.
  const DomainHash p = pruningPoint();
  const DomainHash c = candidate();
  ASSERT_LT(blueScore(p), blueScore(c));
  // Fork right below the candidate, above the pruning point, and grow it
  // until its blocks could name a later pruning point.
  const std::string forkBase = sketch.Name(*sketch.GHOSTDAGData(c)->SelectedParent());
  ASSERT_TRUE(sketch.IsSelectedChainAncestorOf(p, sketch.Hash(forkBase)));
  std::string forkParent = forkBase;
  bool sawRuleError = false;
  for (int i = 0; i < 30 && !sawRuleError; ++i) {
    SketchBlock block;
    block.parents = {forkParent};
    const std::string name = "x" + std::to_string(i);
    auto hash = sketch.Add(name, block);
    ASSERT_TRUE(hash.has_value());
    StagingArea area;
    auto expected = manager->ExpectedHeaderPruningPoint(area, *hash);
    if (!expected.has_value()) {
      EXPECT_THAT(expected, ErrorIs(ruleerrors::ErrUnexpectedHeaderPruningPoint()));
      EXPECT_NE(expected.error().As<ruleerrors::RuleError>(), nullptr);
      sawRuleError = true;
      break;
    }
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, *hash);
    headers->headers[*hash] = naming(*inner, *expected);
    forkParent = name;
  }
  EXPECT_TRUE(sawRuleError);
}

using utils::utxo::UTXOMap;

// A multiset hash does not depend on the order of insertion, so sets reached by different routes,
// or held in maps with different iteration order, compare equal when their entries are equal.
DomainHash setHash(const UTXOMap& set) {
  auto multiset = utils::multiset::New();
  for (const auto& [outpoint, entry] : set) {
    multiset->Add(*utils::utxo::SerializeUTXO(*entry, outpoint));
  }
  return multiset->Hash();
}

constexpr int kWindowSize = 3;

// A chain with merged side blocks and a dangling branch, where every block
// carries the UTXO data the update and the deletion read: a body, a status,
// a multiset, acceptance data, a DAA score and UTXO diffs with diff
// children. Each chain block accepts one transaction per merged block, and
// its header commits to the set after them.
class PruningUpdateTest : public PruningManagerTest {
 protected:
  // The base constructor has already added the genesis under a header without a set commitment.
  // Here it gets a set of six entries and its header is wrapped again with the commitment to them.
  // storeBlock() takes the header from `headers`, so it has to come after the wrapping.
  PruningUpdateTest() {
    stateManager = std::make_shared<testfixtures::GenesisStateManager>();
    stateManager->genesis = genesis;
    UTXOMap initial;
    for (std::uint32_t i = 0; i < 6; ++i) {
      model::externalapi::DomainOutpoint outpoint;
      outpoint.TransactionID =
          model::externalapi::DomainTransactionID(model::externalapi::HashArray{7});
      outpoint.Index = i;
      initial[outpoint] = utils::utxo::NewUTXOEntry(1000 + i, {{0x51}, 0}, false, 0);
    }
    stateManager->genesisSet = utils::utxo::NewUTXOCollection(initial);
    sets[genesis] = initial;
    {
      StagingArea lookup;
      auto inner = *consensus.headerStore->BlockHeader(consensus.DB(), lookup, genesis);
      headers->headers[genesis] = naming(inner, genesis, setHash(initial));
    }
    tips = {genesis};
    chain = {genesis};
    storeBlock(genesis, {}, {}, true);
  }

  // Switches to the stores of `consensus`, in place of the base fixture's own pruning store and
  // its genesis-only block store. `sanityCheck` and `archival` are copied into the dependencies
  // here, so a test has to set them before start(); a later change takes effect at the next
  // rebuild().
  void rebuild() {
    pruningStore = consensus.pruningStore;
    UTXOSetUpdateDeps deps{stateManager,
                           consensus.consensusStateStore,
                           consensus.utxoDiffStore,
                           consensus.acceptanceDataStore,
                           consensus.blockStatusStore,
                           consensus.multisetStore,
                           consensus.daaBlocksStore,
                           sanityCheck,
                           archival,
                           kWindowSize};
    makeManager(consensus.blockStore, deps);
  }

  // Puts the genesis through both halves of a move: UpdatePruningPointByVirtual() adopts it and
  // raises the flag, then, after the commit, UpdatePruningPointIfRequired() stores its UTXO set
  // and clears the flag. grow() needs the flag cleared to recognise the next move.
  void start() {
    rebuild();
    StagingArea area;
    stageVirtual(area, genesis);
    ASSERT_TRUE(
        consensus.dagTopologyManager->SetParents(area, VirtualBlockHash(), {genesis}).has_value());
    consensus.consensusStateStore->StageTips(area, tips);
    ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
    auto updated = manager->UpdatePruningPointIfRequired();
    ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  }

  model::externalapi::UTXOEntryPtr entry(std::uint64_t amount, std::uint64_t daaScore) {
    return utils::utxo::NewUTXOEntry(amount, {{0x51}, 0}, false, daaScore);
  }

  // A transaction spending one entry of `running` into two outputs; applied
  // to `running`.
  std::shared_ptr<model::externalapi::DomainTransaction> spend(UTXOMap& running,
                                                               std::uint64_t daaScore) {
    auto tx = std::make_shared<model::externalapi::DomainTransaction>();
    // Ordering by index and then by transaction ID makes the choice independent of the map's
    // order. A set holds a single entry with index 0, and a spend replaces it with its own output
    // 0. Transactions along the chain therefore spend one another's outputs, and entries come and
    // go between two pruning points. `running` must not be empty.
    const auto spent =
        *std::min_element(running.begin(), running.end(), [](const auto& a, const auto& b) {
          return a.first.Index < b.first.Index ||
                 (a.first.Index == b.first.Index && a.first.TransactionID < b.first.TransactionID);
        });
    model::externalapi::DomainTransactionInput input;
    input.PreviousOutpoint = spent.first;
    tx->Inputs.push_back(input);
    // The counter keeps otherwise equal transactions apart: a rejected transaction and the
    // accepted one of the next merged block spend the same entry. Braces are evaluated left to
    // right, so the second byte sees the raised counter; 300 gives 44 and 1.
    tx->Payload = {static_cast<std::uint8_t>(++txCount), static_cast<std::uint8_t>(txCount >> 8)};
    const std::uint64_t half = spent.second->Amount() / 2;
    tx->Outputs.push_back({half, {{0x51}, 0}});
    tx->Outputs.push_back({spent.second->Amount() - half, {{0x51}, 0}});
    auto diff = utils::utxo::NewMutableUTXODiff();
    // The spent entry is attached to a clone for the diff. The returned transaction goes without
    // it, and its entry travels separately through `lastSpentEntry`, which the next call
    // overwrites.
    auto withEntry = tx->Clone();
    withEntry.Inputs[0].UTXOEntry = spent.second;
    EXPECT_TRUE(diff->AddTransaction(withEntry, daaScore).has_value());
    running.erase(spent.first);
    (void)utils::utxo::ForEachEntry(diff->ToAdd(), [&](const auto& outpoint, const auto& e) {
      running[outpoint] = e;
      return true;
    });
    lastSpentEntry = spent.second;
    return tx;
  }

  void storeBlock(const DomainHash& hash, const model::AcceptanceData& acceptance,
                  std::vector<std::shared_ptr<model::externalapi::DomainTransaction>> txs,
                  bool onChain) {
    StagingArea area;
    model::DomainBlock block;
    block.Header = headers->headers[hash];
    block.Transactions = std::move(txs);
    consensus.blockStore->Stage(area, hash, block);
    consensus.blockStatusStore->Stage(
        area, hash,
        onChain ? model::externalapi::BlockStatus::StatusUTXOValid
                : model::externalapi::BlockStatus::StatusUTXOPendingVerification);
    consensus.acceptanceDataStore->Stage(area, hash, acceptance);
    consensus.multisetStore->Stage(area, hash, *utils::multiset::New());
    consensus.daaBlocksStore->StageDAAScore(area, hash, headers->headers[hash]->DAAScore());
    // The diff is empty and has no child at first; stageDiffChild() replaces it once a later chain
    // block exists. Side blocks get no diff, in keeping with their pending status.
    if (onChain)
      consensus.utxoDiffStore->Stage(area, hash, utils::utxo::NewUTXODiff(), std::nullopt);
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  }

  // The diff that leads from `child`'s set to `block`'s, staged with the
  // child.
  void stageDiffChild(StagingArea& area, const DomainHash& block, const DomainHash& child) {
    // If the block's set is {A, B} and the child spends A and creates C and D, the child's set is
    // {B, C, D}. Leading back to the block then means adding A and removing C and D. Both sets
    // must already be in `sets`.
    UTXOMap toAdd;
    UTXOMap toRemove;
    for (const auto& [outpoint, e] : sets[block]) {
      if (!sets[child].contains(outpoint)) toAdd[outpoint] = e;
    }
    for (const auto& [outpoint, e] : sets[child]) {
      if (!sets[block].contains(outpoint)) toRemove[outpoint] = e;
    }
    auto diff = utils::utxo::NewUTXODiffFromCollections(utils::utxo::NewUTXOCollection(toAdd),
                                                        utils::utxo::NewUTXOCollection(toRemove));
    ASSERT_TRUE(diff.has_value());
    consensus.utxoDiffStore->Stage(area, block, *diff, child);
  }

  DomainHash addSide(const std::string& name, std::string parent) {
    const DomainHash hash = add(name, {parent});
    storeBlock(hash, {}, {}, false);
    StagingArea area;
    stageTips(area, {sketch.Hash(parent)}, hash);
    EXPECT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
    return hash;
  }

  // The stored tips without `parents`, with `block`.
  void stageTips(StagingArea& area, const std::vector<DomainHash>& parents,
                 const DomainHash& block) {
    // Starts from the stored tips and not from the member, because the manager drops tips when it
    // prunes; using the old member value would bring a pruned branch back.
    tips = *consensus.consensusStateStore->Tips(area, consensus.DB());
    for (const auto& parent : parents) {
      tips.erase(std::remove(tips.begin(), tips.end(), parent), tips.end());
    }
    tips.push_back(block);
    consensus.consensusStateStore->StageTips(area, tips);
  }

  // A chain block on the current chain tip (merging `merged` too), its UTXO
  // data, the virtual on top of it and the pruning point moves that follow.
  DomainHash addChainBlock(const std::string& name, std::vector<std::string> merged = {}) {
    const DomainHash parent = chain.back();
    std::vector<std::string> parents{sketch.Name(parent)};
    parents.insert(parents.end(), merged.begin(), merged.end());
    const DomainHash hash = add(name, parents);
    // The set below is built on that of the last chain block, which is right as long as that block
    // is the selected parent. A side block outweighing it would break the model.
    EXPECT_EQ(*sketch.GHOSTDAGData(hash)->SelectedParent(), parent);
    StagingArea lookup;
    auto inner = *consensus.headerStore->BlockHeader(consensus.DB(), lookup, hash);
    const std::uint64_t daaScore = inner->DAAScore();

    UTXOMap running = sets[parent];
    model::AcceptanceData acceptance;
    std::vector<std::shared_ptr<model::externalapi::DomainTransaction>> txs;
    auto data = sketch.GHOSTDAGData(hash);
    std::vector<DomainHash> mergeSet = data->MergeSetBlues();
    mergeSet.insert(mergeSet.end(), data->MergeSetReds().begin(), data->MergeSetReds().end());
    for (const DomainHash& mergedBlock : mergeSet) {
      auto blockAcceptance = std::make_shared<model::externalapi::BlockAcceptanceData>();
      blockAcceptance->BlockHash = mergedBlock;
      auto accepted = std::make_shared<model::externalapi::TransactionAcceptanceData>();
      accepted->Transaction = spend(running, daaScore);
      accepted->IsAccepted = true;
      accepted->TransactionInputUTXOEntries = {lastSpentEntry};
      blockAcceptance->TransactionAcceptanceData.push_back(accepted);
      // A rejected transaction changes nothing.
      UTXOMap scratch = running;
      auto rejected = std::make_shared<model::externalapi::TransactionAcceptanceData>();
      // Run against a copy, so the model's set stays put. It spends the output the accepted
      // transaction has just created; a manager that applied it would arrive at a set other than
      // the one the header commits to.
      rejected->Transaction = spend(scratch, daaScore);
      rejected->TransactionInputUTXOEntries = {lastSpentEntry};
      blockAcceptance->TransactionAcceptanceData.push_back(rejected);
      acceptance.push_back(blockAcceptance);
      txs.push_back(accepted->Transaction);
    }
    sets[hash] = running;
    // add() wrapped the header before the set was known. This second wrapping takes over the
    // pruning point and adds the commitment, and it has to precede storeBlock(), which stores the
    // result with the body.
    headers->headers[hash] =
        naming(inner, headers->headers[hash]->PruningPoint(), setHash(running));
    storeBlock(hash, acceptance, txs, true);

    StagingArea area;
    // Now and then a diff child skips a block, so that the two walks of the
    // diff computation meet above the lower pruning point's chain.
    stageDiffChild(area, parent, hash);
    // When c2 is added, the chain is genesis, c0, c1. c1 gets c2 as its diff child, and c0, whose
    // diff child was c1, now gets c2 as well, so a walk from c0 passes over c1.
    if (chain.size() >= 2 && chain.size() % 3 == 0)
      stageDiffChild(area, chain[chain.size() - 2], hash);
    chain.push_back(hash);
    std::vector<DomainHash> parentHashes;
    for (const auto& m : parents) parentHashes.push_back(sketch.Hash(m));
    stageTips(area, parentHashes, hash);
    stageVirtual(area, hash);
    EXPECT_TRUE(
        consensus.dagTopologyManager->SetParents(area, VirtualBlockHash(), {hash}).has_value());
    // Runs on the area that holds the new tips, the virtual and the diffs, so a move is committed
    // together with the block that caused it. The UTXO set itself is left to
    // UpdatePruningPointIfRequired(), which takes no area and works from committed state.
    EXPECT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    EXPECT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
    return hash;
  }

  UTXOMap storedSet() {
    UTXOMap out;
    auto iterator = *pruningStore->PruningPointUTXOIterator(consensus.DB());
    for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
      auto item = *iterator->Get();
      out[item.first] = item.second;
    }
    EXPECT_TRUE(iterator->Close().has_value());
    return out;
  }

  void expectSetOf(const DomainHash& point) {
    const UTXOMap stored = storedSet();
    EXPECT_EQ(stored.size(), sets[point].size()) << sketch.Name(point);
    EXPECT_EQ(setHash(stored), setHash(sets[point])) << sketch.Name(point);
    EXPECT_EQ(setHash(stored), headers->headers[point]->UTXOCommitment()) << sketch.Name(point);
  }

  model::externalapi::BlockStatus status(const DomainHash& hash) {
    StagingArea area;
    return *consensus.blockStatusStore->Get(consensus.DB(), area, hash);
  }
  bool hasBody(const DomainHash& hash) {
    StagingArea area;
    return consensus.blockStore->Block(consensus.DB(), area, hash).has_value();
  }

  // Grows the DAG, running the update after every block; `beforeUpdate`
  // runs before each due update.
  void grow(int length, const std::function<void()>& beforeUpdate = {}) {
    for (int i = 0; i < length; ++i) {
      const std::string name = "c" + std::to_string(grown++);
      std::vector<std::string> merged;
      // Side blocks fork low enough that the chain tip stays the heaviest.
      if (grown % 5 == 2 && chain.size() >= 3) {
        // c6 is the first to merge one: `grown` is then 7 and the chain runs from the genesis to
        // c5, so s7 is put on c3, beside c4.
        merged.push_back(sketch.Name(
            addSide("s" + std::to_string(grown), sketch.Name(chain[chain.size() - 3]))));
      }
      // Reached while building c5, when this index gives c1. No chain block merges the branch, so
      // it remains a tip until a deletion takes it away.
      if (grown == 6) addSide("dangle", sketch.Name(chain[chain.size() - 4]));
      addChainBlock(name, merged);
      // A raised flag means this block moved the pruning point. The update has to finish before
      // the next block, since the pruning point does not move while the flag stands.
      if (*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB())) {
        if (beforeUpdate) beforeUpdate();
        auto updated = manager->UpdatePruningPointIfRequired();
        ASSERT_TRUE(updated.has_value()) << updated.error().Message();
        ++moves;
        expectSetOf(pruningPoint());
        EXPECT_FALSE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));
      }
    }
  }

  // Every block the last deletion should have kept: the pruning point, its
  // anticone and their windows.
  std::unordered_set<DomainHash> keptBlocks() {
    const DomainHash p = pruningPoint();
    StagingArea area;
    auto kept = *traversal->AnticoneFromVirtualPOV(area, p);
    kept.push_back(p);
    std::unordered_set<DomainHash> out;
    for (const auto& block : kept) {
      out.insert(block);
      const auto window = *traversal->BlockWindow(area, block, kWindowSize);
      out.insert(window.begin(), window.end());
    }
    return out;
  }

  void expectPrunedBelowPruningPoint() {
    const DomainHash p = pruningPoint();
    const auto kept = keptBlocks();
    int pruned = 0;
    SCOPED_TRACE("pruning point " + sketch.Name(p));
    for (const DomainHash& hash : sketch.Blocks()) {
      SCOPED_TRACE(sketch.Name(hash));
      // Kept blocks and those above the pruning point must still have their body and a status
      // other than header-only. A block that is neither kept nor related to the pruning point,
      // such as the dangling branch, is passed over. What remains lies below the pruning point and
      // outside the kept windows, and must have been pruned.
      if (kept.contains(hash) || !sketch.IsDAGAncestorOf(hash, p) || hash == p) {
        if (kept.contains(hash) || sketch.IsDAGAncestorOf(p, hash)) {
          EXPECT_NE(status(hash), model::externalapi::BlockStatus::StatusHeaderOnly);
          EXPECT_TRUE(hasBody(hash));
        }
        continue;
      }
      ++pruned;
      EXPECT_EQ(status(hash), model::externalapi::BlockStatus::StatusHeaderOnly);
      EXPECT_EQ(hasBody(hash), archival);
      StagingArea area;
      EXPECT_EQ(consensus.acceptanceDataStore->Get(consensus.DB(), area, hash).has_value(),
                archival);
      EXPECT_EQ(consensus.daaBlocksStore->DAAScore(consensus.DB(), area, hash).has_value(),
                archival);
    }
    // Without this the walk would also pass on a DAG where nothing had yet fallen out of the
    // windows.
    EXPECT_GT(pruned, 0);
  }

  std::shared_ptr<testfixtures::GenesisStateManager> stateManager;
  // The model the stored set is compared with: the full UTXO set after each chain block, kept in
  // plain maps. Side blocks have no entry, and operator[] would quietly answer an empty set for
  // them.
  std::unordered_map<DomainHash, UTXOMap> sets;
  std::vector<DomainHash> tips;
  std::vector<DomainHash> chain;
  model::externalapi::UTXOEntryPtr lastSpentEntry;
  bool sanityCheck = true;
  bool archival = false;
  int txCount = 0;
  int grown = 0;
  int moves = 0;
};

TEST_F(PruningUpdateTest, TheGenesisSetIsStoredWithoutTheCheckAndTheFlagCleared) {
  start();
  expectSetOf(genesis);
  EXPECT_FALSE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));
  // This record says which pruning point the stored set belongs to. It is kept apart from the
  // current pruning point's index and can lag behind it.
  EXPECT_EQ(*pruningStore->PruningPointUTXOSetIndex(consensus.DB()),
            std::optional<std::uint64_t>(0));
  // Nothing is due: a second call changes nothing.
  ASSERT_TRUE(manager->UpdatePruningPointIfRequired().has_value());
  expectSetOf(genesis);
  EXPECT_EQ(status(genesis), model::externalapi::BlockStatus::StatusUTXOValid);
}

TEST_F(PruningUpdateTest, EveryMoveLeavesTheSetOfTheNewPruningPointAndPrunesItsPast) {
  start();
  grow(150);
  EXPECT_GT(moves, 20);
  expectPrunedBelowPruningPoint();
  // The dangling branch is no tip any more.
  // and was pruned with its past, though it is not in the pruning point's.
  EXPECT_EQ(status(sketch.Hash("dangle")), model::externalapi::BlockStatus::StatusHeaderOnly);
  EXPECT_FALSE(hasBody(sketch.Hash("dangle")));
  StagingArea area;
  auto storedTips = *consensus.consensusStateStore->Tips(area, consensus.DB());
  EXPECT_EQ(std::count(storedTips.begin(), storedTips.end(), sketch.Hash("dangle")), 0);
  EXPECT_EQ(std::count(storedTips.begin(), storedTips.end(), chain.back()), 1);
}

TEST_F(PruningUpdateTest, WithoutDiffChildrenTheAcceptanceDataGivesTheSameSets) {
  start();
  // Deleting the previous pruning point's diff makes the diff-child walk
  // fail, so every update falls back to the acceptance data.
  grow(100, [&] {
    StagingArea area;
    const std::uint64_t index = *pruningStore->CurrentPruningPointIndex(consensus.DB(), area);
    // The callback runs with a move pending and start() has already finished the genesis's update,
    // so the index is at least 1 and the entry before it exists. The deletion is committed because
    // the update does not see this area.
    const DomainHash previous = *pruningStore->PruningPointByIndex(consensus.DB(), area, index - 1);
    consensus.utxoDiffStore->Delete(area, previous);
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  });
  EXPECT_GT(moves, 10);
}

TEST_F(PruningUpdateTest, ArchivalNodesMarkPrunedBlocksButKeepTheirData) {
  archival = true;
  start();
  grow(80);
  expectPrunedBelowPruningPoint();
}

TEST_F(PruningUpdateTest, AFailedSanityCheckLeavesTheSetAsItWas) {
  start();
  grow(30);
  const DomainHash before = pruningPoint();
  // Grow until the next move is due, with a wrong commitment in the new
  // pruning point's header.
  while (!*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB())) {
    addChainBlock("c" + std::to_string(grown++));
  }
  const DomainHash next = pruningPoint();
  ASSERT_NE(next, before);
  auto good = headers->headers[next];
  StagingArea lookup;
  auto inner = *consensus.headerStore->BlockHeader(consensus.DB(), lookup, next);
  headers->headers[next] = naming(inner, good->PruningPoint(), genesis);
  // The second round shows that a failure can be repeated: the old set and the flag are both still
  // there to start from. With the correct header put back, the same manager then completes the
  // update.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto updated = manager->UpdatePruningPointIfRequired();
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().Message(),
              "Calculated UTXOSet for next pruning point " + next.String() +
                  " doesn't match it's UTXO commitment\nCalculated UTXOSet hash: " +
                  setHash(sets[next]).String() + ". Commitment: " + genesis.String());
    expectSetOf(before);
    EXPECT_TRUE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));
  }
  headers->headers[next] = good;
  ASSERT_TRUE(manager->UpdatePruningPointIfRequired().has_value());
  expectSetOf(next);
}

TEST_F(PruningUpdateTest, AStopAtAnyWriteOfTheUpdateConvergesAfterARestart) {
  start();
  grow(30);
  while (!*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB())) {
    addChainBlock("c" + std::to_string(grown++));
  }
  const DomainHash next = pruningPoint();
  // Each run stops at the next write index, over what the runs before it
  // left behind, and the database is reopened after it; the run that gets
  // past its last write must leave what the model says.
  bool finished = false;
  int interruptions = 0;
  for (int failAt = 1; !finished && failAt < 500; ++failAt) {
    SCOPED_TRACE(failAt);
    // The count starts anew with each call: with 3, two writes go through and the third fails.
    // What a run has committed stays for the next one. If a run needs 40 writes, 40 stops it at
    // the last and 41 lets it finish with 40 written, below the limit.
    consensus.Database().Faults().FailNthWrite(failAt);
    const int writesBefore = consensus.Database().Faults().Writes();
    auto interrupted = manager->UpdatePruningPointIfRequired();
    const int written = consensus.Database().Faults().Writes() - writesBefore;
    consensus.Database().Faults().FailNthWrite(0);
    if (interrupted.has_value()) {
      // The write to fail lay beyond the update: it ran to its end.
      EXPECT_LT(written, failAt);
      finished = true;
    } else {
      ++interruptions;
      EXPECT_THAT(interrupted,
                  ErrorIs(infrastructure::db::database::testfixtures::ErrInjectedFault()));
    }
    // After reopening, the next run sees what reached the database and nothing the old objects
    // held in memory. rebuild() has to follow, because the managers still point at the old stores.
    consensus.Reopen();
    rebuild();
    if (!finished) {
      // A stop at this write leaves the flag for the restart.
      EXPECT_TRUE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));
      continue;
    }
  }
  ASSERT_TRUE(finished);
  // Set entries, the record, the deletions and the flag.
  EXPECT_GT(interruptions, 10);
  expectSetOf(next);
  EXPECT_FALSE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));
  expectPrunedBelowPruningPoint();
}

TEST_F(PruningUpdateTest, ASetSeveralPruningPointsBehindIsBroughtForwardStepByStep) {
  start();
  grow(20);
  // A set left behind as by an older node, which moved the pruning point
  // again with the update unfinished: the flag is dropped once without the
  // update, so the next move finds the set two pruning points behind.
  while (!*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB())) {
    addChainBlock("c" + std::to_string(grown++));
  }
  // If the stored set belongs to index n, the pruning point is at n + 1 here and reaches n + 2 in
  // the loop below, so the update has to cover two steps.
  ASSERT_TRUE(pruningStore->FinishUpdatingPruningPointUTXOSet(consensus.DB()).has_value());
  while (!*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB())) {
    addChainBlock("c" + std::to_string(grown++));
  }
  StagingArea area;
  const std::uint64_t index = *pruningStore->CurrentPruningPointIndex(consensus.DB(), area);
  ASSERT_EQ(*pruningStore->PruningPointUTXOSetIndex(consensus.DB()),
            std::optional<std::uint64_t>(index - 2));
  auto updated = manager->UpdatePruningPointIfRequired();
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  expectSetOf(pruningPoint());
  EXPECT_EQ(*pruningStore->PruningPointUTXOSetIndex(consensus.DB()),
            std::optional<std::uint64_t>(index));
  expectPrunedBelowPruningPoint();
}

TEST_F(PruningUpdateTest, ImportedChunksAddToTheSetAndItsMultisetTogether) {
  rebuild();
  // An empty chunk still creates the (empty) multiset.
  ASSERT_TRUE(manager->AppendImportedPruningPointUTXOs({}).has_value());
  EXPECT_EQ((*pruningStore->ImportedPruningPointMultiset(consensus.DB()))->Hash(),
            utils::multiset::New()->Hash());

  std::vector<model::OutpointAndUTXOEntryPair> first;
  std::vector<model::OutpointAndUTXOEntryPair> second;
  for (const auto& [outpoint, e] : sets[genesis]) {
    (first.size() < 3 ? first : second).push_back({outpoint, e});
  }
  ASSERT_TRUE(manager->AppendImportedPruningPointUTXOs(first).has_value());
  // A chunk whose writes fail leaves neither its UTXOs nor its multiset.
  consensus.Database().Faults().FailNthWrite(2);
  // One write goes through before the fault, which is what gives the check its meaning: a chunk
  // written piece by piece would leave that first write behind.
  EXPECT_THAT(manager->AppendImportedPruningPointUTXOs(second),
              ErrorIs(infrastructure::db::database::testfixtures::ErrInjectedFault()));
  consensus.Database().Faults().FailNthWrite(0);
  consensus.Reopen();
  rebuild();
  auto importedSet = [&] {
    UTXOMap out;
    auto iterator = *pruningStore->ImportedPruningPointUTXOIterator(consensus.DB());
    for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
      auto item = *iterator->Get();
      out[item.first] = item.second;
    }
    EXPECT_TRUE(iterator->Close().has_value());
    return out;
  };
  UTXOMap firstSet;
  for (const auto& pair : first) firstSet[pair.Outpoint] = pair.UTXOEntry;
  EXPECT_EQ(importedSet().size(), first.size());
  EXPECT_EQ((*pruningStore->ImportedPruningPointMultiset(consensus.DB()))->Hash(),
            setHash(firstSet));

  // The same chunk is handed in again after its failure. A multiset counts repeated additions, so
  // its hash matches the full set only when the failed attempt left nothing in it.
  ASSERT_TRUE(manager->AppendImportedPruningPointUTXOs(second).has_value());
  EXPECT_EQ(importedSet().size(), sets[genesis].size());
  EXPECT_EQ((*pruningStore->ImportedPruningPointMultiset(consensus.DB()))->Hash(),
            setHash(sets[genesis]));

  ASSERT_TRUE(manager->ClearImportedPruningPointData().has_value());
  EXPECT_TRUE(importedSet().empty());
  EXPECT_TRUE(database::IsNotFoundError(
      pruningStore->ImportedPruningPointMultiset(consensus.DB()).error()));
}

TEST_F(PruningUpdateTest, APruningPointOtherThanTheGenesisNeedsAPreviousOne) {
  rebuild();
  const DomainHash a = add("a", {"g"});
  storeBlock(a, {}, {}, false);
  StagingArea area;
  // start() is left out and the point staged directly, so `a` becomes the first entry of the
  // history and there is no earlier pruning point whose set could be brought forward.
  ASSERT_TRUE(pruningStore->StagePruningPoint(consensus.DB(), area, a).has_value());
  pruningStore->StageStartUpdatingPruningPointUTXOSet(area);
  ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  EXPECT_THAT(manager->UpdatePruningPointIfRequired(),
              ErrorText("previous pruning point doesn't exist"));
  EXPECT_TRUE(*pruningStore->HadStartedUpdatingPruningPointUTXOSet(consensus.DB()));
  EXPECT_TRUE(storedSet().empty());
}

TEST_F(PruningUpdateTest, PruneAllBlocksBelowKeepsThePointAndItsFuture) {
  start();
  grow(12);
  const DomainHash point = chain[6];
  std::unordered_map<DomainHash, model::externalapi::BlockStatus> before;
  std::unordered_map<DomainHash, bool> hadBody;
  for (const DomainHash& hash : sketch.Blocks()) {
    // Taken after growing, because a pruning point move during grow() may already have pruned
    // blocks. Blocks outside the past of `point` are compared with this snapshot and not with a
    // fixed state.
    before[hash] = status(hash);
    hadBody[hash] = hasBody(hash);
  }
  StagingArea area;
  ASSERT_TRUE(manager->PruneAllBlocksBelow(area, point).has_value());
  ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    SCOPED_TRACE(sketch.Name(hash));
    const bool below = hash != point && sketch.IsDAGAncestorOf(hash, point);
    // Unlike after a pruning point move, no window is exempt here: the whole past of the point
    // loses its bodies.
    if (below) {
      EXPECT_EQ(status(hash), model::externalapi::BlockStatus::StatusHeaderOnly);
      EXPECT_FALSE(hasBody(hash));
    } else {
      EXPECT_EQ(status(hash), before[hash]);
      EXPECT_EQ(hasBody(hash), hadBody[hash]);
    }
  }
}

}  // namespace
}  // namespace domain::consensus::processes::pruningmanager
