/*
 * Tests the GHOSTDAG manager first against worked examples, then against a slow oracle. Small
 * hand-built DAGs come with their blues, reds, anticone sizes, score and work written out. Some
 * tests stage GHOSTDAG data directly, to reach contradictory sizes, a missing header or trusted
 * data. The last two grow random DAGs, one in the staging fixture and one in a committed sketch,
 * and the oracle rebuilds pasts and blue sets for each block. Parents have to be added before
 * children, since colouring a block reads its parents' data.
 */
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/processes/testfixtures/testdag.h"
#include "util/difficulty/difficulty.h"

namespace domain::consensus::processes::ghostdagmanager {
namespace {

using model::DomainHash;
using model::VirtualGenesisBlockHash;
using model::externalapi::KType;
using testfixtures::HashOf;
using testfixtures::kEasyBits;
using testfixtures::TestDAG;
using util::bigint::BigInt;
using util::difficulty::CalcWork;

using Hashes = std::vector<DomainHash>;
using Sizes = std::unordered_map<DomainHash, KType>;

constexpr std::uint32_t kHardBits = 0x200fffff;  // work 16 against 2

TEST(GHOSTDAGManagerTest, TheGenesisMergesTheVirtualGenesisWhichDoesNoWork) {
  TestDAG dag(18);
  auto genesis = dag.Data(dag.Genesis());
  EXPECT_EQ(genesis->SelectedParent(), VirtualGenesisBlockHash());
  EXPECT_EQ(genesis->MergeSetBlues(), Hashes{VirtualGenesisBlockHash()});
  // The virtual genesis counts as a blue, 0 + 1 = 1, but adds no work, so blue work starts at 0
  // here.
  EXPECT_EQ(genesis->BlueScore(), 1u);
  EXPECT_EQ(genesis->BlueWork(), BigInt(0));

  auto sorted = dag.ghostdag->GetSortedMergeSet(*dag.area, VirtualGenesisBlockHash());
  ASSERT_TRUE(sorted.has_value());
  EXPECT_TRUE(sorted->empty());
  sorted = dag.ghostdag->GetSortedMergeSet(*dag.area, dag.Genesis());
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(*sorted, Hashes{VirtualGenesisBlockHash()});
}

TEST(GHOSTDAGManagerTest, OneParentIsTheSelectedParentAndTheOnlyBlue) {
  TestDAG dag(18);
  const auto p = dag.Add(HashOf(0x10), {dag.Genesis()}, kHardBits);
  const auto b = dag.Add(HashOf(0x20), {p});
  auto pData = dag.Data(p);
  auto bData = dag.Data(b);
  EXPECT_EQ(bData->SelectedParent(), p);
  EXPECT_EQ(bData->MergeSetBlues(), Hashes{p});
  EXPECT_TRUE(bData->MergeSetReds().empty());
  EXPECT_EQ(bData->BluesAnticoneSizes(), (Sizes{{p, 0}}));
  EXPECT_EQ(bData->BlueScore(), pData->BlueScore() + 1);
  // The block's own work is not part of its blue work.
  EXPECT_EQ(pData->BlueWork(), CalcWork(kEasyBits));
  // With the genesis at work 2, P has 0 + 2 = 2 and B has 2 + 16 = 18: the hard bits of P count
  // from its child on.
  EXPECT_EQ(bData->BlueWork(), pData->BlueWork() + CalcWork(kHardBits));
}

TEST(GHOSTDAGManagerTest, LessOrdersByBlueWorkThenByHashBytes) {
  TestDAG dag(18);
  // Only the blue work is filled in. Less takes both blocks' data from its caller, so the hashes
  // need not be in the DAG.
  auto work = [](std::uint64_t w) {
    return model::externalapi::NewBlockGHOSTDAGData(0, w, std::nullopt, {}, {}, {});
  };
  const DomainHash low = HashOf(0x01, 0xff);
  const DomainHash high = HashOf(0x02, 0x00);
  struct {
    DomainHash a;
    std::uint64_t workA;
    DomainHash b;
    std::uint64_t workB;
    bool less;
  } cases[] = {
      {high, 5, low, 9, true},   // less work first, whatever the hashes
      {low, 9, high, 5, false},  //
      {low, 7, high, 7, true},   // equal work: smaller first byte first
      {high, 7, low, 7, false},  //
      {low, 7, low, 7, false},   // the same block
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dag.ghostdag->Less(c.a, *work(c.workA), c.b, *work(c.workB)), c.less)
        << c.a.String() << " " << c.workA << " " << c.b.String() << " " << c.workB;
  }
}

TEST(GHOSTDAGManagerTest, TheGreatestParentIsSelected) {
  TestDAG dag(18);
  const auto a = dag.Add(HashOf(0x30), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x31), {dag.Genesis()});
  // Blue work is the work of the past: a heavy parent makes a heavy block.
  const auto heavyParent = dag.Add(HashOf(0x04), {dag.Genesis()}, kHardBits);
  // Its hash is below those of A and B, so it can win only by blue work: 2 + 16 = 18 against their
  // 2.
  const auto heavy = dag.Add(HashOf(0x05), {heavyParent});
  struct {
    Hashes candidates;
    DomainHash selected;
  } cases[] = {
      {{a}, a}, {{a, b}, b}, {{b, a}, b}, {{a, heavy, b}, heavy}, {{heavy, a}, heavy},
  };
  for (const auto& c : cases) {
    auto got = dag.ghostdag->ChooseSelectedParent(*dag.area, c.candidates);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.selected);
  }
  const auto d = dag.Add(HashOf(0x40), {a, b});
  EXPECT_EQ(dag.Data(d)->SelectedParent(), b);

  // A candidate without GHOSTDAG data cannot be compared, so the not-found error comes back rather
  // than a choice among the rest.
  auto missing = dag.ghostdag->ChooseSelectedParent(*dag.area, {a, HashOf(0x99)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(database::IsNotFoundError(missing.error()));
}

// Three children A < B < C of the genesis, of equal work, and D on all three:
// C is selected and A, B are coloured in that order.
TEST(GHOSTDAGManagerTest, ThreeChildrenOfTheGenesisByK) {
  // At k = 0 the selected parent C alone fills the k + 1 blues a merge set may hold. At k = 1, A
  // has one blue, C, in its anticone and is blue; B would have two and is red. At k = 2, B is blue
  // too and raises C and A from 1 to 2.
  struct {
    KType k;
    Hashes blues;
    Hashes reds;
    std::uint64_t blueScoreOverC;
    Sizes sizes;
  } cases[] = {
      {0, {HashOf(0x30)}, {HashOf(0x10), HashOf(0x20)}, 1, {{HashOf(0x30), 0}}},
      {1, {HashOf(0x30), HashOf(0x10)}, {HashOf(0x20)}, 2, {{HashOf(0x30), 1}, {HashOf(0x10), 1}}},
      {2,
       {HashOf(0x30), HashOf(0x10), HashOf(0x20)},
       {},
       3,
       {{HashOf(0x30), 2}, {HashOf(0x10), 2}, {HashOf(0x20), 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "K = " << int(c.k));
    TestDAG dag(c.k);
    const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
    const auto b = dag.Add(HashOf(0x20), {dag.Genesis()});
    const auto cc = dag.Add(HashOf(0x30), {dag.Genesis()});
    const auto d = dag.Add(HashOf(0x40), {a, b, cc});
    auto data = dag.Data(d);
    EXPECT_EQ(data->SelectedParent(), cc);
    EXPECT_EQ(data->MergeSetBlues(), c.blues);
    EXPECT_EQ(data->MergeSetReds(), c.reds);
    EXPECT_EQ(data->BluesAnticoneSizes(), c.sizes);
    EXPECT_EQ(data->BlueScore(), dag.Data(cc)->BlueScore() + c.blueScoreOverC);
    BigInt work = dag.Data(cc)->BlueWork();
    // Reds add nothing to score or work. Each blue adds 2 here, so D at k = 2 has 6 more than C.
    for (size_t i = 0; i < c.blues.size(); ++i) work += CalcWork(kEasyBits);
    EXPECT_EQ(data->BlueWork(), work);

    // Acceptance order: the selected parent, then A and B by GHOSTDAG order
    // whatever their colour.
    auto sorted = dag.ghostdag->GetSortedMergeSet(*dag.area, d);
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(*sorted, (Hashes{cc, a, b}));
  }
}

// G <- P1 <- P2 and G <- Q; N on {P2, Q}: Q's anticone among N's blues is
// P2 and P1, two blocks, found down the selected chain.
TEST(GHOSTDAGManagerTest, ACandidateWithKBluesInItsAnticoneIsBlueAndWithKPlusOneRed) {
  // P2 is selected with blue work 4 against Q's 2. The genesis is in Q's past and not counted, so
  // Q's count of 2 is over the limit at k = 1 and just within it at k = 2.
  for (KType k : {KType{1}, KType{2}}) {
    SCOPED_TRACE(int(k));
    TestDAG dag(k);
    const auto p1 = dag.Add(HashOf(0x10), {dag.Genesis()});
    const auto p2 = dag.Add(HashOf(0x11), {p1});
    const auto q = dag.Add(HashOf(0x20), {dag.Genesis()});
    const auto n = dag.Add(HashOf(0x30), {p2, q});
    auto data = dag.Data(n);
    ASSERT_EQ(data->SelectedParent(), p2);
    if (k == 1) {
      EXPECT_EQ(data->MergeSetReds(), Hashes{q});
      EXPECT_EQ(data->BluesAnticoneSizes(), (Sizes{{p2, 0}}));
    } else {
      EXPECT_EQ(data->MergeSetBlues(), (Hashes{p2, q}));
      // P1 is not in N's merge set, yet it has an entry: accepting Q raised its size from 0 to 1,
      // and N's map records the change.
      EXPECT_EQ(data->BluesAnticoneSizes(), (Sizes{{p2, 1}, {q, 2}, {p1, 1}}));
    }
  }
}

// G <- X, Y, V and Z on all three (K = 2: all blue, each with anticone size
// 2); W, another child of G, has a full blue in its anticone and turns red
// under E on {Z, W}.
TEST(GHOSTDAGManagerTest, ACandidateSeeingAFullBlueIsRed) {
  TestDAG dag(2);
  const auto x = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto y = dag.Add(HashOf(0x11), {dag.Genesis()});
  const auto v = dag.Add(HashOf(0x12), {dag.Genesis()});
  const auto z = dag.Add(HashOf(0x20), {x, y, v});
  ASSERT_EQ(dag.Data(z)->BluesAnticoneSizes(), (Sizes{{v, 2}, {x, 2}, {y, 2}}));
  // W has the greater hash, but Z's blue work of 2 + 3 * 2 = 8 beats W's 2, so W is the candidate
  // to colour.
  const auto w = dag.Add(HashOf(0x30), {dag.Genesis()});
  const auto e = dag.Add(HashOf(0x40), {z, w});
  EXPECT_EQ(dag.Data(e)->MergeSetBlues(), Hashes{z});
  EXPECT_EQ(dag.Data(e)->MergeSetReds(), Hashes{w});
}

TEST(GHOSTDAGManagerTest, OnceTheMergeSetHoldsKPlusOneBluesTheRestIsRedWithoutAncestryQueries) {
  TestDAG dag(1);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x20), {dag.Genesis()});
  const auto e = dag.Add(HashOf(0x28), {dag.Genesis()});
  const auto c = dag.Add(HashOf(0x30), {dag.Genesis()});

  // Counts the reachability queries of one colouring. The counter is read after staging, so
  // queries made while staging are left out.
  auto queriesFor = [&](const DomainHash& hash, const Hashes& parents) {
    dag.StageBlock(hash, parents);
    const auto before = dag.reachability->queries;
    EXPECT_TRUE(dag.ghostdag->GHOSTDAG(*dag.area, hash).has_value());
    return dag.reachability->queries - before;
  };
  const auto withTwoCandidates = queriesFor(HashOf(0x40), {a, b, c});
  // E sorts after A and B and before C by hash, at equal work, so it is the last candidate. C and
  // A are already the k + 1 = 2 blues, and a query made for E would show as a higher count.
  const auto withThree = queriesFor(HashOf(0x41), {a, b, e, c});
  EXPECT_EQ(withThree, withTwoCandidates);
  EXPECT_EQ(dag.Data(HashOf(0x41))->MergeSetBlues(), (Hashes{c, a}));
  EXPECT_EQ(dag.Data(HashOf(0x41))->MergeSetReds(), (Hashes{b, e}));
}

// The colouring of D on {C, Y} must find the anticone size of the blues of
// C, whose data is staged by hand to be inconsistent.
class InconsistentDataTest : public ::testing::Test {
 protected:
  // With k = 3 there is room for C, A and B in Y's anticone, so the count alone does not turn Y
  // red before their sizes are looked up. C gets its GHOSTDAG data only from stageC, which has to
  // run before colourD.
  InconsistentDataTest() : dag(3) {
    a = dag.Add(HashOf(0x10), {dag.Genesis()});
    b = dag.Add(HashOf(0x11), {dag.Genesis()});
    y = dag.Add(HashOf(0x12), {dag.Genesis()});
    dag.StageBlock(c, {a, b}, 0x1f7fffff);
  }
  // Blue work 1000 makes C the selected parent of D over Y, whose work is 2.
  void stageC(Sizes sizes) {
    dag.ghostdagStore->Stage(
        *dag.area, c,
        model::externalapi::NewBlockGHOSTDAGData(3, 1000, a, {a, b}, {}, std::move(sizes)), false);
  }
  util::errors::Result<void> colourD() {
    dag.Index(c);
    dag.StageBlock(d, {c, y});
    return dag.ghostdag->GHOSTDAG(*dag.area, d);
  }
  // A failed colouring must leave no data for D, or a later read would take it for a finished
  // result.
  void expectNothingStaged() {
    auto got = dag.ghostdagStore->Get(dag.DB(), *dag.area, d, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(database::IsNotFoundError(got.error()));
  }

  TestDAG dag;
  DomainHash a, b, y;
  DomainHash c = HashOf(0x20);
  DomainHash d = HashOf(0x30);
};

// Y is in B's anticone, so colouring it looks up B's size and gets 5, beyond the limit of 3. That
// is an error, not a reason to colour Y red.
TEST_F(InconsistentDataTest, ABlueAnticoneSizeAboveKFails) {
  stageC({{a, 0}, {b, 5}});
  auto got = colourD();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "found blue anticone size larger than k");
  expectNothingStaged();
}

// C lists B as a blue but has no size for it. The lookup goes on down the selected parents,
// through A to the genesis, and finds none there either.
TEST_F(InconsistentDataTest, ABlueWithoutASizeDownToTheGenesisFails) {
  stageC({{a, 0}});
  auto got = colourD();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "block " + b.String() + " is not in blue set of the given context");
  expectNothingStaged();
}

TEST_F(InconsistentDataTest, AMissingHeaderFailsWithNotFound) {
  stageC({{a, 0}, {b, 1}});
  // This block gets GHOSTDAG data and parents but no header. As D's only parent it is also a blue
  // of D, whose work has to be read from a header.
  dag.ghostdagStore->Stage(
      *dag.area, HashOf(0x50),
      model::externalapi::NewBlockGHOSTDAGData(1, 0, dag.Genesis(), {dag.Genesis()}, {}, {}),
      false);
  ASSERT_TRUE(dag.topology->SetParents(*dag.area, HashOf(0x50), {dag.Genesis()}).has_value());
  dag.Index(HashOf(0x50));
  dag.StageBlock(d, {HashOf(0x50)});
  auto got = dag.ghostdag->GHOSTDAG(*dag.area, d);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(database::IsNotFoundError(got.error())) << got.error().Message();
  expectNothingStaged();
}

// A block C received with trusted data, whose selected parent is the
// virtual genesis: below it, anticone sizes come from the virtual genesis's
// trusted data and C's own map is not consulted.
TEST(GHOSTDAGManagerTest, AnticoneSizesBelowTrustedBlocksComeFromTheTrustedData) {
  // Y has C and X in its anticone, 2 blues at k = 3, so only X's size can turn it red. C's own map
  // gives X size 0 in both cases, which would make Y blue each time. The trusted size 1 gives blue
  // and 1 + 1 = 2; the trusted size 3 is already k and gives red.
  struct {
    KType trustedSizeOfX;
    bool yIsBlue;
    KType xSizeUnderQ;
  } cases[] = {{1, true, 2}, {3, false, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int(tc.trustedSizeOfX));
    // No genesis in this DAG: its bottom was pruned away.
    TestDAG dag(3, HashOf(0xee));
    const DomainHash vg = VirtualGenesisBlockHash();
    const DomainHash x = HashOf(0x10);
    const DomainHash c = HashOf(0x20);
    dag.StageBlock(x, {vg});
    dag.ghostdagStore->Stage(
        *dag.area, x, model::externalapi::NewBlockGHOSTDAGData(1, 0, vg, {vg}, {}, {{vg, 0}}),
        false);
    dag.Index(x);
    dag.StageBlock(c, {vg, x});
    dag.ghostdagStore->Stage(
        *dag.area, c,
        model::externalapi::NewBlockGHOSTDAGData(5, 1000, vg, {vg, x}, {}, {{vg, 0}, {x, 0}}),
        false);
    dag.Index(c);
    dag.ghostdagStore->Stage(*dag.area, vg,
                             model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {},
                                                                      {{x, tc.trustedSizeOfX}}),
                             true);
    const auto y = dag.Add(HashOf(0x30), {vg});
    const auto q = dag.Add(HashOf(0x40), {c, y});
    auto data = dag.Data(q);
    ASSERT_EQ(data->SelectedParent(), c);
    if (tc.yIsBlue) {
      EXPECT_EQ(data->MergeSetBlues(), (Hashes{c, y}));
      EXPECT_EQ(data->BluesAnticoneSizes().at(x), tc.xSizeUnderQ);
    } else {
      EXPECT_EQ(data->MergeSetReds(), Hashes{y});
      EXPECT_FALSE(data->BluesAnticoneSizes().contains(x));
    }
  }
}

// What the oracle reads: the managers and stores of either test DAG.
struct dagView {
  // These are references, so the managers, stores, area and block list have to outlive the view
  // and the oracle that copies it.
  model::GHOSTDAGManager& ghostdag;
  model::DAGTopologyManager& topology;
  model::GHOSTDAGDataStore& ghostdagStore;
  model::BlockHeaderStore& headers;
  model::DBReader& db;
  model::StagingArea& area;
  // Every block but the virtual genesis, parents before children.
  const Hashes& order;

  model::BlockGHOSTDAGDataPtr data(const DomainHash& hash) const {
    return *ghostdagStore.Get(db, area, hash, false);
  }
};

// The slow oracle: pasts, blue sets and anticones spelt out for every block.
class oracle {
 public:
  // Needs parents first in the list: at() throws if a parent's past or the selected parent's blue
  // set is not there yet. A past includes the block itself, while a blue set leaves it out: it is
  // empty for the virtual genesis and holds just the virtual genesis for a block directly on it.
  explicit oracle(const dagView& dag) : dag_(dag) {
    past_[VirtualGenesisBlockHash()] = {VirtualGenesisBlockHash()};
    blueSet_[VirtualGenesisBlockHash()] = {};
    for (const auto& block : dag.order) {
      auto parents = dag.topology.Parents(dag.area, block);
      QEL_CHECK(parents.has_value(), "no parents");
      auto& past = past_[block];
      past.insert(block);
      for (const auto& p : *parents) past.insert(past_.at(p).begin(), past_.at(p).end());
      auto data = dag.data(block);
      // Built from the colours the manager chose, so it proves nothing by itself; checkBlock tests
      // whether those colours obey the rules.
      auto blues = blueSet_.at(*data->SelectedParent());
      blues.insert(data->MergeSetBlues().begin(), data->MergeSetBlues().end());
      blueSet_[block] = std::move(blues);
    }
  }

  // Since a past includes its own block, a block is not in its own anticone.
  bool inAnticone(const DomainHash& x, const DomainHash& y) const {
    return !past_.at(x).contains(y) && !past_.at(y).contains(x);
  }

  size_t anticoneAmongBlues(const DomainHash& x, const DomainHash& of) const {
    size_t n = 0;
    for (const auto& blue : blueSet_.at(of)) n += inAnticone(x, blue) ? 1u : 0u;
    return n;
  }

  // Recomputes from plain sets what the manager stored for one block, which must be in the list
  // given to the constructor.
  void checkBlock(const DomainHash& block, KType k) {
    SCOPED_TRACE(block.String());
    auto data = dag_.data(block);
    auto parents = *dag_.topology.Parents(dag_.area, block);
    const DomainHash sp = *data->SelectedParent();
    auto less = [&](const DomainHash& x, const DomainHash& y) {
      return dag_.ghostdag.Less(x, *dag_.data(x), y, *dag_.data(y));
    };

    for (const auto& p : parents) {
      EXPECT_FALSE(p != sp && less(sp, p)) << "selected parent is not the greatest";
    }

    // The merge set: the selected parent and the past outside its past.
    std::unordered_set<DomainHash> expected{sp};
    // The selected parent is in its own past set and would be filtered out here, so it is put in
    // beforehand.
    for (const auto& b : past_.at(block)) {
      if (b != block && !past_.at(sp).contains(b)) expected.insert(b);
    }
    Hashes mergeSet = data->MergeSetBlues();
    mergeSet.insert(mergeSet.end(), data->MergeSetReds().begin(), data->MergeSetReds().end());
    // A block listed twice, or both blue and red, would vanish in the set comparison and shows
    // only in the size.
    EXPECT_EQ(mergeSet.size(), expected.size());
    EXPECT_EQ(std::unordered_set<DomainHash>(mergeSet.begin(), mergeSet.end()), expected);
    // The steps below take the first element for the selected parent and sort the rest, so a wrong
    // front ends this block's check.
    ASSERT_EQ(data->MergeSetBlues().front(), sp);

    // Acceptance order.
    Hashes rest(mergeSet.begin() + 1, mergeSet.end());
    std::sort(rest.begin(), rest.end(), less);
    rest.insert(rest.begin(), sp);
    EXPECT_EQ(*dag_.ghostdag.GetSortedMergeSet(dag_.area, block), rest);

    // The blues form a k-cluster, and the stored sizes are the real ones.
    for (const auto& blue : blueSet_.at(block)) {
      // Older blues are checked again under this block, because each blue accepted later can raise
      // their sizes.
      EXPECT_LE(anticoneAmongBlues(blue, block), k) << blue.String();
    }
    // The map need not cover the whole blue set, so the entries present are compared, and only the
    // merge set blues are required to have one.
    for (const auto& [blue, size] : data->BluesAnticoneSizes()) {
      EXPECT_EQ(size, anticoneAmongBlues(blue, block)) << blue.String();
    }
    for (const auto& blue : data->MergeSetBlues()) {
      EXPECT_TRUE(data->BluesAnticoneSizes().contains(blue)) << blue.String();
    }

    EXPECT_EQ(data->BlueScore(), blueSet_.at(block).size());
    BigInt work;
    for (const auto& blue : blueSet_.at(block)) {
      if (blue == VirtualGenesisBlockHash()) continue;
      work += CalcWork((*dag_.headers.BlockHeader(dag_.db, dag_.area, blue))->Bits());
    }
    EXPECT_EQ(data->BlueWork(), work);
  }

  // Shows that reds occurred at all; with blues alone the k-cluster rule would never have been put
  // to use.
  size_t reds() {
    size_t n = 0;
    for (const auto& block : dag_.order) n += dag_.data(block)->MergeSetReds().size();
    return n;
  }

 private:
  dagView dag_;
  std::unordered_map<DomainHash, std::unordered_set<DomainHash>> past_;
  std::unordered_map<DomainHash, std::unordered_set<DomainHash>> blueSet_;
};

struct randomCase {
  KType k;
  int width;
  int blocks;
};
// The width is two or three above k up to k = 3, so some blocks see more than k blues. At k = 18
// it is well below k, and the tests ask for no red.
const randomCase kRandomCases[] = {
    {0, 3, 100}, {1, 3, 100}, {2, 4, 100}, {3, 5, 120}, {18, 10, 150},
};

TEST(GHOSTDAGManagerTest, RandomDAGsAgreeWithTheSlowOracle) {
  for (const auto& c : kRandomCases) {
    for (std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "K = " << int(c.k) << ", seed " << seed);
      TestDAG dag(c.k);
      std::mt19937_64 rng(seed);
      testfixtures::GrowRandomDAG(dag, rng, c.blocks, c.width, 4);
      if (seed == 2) dag.Commit();  // read back through the database
      // Built once the DAG is complete, so the checks also catch an early block's data changed by
      // a later one.
      oracle check({*dag.ghostdag, *dag.topology, *dag.ghostdagStore, *dag.headers, dag.DB(),
                    *dag.area, dag.order});
      for (const auto& block : dag.order) check.checkBlock(block, c.k);
      // The DAGs are wide enough for the rule to colour some blocks red.
      if (c.k < 18) {
        EXPECT_GT(check.reds(), 0u);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The same over the DAG sketch, whose blocks are committed one by one and
// whose roots hang from the virtual genesis directly (no genesis block).
TEST(GHOSTDAGManagerTest, RandomSketchesAgreeWithTheSlowOracle) {
  // These give work 2, 4, 8 and 16, so the parent with the most blue work need not be the one with
  // the most blues.
  static constexpr std::uint32_t kBits[] = {0x207fffff, 0x203fffff, 0x201fffff, 0x200fffff};
  for (const auto& c : kRandomCases) {
    SCOPED_TRACE(testing::Message() << "K = " << int(c.k));
    auto options = testfixtures::DefaultTestConsensusOptions();
    options.k = c.k;
    testfixtures::TestConsensus consensus(options);
    testfixtures::DAGSketch sketch(consensus);
    std::mt19937_64 rng(11 + c.k);
    std::vector<std::string> tips;
    for (int i = 0; i < c.blocks; ++i) {
      // Parents among the tips, one of them now and then a block a little
      // older, kept an antichain by the sketch's own ancestry oracle.
      std::vector<std::string> candidates = tips;
      // With 20 blocks the pick falls on index 14 to 19, the six newest. Asking for more than 6
      // blocks keeps the subtraction from going below zero.
      if (sketch.Blocks().size() > 6 && rng() % 2 == 0) {
        const auto& older = sketch.Blocks()[sketch.Blocks().size() - 1 - rng() % 6];
        candidates.push_back(sketch.Name(older));
      }
      std::shuffle(candidates.begin(), candidates.end(), rng);
      // Above the width a block takes up to 4 parents, so four tips can fall to one in a single
      // step. Otherwise it takes one or two, and the count of tips grows when the only parent is
      // an older block that is no tip.
      const size_t want =
          static_cast<int>(tips.size()) > c.width ? 4 : 1 + static_cast<size_t>(rng() % 2);
      std::vector<std::string> parents;
      // The first candidate has nothing to be related to and is taken, so only the first block,
      // which finds no tips, has no parents.
      for (const auto& name : candidates) {
        if (parents.size() == want) break;
        bool related = false;
        for (const auto& p : parents) {
          related = related || sketch.IsDAGAncestorOf(sketch.Hash(p), sketch.Hash(name)) ||
                    sketch.IsDAGAncestorOf(sketch.Hash(name), sketch.Hash(p));
        }
        if (!related) parents.push_back(name);
      }
      testfixtures::SketchBlock block;
      block.parents = parents;
      block.bits = kBits[rng() % 4];
      const std::string name = "b" + std::to_string(i);
      auto added = sketch.Add(name, block);
      ASSERT_TRUE(added.has_value()) << added.error().Message();
      std::erase_if(tips, [&](const std::string& t) {
        return std::find(parents.begin(), parents.end(), t) != parents.end();
      });
      tips.push_back(name);
    }
    // The blocks are already committed, so this empty area makes the oracle read stored data and
    // nothing staged.
    auto area = model::NewStagingArea();
    oracle check({*consensus.ghostdagManager, *consensus.dagTopologyManager,
                  *consensus.ghostdagDataStore, *consensus.headerStore, consensus.DB(), *area,
                  sketch.Blocks()});
    for (const auto& block : sketch.Blocks()) {
      check.checkBlock(block, c.k);
      // The sketch hands out what it staged.
      EXPECT_EQ(
          sketch.GHOSTDAGData(block)->BlueScore(),
          (*consensus.ghostdagDataStore->Get(consensus.DB(), *area, block, false))->BlueScore());
    }
    if (c.k < 18) {
      EXPECT_GT(check.reds(), 0u);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace domain::consensus::processes::ghostdagmanager
