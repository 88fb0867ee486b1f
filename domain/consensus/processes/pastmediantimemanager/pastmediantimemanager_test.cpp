#include "domain/consensus/processes/pastmediantimemanager/pastmediantimemanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/testfixtures/testdag.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::pastmediantimemanager {
namespace {

using model::DomainHash;
using model::VirtualBlockHash;
using testfixtures::HashOf;
using testfixtures::kEasyBits;
using testfixtures::TestDAG;
using util::testutil::ErrorIs;

constexpr std::int64_t kGenesisTime = 555;

struct PastMedianTimeTest : ::testing::Test {
  explicit PastMedianTimeTest(int tolerance = 3) : dag(18) {
    // The genesis's header again, with a time of its own.
    dag.StageBlock(dag.Genesis(), {model::VirtualGenesisBlockHash()}, kEasyBits, kGenesisTime);
    manager = New(tolerance, std::shared_ptr<model::DBReader>(&dag.DB(), [](auto*) {}),
                  dag.traversal, dag.headers, dag.ghostdagStore, dag.Genesis());
  }

  std::int64_t median(model::StagingArea& area, const DomainHash& hash) {
    auto got = manager->PastMedianTime(area, hash);
    QEL_CHECK(got.has_value(), "past median time: %s",
              got.has_value() ? "" : got.error().Message());
    return *got;
  }

  // A chain above `from` with the given times; returns the hashes.
  std::vector<DomainHash> chain(DomainHash from, const std::vector<std::int64_t>& times,
                                std::uint8_t tag) {
    std::vector<DomainHash> hashes;
    for (std::size_t i = 0; i < times.size(); ++i) {
      const DomainHash hash = HashOf(tag, static_cast<std::uint8_t>(i));
      dag.Add(hash, {from}, kEasyBits, times[i]);
      hashes.push_back(hash);
      from = hash;
    }
    return hashes;
  }

  TestDAG dag;
  std::unique_ptr<model::PastMedianTimeManager> manager;
};

TEST_F(PastMedianTimeTest, EmptyWindowsGetTheGenesisTime) {
  const auto blocks = chain(dag.Genesis(), {7000}, 0x10);
  EXPECT_EQ(median(*dag.area, dag.Genesis()), kGenesisTime);
  EXPECT_EQ(median(*dag.area, blocks[0]), kGenesisTime);
}

TEST_F(PastMedianTimeTest, TheUpperMiddleOfTheSortedTimes) {
  // The window of the fifth block holds the four below it.
  const auto blocks = chain(dag.Genesis(), {10, 40, 20, 30, 1}, 0x10);
  EXPECT_EQ(median(*dag.area, blocks[4]), 30);
  // Three times 10, 40, 20: the middle one.
  EXPECT_EQ(median(*dag.area, blocks[3]), 20);
  // Equal times are sorted like any other.
  const auto equal = chain(dag.Genesis(), {5, 5, 9, 5, 0}, 0x20);
  EXPECT_EQ(median(*dag.area, equal[4]), 5);
}

TEST_F(PastMedianTimeTest, TheVirtualsValueIsKeptUntilInvalidated) {
  const auto blocks = chain(dag.Genesis(), {10, 20, 30, 40, 50, 60}, 0x10);
  auto first = model::NewStagingArea();
  dag.StageBlock(VirtualBlockHash(), {blocks[2]});
  ASSERT_TRUE(dag.ghostdag->GHOSTDAG(*dag.area, VirtualBlockHash()).has_value());
  EXPECT_EQ(median(*dag.area, VirtualBlockHash()), 20);  // 10, 20, 30
  // The virtual moves on; the kept value is returned, whatever the area.
  dag.StageBlock(VirtualBlockHash(), {blocks[5]});
  ASSERT_TRUE(dag.ghostdag->GHOSTDAG(*dag.area, VirtualBlockHash()).has_value());
  EXPECT_EQ(median(*dag.area, VirtualBlockHash()), 20);
  EXPECT_EQ(median(*first, VirtualBlockHash()), 20);
  manager->InvalidateVirtualPastMedianTimeCache();
  EXPECT_EQ(median(*dag.area, VirtualBlockHash()), 40);  // 20 .. 60
}

TEST_F(PastMedianTimeTest, ErrorsPassThroughAndKeepNothing) {
  EXPECT_THAT(manager->PastMedianTime(*dag.area, HashOf(0x77)), ErrorIs(database::ErrNotFound()));
  // No virtual yet: the error is not kept as a value.
  EXPECT_THAT(manager->PastMedianTime(*dag.area, VirtualBlockHash()),
              ErrorIs(database::ErrNotFound()));
  const auto blocks = chain(dag.Genesis(), {10, 20}, 0x10);
  dag.StageBlock(VirtualBlockHash(), {blocks[1]});
  ASSERT_TRUE(dag.ghostdag->GHOSTDAG(*dag.area, VirtualBlockHash()).has_value());
  EXPECT_EQ(median(*dag.area, VirtualBlockHash()), 20);
}

struct FullWindowTest : PastMedianTimeTest {
  FullWindowTest() : PastMedianTimeTest(132) {}
};

TEST_F(FullWindowTest, AFullWindowOf263GivesThe132ndSmallestTime) {
  std::vector<std::int64_t> times(265);
  std::iota(times.begin(), times.end(), 1000);
  std::mt19937_64 rng(5);
  std::shuffle(times.begin(), times.end(), rng);
  std::vector<std::int64_t> inWindow;
  DomainHash from = dag.Genesis();
  for (std::size_t i = 0; i < times.size(); ++i) {
    const DomainHash hash =
        HashOf(static_cast<std::uint8_t>(0x10 + i / 200), static_cast<std::uint8_t>(i % 200));
    dag.Add(hash, {from}, kEasyBits, times[i]);
    from = hash;
  }
  // The last block's window: the 263 blocks below it, the first one (the
  // genesis's chain child) included.
  inWindow.assign(times.begin() + 1, times.end() - 1);
  ASSERT_EQ(inWindow.size(), 263u);
  std::sort(inWindow.begin(), inWindow.end());
  EXPECT_EQ(median(*dag.area, from), inWindow[131]);
}

}  // namespace
}  // namespace domain::consensus::processes::pastmediantimemanager
