// The reachability manager's operations on small DAGs: the root, the first
// allocations, the queries and their errors, future covering sets, the
// reindex failures, and the moves of the reindex root.

#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"

#include <gtest/gtest.h>

#include <limits>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/reachabilitymanager/interval.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager_impl.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::reachabilitymanager {
namespace {

using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using testfixtures::TestConsensusOptions;
using util::errors::Result;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const DomainHash& VG() { return model::VirtualGenesisBlockHash(); }

TestConsensusOptions smallOptions(std::uint64_t slack, std::uint64_t window) {
  auto options = testfixtures::DefaultTestConsensusOptions();
  options.reindexSlack = slack;
  options.reindexWindow = window;
  return options;
}

class ReachabilityManagerTest : public ::testing::Test {
 protected:
  explicit ReachabilityManagerTest(
      TestConsensusOptions options = testfixtures::DefaultTestConsensusOptions())
      : consensus_(options), sketch_(consensus_) {}

  reachabilityManager& impl() {
    return dynamic_cast<reachabilityManager&>(*consensus_.reachabilityManager);
  }
  ReachabilityInterval interval(const DomainHash& hash) {
    StagingArea area;
    auto got = impl().interval(area, hash);
    QEL_CHECK(got.has_value(), "no interval: %s", got.has_value() ? "" : got.error().Message());
    return *got;
  }
  ReachabilityInterval interval(const std::string& name) { return interval(sketch_.Hash(name)); }
  DomainHash reindexRoot() {
    StagingArea area;
    auto root = consensus_.reachabilityDataStore->ReachabilityReindexRoot(consensus_.DB(), area);
    QEL_CHECK(root.has_value(), "no reindex root");
    return *root;
  }
  DomainHash add(const std::string& name, std::vector<std::string> parents = {}) {
    SketchBlock block;
    block.parents = std::move(parents);
    auto hash = sketch_.Add(name, block);
    QEL_CHECK(hash.has_value(), "cannot add %s: %s", name,
              hash.has_value() ? "" : hash.error().Message());
    return *hash;
  }
  void commit(StagingArea& area) {
    auto committed = util::staging::CommitAllChanges(consensus_.DB(), area);
    ASSERT_TRUE(committed.has_value()) << committed.error().Message();
  }

  TestConsensus consensus_;
  DAGSketch sketch_;
};

TEST_F(ReachabilityManagerTest, InitStagesTheRootOnceAndTheFirstChildTakesHalf) {
  EXPECT_TRUE(interval(VG()).Equal({1, kMax - 1}));
  EXPECT_EQ(reindexRoot(), VG());
  StagingArea again;
  ASSERT_TRUE(consensus_.reachabilityManager->Init(again).has_value());
  EXPECT_FALSE(consensus_.reachabilityDataStore->IsStaged(again));

  add("g");
  EXPECT_TRUE(interval("g").Equal({1, 9223372036854775808ULL})) << interval("g").String();
  add("h");
  // The second child of the virtual genesis halves what the first left.
  EXPECT_TRUE(interval("h").Equal({9223372036854775809ULL, 13835058055282163712ULL}))
      << interval("h").String();
  StagingArea area;
  auto text = impl().String(area, VG());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[1,18446744073709551614]\n[1,9223372036854775808][9223372036854775809,"
            "13835058055282163712]");
}

TEST_F(ReachabilityManagerTest, QueriesAndTheirErrors) {
  add("g");
  add("a", {"g"});
  add("b", {"g"});
  add("m", {"a", "b"});
  StagingArea area;
  auto& m = *consensus_.reachabilityManager;
  const auto g = sketch_.Hash("g"), a = sketch_.Hash("a"), b = sketch_.Hash("b"),
             mm = sketch_.Hash("m");
  // Whichever of a and b is m's selected parent, the other reaches m only
  // through its future covering set.
  const DomainHash sp = *sketch_.GHOSTDAGData(mm)->SelectedParent();
  const DomainHash other = sp == a ? b : a;
  struct Case {
    DomainHash x, y;
    bool tree, dag;
  };
  const Case cases[] = {
      {g, g, true, true},    {g, mm, true, true},  {sp, mm, true, true},   {other, mm, false, true},
      {mm, g, false, false}, {a, b, false, false}, {VG(), mm, true, true},
  };
  for (const auto& c : cases) {
    auto tree = m.IsReachabilityTreeAncestorOf(area, c.x, c.y);
    auto dag = m.IsDAGAncestorOf(area, c.x, c.y);
    ASSERT_TRUE(tree.has_value() && dag.has_value());
    EXPECT_EQ(*tree, c.tree) << sketch_.Name(c.x) << " " << sketch_.Name(c.y);
    EXPECT_EQ(*dag, c.dag) << sketch_.Name(c.x) << " " << sketch_.Name(c.y);
  }
  auto strict = impl().isStrictAncestorOf(area, g, g);
  ASSERT_TRUE(strict.has_value());
  EXPECT_FALSE(*strict);

  auto next = m.FindNextAncestor(area, mm, g);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, sp);
  auto same = m.FindNextAncestor(area, g, g);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Message(), "ancestor is equal to descendant");
  // a's interval, placed before b's, ends before b's first child starts.
  add("q", {"b"});
  StagingArea later;
  auto notAncestor = m.FindNextAncestor(later, a, b);
  ASSERT_FALSE(notAncestor.has_value());
  EXPECT_EQ(notAncestor.error().Message(), "ancestor is not an ancestor of descendant");

  auto pivot = impl().splitChildren(area, g, mm);
  ASSERT_FALSE(pivot.has_value());
  EXPECT_EQ(pivot.error().Message(), "pivot not a pivot of node");

  auto unknown = m.IsDAGAncestorOf(area, DomainHash(), g);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(database::IsNotFoundError(unknown.error())) << unknown.error().Message();
}

TEST_F(ReachabilityManagerTest, FutureCoveringSets) {
  add("g");
  add("a", {"g"});
  add("b", {"g"});
  const DomainHash m = add("m", {"a", "b"});
  const DomainHash sp = *sketch_.GHOSTDAGData(m)->SelectedParent();
  const DomainHash other = sp == sketch_.Hash("a") ? sketch_.Hash("b") : sketch_.Hash("a");
  StagingArea area;
  auto record = consensus_.reachabilityDataStore->ReachabilityData(consensus_.DB(), area, other);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)->FutureCoveringSet(), (model::FutureCoveringTreeNodeSet{m}));

  // A child of m lies inside m's interval: merging it into `other`'s future
  // again changes nothing and stages nothing.
  const DomainHash c = add("c", {"m"});
  StagingArea probe;
  auto insertion =
      consensus_.reachabilityDataStore->ReachabilityData(consensus_.DB(), probe, other);
  ASSERT_TRUE(insertion.has_value());
  EXPECT_EQ((*insertion)->FutureCoveringSet(), (model::FutureCoveringTreeNodeSet{m}));
  auto dag = consensus_.reachabilityManager->IsDAGAncestorOf(probe, other, c);
  ASSERT_TRUE(dag.has_value());
  EXPECT_TRUE(*dag);
}

TEST_F(ReachabilityManagerTest, AddBlockErrors) {
  StagingArea area;
  auto missing = consensus_.reachabilityManager->AddBlock(area, DomainHash());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(database::IsNotFoundError(missing.error())) << missing.error().Message();

  StagingArea orphan;
  const DomainHash x(model::externalapi::HashArray{7});
  consensus_.ghostdagDataStore->Stage(
      orphan, x, model::externalapi::NewBlockGHOSTDAGData(1, 1, std::nullopt, {}, {}, {}), false);
  auto noParent = consensus_.reachabilityManager->AddBlock(orphan, x);
  ASSERT_FALSE(noParent.has_value());
  EXPECT_EQ(noParent.error().Message(), "cannot add block " + x.String() +
                                            " to the reachability tree: it has no selected parent");
}

// Tree shapes built by hand: blocks staged with GHOSTDAG data of our choice,
// and intervals forced small, to reach the reindex failures.
class HandBuiltTreeTest : public ReachabilityManagerTest {
 protected:
  DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }
  Result<void> addUnder(StagingArea& area, const DomainHash& block, const DomainHash& parent,
                        std::uint64_t blueScore) {
    consensus_.ghostdagDataStore->Stage(
        area, block,
        model::externalapi::NewBlockGHOSTDAGData(blueScore, blueScore, parent, {parent}, {}, {}),
        false);
    return consensus_.reachabilityManager->AddBlock(area, block);
  }
};

TEST_F(HandBuiltTreeTest, ReindexPastTheRootFailsWithoutAParent) {
  StagingArea area;
  ASSERT_TRUE(impl().stageInterval(area, VG(), {1, 2}).has_value());
  ASSERT_TRUE(addUnder(area, h(1), VG(), 1).has_value());
  auto failed = addUnder(area, h(2), h(1), 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "missing tree parent during reindexing. Theoretically, this should only ever happen "
            "if there are more than 2^64 blocks in the DAG.");
}

TEST_F(HandBuiltTreeTest, ReindexRootOutOfCapacity) {
  StagingArea area;
  ASSERT_TRUE(addUnder(area, h(1), VG(), 1).has_value());
  ASSERT_TRUE(impl().stageInterval(area, h(1), {1, 2}).has_value());
  consensus_.reachabilityDataStore->StageReachabilityReindexRoot(area, h(1));
  ASSERT_TRUE(addUnder(area, h(2), h(1), 2).has_value());
  auto failed = addUnder(area, h(3), h(2), 3);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "unexpected behavior: reindex root " + h(1).String() +
                " is out of capacityduring reindexing. Theoretically, this should only ever "
                "happen if there are more than ~2^52 blocks in the DAG.");
}

TEST_F(HandBuiltTreeTest, ChosenChildAboveTheTipFailsTheRootUpdate) {
  StagingArea area;
  ASSERT_TRUE(addUnder(area, h(1), VG(), 1).has_value());
  ASSERT_TRUE(addUnder(area, h(2), h(1), 500).has_value());
  ASSERT_TRUE(addUnder(area, h(3), h(2), 400).has_value());
  auto failed = consensus_.reachabilityManager->UpdateReindexRoot(area, h(3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "chosen child " + h(2).String() +
                                          " has blue score greater than " + h(3).String() +
                                          " although it's in its selected parent chain");
}

TEST_F(ReachabilityManagerTest, RootFollowsTheChainTwoHundredBehind) {
  ASSERT_TRUE(sketch_.AddChain("c", "", 200).has_value());
  // c199 has blue score 200 and c0 1: c0 is 199 behind, so the root stays.
  EXPECT_EQ(reindexRoot(), VG());
  StagingArea area;
  ASSERT_TRUE(
      consensus_.reachabilityManager->UpdateReindexRoot(area, sketch_.Hash("c199")).has_value());
  EXPECT_FALSE(consensus_.reachabilityDataStore->IsStaged(area));

  ASSERT_TRUE(sketch_.AddChain("d", "c199", 1).has_value());
  EXPECT_EQ(reindexRoot(), sketch_.Hash("c0"));
  ASSERT_TRUE(sketch_.AddChain("e", "d0", 50).has_value());
  EXPECT_EQ(reindexRoot(), sketch_.Hash("c50"));
}

// Small numbers: slack 16, window 4.
class ReindexRootTest : public ReachabilityManagerTest {
 protected:
  ReindexRootTest() : ReachabilityManagerTest(smallOptions(16, 4)) {}
};

TEST_F(ReindexRootTest, ConcentrationLeavesSlackAroundTheChain) {
  add("g");
  add("x", {"g"});  // a sibling of the chain to be, before it
  ASSERT_TRUE(sketch_.AddChain("c", "g", 3).has_value());
  add("y", {"g"});  // and one after it
  // The root moved down the chain as the tip rose: to g first, then c0.
  sketch_.SetUpdateReindexRoot(false);
  ASSERT_TRUE(sketch_.AddChain("t", "c2", 3).has_value());
  const DomainHash root = reindexRoot();
  StagingArea area;
  ASSERT_TRUE(
      consensus_.reachabilityManager->UpdateReindexRoot(area, sketch_.Hash("t2")).has_value());
  commit(area);
  // t2 has blue score 7; the deepest chain block at least 4 below is c1
  // (score 3).
  ASSERT_NE(root, sketch_.Hash("c1"));
  EXPECT_EQ(reindexRoot(), sketch_.Hash("c1"));

  // g's children other than c0 sit tight against g's ends, 16 in.
  const auto gi = interval("g");
  EXPECT_TRUE(interval("x").Equal({gi.Start + 16, gi.Start + 16})) << interval("x").String();
  EXPECT_TRUE(interval("y").Equal({gi.End - 16 - 1, gi.End - 16 - 1})) << interval("y").String();
  EXPECT_TRUE(interval("c0").Equal({gi.Start + 1 + 16, gi.End - 1 - 16 - 1}))
      << interval("c0").String();
}

TEST_F(ReindexRootTest, OtherBranchMovesTheRootOnlyWithALeadOfTheSlack) {
  add("g");
  ASSERT_TRUE(sketch_.AddChain("a", "g", 30).has_value());
  const DomainHash rootOnA = reindexRoot();
  EXPECT_TRUE(sketch_.IsSelectedChainAncestorOf(rootOnA, sketch_.Hash("a29")));
  // A side branch from g: at equal or lower score the root stays on a.
  sketch_.SetUpdateReindexRoot(false);
  ASSERT_TRUE(sketch_.AddChain("b", "g", 50).has_value());
  struct Case {
    const char* tip;
    bool moves;
  };
  // rootOnA is a25, blue score 27; b15 is 17: below; b42 is 44, 17 ahead:
  // moves; b41 at 43 is 16 ahead: moves (the lead may equal the slack); b40
  // at 42 is 15 ahead: stays.
  const Case cases[] = {{"b15", false}, {"b40", false}, {"b41", true}, {"b42", true}};
  for (const auto& c : cases) {
    StagingArea area;
    ASSERT_TRUE(
        consensus_.reachabilityManager->UpdateReindexRoot(area, sketch_.Hash(c.tip)).has_value());
    EXPECT_EQ(consensus_.reachabilityDataStore->IsStaged(area), c.moves) << c.tip;
  }
  StagingArea area;
  ASSERT_TRUE(
      consensus_.reachabilityManager->UpdateReindexRoot(area, sketch_.Hash("b49")).has_value());
  commit(area);
  // b49 scores 51; the new root is the deepest of its chain 4 or more below.
  EXPECT_EQ(reindexRoot(), sketch_.Hash("b45"));
  // The old branch is tightened to its subtree size, 16 in from g's start
  // (it was placed before the b branch).
  const auto gi = interval("g");
  EXPECT_TRUE(interval("a0").Equal({gi.Start + 16, gi.Start + 16 + 30 - 1}))
      << interval("a0").String();
}

TEST_F(ReindexRootTest, OneStepWhenTheNewRootIsAChildOfTheStart) {
  add("g");
  sketch_.SetUpdateReindexRoot(false);
  ASSERT_TRUE(sketch_.AddChain("c", "g", 4).has_value());
  // c3 scores 5: g (1) is 4 below, c0 (2) only 3, so g, a child of the
  // virtual genesis, is the new root: one concentration step, the final one.
  StagingArea area;
  ASSERT_TRUE(
      consensus_.reachabilityManager->UpdateReindexRoot(area, sketch_.Hash("c3")).has_value());
  commit(area);
  EXPECT_EQ(reindexRoot(), sketch_.Hash("g"));
  // g gets the virtual genesis's range less 16 at each end; g's old
  // interval [1, 2^63] is not inside that, so its subtree was laid out
  // first with 16 free on both sides of its children.
  EXPECT_TRUE(interval("g").Equal({17, kMax - 18})) << interval("g").String();
  EXPECT_TRUE(interval("c0").Equal({33, kMax - 35})) << interval("c0").String();
}

}  // namespace
}  // namespace domain::consensus::processes::reachabilitymanager
