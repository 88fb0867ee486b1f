/*
 * Checks the topology manager against small DAGs built with the TestDAG fixture, whose staging
 * area is passed to each call. The tests cover moving the virtual between parents, direct links,
 * ancestry, and selected-chain questions asked from the virtual. Expected lists are compared with
 * their order, so they also pin down where SetParents puts a child. Failing reads are checked by
 * the kind of error or by its exact message.
 */
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"

#include <gtest/gtest.h>

#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/testfixtures/testdag.h"

namespace domain::consensus::processes::dagtopologymanager {
namespace {

using model::DomainHash;
using model::VirtualBlockHash;
using testfixtures::HashOf;
using testfixtures::TestDAG;

// A failed read is recorded as a test failure and yields an empty list, so the caller's comparison
// can still run.
std::vector<DomainHash> children(TestDAG& dag, const DomainHash& hash) {
  auto got = dag.topology->Children(*dag.area, hash);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.has_value() ? *got : std::vector<DomainHash>{};
}

std::vector<DomainHash> parents(TestDAG& dag, const DomainHash& hash) {
  auto got = dag.topology->Parents(*dag.area, hash);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.has_value() ? *got : std::vector<DomainHash>{};
}

// G <- A, B, C; the virtual moves from {A, B} to {B, C}.
TEST(DAGTopologyManagerTest, SettingTheVirtualsParentsAgainMovesItBetweenChildLists) {
  TestDAG dag(3);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x20), {dag.Genesis()});
  const auto c = dag.Add(HashOf(0x30), {dag.Genesis()});
  // Gives B a child that is older than the virtual's link, so that the order within B's list can
  // be checked.
  const auto other = dag.Add(HashOf(0x40), {b});
  ASSERT_TRUE(dag.topology->SetParents(*dag.area, VirtualBlockHash(), {a, b}).has_value());
  // Committing between the two calls makes the second one work from relations that were already
  // stored.
  dag.Commit();
  ASSERT_TRUE(dag.topology->SetParents(*dag.area, VirtualBlockHash(), {b, c}).has_value());

  // A is only in the old parent list, so it loses the virtual and gets nothing back.
  EXPECT_EQ(children(dag, a), std::vector<DomainHash>{});
  // B's other child keeps its place; the virtual is listed once.
  EXPECT_EQ(children(dag, b), (std::vector<DomainHash>{other, VirtualBlockHash()}));
  // C is only in the new list and gains the virtual as its first child.
  EXPECT_EQ(children(dag, c), std::vector<DomainHash>{VirtualBlockHash()});
  EXPECT_EQ(parents(dag, VirtualBlockHash()), (std::vector<DomainHash>{b, c}));
  EXPECT_EQ(children(dag, VirtualBlockHash()), std::vector<DomainHash>{});

  // The same once committed and read back from the database.
  dag.Commit();
  EXPECT_EQ(children(dag, a), std::vector<DomainHash>{});
  EXPECT_EQ(children(dag, b), (std::vector<DomainHash>{other, VirtualBlockHash()}));
  EXPECT_EQ(parents(dag, VirtualBlockHash()), (std::vector<DomainHash>{b, c}));
}

// With no parents given, both loops of SetParents have nothing to do and only the root's own
// record is staged.
TEST(DAGTopologyManagerTest, ARootHasTwoEmptyListsAndTouchesNoOtherBlock) {
  TestDAG dag(3);
  const DomainHash root = HashOf(0x77);
  ASSERT_TRUE(dag.topology->SetParents(*dag.area, root, {}).has_value());
  EXPECT_EQ(parents(dag, root), std::vector<DomainHash>{});
  EXPECT_EQ(children(dag, root), std::vector<DomainHash>{});
  EXPECT_EQ(children(dag, dag.Genesis()), std::vector<DomainHash>{});
  // The fixture itself has placed the genesis under the virtual genesis, and that link must stay
  // as it was.
  EXPECT_EQ(children(dag, model::VirtualGenesisBlockHash()),
            std::vector<DomainHash>{dag.Genesis()});
}

// Asks both questions for the same ordered pair, so a mix-up of the two directions would show.
TEST(DAGTopologyManagerTest, ParentAndChildQuestions) {
  TestDAG dag(3);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x20), {dag.Genesis()});
  const auto d = dag.Add(HashOf(0x30), {a, b});
  struct {
    DomainHash x, y;
    bool parentOf, childOf;
  } cases[] = {
      {a, d, true, false},
      {d, a, false, true},
      {dag.Genesis(), d, false, false},
      {d, d, false, false},
  };
  for (const auto& c : cases) {
    auto isParent = dag.topology->IsParentOf(*dag.area, c.x, c.y);
    auto isChild = dag.topology->IsChildOf(*dag.area, c.x, c.y);
    ASSERT_TRUE(isParent.has_value() && isChild.has_value());
    EXPECT_EQ(*isParent, c.parentOf) << c.x.String() << " " << c.y.String();
    EXPECT_EQ(*isChild, c.childOf) << c.x.String() << " " << c.y.String();
  }

  // A block without relations is not found, by every relation question.
  const DomainHash unknown = HashOf(0x99);
  auto p = dag.topology->Parents(*dag.area, unknown);
  auto ch = dag.topology->Children(*dag.area, unknown);
  // The unknown hash goes second because that is the block whose relations are read; in first
  // place it would merely be compared and give false.
  auto isParent = dag.topology->IsParentOf(*dag.area, a, unknown);
  auto isChild = dag.topology->IsChildOf(*dag.area, a, unknown);
  ASSERT_FALSE(p.has_value());
  ASSERT_FALSE(ch.has_value());
  ASSERT_FALSE(isParent.has_value());
  ASSERT_FALSE(isChild.has_value());
  EXPECT_TRUE(database::IsNotFoundError(p.error()));
  EXPECT_TRUE(database::IsNotFoundError(ch.error()));
  EXPECT_TRUE(database::IsNotFoundError(isParent.error()));
  EXPECT_TRUE(database::IsNotFoundError(isChild.error()));
  // Setting parents that have no relations fails the same way.
  auto set = dag.topology->SetParents(*dag.area, HashOf(0x98), {unknown});
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(database::IsNotFoundError(set.error()));
}

// G <- A <- B, G <- C; B and C are tips.
TEST(DAGTopologyManagerTest, AncestryQuestions) {
  TestDAG dag(3);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x20), {a});
  const auto c = dag.Add(HashOf(0x30), {dag.Genesis()});
  struct {
    DomainHash x, y;
    bool ancestor;
  } cases[] = {
      {a, a, true}, {dag.Genesis(), b, true}, {a, b, true}, {b, a, false}, {c, b, false},
  };
  for (const auto& c2 : cases) {
    auto got = dag.topology->IsAncestorOf(*dag.area, c2.x, c2.y);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c2.ancestor);
  }
  // In the two lists that should succeed, the miss C comes first, so the scan has to go on past it
  // to reach the hit.
  auto anyDesc = dag.topology->IsAncestorOfAny(*dag.area, a, {c, b});
  auto noDesc = dag.topology->IsAncestorOfAny(*dag.area, c, {a, b});
  auto anyAnc = dag.topology->IsAnyAncestorOf(*dag.area, {c, a}, b);
  // B descends from A, so this also fails if the arguments are passed on in the wrong order.
  auto noAnc = dag.topology->IsAnyAncestorOf(*dag.area, {c, b}, a);
  ASSERT_TRUE(anyDesc.has_value() && noDesc.has_value() && anyAnc.has_value() && noAnc.has_value());
  EXPECT_TRUE(*anyDesc);
  EXPECT_FALSE(*noDesc);
  EXPECT_TRUE(*anyAnc);
  EXPECT_FALSE(*noAnc);

  // Empty lists answer false without asking the index.
  const auto asked = dag.reachability->queries;
  auto emptyDesc = dag.topology->IsAncestorOfAny(*dag.area, a, {});
  auto emptyAnc = dag.topology->IsAnyAncestorOf(*dag.area, {}, a);
  ASSERT_TRUE(emptyDesc.has_value() && emptyAnc.has_value());
  EXPECT_FALSE(*emptyDesc);
  EXPECT_FALSE(*emptyAnc);
  EXPECT_EQ(dag.reachability->queries, asked);

  // The first error ends the scan.
  auto failed = dag.topology->IsAncestorOfAny(*dag.area, a, {HashOf(0x99), b});
  // B alone would have answered true, but the unknown hash stands before it in the list.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(database::IsNotFoundError(failed.error()));
}

// G <- A <- B <- C (the chain), G <- X, and D on {C, X}: D's chain is
// D, C, B, A, G; the virtual sits on {D}.
TEST(DAGTopologyManagerTest, SelectedChainQuestionsReplaceTheVirtualByItsSelectedParent) {
  TestDAG dag(3);
  const auto a = dag.Add(HashOf(0x10), {dag.Genesis()});
  const auto b = dag.Add(HashOf(0x20), {a});
  const auto c = dag.Add(HashOf(0x30), {b});
  const auto x = dag.Add(HashOf(0x40), {dag.Genesis()});
  const auto d = dag.Add(HashOf(0x50), {c, x});
  // The cases below rest on D choosing C over X, so the test stops here if it does not.
  ASSERT_EQ(dag.Data(d)->SelectedParent(), c);
  ASSERT_TRUE(dag.topology->SetParents(*dag.area, VirtualBlockHash(), {d}).has_value());
  // Chain questions about the virtual read its selected parent from the GHOSTDAG store, so this
  // has to run after its parents are set and before the first question.
  ASSERT_TRUE(dag.ghostdag->GHOSTDAG(*dag.area, VirtualBlockHash()).has_value());

  struct {
    DomainHash x, y;
    bool inChain;
  } chainCases[] = {
      {d, d, true},
      {a, d, true},
      {x, d, false},
      {d, VirtualBlockHash(), true},
      {b, VirtualBlockHash(), true},
      {x, VirtualBlockHash(), false},
      {d, a, false},
  };
  for (const auto& cc : chainCases) {
    auto got = dag.topology->IsInSelectedParentChainOf(*dag.area, cc.x, cc.y);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, cc.inChain) << cc.x.String() << " " << cc.y.String();
  }

  struct {
    DomainHash low, high, child;
  } childCases[] = {
      {d, VirtualBlockHash(), VirtualBlockHash()},
      {c, VirtualBlockHash(), d},
      {a, VirtualBlockHash(), b},
      {a, c, b},
      {dag.Genesis(), d, a},
  };
  for (const auto& cc : childCases) {
    auto got = dag.topology->ChildInSelectedParentChainOf(*dag.area, cc.low, cc.high);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, cc.child) << cc.low.String() << " " << cc.high.String();
  }

  // The message must name the virtual, as the caller did, and not the selected parent used in its
  // place.
  auto offChain = dag.topology->ChildInSelectedParentChainOf(*dag.area, x, VirtualBlockHash());
  ASSERT_FALSE(offChain.has_value());
  EXPECT_EQ(offChain.error().Message(), "Claimed chain ancestor (" + x.String() +
                                            ") is not in the selected-parent-chain of highHash (" +
                                            VirtualBlockHash().String() + ")");
  // C is on its own chain, so the membership check passes and the error comes from the search for
  // the next ancestor.
  auto same = dag.topology->ChildInSelectedParentChainOf(*dag.area, c, c);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Message(), "ancestor is equal to descendant");
}

}  // namespace
}  // namespace domain::consensus::processes::dagtopologymanager
