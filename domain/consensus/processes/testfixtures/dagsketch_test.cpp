/*
 * Checks the sketch against a real TestConsensus: colouring, stored headers and relations, the
 * ancestry oracle, level parents, blue work, default times and failed adds. Each test builds its
 * DAG by name through the fixture and then compares the sketch's answers with the stores, or with
 * values worked out by hand. Reads go through a fresh staging area, so they show what Add has
 * committed.
 */
#include "domain/consensus/processes/testfixtures/dagsketch.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/difficulty/difficulty.h"

namespace domain::consensus::processes::testfixtures {
namespace {

class DAGSketchTest : public ::testing::Test {
 protected:
  // For blocks that are expected to succeed: a failure trips the check instead of being returned.
  // Tests of errors, or of hand-set bits and times, call sketch_.Add directly.
  DomainHash add(const std::string& name, std::vector<std::string> parents = {},
                 std::uint8_t level = 0) {
    SketchBlock block;
    block.parents = std::move(parents);
    block.level = level;
    auto hash = sketch_.Add(name, block);
    QEL_CHECK(hash.has_value(), "cannot add %s: %s", name,
              hash.has_value() ? "" : hash.error().Message());
    return *hash;
  }
  std::vector<std::string> names(const std::vector<DomainHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) out.push_back(sketch_.Name(h));
    return out;
  }

  // Has to be declared before sketch_, which keeps a reference to it: members are constructed in
  // this order and destroyed in reverse.
  TestConsensus consensus_;
  DAGSketch sketch_{consensus_};
};

// g - a - b - d
//   \ c ----/
TEST_F(DAGSketchTest, ColouringHeadersRelationsAndTheOracle) {
  const DomainHash g = add("g");
  add("a", {"g"});
  add("b", {"a"});
  add("c", {"g"});
  const DomainHash d = add("d", {"b", "c"});

  auto gd = sketch_.GHOSTDAGData(d);
  // b has more blue work than c, so it is the selected parent; c alone is
  // outside b's past.
  EXPECT_EQ(sketch_.Name(*gd->SelectedParent()), "b");
  // The selected parent itself comes first among the blues, ahead of the merged c.
  EXPECT_EQ(names(gd->MergeSetBlues()), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(gd->MergeSetReds().empty());
  // The blue score grows by the number of blue blocks merged, here b and c.
  EXPECT_EQ(gd->BlueScore(), sketch_.GHOSTDAGData(sketch_.Hash("b"))->BlueScore() + 2);
  EXPECT_EQ(*sketch_.GHOSTDAGData(g)->SelectedParent(), model::VirtualGenesisBlockHash());
  EXPECT_EQ(sketch_.SelectedTip(), d);

  model::StagingArea area;
  auto header = consensus_.headerStore->BlockHeader(consensus_.DB(), area, d);
  ASSERT_TRUE(header.has_value());
  // Hashing the stored header again shows that it is the very header the block was named after.
  EXPECT_EQ(utils::consensushashing::HeaderHash(**header), d);
  EXPECT_EQ((*header)->BlueScore(), gd->BlueScore());
  auto relations =
      consensus_.relationStore->BlockRelation(consensus_.DB(), area, sketch_.Hash("c"));
  ASSERT_TRUE(relations.has_value());
  // Adding d has to update its parents' relations too, so c now lists d as a child.
  EXPECT_EQ(relations->Children, (std::vector<DomainHash>{d}));
  auto stored = consensus_.ghostdagDataStore->Get(consensus_.DB(), area, d, false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->BlueScore(), gd->BlueScore());

  struct Case {
    const char *a, *b;
    bool dag, chain;
  };
  // The pair c, d tells the two queries apart: c is in d's past, but d's selected chain runs
  // through b, a and g. The last two pairs ask about a block added later than the other, which the
  // oracle rejects by index alone.
  const Case cases[] = {{"g", "d", true, true}, {"c", "d", true, false},  {"a", "d", true, true},
                        {"d", "d", true, true}, {"c", "b", false, false}, {"d", "g", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sketch_.IsDAGAncestorOf(sketch_.Hash(c.a), sketch_.Hash(c.b)), c.dag)
        << c.a << " " << c.b;
    EXPECT_EQ(sketch_.IsSelectedChainAncestorOf(sketch_.Hash(c.a), sketch_.Hash(c.b)), c.chain)
        << c.a << " " << c.b;
  }
  EXPECT_TRUE(sketch_.IsDAGAncestorOf(model::VirtualGenesisBlockHash(), g));
}

TEST_F(DAGSketchTest, MergeSetsBeyondKAreRedAndLevelsFilterParents) {
  add("g");
  std::vector<std::string> fan;
  for (int i = 0; i < 25; ++i) {
    fan.push_back("f" + std::to_string(i));
    // Gives level 2 to f0, f5, f10, f15 and f20, and level 0 to the other twenty.
    add(fan.back(), {"g"}, i % 5 == 0 ? 2 : 0);
  }
  const DomainHash m = add("m", fan, 1);
  auto gd = sketch_.GHOSTDAGData(m);
  // The fan's blocks are all in each other's anticones: the selected parent
  // and k more are blue.
  const std::size_t k = DefaultTestConsensusOptions().k;
  EXPECT_EQ(gd->MergeSetBlues().size(), k + 1);
  // Blues and reds together make up the whole fan of 25, so this count needs a k of at most 24.
  EXPECT_EQ(gd->MergeSetReds().size(), 25 - k - 1);

  model::StagingArea area;
  auto header = consensus_.headerStore->BlockHeader(consensus_.DB(), area, m);
  ASSERT_TRUE(header.has_value());
  const auto& parents = (*header)->Parents();
  // A level 1 block has the direct parents plus one level above. That level keeps the five parents
  // of level 2, since a parent qualifies when its level is at least 1.
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[0].size(), 25u);
  EXPECT_EQ(parents[1].size(), 5u);
}

TEST_F(DAGSketchTest, HarderBitsWeighMoreAndTimesFollowTheParents) {
  add("g");
  SketchBlock hard;
  hard.parents = {"g"};
  hard.bits = 0x1d00ffff;
  // Replaces the default, which would be 1000 here, one second after g at 0.
  hard.timeInMilliseconds = 5000;
  ASSERT_TRUE(sketch_.Add("hard", hard).has_value());
  add("hardChild", {"hard"});
  // The default times of easy0, easy1 and easy2 are 1000, 2000 and 3000.
  ASSERT_TRUE(sketch_.AddChain("easy", "g", 3).has_value());
  // A block's work counts in its children's blue work: one block of a hard
  // target outweighs two of the easiest, so the shorter chain is selected.
  const DomainHash m = add("m", {"hardChild", "easy2"});
  EXPECT_EQ(sketch_.Name(*sketch_.GHOSTDAGData(m)->SelectedParent()), "hardChild");
  EXPECT_EQ(sketch_.GHOSTDAGData(sketch_.Hash("hardChild"))->BlueWork(),
            sketch_.GHOSTDAGData(sketch_.Hash("hard"))->BlueWork() +
                util::difficulty::CalcWork(0x1d00ffff));
  model::StagingArea area;
  auto header = consensus_.headerStore->BlockHeader(consensus_.DB(), area, m);
  ASSERT_TRUE(header.has_value());
  // hardChild is at 6000, easy2 at 3000.
  EXPECT_EQ((*header)->TimeInMilliseconds(), 7000);
  EXPECT_EQ((*header)->Bits(), kSketchBits);
}

TEST_F(DAGSketchTest, ErrorsLeaveTheSketchAsItWas) {
  add("g");
  // Fails while the parents are resolved, before anything is staged.
  auto unknown = sketch_.Add("x", SketchBlock{{"nope"}, 0, std::nullopt, kSketchBits});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown parent nope of block x");
  auto duplicate = sketch_.Add("g");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().Message(), "block g is already in the sketch");

  // Lets y pass colouring and staging and fail only at the commit, the last step that can return
  // an error.
  consensus_.Database().Faults().FailBatchWrites(true);
  auto failed = sketch_.Add("y", SketchBlock{{"g"}, 0, std::nullopt, kSketchBits});
  ASSERT_FALSE(failed.has_value());
  // The injected error must still be recognisable after passing through Add.
  EXPECT_TRUE(failed.error().Is(infrastructure::db::database::testfixtures::ErrInjectedFault()));
  EXPECT_FALSE(sketch_.Has("y"));
  EXPECT_EQ(sketch_.Blocks().size(), 1u);
  // As a child of g, y would have become the new tip, but selectedTip_ moves only after a
  // successful commit.
  EXPECT_EQ(sketch_.SelectedTip(), sketch_.Hash("g"));
}

}  // namespace
}  // namespace domain::consensus::processes::testfixtures
