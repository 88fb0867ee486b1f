#include "domain/consensus/processes/pruningmanager/pruningmanager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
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

constexpr std::uint64_t kFinalityInterval = 4;
constexpr std::uint64_t kPruningDepth = 10;

// A sketch header that names a pruning point.
class namingHeader final : public BlockHeader {
 public:
  namingHeader(BlockHeaderPtr inner, const DomainHash& pruningPoint)
      : inner_(std::move(inner)), pruningPoint_(pruningPoint) {}
  std::uint16_t Version() const override { return inner_->Version(); }
  const std::vector<BlockLevelParents>& Parents() const override { return inner_->Parents(); }
  const BlockLevelParents& DirectParents() const override { return inner_->DirectParents(); }
  const DomainHash& HashMerkleRoot() const override { return inner_->HashMerkleRoot(); }
  const DomainHash& AcceptedIDMerkleRoot() const override { return inner_->AcceptedIDMerkleRoot(); }
  const DomainHash& UTXOCommitment() const override { return inner_->UTXOCommitment(); }
  std::int64_t TimeInMilliseconds() const override { return inner_->TimeInMilliseconds(); }
  std::uint32_t Bits() const override { return inner_->Bits(); }
  std::uint64_t Nonce() const override { return inner_->Nonce(); }
  std::uint64_t DAAScore() const override { return inner_->DAAScore(); }
  std::uint64_t BlueScore() const override { return inner_->BlueScore(); }
  const util::bigint::BigInt& BlueWork() const override { return inner_->BlueWork(); }
  const DomainHash& PruningPoint() const override { return pruningPoint_; }
  int BlockLevel(int maxBlockLevel) const override { return inner_->BlockLevel(maxBlockLevel); }
  bool Equal(const BaseBlockHeader* other) const override { return other == this; }
  std::unique_ptr<model::externalapi::MutableBlockHeader> ToMutable() const override {
    return inner_->ToMutable();
  }

 private:
  BlockHeaderPtr inner_;
  DomainHash pruningPoint_;
};

class mapHeaderStore final : public model::BlockHeaderStore {
 public:
  Result<BlockHeaderPtr> BlockHeader(model::DBReader&, StagingArea&,
                                     const DomainHash& blockHash) override {
    auto it = headers.find(blockHash);
    if (it == headers.end()) return database::ErrNotFound().Wrap("no header");
    return it->second;
  }
  Result<std::vector<BlockHeaderPtr>> BlockHeaders(model::DBReader& db, StagingArea& area,
                                                   const std::vector<DomainHash>& hashes) override {
    std::vector<BlockHeaderPtr> out;
    for (const auto& hash : hashes) {
      QEL_ASSIGN_OR_RETURN(auto header, BlockHeader(db, area, hash));
      out.push_back(std::move(header));
    }
    return out;
  }
  Result<std::uint64_t> Count(StagingArea&) override { return headers.size(); }
  void Delete(StagingArea&, const DomainHash& blockHash) override { headers.erase(blockHash); }
  Result<bool> HasBlockHeader(model::DBReader&, StagingArea&, const DomainHash& hash) override {
    return headers.contains(hash);
  }
  bool IsStaged(StagingArea&) override { return false; }
  void Stage(StagingArea&, const DomainHash& hash, BlockHeaderPtr header) override {
    headers[hash] = std::move(header);
  }

  std::unordered_map<DomainHash, BlockHeaderPtr> headers;
};

// Answers only whether the genesis block is stored.
class genesisBlockStore final : public model::BlockStore {
 public:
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

class PruningManagerTest : public ::testing::Test {
 protected:
  PruningManagerTest() : sketch(consensus) {
    pruningStore = datastructures::pruningstore::New(consensus.Database().Prefix(), 10, false);
    headers = std::make_shared<mapHeaderStore>();
    blocks = std::make_shared<genesisBlockStore>();
    genesis = add("g", {});
    blocks->genesis = genesis;
    const auto& db = consensus.Database().SharedManager();
    traversal = dagtraversalmanager::New(db, consensus.dagTopologyManager,
                                         consensus.ghostdagDataStore, consensus.reachabilityManager,
                                         consensus.ghostdagManager, nullptr, nullptr, genesis, 10);
    manager = New(db, traversal, consensus.dagTopologyManager, consensus.ghostdagDataStore,
                  pruningStore, blocks, headers, consensus.reachabilityDataStore, genesis,
                  kFinalityInterval, kPruningDepth);
  }

  // Adds a block whose header names the pruning point expected for it
  // (the genesis names itself).
  DomainHash add(const std::string& name, std::vector<std::string> parents) {
    SketchBlock block;
    block.parents = std::move(parents);
    auto added = sketch.Add(name, block);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    DomainHash named = added.has_value() ? *added : DomainHash();
    if (manager) {
      StagingArea area;
      auto expected = manager->ExpectedHeaderPruningPoint(area, *added);
      EXPECT_TRUE(expected.has_value()) << name << ": " << expected.error().Message();
      if (expected.has_value()) named = *expected;
    }
    StagingArea area;
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, *added);
    EXPECT_TRUE(inner.has_value());
    headers->headers[*added] = std::make_shared<namingHeader>(*inner, named);
    return *added;
  }

  std::uint64_t blueScore(const DomainHash& hash) { return sketch.GHOSTDAGData(hash)->BlueScore(); }
  std::uint64_t score(const DomainHash& hash) { return blueScore(hash) / kFinalityInterval; }

  void stageVirtual(StagingArea& area, const DomainHash& selectedParent) {
    const std::uint64_t virtualScore = blueScore(selectedParent) + 1;
    consensus.ghostdagDataStore->Stage(
        area, VirtualBlockHash(),
        model::externalapi::NewBlockGHOSTDAGData(virtualScore, virtualScore, selectedParent,
                                                 {selectedParent}, {}, {}),
        false);
  }

  Result<void> updateAndCommit(const DomainHash& selectedParent) {
    StagingArea area;
    stageVirtual(area, selectedParent);
    auto updated = manager->UpdatePruningPointByVirtual(area);
    if (updated.has_value()) {
      EXPECT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
    }
    return updated;
  }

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

  void initialise() {
    blocks->hasGenesis = true;
    StagingArea area;
    ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  }

  TestConsensus consensus;
  DAGSketch sketch;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<mapHeaderStore> headers;
  std::shared_ptr<genesisBlockStore> blocks;
  std::shared_ptr<model::DAGTraversalManager> traversal;
  std::shared_ptr<model::PruningManager> manager;
  DomainHash genesis;
};

TEST_F(PruningManagerTest, GenesisBecomesThePruningPointOnceStored) {
  {
    StagingArea area;
    ASSERT_TRUE(manager->UpdatePruningPointByVirtual(area).has_value());
    EXPECT_FALSE(pruningStore->IsStaged(area));
  }
  initialise();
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
      add("side" + std::to_string(i), {sketch.Name(*sketch.GHOSTDAGData(tip)->SelectedParent())});
    }
    std::string nextTipName = name;
    if (i % 11 == 5 && i > 0) {
      const std::string parentName = sketch.Name(*sketch.GHOSTDAGData(tip)->SelectedParent());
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
    auto expectedHeader = manager->ExpectedHeaderPruningPoint(area, tip);
    ASSERT_TRUE(expectedHeader.has_value()) << expectedHeader.error().Message();

    ASSERT_TRUE(updateAndCommit(tip).has_value());

    // The oracle: the candidate is the highest chain block the pruning
    // depth below the tip; the pruning point the lowest such block of the
    // next finality score.
    std::optional<DomainHash> highestDeep;
    std::optional<DomainHash> lowestNext;
    for (const DomainHash& x : chainBelow(tip)) {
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
    if (blueScore(tip) < kPruningDepth + kFinalityInterval) EXPECT_EQ(pruningPoint(), genesis);
  }
  EXPECT_EQ(names(history()), names(expectedHistory));
  EXPECT_GT(moves, 10);
  // The pruning point trails the candidate by less than one interval.
  EXPECT_EQ(score(pruningPoint()), score(candidate()));
}

TEST_F(PruningManagerTest, RefusesToAdvanceMoreThanOneIntervalAtOnce) {
  initialise();
  auto last = sketch.AddChain("c", "g", 30);
  ASSERT_TRUE(last.has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    StagingArea area;
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, hash);
    headers->headers[hash] = std::make_shared<namingHeader>(*inner, genesis);
  }
  StagingArea area;
  stageVirtual(area, sketch.Hash(*last));
  EXPECT_THAT(manager->UpdatePruningPointByVirtual(area),
              ErrorText("cannot advance pruning point by more than one finality interval at once"));
  EXPECT_EQ(*pruningStore->PruningPoint(consensus.DB(), area), genesis);
  EXPECT_EQ(*pruningStore->CurrentPruningPointIndex(consensus.DB(), area), 0u);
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
    headers->headers[*hash] = std::make_shared<namingHeader>(*inner, *expected);
    forkParent = name;
  }
  EXPECT_TRUE(sawRuleError);
}

}  // namespace
}  // namespace domain::consensus::processes::pruningmanager
