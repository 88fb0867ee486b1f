#include "domain/consensus/processes/syncmanager/syncmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/headersselectedchainstore/headersselectedchainstore.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::syncmanager {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockLocator;
using model::externalapi::BlockStatus;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// One node: the fixtures' stores and managers over its own database, a DAG
// sketch with a genesis "g", the headers selected chain store and the sync
// manager.
class Node {
 public:
  explicit Node(std::uint64_t mergeSetSizeLimit = 180) : sketch(consensus) {
    chainStore =
        datastructures::headersselectedchainstore::New(consensus.Database().Prefix(), 10, false);
    genesis = add("g");
    const auto& db = consensus.Database().SharedManager();
    traversal = dagtraversalmanager::New(
        db, consensus.dagTopologyManager, consensus.ghostdagDataStore,
        consensus.reachabilityManager, consensus.ghostdagManager,
        datastructures::daawindowstore::New(consensus.Database().Prefix(), 0, false),
        datastructures::blockwindowheapslicestore::New(100, false), consensus.headerStore, genesis,
        10);
    manager = New(db, genesis, mergeSetSizeLimit, traversal, consensus.dagTopologyManager,
                  consensus.ghostdagManager, nullptr, consensus.ghostdagDataStore,
                  consensus.blockStatusStore, consensus.headerStore, consensus.blockStore,
                  consensus.pruningStore, chainStore);
  }

  DomainHash add(const std::string& name, std::vector<std::string> parents = {},
                 std::optional<std::int64_t> time = std::nullopt) {
    SketchBlock block;
    block.parents = std::move(parents);
    block.timeInMilliseconds = time;
    auto added = sketch.Add(name, block);
    QEL_CHECK(added.has_value(), "cannot add %s: %s", name,
              added.has_value() ? "" : added.error().Message());
    return *added;
  }
  const DomainHash& h(const std::string& name) const { return sketch.Hash(name); }

  // Stores the selected chain of `tip` (the sketch's selected tip by
  // default) as the headers selected chain, genesis at index 0.
  void storeChain(std::optional<DomainHash> tip = std::nullopt) {
    std::vector<DomainHash> chain;
    for (DomainHash current = tip.value_or(*sketch.SelectedTip());;) {
      chain.push_back(current);
      if (current == genesis) break;
      current = *sketch.GHOSTDAGData(current)->SelectedParent();
    }
    std::reverse(chain.begin(), chain.end());
    StagingArea area;
    QEL_CHECK(chainStore->Stage(consensus.DB(), area, {chain, {}}).has_value(), "chain");
    commit(area);
  }
  void setStatus(const std::vector<std::string>& names, BlockStatus status) {
    StagingArea area;
    for (const auto& name : names) consensus.blockStatusStore->Stage(area, h(name), status);
    commit(area);
  }
  void setPruningPoint(const DomainHash& hash) {
    StagingArea area;
    QEL_CHECK(consensus.pruningStore->StagePruningPoint(consensus.DB(), area, hash).has_value(),
              "pruning point");
    commit(area);
  }
  void commit(StagingArea& area) {
    auto committed = util::staging::CommitAllChanges(consensus.DB(), area);
    QEL_CHECK(committed.has_value(), "commit: %s",
              committed.has_value() ? "" : committed.error().Message());
  }

  std::vector<std::string> names(const std::vector<DomainHash>& hashes) const {
    std::vector<std::string> out;
    for (const auto& hash : hashes) out.push_back(sketch.Name(hash));
    return out;
  }

  // The oracle of the anti-past: `high` and its past, less `low` and its
  // past, by breadth-first walks over the parents.
  std::unordered_set<DomainHash> antiPast(const DomainHash& low, const DomainHash& high) const {
    std::unordered_set<DomainHash> out;
    for (const auto& b : sketch.Blocks()) {
      if (sketch.IsDAGAncestorOf(b, high) && !sketch.IsDAGAncestorOf(b, low)) out.insert(b);
    }
    return out;
  }

  TestConsensus consensus;
  DAGSketch sketch;
  std::shared_ptr<model::HeadersSelectedChainStore> chainStore;
  std::shared_ptr<model::DAGTraversalManager> traversal;
  std::unique_ptr<model::SyncManager> manager;
  DomainHash genesis;
  // An area nothing is staged in, for the reads of the checks.
  StagingArea reads;
};

using Names = std::vector<std::string>;

// g - a1 - a2 - a3 - a4     the chain
//   \ s1 -------/           merged by a3
//   \ t1 - t2               a side branch, merged by nobody
TEST(SyncManagerHashesBetween, VectorsOfTheWalk) {
  Node n;
  n.add("a1", {"g"});
  n.add("a2", {"a1"});
  n.add("s1", {"g"});
  n.add("a3", {"a2", "s1"});
  n.add("a4", {"a3"});
  n.add("t1", {"g"});
  n.add("t2", {"t1"});

  struct Case {
    const char* name;
    std::string low, high;
    Names hashes;
    std::string actualHigh;
  };
  const Case cases[] = {
      {"low equal to high", "a3", "a3", {}, "a3"},
      {"from the genesis", "g", "a4", {"a1", "a2", "s1", "a3", "a4"}, "a4"},
      {"a merged block below", "a2", "a4", {"s1", "a3", "a4"}, "a4"},
      {"the merged block as low", "s1", "a4", {"a1", "a2", "a3", "a4"}, "a4"},
      // t2 is off the chain: the walk starts at the genesis, where t2's
      // chain meets a4's, and t1, t2 are left out.
      {"low off the chain", "t2", "a3", {"a1", "a2", "s1", "a3"}, "a3"},
      {"high in the past of low", "a4", "a2", {}, "a2"},
  };
  for (const auto& c : cases) {
    auto got = n.manager->GetHashesBetween(n.reads, n.h(c.low), n.h(c.high), 0);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(n.names(got->Hashes), c.hashes) << c.name;
    EXPECT_EQ(n.sketch.Name(got->ActualHighHash), c.actualHigh) << c.name;
  }
}

TEST(SyncManagerHashesBetween, MaxBlocksBounds) {
  Node n;
  n.add("a1", {"g"});
  struct Case {
    std::uint64_t maxBlocks;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {1, "maxBlocks (1) MUST be >= MergeSetSizeLimit + 1 (181)"},
      {180, "maxBlocks (180) MUST be >= MergeSetSizeLimit + 1 (181)"},
      {181, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = n.manager->GetHashesBetween(n.reads, n.genesis, n.h("a1"), c.maxBlocks);
    if (c.error) {
      EXPECT_THAT(got, ErrorText(*c.error)) << c.maxBlocks;
    } else {
      ASSERT_THAT(got, IsOk()) << c.maxBlocks;
      EXPECT_EQ(n.names(got->Hashes), Names{"a1"});
    }
  }
}

// With a merge set size limit of 3 and maxBlocks 4 the walk takes whole
// merge sets while they fit; a chain block merging more than maxBlocks (which
// validation never lets through) is an error rather than an answer that
// claims highHash was reached.
TEST(SyncManagerHashesBetween, StopsBeforeTheMergeSetThatPassesTheLimit) {
  Node n(3);
  n.add("a1", {"g"});
  n.add("b1", {"g"});
  n.add("a2", {"a1", "b1"});  // merge set a1, b1
  n.add("b2", {"a1", "b1"});
  n.add("c2", {"a1", "b1"});
  n.add("a3", {"a2", "b2", "c2"});  // merge set a2, b2, c2

  auto first = n.manager->GetHashesBetween(n.reads, n.genesis, n.h("a3"), 4);
  ASSERT_THAT(first, IsOk());
  // The first chain block's merge set (g) is below low, the second's adds
  // a1 and b1, a3's three would pass 4.
  EXPECT_EQ(first->Hashes.size(), 3u);
  EXPECT_EQ(first->Hashes.back(), first->ActualHighHash);
  EXPECT_LE(first->Hashes.size(), 4u + 1u);
  auto second = n.manager->GetHashesBetween(n.reads, first->ActualHighHash, n.h("a3"), 4);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(n.sketch.Name(second->ActualHighHash), "a3");
  std::unordered_set<DomainHash> pages(first->Hashes.begin(), first->Hashes.end());
  pages.insert(second->Hashes.begin(), second->Hashes.end());
  EXPECT_EQ(pages, n.antiPast(n.genesis, n.h("a3")));
  EXPECT_EQ(first->Hashes.size() + second->Hashes.size(), pages.size()) << "pages overlap";

  for (const char* name : {"d2", "e2", "f2", "g2"}) n.add(name, {"a1", "b1"});
  n.add("x", {"a3", "d2", "e2", "f2", "g2"});  // merges a3 and the four
  auto tooLarge = n.manager->GetHashesBetween(n.reads, n.h("a3"), n.h("x"), 4);
  EXPECT_THAT(tooLarge, ErrorText("the merge set of " + n.h("x").String() +
                                  " holds 5 blocks, more than maxBlocks (4)"));
}

// A random DAG: every answer is exactly the anti-past, in an order where
// each block comes after its parents, ends with the actual high hash, and
// with a limit stops only where the next merge set would pass it.
TEST(SyncManagerHashesBetween, MatchesTheOracleOnARandomDAG) {
  constexpr std::uint64_t kLimit = 12;
  Node n(kLimit);
  std::mt19937_64 rng(26);
  // Oldest first.
  std::vector<DomainHash> tips{n.genesis};
  std::vector<DomainHash> all{n.genesis};
  for (int i = 0; i < 160; ++i) {
    std::vector<DomainHash> pool = tips;
    std::shuffle(pool.begin(), pool.end(), rng);
    const std::size_t want = std::min<std::size_t>(pool.size(), 1 + rng() % 3);
    std::vector<std::string> parents;
    for (std::size_t j = 0; j < want; ++j) parents.push_back(n.sketch.Name(pool[j]));
    // Tips are an antichain, so any of them are valid parents; merging the
    // oldest keeps the DAG narrow.
    if (tips.size() > 4 &&
        std::find(parents.begin(), parents.end(), n.sketch.Name(tips.front())) == parents.end()) {
      parents.push_back(n.sketch.Name(tips.front()));
    }
    const DomainHash added = n.add("r" + std::to_string(i), parents);
    std::vector<DomainHash> next;
    for (const auto& tip : tips) {
      if (std::find(parents.begin(), parents.end(), n.sketch.Name(tip)) == parents.end()) {
        next.push_back(tip);
      }
    }
    next.push_back(added);
    tips = std::move(next);
    all.push_back(added);
    auto data = n.sketch.GHOSTDAGData(added);
    ASSERT_LE(data->MergeSetBlues().size() + data->MergeSetReds().size(), kLimit);
  }

  auto parentsOf = [&](const DomainHash& hash) {
    auto parents = n.consensus.dagTopologyManager->Parents(n.reads, hash);
    QEL_CHECK(parents.has_value(), "parents");
    return *parents;
  };
  auto checkOrder = [&](const std::vector<DomainHash>& hashes) {
    std::unordered_map<DomainHash, std::size_t> position;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_TRUE(position.emplace(hashes[i], i).second) << "repeated " << n.sketch.Name(hashes[i]);
    }
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      for (const auto& parent : parentsOf(hashes[i])) {
        auto it = position.find(parent);
        if (it != position.end()) {
          EXPECT_LT(it->second, i) << n.sketch.Name(parent) << " after its child";
        }
      }
    }
  };

  for (int round = 0; round < 40; ++round) {
    const DomainHash low = all[rng() % all.size()];
    const DomainHash high = all[rng() % all.size()];
    SCOPED_TRACE(n.sketch.Name(low) + " .. " + n.sketch.Name(high));
    auto whole = n.manager->GetHashesBetween(n.reads, low, high, 0);
    ASSERT_THAT(whole, IsOk());
    const auto expected = n.antiPast(low, high);
    EXPECT_EQ(std::unordered_set<DomainHash>(whole->Hashes.begin(), whole->Hashes.end()), expected);
    EXPECT_EQ(whole->Hashes.size(), expected.size());
    checkOrder(whole->Hashes);
    if (!whole->Hashes.empty()) {
      EXPECT_EQ(whole->Hashes.back(), high);
      EXPECT_EQ(whole->ActualHighHash, high);
    }

    const std::uint64_t maxBlocks = kLimit + 1 + rng() % 8;
    auto page = n.manager->GetHashesBetween(n.reads, low, high, maxBlocks);
    ASSERT_THAT(page, IsOk());
    checkOrder(page->Hashes);
    EXPECT_LE(page->Hashes.size(), maxBlocks + 1);
    EXPECT_TRUE(n.sketch.IsSelectedChainAncestorOf(page->ActualHighHash, high));
    if (!page->Hashes.empty()) {
      EXPECT_EQ(page->Hashes.back(), page->ActualHighHash);
    }
    // A page is the anti-past up to the block it reached.
    EXPECT_EQ(std::unordered_set<DomainHash>(page->Hashes.begin(), page->Hashes.end()),
              n.antiPast(low, page->ActualHighHash));
    if (page->ActualHighHash != high) {
      auto child = n.traversal->SelectedChild(n.reads, high, page->ActualHighHash);
      ASSERT_THAT(child, IsOk());
      auto mergeSet = n.consensus.ghostdagManager->GetSortedMergeSet(n.reads, *child);
      ASSERT_THAT(mergeSet, IsOk());
      EXPECT_GT(page->Hashes.size() - 1 + mergeSet->size(), maxBlocks) << "stopped too early";
    }
  }

  // Paging from the genesis by the actual high hash covers the anti-past of
  // the tip once.
  const DomainHash tip = *n.sketch.SelectedTip();
  std::vector<DomainHash> paged;
  DomainHash low = n.genesis;
  for (int guard = 0; low != tip && guard < 1000; ++guard) {
    auto page = n.manager->GetHashesBetween(n.reads, low, tip, kLimit + 1);
    ASSERT_THAT(page, IsOk());
    ASSERT_NE(page->ActualHighHash, low) << "no progress";
    paged.insert(paged.end(), page->Hashes.begin(), page->Hashes.end());
    low = page->ActualHighHash;
  }
  EXPECT_EQ(low, tip);
  checkOrder(paged);
  EXPECT_EQ(std::unordered_set<DomainHash>(paged.begin(), paged.end()), n.antiPast(n.genesis, tip));
}

// g - a1 - a2 - a3 - a4 - a5    the chain; statuses as named
//   \ s1 ------/      (merged by a3)
//   \ t1                        never merged
TEST(SyncManagerMissingBodies, HeaderOnlyBlocksAboveTheLastBody) {
  Node n;
  n.add("a1", {"g"});
  n.add("a2", {"a1"});
  n.add("s1", {"g"});
  n.add("a3", {"a2", "s1"});
  n.add("a4", {"a3"});
  n.add("a5", {"a4"});
  n.add("t1", {"g"});
  n.setPruningPoint(n.genesis);

  struct Case {
    const char* name;
    Names valid, headerOnly;
    std::string high;
    Names missing;
  };
  const Case cases[] = {
      {"every body stored", {"g", "a1", "a2", "a3", "a4", "a5", "s1", "t1"}, {}, "a5", {}},
      // s1 was merged off the chain below the highest body: not asked for.
      {"a header-only block merged below the bodies",
       {"g", "a1", "a2", "a3", "a4", "a5"},
       {"s1"},
       "a5",
       {}},
      {"bodies up to a2",
       {"g", "a1", "a2"},
       {"s1", "a3", "a4", "a5"},
       "a5",
       {"s1", "a3", "a4", "a5"}},
      {"bodies up to a2, asked for a3",
       {"g", "a1", "a2"},
       {"s1", "a3", "a4", "a5"},
       "a3",
       {"s1", "a3"}},
      {"high is the pruning point", {"g"}, {"a1"}, "g", {}},
      {"no bodies above the pruning point",
       {"g"},
       {"a1", "a2", "s1", "a3"},
       "a3",
       {"a1", "a2", "s1", "a3"}},
  };
  for (const auto& c : cases) {
    n.setStatus(c.valid, BlockStatus::StatusUTXOValid);
    n.setStatus(c.headerOnly, BlockStatus::StatusHeaderOnly);
    auto got = n.manager->GetMissingBlockBodyHashes(n.reads, n.h(c.high));
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(n.names(*got), c.missing) << c.name;
  }

  // The pruning point must be on highHash's chain.
  n.setPruningPoint(n.h("t1"));
  EXPECT_THAT(n.manager->GetMissingBlockBodyHashes(n.reads, n.h("a5")),
              ErrorText(n.h("t1").String() + " is not in the selected parent chain of " +
                        n.h("a5").String()));
  // A chain block without a status is the store's not-found error.
  Node bare;
  bare.add("a1", {"g"});
  bare.setPruningPoint(bare.genesis);
  EXPECT_THAT(bare.manager->GetMissingBlockBodyHashes(bare.reads, bare.h("a1")),
              ErrorIs(database::ErrNotFound()));
}

// g - a1 - a2 - a3
//   \ b1 - b2
TEST(SyncManagerAnticone, FromTheContextDown) {
  Node n;
  n.add("a1", {"g"});
  n.add("a2", {"a1"});
  n.add("b1", {"g"});
  n.add("b2", {"b1"});
  n.add("a3", {"a2", "b2"});

  auto anticone = n.manager->GetAnticone(n.reads, n.h("a1"), n.h("a3"), 0);
  ASSERT_THAT(anticone, IsOk());
  std::vector<std::string> got = n.names(*anticone);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"b1", "b2"}));

  struct Case {
    std::string block, context;
  };
  const Case inFuture[] = {{"a2", "a2"}, {"a2", "a1"}, {"a3", "g"}};
  for (const auto& c : inFuture) {
    EXPECT_THAT(n.manager->GetAnticone(n.reads, n.h(c.block), n.h(c.context), 0),
                ErrorText("expected block " + n.h(c.block).String() + " to not be in future of " +
                          n.h(c.context).String()))
        << c.block << " " << c.context;
  }
  EXPECT_THAT(n.manager->GetAnticone(n.reads, n.h("a1"), n.h("a3"), 1),
              ErrorIs(model::ErrReachedMaxTraversalAllowed()));
}

TEST(SyncManagerBlockLocator, ByBlueScore) {
  Node n;
  auto last = n.sketch.AddChain("c", "g", 20);
  ASSERT_THAT(last, IsOk());
  n.add("t1", {"c3"});

  auto scores = [&](const BlockLocator& locator) {
    std::vector<std::uint64_t> out;
    for (const auto& hash : locator) out.push_back(n.sketch.GHOSTDAGData(hash)->BlueScore());
    return out;
  };
  const std::uint64_t top = n.sketch.GHOSTDAGData(n.h("c19"))->BlueScore();

  struct Case {
    const char* name;
    std::string low, high;
    std::uint32_t limit;
    std::vector<std::uint64_t> offsets;  // below the top's blue score
  };
  const Case cases[] = {
      {"whole chain", "c0", "c19", 0, {0, 1, 3, 7, 15, 19}},
      {"limit 1", "c0", "c19", 1, {0}},
      {"limit 3", "c0", "c19", 3, {0, 1, 3}},
      {"low equal to high", "c19", "c19", 0, {0}},
      {"a short stretch", "c16", "c19", 0, {0, 1, 3}},
      {"high below low on its chain", "c19", "c10", 0, {9}},
  };
  for (const auto& c : cases) {
    auto got = n.manager->CreateBlockLocator(n.reads, n.h(c.low), n.h(c.high), c.limit);
    ASSERT_THAT(got, IsOk()) << c.name;
    std::vector<std::uint64_t> want;
    for (auto offset : c.offsets) want.push_back(top - offset);
    EXPECT_EQ(scores(*got), want) << c.name;
  }

  const std::string notSame = "highHash and lowHash are not in the same selected parent chain.";
  EXPECT_THAT(n.manager->CreateBlockLocator(n.reads, n.h("t1"), n.h("c19"), 0), ErrorText(notSame));
  EXPECT_THAT(n.manager->CreateBlockLocator(n.reads, n.h("c10"), n.h("t1"), 0), ErrorText(notSame));
}

// A chain whose blue score jumps over lowHash's: the lowest chain block at or
// above it stays the same block, which must end in the error rather than a
// locator that repeats it without end. (The limit only keeps a regression
// from hanging the test: it would fill the locator with m instead.)
TEST(SyncManagerBlockLocator, ChainSkippingLowBlueScoreIsAnError) {
  Node n;
  n.add("a1", {"g"});
  n.add("a2", {"a1"});
  n.add("s1", {"g"});
  n.add("s2", {"g"});
  n.add("s3", {"g"});
  n.add("m", {"a2", "s1", "s2", "s3"});
  n.sketch.AddChain("c", "g", 4).value();
  const std::uint64_t low = n.sketch.GHOSTDAGData(n.h("c3"))->BlueScore();
  ASSERT_EQ(*n.sketch.GHOSTDAGData(n.h("m"))->SelectedParent(), n.h("a2"));
  ASSERT_GT(n.sketch.GHOSTDAGData(n.h("m"))->BlueScore(), low);
  ASSERT_LT(n.sketch.GHOSTDAGData(n.h("a2"))->BlueScore(), low);
  EXPECT_THAT(n.manager->CreateBlockLocator(n.reads, n.h("c3"), n.h("m"), 100),
              ErrorText("highHash and lowHash are not in the same selected parent chain."));
}

TEST(SyncManagerBlockLocator, ByChainIndex) {
  Node n;
  n.sketch.AddChain("c", "g", 12).value();
  n.add("t1", {"c2"});
  n.storeChain(n.h("c11"));
  // Indexes: g 0, c0 1, ..., c11 12.
  struct Case {
    const char* name;
    std::string low, high;
    Names locator;
  };
  const Case cases[] = {
      {"high index 10, low index 0", "g", "c9", {"c9", "c8", "c6", "c2", "g"}},
      {"equal indexes", "c4", "c4", {"c4"}},
      {"adjacent", "c4", "c5", {"c5", "c4"}},
      {"entries stay above the low index", "c4", "c11", {"c11", "c10", "c8", "c4"}},
      {"both the genesis", "g", "g", {"g"}},
  };
  for (const auto& c : cases) {
    auto got = n.manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h(c.low), n.h(c.high));
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(n.names(*got), c.locator) << c.name;
  }

  const std::string sentinel = model::ErrBlockNotInSelectedParentChain().Message();
  EXPECT_THAT(
      n.manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h("t1"), n.h("c5")),
      ErrorText("LowHash " + n.h("t1").String() + " is not in selected parent chain: " + sentinel));
  EXPECT_THAT(n.manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h("c1"), n.h("t1")),
              ErrorText("HighHash " + n.h("t1").String() +
                        " is not in selected parent chain: " + sentinel));
  EXPECT_THAT(n.manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h("t1"), n.h("c5")),
              ErrorIs(model::ErrBlockNotInSelectedParentChain()));
  EXPECT_THAT(n.manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h("c5"), n.h("c1")),
              ErrorText("cannot build block locator while highHash is lower than lowHash"));
}

// The chain store fails to read one block's index, as a damaged database
// would.
class failingChainStore final : public model::HeadersSelectedChainStore {
 public:
  failingChainStore(std::shared_ptr<model::HeadersSelectedChainStore> inner, DomainHash broken)
      : inner_(std::move(inner)), broken_(broken) {}
  util::errors::Result<DomainHash> GetHashByIndex(model::DBReader& db, StagingArea& area,
                                                  std::uint64_t index) override {
    return inner_->GetHashByIndex(db, area, index);
  }
  util::errors::Result<std::uint64_t> GetIndexByHash(model::DBReader& db, StagingArea& area,
                                                     const DomainHash& hash) override {
    if (hash == broken_) return util::errors::Error::New("checksum mismatch");
    return inner_->GetIndexByHash(db, area, hash);
  }
  bool IsStaged(StagingArea& area) override { return inner_->IsStaged(area); }
  util::errors::Result<void> Stage(model::DBReader& db, StagingArea& area,
                                   const model::SelectedChainPath& changes) override {
    return inner_->Stage(db, area, changes);
  }

 private:
  std::shared_ptr<model::HeadersSelectedChainStore> inner_;
  DomainHash broken_;
};

TEST(SyncManagerBlockLocator, ChainStoreReadErrorsComeBackUnchanged) {
  Node n;
  n.sketch.AddChain("c", "g", 4).value();
  n.storeChain();
  auto manager = New(n.consensus.Database().SharedManager(), n.genesis, 180, n.traversal,
                     n.consensus.dagTopologyManager, n.consensus.ghostdagManager, nullptr,
                     n.consensus.ghostdagDataStore, n.consensus.blockStatusStore,
                     n.consensus.headerStore, n.consensus.blockStore, n.consensus.pruningStore,
                     std::make_shared<failingChainStore>(n.chainStore, n.h("c3")));
  for (const auto& [low, high] : {std::pair{"c0", "c3"}, std::pair{"c3", "c3"}}) {
    auto got = manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h(low), n.h(high));
    EXPECT_THAT(got, ErrorText("checksum mismatch")) << low << " " << high;
    EXPECT_THAT(got, ::testing::Not(ErrorIs(model::ErrBlockNotInSelectedParentChain())));
  }
  EXPECT_THAT(manager->CreateHeadersSelectedChainBlockLocator(n.reads, n.h("c0"), n.h("c2")),
              IsOk());
}

// How a peer with a shorter chain answers a locator: the highest entry it
// holds. The sender narrows between that entry and the one above it until
// they are adjacent on its chain.
std::optional<DomainHash> findHighestShared(Node& sender, Node& receiver, int* rounds) {
  auto knows = [&](const DomainHash& hash) {
    auto has = receiver.consensus.headerStore->HasBlockHeader(receiver.consensus.DB(),
                                                              receiver.reads, hash);
    QEL_CHECK(has.has_value(), "has");
    return *has;
  };
  DomainHash low = sender.genesis;
  DomainHash high = *sender.sketch.SelectedTip();
  for (*rounds = 1; *rounds < 64; ++*rounds) {
    auto locator = sender.manager->CreateHeadersSelectedChainBlockLocator(sender.reads, low, high);
    if (!locator.has_value()) return std::nullopt;
    std::size_t i = 0;
    while (i < locator->size() && !knows((*locator)[i])) ++i;
    if (i == locator->size()) return std::nullopt;
    if (i == 0 || locator->size() == 2) return (*locator)[i];
    low = (*locator)[i];
    high = (*locator)[i - 1];
  }
  return std::nullopt;
}

TEST(SyncManagerBlockLocator, ShorterChainFindsTheHighestSharedBlock) {
  struct Case {
    std::size_t shared, senderLength, receiverFork;
  };
  const Case cases[] = {{40, 100, 0}, {40, 100, 5}, {1, 60, 3}, {99, 100, 2}, {100, 100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shared) + " shared of " + std::to_string(c.senderLength));
    Node sender;
    Node receiver;
    // The same blocks in the same order have the same hashes on both.
    sender.sketch.AddChain("c", "g", c.senderLength).value();
    receiver.sketch.AddChain("c", "g", c.shared).value();
    // The receiver's own fork: other times, so other hashes.
    std::string previous = "c" + std::to_string(c.shared - 1);
    for (std::size_t i = 0; i < c.receiverFork; ++i) {
      const std::string name = "f" + std::to_string(i);
      receiver.add(name, {previous}, 7'000'000 + static_cast<std::int64_t>(i));
      previous = name;
    }
    sender.storeChain();
    const DomainHash expected = sender.h("c" + std::to_string(c.shared - 1));
    ASSERT_EQ(receiver.h("c" + std::to_string(c.shared - 1)), expected);

    int rounds = 0;
    auto found = findHighestShared(sender, receiver, &rounds);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, expected);
    EXPECT_LE(rounds, 8);
  }
}

TEST(SyncManagerSyncInfo, CountsThroughTheStagingArea) {
  Node n;
  n.add("a1", {"g"});
  StagingArea area;
  auto info = n.manager->GetSyncInfo(area);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->HeaderCount, 2u);
  EXPECT_EQ(info->BlockCount, 0u);

  StagingArea staged;
  auto header = n.consensus.headerStore->BlockHeader(n.consensus.DB(), staged, n.genesis);
  ASSERT_THAT(header, IsOk());
  n.consensus.blockStore->Stage(staged, n.genesis, model::DomainBlock{*header, {}});
  info = n.manager->GetSyncInfo(staged);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->HeaderCount, 2u);
  EXPECT_EQ(info->BlockCount, 1u);
  // Not committed: a fresh area still sees none.
  StagingArea fresh;
  EXPECT_EQ(n.manager->GetSyncInfo(fresh)->BlockCount, 0u);
  n.commit(staged);
  StagingArea after;
  EXPECT_EQ(n.manager->GetSyncInfo(after)->BlockCount, 1u);
}

}  // namespace
}  // namespace domain::consensus::processes::syncmanager
