// Randomised DAGs of long chains, wide fans, merges and branch switches,
// checked after every insert: the tree invariants over every block, and both
// ancestry queries against the oracle on sampled pairs. Seeds are fixed and
// printed on failure.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "domain/consensus/processes/reachabilitymanager/interval.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"

namespace domain::consensus::processes::reachabilitymanager {
namespace {

using model::DomainHash;
using model::ReachabilityInterval;
using model::StagingArea;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;

struct Params {
  std::uint64_t seed;
  std::uint64_t reindexSlack;
  std::uint64_t reindexWindow;
  std::size_t blocks;
};

std::ostream& operator<<(std::ostream& out, const Params& p) {
  return out << "seed " << p.seed << ", slack " << p.reindexSlack << ", window " << p.reindexWindow
             << ", " << p.blocks << " blocks";
}

class ReachabilityRandomTest : public ::testing::TestWithParam<Params> {
 protected:
  ReachabilityRandomTest() : consensus_(options()), sketch_(consensus_), rng_(GetParam().seed) {}

  static testfixtures::TestConsensusOptions options() {
    auto o = testfixtures::DefaultTestConsensusOptions();
    o.reindexSlack = GetParam().reindexSlack;
    o.reindexWindow = GetParam().reindexWindow;
    // Every record stays cached: the checks read the whole tree after each
    // insert.
    o.cacheSize = 1 << 20;
    return o;
  }

  std::size_t uniform(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }
  const DomainHash& randomRecent(std::size_t window) {
    const auto& blocks = sketch_.Blocks();
    const std::size_t n = blocks.size();
    return blocks[n - 1 - uniform(0, std::min(window, n) - 1)];
  }

  void add(std::vector<DomainHash> parents) {
    SketchBlock block;
    std::set<std::string> names;
    for (const auto& p : parents) names.insert(sketch_.Name(p));
    block.parents.assign(names.begin(), names.end());
    const std::string name = "b" + std::to_string(next_++);
    auto added = sketch_.Add(name, block);
    ASSERT_TRUE(added.has_value()) << name << ": " << added.error().Verbose();
    for (const auto& p : parents) leaves_.erase(p);
    leaves_.insert(*added);
    check();
  }

  // The chain of selected parents from the tip up, tip first.
  std::vector<DomainHash> selectedChain() {
    std::vector<DomainHash> chain;
    std::optional<DomainHash> current = sketch_.SelectedTip();
    while (current.has_value() && *current != model::VirtualGenesisBlockHash()) {
      chain.push_back(*current);
      current = sketch_.GHOSTDAGData(*current)->SelectedParent();
    }
    return chain;
  }

  void step() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (sketch_.Blocks().empty() || r < 0.40) {
      // A long chain on the tip, now and then on another leaf.
      std::vector<DomainHash> parents;
      if (!sketch_.Blocks().empty()) {
        if (uniform(0, 3) == 0) {
          auto it = leaves_.begin();
          std::advance(it, static_cast<long>(uniform(0, leaves_.size() - 1)));
          parents.push_back(*it);
        } else {
          parents.push_back(*sketch_.SelectedTip());
        }
      }
      add(parents);
    } else if (r < 0.55) {
      // A wide fan under one recent block.
      const DomainHash base = randomRecent(30);
      const std::size_t width = uniform(2, 12);
      for (std::size_t i = 0; i < width && !HasFatalFailure(); ++i) add({base});
    } else if (r < 0.75) {
      // A merge of a few leaves.
      std::vector<DomainHash> leaves(leaves_.begin(), leaves_.end());
      std::shuffle(leaves.begin(), leaves.end(), rng_);
      leaves.resize(std::min<std::size_t>(leaves.size(), uniform(2, 6)));
      add(leaves);
    } else if (r < 0.87) {
      // A side branch from some way down the selected chain, long enough to
      // take over the tip more often than not.
      const auto chain = selectedChain();
      const std::size_t depth = uniform(0, std::min<std::size_t>(chain.size() - 1, 300));
      DomainHash from = chain[depth];
      const std::size_t length = uniform(1, depth + 40);
      for (std::size_t i = 0; i < length && !HasFatalFailure(); ++i) {
        add({from});
        from = sketch_.Blocks().back();
      }
    } else {
      add({randomRecent(200)});
    }
  }

  void check() {
    StagingArea area;
    auto& store = *consensus_.reachabilityDataStore;
    auto& db = consensus_.DB();
    std::vector<DomainHash> all{model::VirtualGenesisBlockHash()};
    all.insert(all.end(), sketch_.Blocks().begin(), sketch_.Blocks().end());

    std::unordered_map<DomainHash, model::ReachabilityDataPtr> records;
    for (const auto& hash : all) {
      auto record = store.ReachabilityData(db, area, hash);
      ASSERT_TRUE(record.has_value()) << sketch_.Name(hash) << ": " << record.error().Message();
      records[hash] = *record;
    }
    // Subtree sizes bottom-up: blocks come after their tree parents.
    std::unordered_map<DomainHash, std::uint64_t> subtree;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      subtree[*it] += 1;
      const auto& parent = records[*it]->Parent();
      if (parent.has_value()) subtree[*parent] += subtree[*it];
    }
    auto iv = [&](const DomainHash& h) { return *records.at(h)->Interval(); };

    bool changed = false;
    for (const auto& hash : all) {
      const auto& record = records[hash];
      const ReachabilityInterval interval = iv(hash);
      ASSERT_GE(intervalSize(interval), subtree[hash]) << sketch_.Name(hash);
      if (hash != model::VirtualGenesisBlockHash()) {
        ASSERT_EQ(record->Parent(), sketch_.GHOSTDAGData(hash)->SelectedParent())
            << sketch_.Name(hash);
      }
      const auto& children = record->Children();
      for (std::size_t i = 0; i < children.size(); ++i) {
        const auto child = iv(children[i]);
        ASSERT_EQ(records[children[i]]->Parent(), hash) << sketch_.Name(children[i]);
        // Strictly inside: the last number of a block is never a child's.
        ASSERT_TRUE(interval.Start <= child.Start && child.End < interval.End)
            << sketch_.Name(hash) << " " << interval.String() << " child "
            << sketch_.Name(children[i]) << " " << child.String();
        if (i > 0) {
          ASSERT_LT(iv(children[i - 1]).End, child.Start)
              << sketch_.Name(hash) << " children " << i - 1 << " and " << i;
        }
      }
      const auto& set = record->FutureCoveringSet();
      for (std::size_t i = 1; i < set.size(); ++i) {
        ASSERT_LT(iv(set[i - 1]).Start, iv(set[i]).Start) << sketch_.Name(hash);
      }
      auto previous = previousIntervals_.find(hash);
      if (previous != previousIntervals_.end() && !previous->second.Equal(interval)) {
        changed = true;
      }
      previousIntervals_[hash] = interval;
    }

    auto root = store.ReachabilityReindexRoot(db, area);
    ASSERT_TRUE(root.has_value());
    const bool rootMoved = *root != previousRoot_;
    if (rootMoved) {
      ++rootMoves_;
      // Off the old root's chain: a branch took the lead by the slack.
      if (!sketch_.IsSelectedChainAncestorOf(previousRoot_, *root)) ++branchRootMoves_;
    }
    if (changed && !rootMoved) ++reindexes_;
    previousRoot_ = *root;
    // The root is always a block of some selected chain whose tip was at
    // least the window ahead of it.
    if (*root != model::VirtualGenesisBlockHash()) {
      ASSERT_LE(
          sketch_.GHOSTDAGData(*root)->BlueScore() + GetParam().reindexWindow,
          sketch_.GHOSTDAGData(*sketch_.SelectedTip())->BlueScore() + GetParam().reindexSlack);
    }

    // Ancestry on sampled pairs, half of them close together in the DAG.
    auto& manager = *consensus_.reachabilityManager;
    const std::size_t n = all.size();
    for (int i = 0; i < 24; ++i) {
      const std::size_t bi = uniform(0, n - 1);
      const std::size_t ai = i % 2 == 0 ? uniform(0, n - 1) : bi - std::min(bi, uniform(0, 40));
      const DomainHash& a = all[ai];
      const DomainHash& b = all[bi];
      auto dag = manager.IsDAGAncestorOf(area, a, b);
      auto tree = manager.IsReachabilityTreeAncestorOf(area, a, b);
      ASSERT_TRUE(dag.has_value() && tree.has_value());
      const bool want = sketch_.IsDAGAncestorOf(a, b);
      ASSERT_EQ(*dag, want) << sketch_.Name(a) << " -> " << sketch_.Name(b);
      ASSERT_EQ(*tree, b == model::VirtualGenesisBlockHash()
                           ? a == b
                           : sketch_.IsSelectedChainAncestorOf(a, b))
          << sketch_.Name(a) << " -> " << sketch_.Name(b);
      if (want) ++trueAnswers_;
    }
  }

  TestConsensus consensus_;
  DAGSketch sketch_;
  std::mt19937_64 rng_;
  std::set<DomainHash> leaves_;
  std::size_t next_ = 0;
  std::unordered_map<DomainHash, ReachabilityInterval> previousIntervals_;
  DomainHash previousRoot_ = model::VirtualGenesisBlockHash();
  int rootMoves_ = 0;
  int branchRootMoves_ = 0;
  int reindexes_ = 0;
  int trueAnswers_ = 0;
};

TEST_P(ReachabilityRandomTest, InvariantsAndAncestryHoldAfterEveryInsert) {
  SCOPED_TRACE(::testing::PrintToString(GetParam()));
  while (sketch_.Blocks().size() < GetParam().blocks) {
    step();
    if (HasFatalFailure()) return;
  }
  // The run went through what it is meant to exercise.
  EXPECT_GT(reindexes_, 20);
  EXPECT_GT(rootMoves_, 10);
  if (GetParam().reindexSlack <= 64) EXPECT_GT(branchRootMoves_, 0);
  EXPECT_GT(trueAnswers_, 1000);
  RecordProperty("reindexes", reindexes_);
  RecordProperty("rootMoves", rootMoves_);
  RecordProperty("branchRootMoves", branchRootMoves_);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ReachabilityRandomTest,
    ::testing::Values(Params{1, 64, 16, 2500}, Params{2, 16, 8, 2500}, Params{3, 256, 32, 2500},
                      Params{4, defaultReindexSlack, defaultReindexWindow, 2500}));

}  // namespace
}  // namespace domain::consensus::processes::reachabilitymanager
