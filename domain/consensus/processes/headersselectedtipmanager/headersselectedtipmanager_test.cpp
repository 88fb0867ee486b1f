/*
 * Runs the tip manager with real tip and chain stores over two branches that fork at the genesis.
 * The DAG is built and committed up front, and each test then offers blocks as tips in an order of
 * its own, so which branch leads depends on that order and on the GHOSTDAG comparison. Each added
 * tip is committed from its own staging area, and the checks read back through fresh areas, so
 * they see stored state.
 */
#include "domain/consensus/processes/headersselectedtipmanager/headersselectedtipmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/headersselectedchainstore/headersselectedchainstore.h"
#include "domain/consensus/datastructures/headersselectedtipstore/headersselectedtipstore.h"
#include "domain/consensus/processes/testfixtures/testdag.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::headersselectedtipmanager {
namespace {

using model::DomainHash;
using testfixtures::HashOf;
using testfixtures::TestDAG;
using util::testutil::ErrorIs;

// G <- A <- B <- C on one branch, G <- X <- Y <- Z <- W on the other.
struct HeadersSelectedTipTest : ::testing::Test {
  // Equal bits make blue work follow depth: A and X have 2, B and Y 4, C and Z 6, W 8. At equal
  // depth the second branch wins by its greater hashes.
  HeadersSelectedTipTest() : dag(18) {
    a = dag.Add(HashOf(0x10), {dag.Genesis()});
    b = dag.Add(HashOf(0x11), {a});
    c = dag.Add(HashOf(0x12), {b});
    x = dag.Add(HashOf(0x20), {dag.Genesis()});
    y = dag.Add(HashOf(0x21), {x});
    z = dag.Add(HashOf(0x22), {y});
    w = dag.Add(HashOf(0x23), {z});
    // The tests work in staging areas of their own, which would not see blocks still staged in the
    // fixture's area.
    dag.Commit();
    const std::vector<std::uint8_t> bucket{0x07};
    auto prefix = database::MakeBucket(bucket);
    tipStore = datastructures::headersselectedtipstore::New(*prefix);
    chainStore = datastructures::headersselectedchainstore::New(*prefix, 10, false);
    // The DAG owns the database, so the shared pointer gets a deleter that does nothing.
    manager = New(std::shared_ptr<model::DBReader>(&dag.DB(), [](auto*) {}), dag.topology,
                  dag.traversal, dag.ghostdag, tipStore, chainStore);
  }

  // Adds the block in an area of its own and commits it.
  void addTip(const DomainHash& hash) {
    model::StagingArea area;
    auto added = manager->AddHeaderTip(area, hash);
    QEL_CHECK(added.has_value(), "add header tip: %s",
              added.has_value() ? "" : added.error().Message());
    auto committed = util::staging::CommitAllChanges(dag.DB(), area);
    QEL_CHECK(committed.has_value(), "commit");
  }

  DomainHash tip() {
    model::StagingArea area;
    auto got = tipStore->HeadersSelectedTip(dag.DB(), area);
    QEL_CHECK(got.has_value(), "no tip");
    return *got;
  }

  // Any failed lookup gives nullopt, which the tests read as not on the chain.
  std::optional<std::uint64_t> index(const DomainHash& hash) {
    model::StagingArea area;
    auto got = chainStore->GetIndexByHash(dag.DB(), area, hash);
    if (!got.has_value()) return std::nullopt;
    return *got;
  }

  // Declared first and so destroyed last, after the manager that points to its database without
  // owning it.
  TestDAG dag;
  DomainHash a, b, c, x, y, z, w;
  std::shared_ptr<model::HeaderSelectedTipStore> tipStore;
  std::shared_ptr<model::HeadersSelectedChainStore> chainStore;
  std::unique_ptr<model::HeadersSelectedTipManager> manager;
};

TEST_F(HeadersSelectedTipTest, TheFirstBlockStartsTheChainAtZero) {
  addTip(dag.Genesis());
  EXPECT_EQ(tip(), dag.Genesis());
  EXPECT_EQ(index(dag.Genesis()), 0u);
}

TEST_F(HeadersSelectedTipTest, LesserBlocksAndTheTipItselfChangeNothing) {
  for (const auto& h : {dag.Genesis(), a, b}) addTip(h);
  // X has less blue work than B, then B itself, then A below it.
  for (const auto& h : {x, b, a}) {
    addTip(h);
    EXPECT_EQ(tip(), b);
  }
  EXPECT_EQ(index(b), 2u);
  EXPECT_EQ(index(x), std::nullopt);
  // Y has B's blue work and a greater hash: it wins; B back again does not.
  addTip(y);
  addTip(b);
  EXPECT_EQ(tip(), y);
  // Y takes over index 2 from B, as the path drops A and B and adds X and Y above the genesis.
  EXPECT_EQ(index(y), 2u);
  EXPECT_EQ(index(b), std::nullopt);
}

TEST_F(HeadersSelectedTipTest, ASideBranchReplacesTheChainAboveTheMeetingBlock) {
  for (const auto& h : {dag.Genesis(), a, b, c}) addTip(h);
  EXPECT_EQ(index(c), 3u);
  // Z has C's blue work and a greater hash.
  addTip(z);
  EXPECT_EQ(tip(), z);
  EXPECT_EQ(index(dag.Genesis()), 0u);
  EXPECT_EQ(index(x), 1u);
  EXPECT_EQ(index(y), 2u);
  EXPECT_EQ(index(z), 3u);
  for (const auto& gone : {a, b, c}) EXPECT_EQ(index(gone), std::nullopt);
  model::StagingArea area;
  // The lookup by index has to follow the switch too, not just the one by hash.
  auto third = chainStore->GetHashByIndex(dag.DB(), area, 3);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, z);
  addTip(w);
  EXPECT_EQ(index(w), 4u);
}

TEST_F(HeadersSelectedTipTest, ErrorsComeBackUnchanged) {
  addTip(dag.Genesis());
  model::StagingArea area;
  // The genesis is added first because the very first block is accepted without a comparison. With
  // a tip in place, the unknown hash has to be compared, and its missing data gives the error
  // before the tip is staged.
  EXPECT_THAT(manager->AddHeaderTip(area, HashOf(0x77)), ErrorIs(database::ErrNotFound()));
  EXPECT_FALSE(tipStore->IsStaged(area));
}

}  // namespace
}  // namespace domain::consensus::processes::headersselectedtipmanager
