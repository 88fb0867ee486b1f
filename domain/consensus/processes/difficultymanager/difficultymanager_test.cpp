#include "domain/consensus/processes/difficultymanager/difficultymanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/processes/testfixtures/testdag.h"
#include "util/difficulty/difficulty.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::difficultymanager {
namespace {

using model::DomainHash;
using testfixtures::HashOf;
using testfixtures::TestDAG;
using util::bigint::BigInt;
using util::difficulty::BigToCompact;
using util::difficulty::CompactToBig;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;

constexpr std::uint32_t kGenesisBits = 0x207fffff;
constexpr std::uint32_t kBits = 0x1e7fffff;

struct Params {
  int windowSize = 10;
  bool disable = false;
  std::uint32_t powMaxBits = 0x207fffff;
  std::uint64_t pruningDepth = 185798;
};

// The DAG's header store, counting the headers the manager reads.
class countingHeaderStore final : public model::BlockHeaderStore {
 public:
  explicit countingHeaderStore(std::shared_ptr<model::BlockHeaderStore> inner)
      : inner_(std::move(inner)) {}
  std::size_t reads = 0;

  util::errors::Result<model::BlockHeaderPtr> BlockHeader(model::DBReader& db,
                                                          model::StagingArea& area,
                                                          const DomainHash& hash) override {
    ++reads;
    return inner_->BlockHeader(db, area, hash);
  }
  util::errors::Result<std::vector<model::BlockHeaderPtr>> BlockHeaders(
      model::DBReader& db, model::StagingArea& area,
      const std::vector<DomainHash>& hashes) override {
    reads += hashes.size();
    return inner_->BlockHeaders(db, area, hashes);
  }
  util::errors::Result<std::uint64_t> Count(model::StagingArea& area) override {
    return inner_->Count(area);
  }
  void Delete(model::StagingArea& area, const DomainHash& hash) override {
    inner_->Delete(area, hash);
  }
  util::errors::Result<bool> HasBlockHeader(model::DBReader& db, model::StagingArea& area,
                                            const DomainHash& hash) override {
    return inner_->HasBlockHeader(db, area, hash);
  }
  bool IsStaged(model::StagingArea& area) override { return inner_->IsStaged(area); }
  void Stage(model::StagingArea& area, const DomainHash& hash,
             model::BlockHeaderPtr header) override {
    inner_->Stage(area, hash, std::move(header));
  }

 private:
  std::shared_ptr<model::BlockHeaderStore> inner_;
};

struct DifficultyTest : ::testing::Test {
  void make(Params p = {}) {
    dag = std::make_unique<TestDAG>(18, HashOf(0x01), p.windowSize);
    const std::vector<std::uint8_t> bucket{0x09};
    daaBlocksStore =
        datastructures::daablocksstore::New(*database::MakeBucket(bucket), 0, 0, false);
    headerReads = std::make_shared<countingHeaderStore>(dag->headers);
    manager = New(std::shared_ptr<model::DBReader>(&dag->DB(), [](auto*) {}), dag->ghostdag,
                  dag->ghostdagStore, headerReads, daaBlocksStore, dag->topology, dag->traversal,
                  CompactToBig(p.powMaxBits), p.windowSize, p.disable, std::chrono::seconds(1),
                  dag->Genesis(), kGenesisBits, p.pruningDepth);
    stage(dag->Genesis());
  }

  std::uint32_t stage(const DomainHash& hash) {
    auto got = manager->StageDAADataAndReturnRequiredDifficulty(*dag->area, hash, false);
    QEL_CHECK(got.has_value(), "stage DAA data: %s", got.has_value() ? "" : got.error().Message());
    return *got;
  }

  // A block with its DAA data staged; returns the required bits.
  std::uint32_t add(const DomainHash& hash, const std::vector<DomainHash>& parents,
                    std::int64_t time, std::uint32_t bits = kBits) {
    dag->Add(hash, parents, bits, time);
    return stage(hash);
  }

  // A chain of `n` blocks above the genesis at times step, 2 step, ...
  std::vector<DomainHash> chain(int n, std::int64_t step, std::uint32_t bits = kBits) {
    std::vector<DomainHash> hashes;
    DomainHash from = dag->Genesis();
    for (int i = 0; i < n; ++i) {
      const DomainHash hash =
          HashOf(static_cast<std::uint8_t>(0x10 + i / 200), static_cast<std::uint8_t>(i % 200));
      add(hash, {from}, step * (i + 1), bits);
      hashes.push_back(hash);
      from = hash;
    }
    return hashes;
  }

  std::uint64_t score(const DomainHash& hash) {
    auto got = daaBlocksStore->DAAScore(dag->DB(), *dag->area, hash);
    QEL_CHECK(got.has_value(), "no DAA score");
    return *got;
  }

  std::unique_ptr<TestDAG> dag;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
  std::unique_ptr<model::DifficultyManager> manager;
  std::shared_ptr<countingHeaderStore> headerReads;
};

TEST_F(DifficultyTest, TheGenesisKeepsItsHeadersScoreAndBits) {
  make();
  EXPECT_EQ(score(dag->Genesis()), 0u);
  auto added = daaBlocksStore->DAAAddedBlocks(dag->DB(), *dag->area, dag->Genesis());
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->empty());
  auto required = manager->RequiredDifficulty(*dag->area, dag->Genesis());
  ASSERT_TRUE(required.has_value());
  EXPECT_EQ(*required, kGenesisBits);
}

// n blocks of one bits spanning (n - 1) target times keep those bits; one
// block short of a full window keeps the genesis's.
TEST_F(DifficultyTest, ASteadyFullWindowKeepsItsBits) {
  make();
  const auto blocks = chain(12, 1000);
  // The window of block i holds blocks 0 .. i - 1: full (10) from i = 10.
  auto at = [&](std::size_t i) {
    auto got = manager->RequiredDifficulty(*dag->area, blocks[i]);
    QEL_CHECK(got.has_value(), "required difficulty");
    return *got;
  };
  EXPECT_EQ(at(9), kGenesisBits);
  EXPECT_EQ(at(10), kBits);
  EXPECT_EQ(at(11), kBits);
  // Twice as slow: twice the target.
  make();
  const auto slow = chain(11, 2000);
  auto got = manager->RequiredDifficulty(*dag->area, slow[10]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, BigToCompact(CompactToBig(kBits) * BigInt(2)));
}

TEST_F(DifficultyTest, DisabledAdjustmentKeepsTheGenesisBits) {
  make({.disable = true});
  const auto blocks = chain(12, 1000);
  auto got = manager->RequiredDifficulty(*dag->area, blocks[11]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kGenesisBits);
}

// The bits depend on the window's headers only with adjustment on and a
// full window: otherwise no header of the window is read, and the DAA data
// staged is the same as with adjustment on.
TEST_F(DifficultyTest, HeadersAreReadOnlyWhenTheBitsDependOnThem) {
  struct outcome {
    std::vector<std::uint32_t> staged, required;
    std::vector<std::uint64_t> scores;
    std::vector<std::size_t> readsPerBlock;
  };
  auto runWith = [&](bool disable) {
    make({.windowSize = 10, .disable = disable});
    outcome out;
    DomainHash from = dag->Genesis();
    for (int i = 0; i < 14; ++i) {
      const DomainHash hash = HashOf(0x40, static_cast<std::uint8_t>(i));
      // A second parent now and then, so that merge sets count too.
      std::vector<DomainHash> parents{from};
      const DomainHash side = HashOf(0x41, static_cast<std::uint8_t>(i));
      if (i % 4 == 2) {
        add(side, {from}, 1000 * (i + 1));
        parents.push_back(side);
      }
      dag->Add(hash, parents, kBits, 1000 * (i + 1));
      headerReads->reads = 0;
      out.staged.push_back(stage(hash));
      auto required = manager->RequiredDifficulty(*dag->area, hash);
      QEL_CHECK(required.has_value(), "required difficulty");
      out.required.push_back(*required);
      out.readsPerBlock.push_back(headerReads->reads);
      out.scores.push_back(score(hash));
      from = hash;
    }
    return out;
  };
  const outcome on = runWith(false);
  const outcome off = runWith(true);
  EXPECT_EQ(on.scores, off.scores);
  for (std::size_t i = 0; i < on.staged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(off.staged[i], kGenesisBits);
    EXPECT_EQ(off.required[i], kGenesisBits);
    EXPECT_EQ(off.readsPerBlock[i], 0u);
    EXPECT_EQ(on.staged[i], on.required[i]);
  }
  // With adjustment on, a window short of ten reads nothing either; a full
  // one brings its blocks' times and bits along, so that only the two blocks
  // tied at its earliest time (a side block and the chain block beside it)
  // are read, for their header blue work, once for staging and once for the
  // query.
  EXPECT_EQ(on.readsPerBlock.front(), 0u);
  EXPECT_EQ(on.readsPerBlock.back(), 4u);
  EXPECT_NE(on.staged.back(), kGenesisBits);
}

TEST_F(DifficultyTest, ATargetAbovePowMaxIsCapped) {
  make({.powMaxBits = 0x1e7fffff});
  const auto blocks = chain(11, 5000);
  auto got = manager->RequiredDifficulty(*dag->area, blocks[10]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, BigToCompact(CompactToBig(0x1e7fffff)));
}

// Window of four: A and B share the smallest time, C and D follow. The one
// removed is the one with less header blue work, then the smaller hash;
// what stays decides the average target.
TEST_F(DifficultyTest, TheEarliestBlockByTimeThenHeaderWorkThenHashIsRemoved) {
  constexpr std::uint32_t kBitsA = 0x1e7fffff, kBitsB = 0x1e3fffff;
  auto expectedWithout = [](std::uint32_t kept) {
    BigInt sum = CompactToBig(kept) + CompactToBig(kBits) + CompactToBig(kBits);
    return BigToCompact(sum / BigInt(3) * BigInt(2000) / BigInt(1000) / BigInt(3));
  };
  struct {
    std::uint64_t workA, workB;
    std::uint32_t expected;
  } cases[] = {
      {5, 3, expectedWithout(kBitsA)},  // B has less work: removed
      {3, 5, expectedWithout(kBitsB)},  // A has less work
      {4, 4, expectedWithout(kBitsB)},  // equal work: A has the smaller hash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workA);
    make({.windowSize = 4});
    const DomainHash a = HashOf(0x10), b = HashOf(0x11), cc = HashOf(0x12), d = HashOf(0x13),
                     e = HashOf(0x14);
    add(a, {dag->Genesis()}, 1000, kBitsA);
    add(b, {a}, 1000, kBitsB);
    add(cc, {b}, 2000);
    add(d, {cc}, 3000);
    add(e, {d}, 4000);
    auto restage = [&](const DomainHash& hash, std::uint32_t bits, std::uint64_t work) {
      dag->headers->Stage(*dag->area, hash,
                          utils::blockheader::NewImmutableBlockHeader(
                              0, {}, DomainHash(), DomainHash(), DomainHash(), 1000, bits, 0, 0, 0,
                              work, DomainHash()));
    };
    restage(a, kBitsA, c.workA);
    restage(b, kBitsB, c.workB);
    auto got = manager->RequiredDifficulty(*dag->area, e);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_NE(expectedWithout(kBitsA), expectedWithout(kBitsB));
  }
}

// X merges D (its selected parent), R and S; S is too old for X's window of
// three, so X adds D and R.
TEST_F(DifficultyTest, OnlyMergedBlocksInTheWindowAreAdded) {
  make({.windowSize = 3});
  const DomainHash a = HashOf(0x10), b = HashOf(0x11), c = HashOf(0x12), d = HashOf(0x13),
                   s = HashOf(0x20), r = HashOf(0x0f), x = HashOf(0x30);
  add(a, {dag->Genesis()}, 1000);
  add(b, {a}, 2000);
  add(c, {b}, 3000);
  add(d, {c}, 4000);
  add(s, {a}, 2000);
  add(r, {c}, 4000);
  add(x, {d, s, r}, 5000);
  ASSERT_EQ(dag->Data(x)->SelectedParent(), d);
  ASSERT_EQ(dag->Data(x)->MergeSetBlues().size() + dag->Data(x)->MergeSetReds().size(), 3u);
  EXPECT_EQ(score(x), score(d) + 2);
  // The genesis's child adds nothing (its window is empty): A 0 ... D 3.
  EXPECT_EQ(score(d), 3u);
  auto added = daaBlocksStore->DAAAddedBlocks(dag->DB(), *dag->area, x);
  ASSERT_TRUE(added.has_value());
  std::sort(added->begin(), added->end());
  EXPECT_EQ(*added, (std::vector<DomainHash>{r, d}));
}

TEST_F(DifficultyTest, TrustedBlocksKeepTheirStagedScoreAndErrorsStageNothing) {
  make();
  const DomainHash a = HashOf(0x10);
  dag->Add(a, {dag->Genesis()}, kBits, 1000);
  daaBlocksStore->StageDAAScore(*dag->area, a, 77);
  ASSERT_TRUE(manager->StageDAADataAndReturnRequiredDifficulty(*dag->area, a, true).has_value());
  EXPECT_EQ(score(a), 77u);

  // The selected parent has no DAA score: nothing is staged for the block.
  const DomainHash p = HashOf(0x20), q = HashOf(0x21);
  dag->Add(p, {dag->Genesis()}, kBits, 1000);
  dag->Add(q, {p}, kBits, 2000);
  EXPECT_THAT(manager->StageDAADataAndReturnRequiredDifficulty(*dag->area, q, false),
              ErrorIs(database::ErrNotFound()));
  EXPECT_THAT(daaBlocksStore->DAAScore(dag->DB(), *dag->area, q), ErrorIs(database::ErrNotFound()));
}

// Damaged stored data: a block whose GHOSTDAG record lost its selected
// parent is an error, not the end of the node.
TEST_F(DifficultyTest, ABlockWithoutASelectedParentIsAnError) {
  make();
  const DomainHash a = HashOf(0x10);
  dag->Add(a, {dag->Genesis()}, kBits, 1000);
  const auto& real = *dag->Data(a);
  dag->ghostdagStore->Stage(
      *dag->area, a,
      model::externalapi::NewBlockGHOSTDAGData(real.BlueScore(), real.BlueWork(), std::nullopt,
                                               real.MergeSetBlues(), real.MergeSetReds(),
                                               real.BluesAnticoneSizes()),
      false);
  EXPECT_THAT(manager->StageDAADataAndReturnRequiredDifficulty(*dag->area, a, false),
              ErrorText("block " + a.String() + " has no selected parent"));
}

TEST_F(DifficultyTest, EstimateNetworkHashesPerSecond) {
  make({.pruningDepth = 5000});
  EXPECT_THAT(manager->EstimateNetworkHashesPerSecond(dag->Genesis(), 999),
              ErrorText("windowSize must be equal to or greater than 1000"));
  // A remote caller's size is bounded before anything is allocated for it.
  EXPECT_THAT(manager->EstimateNetworkHashesPerSecond(dag->Genesis(), 2000000000),
              ErrorText("windowSize must not exceed the pruning depth 5000"));
  auto empty = manager->EstimateNetworkHashesPerSecond(dag->Genesis(), 1000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);

  struct {
    std::int64_t step;
    std::uint64_t expected;  // blue work rises by 2 per block
  } cases[] = {{1000, 2}, {10, 1998 / 9}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    make({.pruningDepth = 5000});
    const auto blocks = chain(1001, c.step, testfixtures::kEasyBits);
    dag->Commit();  // the estimate reads in an area of its own
    auto got = manager->EstimateNetworkHashesPerSecond(blocks.back(), 1000);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.expected);
  }
  make({.pruningDepth = 5000});
  const auto flat = chain(1001, 0, testfixtures::kEasyBits);
  dag->Commit();
  EXPECT_THAT(manager->EstimateNetworkHashesPerSecond(flat.back(), 1000),
              ErrorText("min window timestamp is equal to the max window timestamp"));
}

}  // namespace
}  // namespace domain::consensus::processes::difficultymanager
