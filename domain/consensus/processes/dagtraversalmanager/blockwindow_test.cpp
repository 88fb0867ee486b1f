#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/testfixtures/testdag.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::dagtraversalmanager {
namespace {

using model::DomainHash;
using model::VirtualBlockHash;
using testfixtures::HashOf;
using testfixtures::TestDAG;
using util::testutil::ErrorIs;

using Hashes = std::vector<DomainHash>;

Hashes sorted(Hashes hashes) {
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

Hashes window(TestDAG& dag, model::StagingArea& area, const DomainHash& hash, int size) {
  auto got = dag.traversal->BlockWindow(area, hash, size);
  QEL_CHECK(got.has_value(), "window of %s: %s", hash.String(),
            got.has_value() ? "" : got.error().Message());
  return *got;
}

// The window by its definition: the `size` greatest blocks of the past by
// Less, without the genesis and the blocks merged by the genesis's chain
// child.
Hashes oracleWindow(TestDAG& dag, const DomainHash& high, int size) {
  if (high == dag.Genesis()) return {};
  std::unordered_set<DomainHash> excluded{dag.Genesis(), model::VirtualGenesisBlockHash()};
  for (DomainHash c = high;;) {
    auto data = dag.Data(c);
    if (!data->SelectedParent()) break;
    if (*data->SelectedParent() == dag.Genesis()) {
      for (const auto& b : data->MergeSetBlues()) excluded.insert(b);
      for (const auto& r : data->MergeSetReds()) excluded.insert(r);
      break;
    }
    c = *data->SelectedParent();
  }
  Hashes past;
  for (const auto& b : dag.order) {
    if (b == high || excluded.contains(b)) continue;
    auto isAncestor = dag.topology->IsAncestorOf(*dag.area, b, high);
    QEL_CHECK(isAncestor.has_value(), "ancestry failed");
    if (*isAncestor) past.push_back(b);
  }
  std::sort(past.begin(), past.end(), [&](const DomainHash& a, const DomainHash& b) {
    return dag.ghostdag->Less(b, *dag.Data(b), a, *dag.Data(a));
  });
  if (past.size() > static_cast<size_t>(size)) past.resize(static_cast<size_t>(size));
  return sorted(past);
}

void expectLeastFirst(TestDAG& dag, const Hashes& got) {
  for (const auto& h : got) {
    if (h == got.front()) continue;
    EXPECT_TRUE(dag.ghostdag->Less(got.front(), *dag.Data(got.front()), h, *dag.Data(h)));
  }
}

TEST(BlockWindowTest, RandomDAGsMatchTheOracleThroughTheCacheAndWithout) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    TestDAG dag(3);
    std::mt19937_64 rng(seed);
    testfixtures::GrowRandomDAG(dag, rng, 150, 4, 3);
    dag.Commit();
    for (int size : {1, 7, 30, 200}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " size " << size);
      // In insertion order in one area: each block starts from its selected
      // parent's staged slice.
      auto cachedArea = model::NewStagingArea();
      for (const auto& block : dag.order) {
        const Hashes cached = window(dag, *cachedArea, block, size);
        // A fresh area sees no slice at all and walks the chain.
        auto freshArea = model::NewStagingArea();
        const Hashes fresh = window(dag, *freshArea, block, size);
        const Hashes expected = oracleWindow(dag, block, size);
        ASSERT_EQ(sorted(cached), expected);
        ASSERT_EQ(sorted(fresh), expected);
        if (!cached.empty()) expectLeastFirst(dag, cached);
      }
    }
  }
}

TEST(BlockWindowTest, CommittedSlicesServeLaterAreas) {
  TestDAG dag(3);
  std::mt19937_64 rng(9);
  testfixtures::GrowRandomDAG(dag, rng, 80, 3, 3);
  dag.Commit();
  for (const auto& block : dag.order) {
    window(dag, *dag.area, block, 20);
    dag.Commit();  // the slice moves into the cache
    ASSERT_TRUE(dag.windowHeapSliceStore->Get(*dag.area, block, 20).has_value());
    ASSERT_EQ(sorted(window(dag, *dag.area, block, 20)), oracleWindow(dag, block, 20));
  }
}

// G <- A <- B <- C <- D.
TEST(BlockWindowTest, ChainWindowsOfTwo) {
  TestDAG dag(18);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x11), {a});
  const auto c = dag.Add(HashOf(0x12), {b});
  const auto d = dag.Add(HashOf(0x13), {c});
  dag.Commit();
  struct {
    DomainHash high;
    int size;
    Hashes expected;
  } cases[] = {
      {dag.Genesis(), 2, {}}, {a, 2, {}}, {b, 2, {a}}, {c, 2, {a, b}},
      {d, 2, {b, c}},         {d, 0, {}}, {d, 1, {c}}, {d, 10, {a, b, c}},
  };
  for (const auto& c_ : cases) {
    auto fresh = model::NewStagingArea();
    EXPECT_EQ(sorted(window(dag, *fresh, c_.high, c_.size)), sorted(c_.expected));
  }
  auto area = model::NewStagingArea();
  for (const auto& h : {a, b, c}) window(dag, *area, h, 2);
  const Hashes incremental = window(dag, *area, d, 2);
  EXPECT_EQ(incremental, (Hashes{b, c}));  // the least first
}

TEST(BlockWindowTest, ARepeatedRequestHitsTheSliceAndTheVirtualNeverDoes) {
  TestDAG dag(18);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x11), {a});
  const auto c = dag.Add(HashOf(0x12), {b});
  dag.StageBlock(VirtualBlockHash(), {c});
  ASSERT_TRUE(dag.ghostdag->GHOSTDAG(*dag.area, VirtualBlockHash()).has_value());

  EXPECT_EQ(sorted(window(dag, *dag.area, VirtualBlockHash(), 5)), sorted({a, b, c}));
  EXPECT_THAT(dag.windowHeapSliceStore->Get(*dag.area, VirtualBlockHash(), 5),
              ErrorIs(database::ErrNotFound()));
  // Even a slice planted for the virtual is not read.
  dag.windowHeapSliceStore->Stage(*dag.area, VirtualBlockHash(), 5,
                                  std::make_shared<const std::vector<model::BlockWindowEntry>>());
  EXPECT_EQ(sorted(window(dag, *dag.area, VirtualBlockHash(), 5)), sorted({a, b, c}));

  EXPECT_EQ(sorted(window(dag, *dag.area, c, 5)), sorted({a, b}));
  // A slice planted under (c, 5) is what the second request returns.
  dag.windowHeapSliceStore->Stage(*dag.area, c, 5,
                                  std::make_shared<const std::vector<model::BlockWindowEntry>>());
  EXPECT_TRUE(window(dag, *dag.area, c, 5).empty());
}

TEST(BlockWindowTest, DAABlockWindowUsesTheDifficultyWindowSize) {
  TestDAG dag(18, HashOf(0x01), 2);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x11), {a});
  const auto c = dag.Add(HashOf(0x12), {b});
  const auto d = dag.Add(HashOf(0x13), {c});
  auto got = dag.traversal->DAABlockWindow(*dag.area, d);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(sorted(*got), sorted({b, c}));
}

// The genesis's chain child X also merges M, a block beside the genesis (as
// below a pruned past): neither the genesis nor M is in any window above X.
TEST(BlockWindowTest, TheGenesisChainChildsMergeSetStaysOut) {
  TestDAG dag(18);
  const auto m = dag.Add(HashOf(0x00, 0x05), {model::VirtualGenesisBlockHash()});
  const auto x = dag.Add(HashOf(0x20), {dag.Genesis(), m});
  ASSERT_EQ(dag.Data(x)->SelectedParent(), dag.Genesis());
  const auto y = dag.Add(HashOf(0x21), {x});
  const auto z = dag.Add(HashOf(0x22), {y});
  dag.Commit();
  for (bool fresh : {false, true}) {
    auto area = model::NewStagingArea();
    if (!fresh) {
      for (const auto& h : {m, x, y}) window(dag, *area, h, 10);
    }
    EXPECT_TRUE(window(dag, *area, x, 10).empty());
    EXPECT_EQ(sorted(window(dag, *area, z, 10)), sorted({x, y}));
    EXPECT_EQ(sorted(window(dag, *area, z, 10)), oracleWindow(dag, z, 10));
  }
}

// A block with a trusted window of five entries and a window of three takes
// the three greatest entries, and nothing of its own merge set.
TEST(BlockWindowTest, ATrustedWindowIsTheWholeWindow) {
  TestDAG dag(18);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x11), {a});
  const auto t = dag.Add(HashOf(0x12), {b});
  const auto above = dag.Add(HashOf(0x13), {t});
  Hashes entries;
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto hash = HashOf(0x40, static_cast<std::uint8_t>(i));
    entries.push_back(hash);
    dag.StageHeader(hash);
    dag.daaWindowStore->Stage(
        *dag.area, t, i,
        {hash, model::externalapi::NewBlockGHOSTDAGData(0, i, std::nullopt, {}, {}, {})});
  }
  EXPECT_EQ(sorted(window(dag, *dag.area, t, 3)), sorted({entries[2], entries[3], entries[4]}));
  // Above it: its selected parent's slice plus its own merge set (t).
  EXPECT_EQ(sorted(window(dag, *dag.area, above, 3)), sorted({t, entries[3], entries[4]}));
}

// Every entry carries its block's header time and bits, whether it entered
// from a merge set, from the walk or from a trusted window; a block that
// enters without a stored header fails the window with the header store's
// not-found error, and one that stays out is never read.
TEST(BlockWindowTest, EntriesCarryTheirHeadersTimeAndBits) {
  TestDAG dag(18);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()}, 0x207fffff, 1000);
  const auto b = dag.Add(HashOf(0x11), {a}, 0x203fffff, 2000);
  const auto side = dag.Add(HashOf(0x12), {a}, 0x201fffff, 2500);
  const auto c = dag.Add(HashOf(0x13), {b, side}, 0x200fffff, 3000);
  const auto t = dag.Add(HashOf(0x14), {c}, 0x207fffff, 4000);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto hash = HashOf(0x40, static_cast<std::uint8_t>(i));
    dag.StageHeader(hash, 0x1f00ffff + static_cast<std::uint32_t>(i),
                    100 * static_cast<std::int64_t>(i));
    dag.daaWindowStore->Stage(
        *dag.area, t, i,
        {hash, model::externalapi::NewBlockGHOSTDAGData(0, i + 1, std::nullopt, {}, {}, {})});
  }
  const auto above = dag.Add(HashOf(0x15), {t}, 0x207fffff, 5000);

  auto entriesOf = [&](const DomainHash& high, int size) {
    auto got = dag.traversal->BlockWindowEntries(*dag.area, high, size);
    QEL_CHECK(got.has_value(), "window entries: %s", got.has_value() ? "" : got.error().Message());
    std::map<DomainHash, std::pair<std::int64_t, std::uint32_t>> byHash;
    for (const auto& entry : **got) byHash[entry.Hash] = {entry.TimeInMilliseconds, entry.Bits};
    return byHash;
  };
  using timeAndBits = std::map<DomainHash, std::pair<std::int64_t, std::uint32_t>>;
  EXPECT_EQ(
      entriesOf(c, 10),
      (timeAndBits{{a, {1000, 0x207fffff}}, {b, {2000, 0x203fffff}}, {side, {2500, 0x201fffff}}}));
  EXPECT_EQ(entriesOf(above, 3), (timeAndBits{{t, {4000, 0x207fffff}},
                                              {HashOf(0x40, 1), {100, 0x1f010000}},
                                              {HashOf(0x40, 2), {200, 0x1f010001}}}));

  // A trusted entry without its header: read (and failing) only once it
  // enters, not while it stays out of a window of one below a greater entry.
  const auto u = dag.Add(HashOf(0x16), {above}, 0x207fffff, 6000);
  dag.StageHeader(HashOf(0x50, 0));
  dag.daaWindowStore->Stage(
      *dag.area, u, 0,
      {HashOf(0x50, 0), model::externalapi::NewBlockGHOSTDAGData(0, 9, std::nullopt, {}, {}, {})});
  dag.daaWindowStore->Stage(
      *dag.area, u, 1,
      {HashOf(0x50, 1), model::externalapi::NewBlockGHOSTDAGData(0, 1, std::nullopt, {}, {}, {})});
  EXPECT_EQ(entriesOf(u, 1), (timeAndBits{{HashOf(0x50, 0), {0, testfixtures::kEasyBits}}}));
  EXPECT_THAT(dag.traversal->BlockWindowEntries(*dag.area, u, 2), ErrorIs(database::ErrNotFound()));
}

// A block taken over with trusted data whose selected parent is not stored
// names the virtual genesis as selected parent; its window is still its
// trusted one, not the empty window the walk has at the virtual genesis.
TEST(BlockWindowTest, ATrustedBlockWithAPrunedSelectedParentTakesItsTrustedWindow) {
  TestDAG dag(18);
  const auto t = HashOf(0x20);
  dag.ghostdagStore->Stage(
      *dag.area, t,
      model::externalapi::NewBlockGHOSTDAGData(7, 7, model::VirtualGenesisBlockHash(),
                                               {model::VirtualGenesisBlockHash()}, {}, {}),
      false);
  Hashes entries;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto hash = HashOf(0x50, static_cast<std::uint8_t>(i));
    entries.push_back(hash);
    dag.StageHeader(hash);
    dag.daaWindowStore->Stage(
        *dag.area, t, i,
        {hash, model::externalapi::NewBlockGHOSTDAGData(0, i + 1, std::nullopt, {}, {}, {})});
  }
  EXPECT_EQ(sorted(window(dag, *dag.area, t, 3)), sorted({entries[1], entries[2], entries[3]}));
  EXPECT_EQ(sorted(window(dag, *dag.area, t, 10)), sorted(entries));
}

TEST(BlockWindowTest, AMissingBlockIsNotFound) {
  TestDAG dag(18);
  EXPECT_THAT(dag.traversal->BlockWindow(*dag.area, HashOf(0x77), 3),
              ErrorIs(database::ErrNotFound()));
  EXPECT_THROW((void)dag.traversal->BlockWindow(*dag.area, dag.Genesis(), -1),
               util::errors::FatalError);
}

}  // namespace
}  // namespace domain::consensus::processes::dagtraversalmanager
