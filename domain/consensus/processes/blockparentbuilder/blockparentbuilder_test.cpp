#include "domain/consensus/processes/blockparentbuilder/blockparentbuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/processes/parentsmanager/parentsmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/headerfixtures.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"

namespace domain::consensus::processes::blockparentbuilder {
namespace {

using model::BlockLevelParents;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockHeader;
using model::externalapi::BlockHeaderPtr;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using util::errors::Result;

constexpr int kMaxBlockLevel = 4;

// A sketch header with a hand-set block level and hand-set level parents;
// the real level would come from the proof of work.
BlockHeaderPtr overridden(BlockHeaderPtr inner, int level, std::vector<BlockLevelParents> parents) {
  auto header = std::make_shared<testfixtures::OverriddenHeader>(std::move(inner));
  header->SetLevelAndParents(level, std::move(parents));
  return header;
}

std::set<DomainHash> asSet(const BlockLevelParents& level) {
  return std::set<DomainHash>(level.begin(), level.end());
}

class BlockParentBuilderTest : public ::testing::Test {
 protected:
  BlockParentBuilderTest() : sketch(consensus) {
    pruningStore = datastructures::pruningstore::New(consensus.Database().Prefix(), 10, false);
    headers = std::make_shared<testfixtures::MapHeaderStore>();
  }

  // Adds a block with a hand-set level; its header lists the parents the
  // naive computation gives, so later blocks build on sound headers.
  DomainHash add(const std::string& name, std::vector<std::string> blockParents, int level) {
    SketchBlock block;
    block.parents = std::move(blockParents);
    auto hash = sketch.Add(name, block);
    EXPECT_TRUE(hash.has_value()) << hash.error().Message();
    if (levels.empty()) genesis = *hash;
    levels[*hash] = level;
    std::vector<DomainHash> direct;
    for (const auto& p : block.parents) direct.push_back(sketch.Hash(p));
    StagingArea area;
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, *hash);
    EXPECT_TRUE(inner.has_value());
    headers->headers[*hash] = overridden(
        *inner, level, direct.empty() ? std::vector<BlockLevelParents>{} : naive(direct));
    return *hash;
  }

  // For each level L: the blocks of level >= L in the past of the direct
  // parents (themselves included), reduced to those below no other one;
  // stops before the first level above 0 that is the genesis alone.
  std::vector<BlockLevelParents> naive(const std::vector<DomainHash>& direct) {
    std::vector<BlockLevelParents> result;
    for (int level = 0; level <= kMaxBlockLevel; ++level) {
      std::vector<DomainHash> inPast;
      for (const auto& entry : levels) {
        if (entry.second < level) continue;
        bool below = std::any_of(direct.begin(), direct.end(), [&](const DomainHash& d) {
          return sketch.IsDAGAncestorOf(entry.first, d);
        });
        if (below) inPast.push_back(entry.first);
      }
      BlockLevelParents antichain;
      for (const auto& a : inPast) {
        bool dominated = std::any_of(inPast.begin(), inPast.end(), [&](const DomainHash& b) {
          return b != a && sketch.IsDAGAncestorOf(a, b);
        });
        if (!dominated) antichain.push_back(a);
      }
      if (level > 0 && antichain.size() == 1 && antichain[0] == genesis) break;
      result.push_back(std::move(antichain));
    }
    return result;
  }

  std::unique_ptr<model::BlockParentBuilder> builder() {
    parents = parentsmanager::New(genesis, kMaxBlockLevel);
    return New(consensus.Database().SharedManager(), headers, consensus.dagTopologyManager, parents,
               consensus.reachabilityDataStore, pruningStore, genesis, kMaxBlockLevel);
  }

  void expectNaive(const std::vector<std::string>& names, StagingArea& area) {
    std::vector<DomainHash> direct;
    for (const auto& n : names) direct.push_back(sketch.Hash(n));
    auto built = builder()->BuildParents(area, 0, direct);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    auto expected = naive(direct);
    ASSERT_EQ(built->size(), expected.size());
    for (std::size_t level = 0; level < expected.size(); ++level) {
      EXPECT_EQ(asSet((*built)[level]), asSet(expected[level])) << "level " << level;
    }
    EXPECT_TRUE(model::externalapi::ParentsEqual(*built, expected));
  }

  void stagePruningPoint(StagingArea& area, const DomainHash& pruningPoint) {
    auto staged = pruningStore->StagePruningPoint(consensus.DB(), area, pruningPoint);
    EXPECT_TRUE(staged.has_value());
  }

  TestConsensus consensus;
  DAGSketch sketch;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<testfixtures::MapHeaderStore> headers;
  std::shared_ptr<model::ParentsManager> parents;
  std::unordered_map<DomainHash, int> levels;
  DomainHash genesis;
};

TEST_F(BlockParentBuilderTest, ParentsManagerFillsMissingLevelsWithTheGenesis) {
  add("g", {}, kMaxBlockLevel);
  add("a", {"g"}, 1);
  add("b", {"a"}, 0);
  auto manager = parentsmanager::New(genesis, kMaxBlockLevel);
  const auto& b = *headers->headers[sketch.Hash("b")];
  ASSERT_EQ(b.Parents().size(), 2u);  // level 0 {a}, level 1 {a}
  EXPECT_EQ(asSet(manager->ParentsAtLevel(b, 5)), std::set<DomainHash>{genesis});
  EXPECT_EQ(asSet(manager->ParentsAtLevel(b, 1)), std::set<DomainHash>{sketch.Hash("a")});
  EXPECT_EQ(manager->Parents(b).size(), static_cast<std::size_t>(kMaxBlockLevel) + 1);
  const auto& g = *headers->headers[genesis];
  EXPECT_TRUE(manager->ParentsAtLevel(g, 0).empty());
  EXPECT_TRUE(manager->ParentsAtLevel(g, 3).empty());
  EXPECT_EQ(manager->Parents(g).size(), static_cast<std::size_t>(kMaxBlockLevel) + 1);
}

TEST_F(BlockParentBuilderTest, HandBuiltDAGLevelsMatchTheNaiveComputation) {
  //        g(4)
  //      /   \       (parents above their children)
  //   a(2)    b(0)
  //    |  \    |
  //   c(1) d(0)e(3)
  //    |   /   |
  //   f(0)    h(1)
  add("g", {}, kMaxBlockLevel);
  add("a", {"g"}, 2);
  add("b", {"g"}, 0);
  add("c", {"a"}, 1);
  add("d", {"a"}, 0);
  add("e", {"b"}, 3);
  add("f", {"c", "d"}, 0);
  add("h", {"e"}, 1);
  StagingArea area;
  stagePruningPoint(area, genesis);
  expectNaive({"f", "h"}, area);
  expectNaive({"h", "f"}, area);
  expectNaive({"f"}, area);
  expectNaive({"d", "c", "e"}, area);

  // Level 1 is {c, h}, level 2 {a, e}, level 3 {e}: e, above a, stops the
  // reduction short of the genesis.
  std::vector<DomainHash> direct{sketch.Hash("f"), sketch.Hash("h")};
  auto built = builder()->BuildParents(area, 0, direct);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 4u);
  EXPECT_EQ(asSet((*built)[3]), std::set<DomainHash>{sketch.Hash("e")});
  // The caller's list is not reordered.
  EXPECT_EQ(direct[0], sketch.Hash("f"));
}

TEST_F(BlockParentBuilderTest, LevelOneOfGenesisAloneGivesLevelZeroAlone) {
  add("g", {}, kMaxBlockLevel);
  add("a", {"g"}, 0);
  add("b", {"g"}, 0);
  StagingArea area;
  stagePruningPoint(area, genesis);
  auto built = builder()->BuildParents(area, 0, {sketch.Hash("a"), sketch.Hash("b")});
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ(asSet((*built)[0]), (std::set<DomainHash>{sketch.Hash("a"), sketch.Hash("b")}));
}

TEST_F(BlockParentBuilderTest, RandomDAGsMatchTheNaiveComputation) {
  std::mt19937_64 rng(19);
  add("g", {}, kMaxBlockLevel);
  std::vector<std::string> names{"g"};
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> blockParents;
    const std::size_t window = std::min<std::size_t>(names.size(), 6);
    const std::size_t count = 1 + rng() % std::min<std::size_t>(window, 3);
    for (std::size_t j = 0; j < count; ++j) {
      blockParents.push_back(names[names.size() - 1 - rng() % window]);
    }
    std::sort(blockParents.begin(), blockParents.end());
    blockParents.erase(std::unique(blockParents.begin(), blockParents.end()), blockParents.end());
    // Levels fall off geometrically, as proof-of-work levels do.
    int level = 0;
    while (level < kMaxBlockLevel - 1 && rng() % 2 == 0) ++level;
    const std::string name = "r" + std::to_string(i);
    add(name, blockParents, level);
    names.push_back(name);
  }
  StagingArea area;
  stagePruningPoint(area, genesis);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::string> tips;
    for (int j = 0; j < 3; ++j) tips.push_back(names[names.size() - 1 - rng() % 8]);
    std::sort(tips.begin(), tips.end());
    tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
    // Only antichains are real direct parents.
    bool antichain = true;
    for (const auto& x : tips) {
      for (const auto& y : tips) {
        if (x != y && sketch.IsDAGAncestorOf(sketch.Hash(x), sketch.Hash(y))) antichain = false;
      }
    }
    if (!antichain) continue;
    SCOPED_TRACE(trial);
    expectNaive(tips, area);
  }
}

TEST_F(BlockParentBuilderTest, NeedsAParentInThePruningPointFuture) {
  add("g", {}, kMaxBlockLevel);
  add("a", {"g"}, 0);
  add("b", {"g"}, 0);
  add("c", {"a"}, 0);
  StagingArea area;
  stagePruningPoint(area, sketch.Hash("c"));
  headers->reads = 0;
  auto none = builder()->BuildParents(area, 0, {sketch.Hash("a"), sketch.Hash("b")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "BuildParents should get at least one parent in the future of the pruning point");
  EXPECT_EQ(none.error().As<ruleerrors::RuleError>(), nullptr);
  EXPECT_EQ(headers->reads, 0);

  // Only the last parent qualifies: it leads, and the result still holds both.
  StagingArea pruned;
  stagePruningPoint(pruned, sketch.Hash("a"));
  auto built = builder()->BuildParents(pruned, 0, {sketch.Hash("b"), sketch.Hash("c")});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(asSet((*built)[0]), (std::set<DomainHash>{sketch.Hash("b"), sketch.Hash("c")}));
}

// Below an imported pruning point the parents named by headers may be
// unknown to the reachability index; the virtual genesis children that list
// them stand for them, and only a level opened by the header naming them
// takes them in.
TEST_F(BlockParentBuilderTest, ParentsWithoutReachabilityDataAreKeptOnlyOnANewLevel) {
  add("g", {}, kMaxBlockLevel);
  add("h", {}, 0);  // a second root, as a block whose parents were pruned
  add("a", {"h"}, 0);
  add("b", {"h"}, 1);
  model::externalapi::HashArray unknownBytes;
  unknownBytes.fill(0x55);
  const DomainHash unknown(unknownBytes);
  const DomainHash h = sketch.Hash("h"), a = sketch.Hash("a"), b = sketch.Hash("b");
  auto relist = [&](const DomainHash& hash, int level, std::vector<BlockLevelParents> listed) {
    auto inner = headers->headers[hash];
    headers->headers[hash] = overridden(inner, level, std::move(listed));
  };
  const BlockLevelParents onlyUnknown(std::vector<DomainHash>{unknown});
  relist(h, 0, {onlyUnknown, onlyUnknown, onlyUnknown});
  relist(a, 0, {BlockLevelParents({h}), BlockLevelParents({h}), onlyUnknown});
  relist(b, 1, {BlockLevelParents({h}), BlockLevelParents({h})});
  StagingArea area;
  stagePruningPoint(area, h);

  // a leads and opens level 2 with the unknown block; b then brings the
  // genesis, which h does not reach.
  auto aFirst = builder()->BuildParents(area, 0, {a, b});
  ASSERT_TRUE(aFirst.has_value()) << aFirst.error().Message();
  ASSERT_EQ(aFirst->size(), 3u);
  EXPECT_EQ(asSet((*aFirst)[0]), (std::set<DomainHash>{a, b}));
  EXPECT_EQ(asSet((*aFirst)[1]), std::set<DomainHash>{b});
  EXPECT_EQ(asSet((*aFirst)[2]), (std::set<DomainHash>{unknown, genesis}));

  // b leads: level 2 opens with the genesis alone and the unknown block is
  // skipped, so the result stops at level 1.
  auto bFirst = builder()->BuildParents(area, 0, {b, a});
  ASSERT_TRUE(bFirst.has_value()) << bFirst.error().Message();
  ASSERT_EQ(bFirst->size(), 2u);
  EXPECT_EQ(asSet((*bFirst)[1]), std::set<DomainHash>{b});
}

}  // namespace
}  // namespace domain::consensus::processes::blockparentbuilder
