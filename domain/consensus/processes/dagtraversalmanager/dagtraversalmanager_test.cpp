/*
 * Tests the traversal manager on small DAGs built with TestDAG: block heaps, anticone walks, chain
 * paths and the selected child iterator. Most cases stage their blocks in the fixture's own
 * staging area and query through that same area, so nothing has to be committed first. Hand-drawn
 * DAGs fix the exact order of results, limits and error texts, while seeded random ones are
 * compared with a brute-force answer. Read failures are injected through the reachability fixture
 * and must be reset before the next query that should succeed.
 */
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/testfixtures/testdag.h"

namespace domain::consensus::processes::dagtraversalmanager {
namespace {

using model::DomainHash;
using model::VirtualBlockHash;
using model::VirtualGenesisBlockHash;
using testfixtures::HashOf;
using testfixtures::TestDAG;

using Hashes = std::vector<DomainHash>;

// Stages GHOSTDAG data that has a blue work but no parents, merge set or header. That suffices for
// the heaps, which order blocks by blue work and then by hash.
void stageWork(TestDAG& dag, const DomainHash& hash, std::uint64_t blueWork) {
  dag.ghostdagStore->Stage(
      *dag.area, hash,
      model::externalapi::NewBlockGHOSTDAGData(0, blueWork, std::nullopt, {}, {}, {}), false);
}

// Pushes the same three blocks into both kinds of heap and expects opposite orders.
TEST(BlockHeapTest, DownHeapsPopTheGreatestFirstAndUpHeapsTheLeast) {
  TestDAG dag(18);
  const auto five = HashOf(0x10), nine = HashOf(0x11), seven = HashOf(0x12);
  stageWork(dag, five, 5);
  stageWork(dag, nine, 9);
  stageWork(dag, seven, 7);

  auto down = dag.traversal->NewDownHeap(*dag.area);
  ASSERT_TRUE(down->PushSlice({five, nine, seven}).has_value());
  EXPECT_EQ(down->Len(), 3);
  EXPECT_EQ(down->ToSlice(), (Hashes{nine, seven, five}));
  // ToSlice empties the heap while it collects, which is why the same heap can be filled again
  // further down.
  EXPECT_EQ(down->Len(), 0);

  auto up = dag.traversal->NewUpHeap(*dag.area);
  ASSERT_TRUE(up->PushSlice({five, nine, seven}).has_value());
  EXPECT_EQ(up->Pop(), five);
  EXPECT_EQ(up->Len(), 2);
  EXPECT_EQ(up->ToSlice(), (Hashes{seven, nine}));

  // Equal blue work: the greater hash is the greater block.
  const auto low = HashOf(0x20, 0x01), high = HashOf(0x20, 0x02);
  stageWork(dag, low, 7);
  stageWork(dag, high, 7);
  // All three blocks have blue work 7, so the hash alone decides: both 0x20 hashes come before
  // 0x12, and of those two the one with 0x02 comes first.
  ASSERT_TRUE(down->PushSlice({low, high, seven}).has_value());
  EXPECT_EQ(down->ToSlice(), (Hashes{high, low, seven}));
}

TEST(BlockHeapTest, AFailedPushInsertsNothingAndPushSliceKeepsWhatWentBefore) {
  TestDAG dag(18);
  stageWork(dag, HashOf(0x10), 5);
  stageWork(dag, HashOf(0x11), 6);
  auto heap = dag.traversal->NewDownHeap(*dag.area);
  // No data was staged for 0x99, so the push fails while reading it, before the heap has changed.
  auto pushed = heap->Push(HashOf(0x99));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_TRUE(database::IsNotFoundError(pushed.error()));
  EXPECT_EQ(heap->Len(), 0);

  auto slice = heap->PushSlice({HashOf(0x10), HashOf(0x99), HashOf(0x11)});
  ASSERT_FALSE(slice.has_value());
  EXPECT_TRUE(database::IsNotFoundError(slice.error()));
  // 0x10 went in before 0x99 failed. 0x11 has data but comes after the failure, so it was never
  // pushed.
  EXPECT_EQ(heap->ToSlice(), Hashes{HashOf(0x10)});

  // ToSlice has just drained the heap, and popping an empty one is a fatal error, not a returned
  // one.
  EXPECT_THROW(heap->Pop(), util::errors::FatalError);
}

// Compares both heaps with a plain sort by the GHOSTDAG manager's Less, on enough blocks to
// exercise deeper heaps than three entries can.
TEST(BlockHeapTest, ManyBlocksLeaveInGHOSTDAGOrder) {
  TestDAG dag(18);
  std::mt19937_64 rng(7);
  Hashes hashes;
  for (int i = 0; i < 200; ++i) {
    hashes.push_back(testfixtures::RandomHash(rng));
    // With 200 blocks and 16 possible works, some work is shared by at least 13 blocks, so the
    // tie-break by hash is certain to be used.
    stageWork(dag, hashes.back(), rng() % 16);  // many equal works
  }
  auto less = [&](const DomainHash& a, const DomainHash& b) {
    return dag.ghostdag->Less(a, *dag.Data(a), b, *dag.Data(b));
  };
  Hashes ascending = hashes;
  std::sort(ascending.begin(), ascending.end(), less);
  auto up = dag.traversal->NewUpHeap(*dag.area);
  auto down = dag.traversal->NewDownHeap(*dag.area);
  ASSERT_TRUE(up->PushSlice(hashes).has_value());
  ASSERT_TRUE(down->PushSlice(hashes).has_value());
  EXPECT_EQ(up->ToSlice(), ascending);
  // Distinct hashes never compare equal, so there is exactly one valid order and the down heap
  // must give its exact reverse.
  std::reverse(ascending.begin(), ascending.end());
  EXPECT_EQ(down->ToSlice(), ascending);
}

// G <- B <- B1 and G <- C1 <- C2, E on {B1, C2}: seen from E, B's anticone
// is C2, C1, and the walk passes four blocks outside B's past.
class AnticoneTest : public ::testing::Test {
 protected:
  // Blocks are added parents first, because each Add refers to hashes returned by earlier ones.
  AnticoneTest() : dag(18) {
    b = dag.Add(HashOf(0x10), {dag.Genesis()});
    b1 = dag.Add(HashOf(0x11), {b});
    c1 = dag.Add(HashOf(0x20), {dag.Genesis()});
    c2 = dag.Add(HashOf(0x21), {c1});
    e = dag.Add(HashOf(0x30), {b1, c2});
  }
  TestDAG dag;
  DomainHash b, b1, c1, c2, e;
};

// From E the walk counts E, B1, C2 and C1, in that order, while B and the genesis are in B's past
// and cost nothing. A limit of 4 therefore just suffices, 3 fails at C1 and 1 already fails at B1.
// Zero switches the limit off.
TEST_F(AnticoneTest, TheLimitCountsDescendantsToo) {
  struct {
    std::uint64_t limit;
    bool fails;
  } cases[] = {{0, false}, {4, false}, {3, true}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = dag.traversal->AnticoneFromBlocks(*dag.area, {e}, b, c.limit);
    if (!c.fails) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // C2 comes before C1 because the walk goes from children to parents and reports blocks as it
      // meets them.
      EXPECT_EQ(*got, (Hashes{c2, c1}));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(model::ErrReachedMaxTraversalAllowed()));
    // The walk stops at the first block over the limit, so the reported count is one more than the
    // limit in every failing case.
    EXPECT_EQ(got.error().Message(),
              util::errors::Sprintf("Passed max allowed traversal (%d > %d): Traversal searching "
                                    "for anticone passed the maxTraversalAllowed limit",
                                    c.limit + 1, c.limit));
  }
}

// Covers tips that are the block itself, its ancestor, its descendant or unrelated to it. A block
// counts as its own ancestor here, so the tip B yields nothing. With tips B1 and C1, B1 is walked
// through as a descendant and only C1 is reported.
TEST_F(AnticoneTest, TheBlockAndItsPastAreNeverReported) {
  struct {
    Hashes tips;
    Hashes anticone;
  } cases[] = {
      {{b}, {}},
      {{dag.Genesis()}, {}},
      {{b1, c1}, {c1}},
      {{c2, b}, {c2, c1}},
  };
  for (const auto& c : cases) {
    auto got = dag.traversal->AnticoneFromBlocks(*dag.area, c.tips, b, 0);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.anticone);
  }

  // Setting the virtual's parents is enough for this query, which reads no other data of the
  // virtual.
  ASSERT_TRUE(dag.topology->SetParents(*dag.area, VirtualBlockHash(), {e}).has_value());
  auto fromVirtual = dag.traversal->AnticoneFromVirtualPOV(*dag.area, c1);
  ASSERT_TRUE(fromVirtual.has_value());
  // Seen from E, the descendants E and C2 of C1 are walked but left out, which leaves B1 and then
  // its parent B.
  EXPECT_EQ(*fromVirtual, (Hashes{b1, b}));
}

// Builds the past of each block explicitly and derives the anticone from it, as an independent
// check on the walk.
TEST(AnticoneRandomTest, MatchesTheExplicitAnticoneOfEveryBlock) {
  TestDAG dag(3);
  std::mt19937_64 rng(3);
  testfixtures::GrowRandomDAG(dag, rng, 80, 5, 3);
  std::unordered_map<DomainHash, std::unordered_set<DomainHash>> past;
  std::unordered_set<DomainHash> tips(dag.order.begin(), dag.order.end());
  // Seeded by hand because the virtual genesis can be a parent without being in `dag.order`.
  past[VirtualGenesisBlockHash()] = {VirtualGenesisBlockHash()};
  for (const auto& block : dag.order) {
    // Each past includes the block itself, so the block drops out of its own expected anticone
    // below. Parents come earlier in `dag.order`, so their sets are complete by the time they are
    // merged in.
    past[block] = {block};
    const Hashes parents = *dag.topology->Parents(*dag.area, block);
    for (const auto& p : parents) {
      past[block].insert(past[p].begin(), past[p].end());
      // Whatever is named as a parent is no tip. The blocks left at the end have no children, and
      // every block is reachable from them.
      tips.erase(p);
    }
  }
  const Hashes tipList(tips.begin(), tips.end());
  for (const auto& block : dag.order) {
    std::unordered_set<DomainHash> expected;
    for (const auto& other : dag.order) {
      // In the anticone means that neither block is in the past of the other.
      if (!past[block].contains(other) && !past[other].contains(block)) expected.insert(other);
    }
    auto got = dag.traversal->AnticoneFromBlocks(*dag.area, tipList, block, 0);
    ASSERT_TRUE(got.has_value());
    // The sizes are compared first because the set comparison below would hide a block reported
    // twice.
    EXPECT_EQ(got->size(), expected.size()) << block.String();
    EXPECT_EQ(std::unordered_set<DomainHash>(got->begin(), got->end()), expected);
  }
}

// G <- A1 <- A2 and G <- B1 <- B2 <- B3.
TEST(ChainPathTest, FromOneBranchToAnother) {
  TestDAG dag(18);
  const auto a1 = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto a2 = dag.Add(HashOf(0x11), {a1});
  const auto b1 = dag.Add(HashOf(0x20), {dag.Genesis()});
  const auto b2 = dag.Add(HashOf(0x21), {b1});
  const auto b3 = dag.Add(HashOf(0x22), {b2});
  struct {
    DomainHash from, to;
    Hashes removed, added;
  } cases[] = {
      {a2, b3, {a2, a1}, {b1, b2, b3}},
      {b3, a2, {b3, b2, b1}, {a1, a2}},
      {a1, a2, {}, {a2}},
      {a2, a1, {a2}, {}},
      {a2, a2, {}, {}},
      {dag.Genesis(), b3, {}, {b1, b2, b3}},
  };
  for (const auto& c : cases) {
    // From A2 to B3, A2 and A1 are removed before the genesis turns out to be on B3's chain. B3,
    // B2 and B1 are then collected downwards and returned as B1, B2, B3. When one end is on the
    // other's chain, one list is empty, and for equal ends both are.
    auto got = dag.traversal->CalculateChainPath(*dag.area, c.from, c.to);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Removed, c.removed);
    EXPECT_EQ(got->Added, c.added);
  }
}

// The chain has blue scores 1, 2, 3 and 5 from the genesis up, because the top block merges both
// its parents. No chain block has score 4, so 4 gives the top block as 5 does, and a score of 0
// still stops at the genesis.
TEST(ChainPathTest, LowestChainBlockAboveOrEqualToBlueScore) {
  TestDAG dag(18);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x11), {a});
  const auto side = dag.Add(HashOf(0x20), {dag.Genesis()});
  const auto c = dag.Add(HashOf(0x12), {b, side});  // blue score 5
  ASSERT_EQ(dag.Data(c)->BlueScore(), 5u);
  struct {
    std::uint64_t score;
    DomainHash lowest;
  } cases[] = {{5, c}, {4, c}, {3, b}, {2, a}, {1, dag.Genesis()}, {0, dag.Genesis()}};
  for (const auto& cc : cases) {
    auto got = dag.traversal->LowestChainBlockAboveOrEqualToBlueScore(*dag.area, c, cc.score);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, cc.lowest) << cc.score;
  }
  // One above the top block's own score: no block on the chain can satisfy it, so the call fails
  // before walking.
  auto tooHigh = dag.traversal->LowestChainBlockAboveOrEqualToBlueScore(*dag.area, c, 6);
  ASSERT_FALSE(tooHigh.has_value());
  EXPECT_EQ(tooHigh.error().Message(),
            "the given blue score 6 is higher than block " + c.String() + " blue score of 5");
}

TEST(ChainPathTest, AChainWithoutTheGenesisEndsAtTheVirtualGenesis) {
  TestDAG dag(18, HashOf(0xee));  // the genesis is pruned away
  const auto x = dag.Add(HashOf(0x10), {VirtualGenesisBlockHash()});
  const auto y = dag.Add(HashOf(0x11), {x});
  // With score 0 no block is too low, and the genesis hash is not on this chain. Only the missing
  // selected parent can end the walk.
  auto got = dag.traversal->LowestChainBlockAboveOrEqualToBlueScore(*dag.area, y, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, VirtualGenesisBlockHash());
}

// G <- A <- B <- C, and S off the chain.
class SelectedChildTest : public ::testing::Test {
 protected:
  SelectedChildTest() : dag(18) {
    a = dag.Add(HashOf(0x10), {dag.Genesis()});
    b = dag.Add(HashOf(0x11), {a});
    c = dag.Add(HashOf(0x12), {b});
    s = dag.Add(HashOf(0x05), {dag.Genesis()});
  }
  // Runs an iterator from First to its end and returns the blocks it visited. Get is dereferenced
  // unchecked, so this is only for walks without read errors.
  Hashes walk(const DomainHash& high, const DomainHash& low, bool includeLow) {
    auto it = dag.traversal->SelectedChildIterator(*dag.area, high, low, includeLow);
    // ASSERT macros need a function returning void, hence the expectation followed by an early
    // return.
    EXPECT_TRUE(it.has_value());
    if (!it.has_value()) return {};
    Hashes out;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) out.push_back(*(*it)->Get());
    EXPECT_TRUE((*it)->Close().has_value());
    return out;
  }
  TestDAG dag;
  DomainHash a, b, c, s;
};

TEST_F(SelectedChildTest, TheChildOnTheHighBlocksChain) {
  auto child = dag.traversal->SelectedChild(*dag.area, c, a);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(*child, b);
  child = dag.traversal->SelectedChild(*dag.area, c, dag.Genesis());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(*child, a);

  // The first is the high block itself and the second lies off its chain. Both must give the same
  // recognisable error.
  for (const auto& low : {c, s}) {
    auto none = dag.traversal->SelectedChild(*dag.area, c, low);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Is(ErrNoSelectedChild()));
    EXPECT_EQ(none.error().Message(), "no selected child for " + low.String() +
                                          " from the point of view of " + c.String() +
                                          ": errNoSelectedChild");
  }
}

// Leaving out the low block shifts the start up by one, so a walk from a block to itself is then
// empty.
TEST_F(SelectedChildTest, TheIteratorWalksUpTheChain) {
  struct {
    DomainHash high, low;
    bool includeLow;
    Hashes visited;
  } cases[] = {
      {c, a, true, {a, b, c}},
      {c, a, false, {b, c}},
      {c, c, false, {}},
      {c, c, true, {c}},
      {b, dag.Genesis(), false, {a, b}},
  };
  for (const auto& cc : cases) {
    EXPECT_EQ(walk(cc.high, cc.low, cc.includeLow), cc.visited)
        << cc.high.String() << " " << cc.low.String() << " " << cc.includeLow;
  }

  // A low block off the chain is refused when the iterator is created, before any step is taken.
  auto offChain = dag.traversal->SelectedChildIterator(*dag.area, c, s, true);
  ASSERT_FALSE(offChain.has_value());
  EXPECT_EQ(offChain.error().Message(),
            s.String() + " is not in the selected parent chain of " + c.String());
}

TEST_F(SelectedChildTest, TheEndIsSticky) {
  auto it = dag.traversal->SelectedChildIterator(*dag.area, c, b, false);
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*it)->First());
  EXPECT_EQ(*(*it)->Get(), c);
  EXPECT_FALSE((*it)->Next());
  EXPECT_FALSE((*it)->Next());
  // Running past the end leaves the iterator on the last block, so Get still answers with it.
  EXPECT_EQ(*(*it)->Get(), c);
  // First starts over.
  ASSERT_TRUE((*it)->First());
  EXPECT_EQ(*(*it)->Get(), c);
  ASSERT_TRUE((*it)->Close().has_value());
}

// A failed read of the index is no end of the chain: SelectedChild returns
// it, and the walk reports it through Get instead of stopping short.
TEST_F(SelectedChildTest, AReadErrorIsReportedNotTakenForTheEnd) {
  const auto broken = util::errors::Error::New("index read failed");
  dag.reachability->failWith = broken;
  auto child = dag.traversal->SelectedChild(*dag.area, c, a);
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().Is(broken));
  EXPECT_FALSE(child.error().Is(ErrNoSelectedChild()));
  // Cleared because creating the iterator checks the chain with a read of its own.
  dag.reachability->failWith.reset();

  auto it = dag.traversal->SelectedChildIterator(*dag.area, c, a, true);
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*it)->First());
  EXPECT_EQ(*(*it)->Get(), a);
  dag.reachability->failWith = broken;
  // Next returns true although its read failed. A loop that stops on false therefore still reaches
  // Get, where the error waits.
  ASSERT_TRUE((*it)->Next());
  auto got = (*it)->Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(broken));
  dag.reachability->failWith.reset();
  EXPECT_TRUE((*it)->Close().has_value());
}

// First and Next return a plain bool and cannot carry an error, so they throw after Close, while
// Get and Close return theirs.
TEST_F(SelectedChildTest, UseAfterCloseIsFatalForFirstAndNextAndAnErrorOtherwise) {
  auto it = dag.traversal->SelectedChildIterator(*dag.area, c, a, true);
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*it)->Close().has_value());
  const std::string text = "Tried using a closed SelectedChildIterator";
  // A try block is used in place of EXPECT_THROW so that the message can be compared too.
  try {
    (void)(*it)->First();
    ADD_FAILURE() << "First after Close";
  } catch (const util::errors::FatalError& e) {
    EXPECT_EQ(e.Message(), text);
  }
  try {
    (void)(*it)->Next();
    ADD_FAILURE() << "Next after Close";
  } catch (const util::errors::FatalError& e) {
    EXPECT_EQ(e.Message(), text);
  }
  auto got = (*it)->Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), text);
  // Closing twice is an error as well, so an iterator must be closed exactly once.
  auto closed = (*it)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), text);
}

}  // namespace
}  // namespace domain::consensus::processes::dagtraversalmanager
