#include "domain/consensus/processes/mergedepthmanager/mergedepthmanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/processes/finalitymanager/finalitymanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::mergedepthmanager {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::VirtualBlockHash;
using model::VirtualGenesisBlockHash;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using testfixtures::TestConsensusOptions;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;

constexpr std::uint64_t kFinalityDepth = 8;
constexpr std::uint64_t kMergeDepth = 5;

TestConsensusOptions smallK() {
  TestConsensusOptions options;
  options.k = 2;
  return options;
}

class MergeDepthTest : public ::testing::Test {
 protected:
  MergeDepthTest() : consensus(smallK()), sketch(consensus) {
    const auto& prefix = consensus.Database().Prefix();
    finalityStore = datastructures::finalitystore::New(prefix, 10, false);
    mergeDepthRootStore = datastructures::mergedepthrootstore::New(prefix, 10, false);
    pruningStore = datastructures::pruningstore::New(prefix, 10, false);
    auto g = sketch.Add("g");
    EXPECT_TRUE(g.has_value());
    genesis = *g;
    const auto& db = consensus.Database().SharedManager();
    finality =
        finalitymanager::New(db, consensus.dagTopologyManager, finalityStore,
                             consensus.ghostdagDataStore, pruningStore, genesis, kFinalityDepth);
    mergeDepth = New(db, consensus.dagTopologyManager, consensus.ghostdagDataStore, finality,
                     genesis, kMergeDepth, pruningStore, mergeDepthRootStore, finalityStore);
    setPruningPoint(genesis);
  }

  void setPruningPoint(const DomainHash& hash) {
    StagingArea area;
    ASSERT_TRUE(pruningStore->StagePruningPoint(consensus.DB(), area, hash).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  }

  std::uint64_t blueScore(const DomainHash& hash) { return sketch.GHOSTDAGData(hash)->BlueScore(); }

  // The point `depth` below the block, found by walking its selected chain
  // down from the selected parent.
  DomainHash chainOracle(const DomainHash& block, std::uint64_t depth,
                         const DomainHash& pruningPoint) {
    const std::uint64_t score = blueScore(block);
    if (score < depth) return genesis;
    if (score < blueScore(pruningPoint) + depth) return VirtualGenesisBlockHash();
    if (!sketch.IsSelectedChainAncestorOf(pruningPoint, block)) return VirtualGenesisBlockHash();
    DomainHash current = *sketch.GHOSTDAGData(block)->SelectedParent();
    if (current == genesis) return genesis;
    const std::uint64_t required = score - depth;
    while (current != pruningPoint && blueScore(current) >= required) {
      current = *sketch.GHOSTDAGData(current)->SelectedParent();
    }
    return current;
  }

  // The rule, asked of the breadth-first ancestry oracle.
  bool violatesOracle(const DomainHash& block, const DomainHash& root) {
    auto data = sketch.GHOSTDAGData(block);
    for (const auto& red : data->MergeSetReds()) {
      if (sketch.IsDAGAncestorOf(root, red)) continue;
      bool kosherized = false;
      for (const auto& blue : data->MergeSetBlues()) {
        if (sketch.IsSelectedChainAncestorOf(root, blue) && sketch.IsDAGAncestorOf(red, blue)) {
          kosherized = true;
        }
      }
      if (!kosherized) return true;
    }
    return false;
  }

  // Checks the block in an operation of its own and commits what it staged,
  // as header validation does.
  util::errors::Result<void> checkAndCommit(const DomainHash& block) {
    StagingArea area;
    auto checked = mergeDepth->CheckBoundedMergeDepth(area, block, false);
    auto committed = util::staging::CommitAllChanges(consensus.DB(), area);
    EXPECT_TRUE(committed.has_value());
    return checked;
  }

  TestConsensus consensus;
  DAGSketch sketch;
  std::shared_ptr<model::FinalityStore> finalityStore;
  std::shared_ptr<model::MergeDepthRootStore> mergeDepthRootStore;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::FinalityManager> finality;
  std::shared_ptr<model::MergeDepthManager> mergeDepth;
  DomainHash genesis;
};

TEST_F(MergeDepthTest, RandomDAGsMatchTheChainWalkOracle) {
  std::mt19937_64 rng(1912);
  std::vector<std::string> names{"g"};
  int rejected = 0, accepted = 0;
  for (int i = 0; i < 250; ++i) {
    // Mostly recent parents, now and then a block from far back, so that
    // some merges reach below the merge depth root.
    std::vector<std::string> parents{
        names[names.size() - 1 - rng() % std::min<std::size_t>(names.size(), 3)]};
    if (rng() % 3 == 0) {
      parents.push_back(names[names.size() - 1 - rng() % std::min<std::size_t>(names.size(), 30)]);
    }
    SketchBlock block;
    block.parents = parents;
    const std::string name = "b" + std::to_string(i);
    auto added = sketch.Add(name, block);
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    names.push_back(name);
    const DomainHash hash = *added;
    SCOPED_TRACE(name);

    auto checked = checkAndCommit(hash);
    const DomainHash root = chainOracle(hash, kMergeDepth, genesis);
    if (violatesOracle(hash, root)) {
      ++rejected;
      EXPECT_THAT(checked, ErrorIs(ruleerrors::ErrViolatingBoundedMergeDepth()));
      EXPECT_THAT(
          checked,
          ErrorText("block is violating bounded merge depth: ErrViolatingBoundedMergeDepth"));
      EXPECT_NE(checked.error().As<ruleerrors::RuleError>(), nullptr);
    } else {
      ++accepted;
      EXPECT_TRUE(checked.has_value()) << checked.error().Message();
    }

    // Both were staged by the check and are now stored.
    StagingArea area;
    auto storedRoot = mergeDepthRootStore->MergeDepthRoot(consensus.DB(), area, hash);
    ASSERT_TRUE(storedRoot.has_value());
    EXPECT_EQ(sketch.Name(*storedRoot), sketch.Name(root));
    auto storedPoint = finalityStore->FinalityPoint(consensus.DB(), area, hash);
    ASSERT_TRUE(storedPoint.has_value());
    EXPECT_EQ(sketch.Name(*storedPoint), sketch.Name(chainOracle(hash, kFinalityDepth, genesis)));
  }
  // The run means something only when both outcomes occur.
  EXPECT_GT(rejected, 0);
  EXPECT_GT(accepted, 0);
}

TEST_F(MergeDepthTest, PruningPointBoundsTheWalk) {
  // A chain g, c0..c29 and a fork from c3 that does not hold the pruning
  // point c6.
  ASSERT_TRUE(sketch.AddChain("c", "g", 30).has_value());
  ASSERT_TRUE(sketch.AddChain("f", "c3", 12).has_value());
  const DomainHash pruningPoint = sketch.Hash("c6");
  setPruningPoint(pruningPoint);
  for (const DomainHash& hash : sketch.Blocks()) {
    if (hash == genesis) continue;
    SCOPED_TRACE(sketch.Name(hash));
    StagingArea area;
    auto point = finality->FinalityPoint(area, hash, false);
    ASSERT_TRUE(point.has_value()) << point.error().Message();
    EXPECT_EQ(sketch.Name(*point), sketch.Name(chainOracle(hash, kFinalityDepth, pruningPoint)));
    auto root = mergeDepth->MergeDepthRoot(area, hash, false);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(sketch.Name(*root), sketch.Name(chainOracle(hash, kMergeDepth, pruningPoint)));
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  }
  // The fork's high blocks are deep enough but lack the pruning point.
  StagingArea area;
  EXPECT_EQ(*finality->FinalityPoint(area, sketch.Hash("f11"), false), VirtualGenesisBlockHash());
  // The genesis has blue score 1, so cN has N + 2. c13 is below c6 plus the
  // finality depth; c14 walks from c6, since its selected parent's point is
  // the virtual genesis, and stops there.
  EXPECT_EQ(*finality->FinalityPoint(area, sketch.Hash("c13"), false), VirtualGenesisBlockHash());
  EXPECT_EQ(sketch.Name(*finality->FinalityPoint(area, sketch.Hash("c14"), false)), "c6");
  EXPECT_EQ(sketch.Name(*finality->FinalityPoint(area, sketch.Hash("c20"), false)), "c11");
  // Low blocks have the genesis.
  EXPECT_EQ(*finality->FinalityPoint(area, sketch.Hash("c2"), false), genesis);
}

TEST_F(MergeDepthTest, TrustedDataGivesTheVirtualGenesisAndEveryRedPasses) {
  // Two long branches; the merge makes the other branch's blocks red and
  // below the merge depth root.
  ASSERT_TRUE(sketch.AddChain("a", "g", 12).has_value());
  ASSERT_TRUE(sketch.AddChain("b", "g", 11).has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    if (hash != genesis) {
      ASSERT_TRUE(checkAndCommit(hash).has_value());
    }
  }
  SketchBlock merge;
  merge.parents = {"a11", "b10"};
  auto m = sketch.Add("m", merge);
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE(sketch.GHOSTDAGData(*m)->MergeSetReds().empty());

  {
    StagingArea area;
    EXPECT_THAT(mergeDepth->CheckBoundedMergeDepth(area, *m, false),
                ErrorIs(ruleerrors::ErrViolatingBoundedMergeDepth()));
  }
  StagingArea area;
  EXPECT_TRUE(mergeDepth->CheckBoundedMergeDepth(area, *m, true).has_value());
  EXPECT_EQ(*mergeDepthRootStore->MergeDepthRoot(consensus.DB(), area, *m),
            VirtualGenesisBlockHash());
  EXPECT_EQ(*finalityStore->FinalityPoint(consensus.DB(), area, *m), VirtualGenesisBlockHash());
}

TEST_F(MergeDepthTest, KosherizingBluesLetDeepRedsPassOnlyWhenTheirChainHoldsTheRoot) {
  // x branches off early; y merges x while it is still shallow, so y's
  // chain holds the root m's walk will find, and x below y passes as red.
  ASSERT_TRUE(sketch.AddChain("a", "g", 14).has_value());
  ASSERT_TRUE(sketch.AddChain("x", "g", 4).has_value());
  SketchBlock y;
  y.parents = {"a13", "x3"};
  ASSERT_TRUE(sketch.Add("y", y).has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    if (hash != genesis) (void)checkAndCommit(hash);
  }
  StagingArea area;
  const DomainHash yHash = sketch.Hash("y");
  auto root = mergeDepth->MergeDepthRoot(area, yHash, false);
  ASSERT_TRUE(root.has_value());
  auto blues = mergeDepth->NonBoundedMergeDepthViolatingBlues(area, yHash, *root);
  ASSERT_TRUE(blues.has_value());
  // The selected parent always holds the root on its chain and comes first.
  ASSERT_FALSE(blues->empty());
  EXPECT_EQ((*blues)[0], *sketch.GHOSTDAGData(yHash)->SelectedParent());
  for (const auto& blue : *blues) EXPECT_TRUE(sketch.IsSelectedChainAncestorOf(*root, blue));
  EXPECT_EQ(checkAndCommit(yHash).has_value(), !violatesOracle(yHash, *root));
}

TEST_F(MergeDepthTest, MissingMergeDepthRootFallsBackToTheFinalityPoint) {
  ASSERT_TRUE(sketch.AddChain("c", "g", 20).has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    if (hash == genesis || hash == sketch.Hash("c18")) continue;
    if (hash == sketch.Hash("c19")) break;
    ASSERT_TRUE(checkAndCommit(hash).has_value());
  }
  // c18 has only a finality point stored, no merge depth root.
  {
    StagingArea area;
    ASSERT_TRUE(finality->FinalityPoint(area, sketch.Hash("c18"), false).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(consensus.DB(), area).has_value());
  }
  StagingArea area;
  auto missing = mergeDepthRootStore->MergeDepthRoot(consensus.DB(), area, sketch.Hash("c18"));
  ASSERT_FALSE(missing.has_value());
  auto root = mergeDepth->MergeDepthRoot(area, sketch.Hash("c19"), false);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(sketch.Name(*root), sketch.Name(chainOracle(sketch.Hash("c19"), kMergeDepth, genesis)));
}

// Damaged stored data: a deep block whose GHOSTDAG record lost its selected
// parent. Both walks report it as an error instead of ending the node.
TEST_F(MergeDepthTest, ADeepBlockWithoutASelectedParentIsAnError) {
  ASSERT_TRUE(sketch.AddChain("c", "g", 20).has_value());
  const DomainHash c19 = sketch.Hash("c19");
  const auto& real = *sketch.GHOSTDAGData(c19);
  const auto damaged = model::externalapi::NewBlockGHOSTDAGData(
      real.BlueScore(), real.BlueWork(), std::nullopt, real.MergeSetBlues(), real.MergeSetReds(),
      real.BluesAnticoneSizes());
  const std::string want = "block " + c19.String() + " has no selected parent";
  struct {
    const char* name;
    std::function<util::errors::Result<DomainHash>(StagingArea&)> run;
  } cases[] = {
      {"finality point",
       [&](StagingArea& area) { return finality->FinalityPoint(area, c19, false); }},
      {"merge depth root",
       [&](StagingArea& area) { return mergeDepth->MergeDepthRoot(area, c19, false); }},
  };
  for (const auto& c : cases) {
    StagingArea area;
    consensus.ghostdagDataStore->Stage(area, c19, damaged, false);
    EXPECT_THAT(c.run(area), ErrorText(want)) << c.name;
  }
}

TEST_F(MergeDepthTest, StoredPointsAreReadNotRecomputedAndTheVirtualIsNeverStaged) {
  ASSERT_TRUE(sketch.AddChain("c", "g", 12).has_value());
  for (const DomainHash& hash : sketch.Blocks()) {
    if (hash != genesis) {
      ASSERT_TRUE(checkAndCommit(hash).has_value());
    }
  }
  // A stored value wins over what the chain would give.
  const DomainHash c11 = sketch.Hash("c11");
  {
    StagingArea area;
    finalityStore->StageFinalityPoint(area, c11, sketch.Hash("c0"));
    EXPECT_EQ(*finality->FinalityPoint(area, c11, false), sketch.Hash("c0"));
  }
  // A block without a stored point, with trusted data: the virtual genesis
  // whatever its blue score, staged once and read back the second time.
  SketchBlock next;
  next.parents = {"c11"};
  auto d = sketch.Add("d", next);
  ASSERT_TRUE(d.has_value());
  StagingArea area;
  EXPECT_EQ(*finality->FinalityPoint(area, *d, true), VirtualGenesisBlockHash());
  EXPECT_TRUE(finalityStore->IsStaged(area));
  EXPECT_EQ(*finality->FinalityPoint(area, *d, false), VirtualGenesisBlockHash());

  // The virtual on top of c11 (blue score 14) answers like a block there but
  // stages nothing.
  const std::uint64_t virtualScore = blueScore(c11) + 1;
  ASSERT_EQ(virtualScore, 14u);
  StagingArea fresh;
  consensus.ghostdagDataStore->Stage(
      fresh, VirtualBlockHash(),
      model::externalapi::NewBlockGHOSTDAGData(virtualScore, virtualScore, c11, {c11}, {}, {}),
      false);
  auto virtualPoint = finality->FinalityPoint(fresh, VirtualBlockHash(), false);
  ASSERT_TRUE(virtualPoint.has_value()) << virtualPoint.error().Message();
  EXPECT_EQ(sketch.Name(*virtualPoint), "c3");
  EXPECT_FALSE(finalityStore->IsStaged(fresh));
  auto virtualRoot = mergeDepth->VirtualMergeDepthRoot(fresh);
  ASSERT_TRUE(virtualRoot.has_value()) << virtualRoot.error().Message();
  EXPECT_EQ(sketch.Name(*virtualRoot), "c6");
  EXPECT_FALSE(mergeDepthRootStore->IsStaged(fresh));

  // The virtual genesis has no selected parent and passes without a root.
  StagingArea root;
  EXPECT_TRUE(mergeDepth->CheckBoundedMergeDepth(root, model::VirtualGenesisBlockHash(), false)
                  .has_value());
  EXPECT_FALSE(mergeDepthRootStore->IsStaged(root));

  // A block without GHOSTDAG data fails with the store's error.
  model::externalapi::HashArray unknown;
  unknown.fill(0x42);
  StagingArea other;
  EXPECT_TRUE(database::IsNotFoundError(
      mergeDepth->CheckBoundedMergeDepth(other, DomainHash(unknown), false).error()));
}

}  // namespace
}  // namespace domain::consensus::processes::mergedepthmanager
