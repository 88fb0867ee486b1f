// A block whose insertion reindexes the tree, committed with a fault
// injected at every write of its commit in turn: after each failure and a
// restart the database holds exactly what it held before.

#include <gtest/gtest.h>

#include <map>

#include "domain/consensus/processes/reachabilitymanager/interval.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager_impl.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"

namespace domain::consensus::processes::reachabilitymanager {
namespace {

namespace kv = infrastructure::db::database;
using testfixtures::Backing;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;

using Snapshot = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// Every key and value of the consensus instance, read from the database.
Snapshot snapshot(TestConsensus& consensus) {
  Snapshot all;
  auto cursor = consensus.DB().Cursor(consensus.Database().Prefix());
  QEL_CHECK(cursor.has_value(), "no cursor");
  while ((*cursor)->Next()) {
    auto key = (*cursor)->Key();
    auto value = (*cursor)->Value();
    QEL_CHECK(key.has_value() && value.has_value(), "unreadable entry");
    all[(*key)->Bytes()] = *value;
  }
  QEL_CHECK((*cursor)->Close().has_value(), "cursor close failed");
  return all;
}

class ReachabilityCrashTest : public ::testing::TestWithParam<Backing> {
 protected:
  ReachabilityCrashTest() : consensus_(options()), sketch_(consensus_) {}
  static testfixtures::TestConsensusOptions options() {
    auto o = testfixtures::DefaultTestConsensusOptions();
    o.backing = GetParam();
    return o;
  }
  reachabilityManager& impl() {
    return dynamic_cast<reachabilityManager&>(*consensus_.reachabilityManager);
  }

  // Grows a chain, with leaves hanging off each of its blocks, until its
  // tip has no room left: its next child reindexes a subtree of many blocks.
  std::string chainUpToAFullTip() {
    std::string tip;
    for (int i = 0; i < 400; ++i) {
      const std::string parent = tip;
      tip = *sketch_.AddChain("c" + std::to_string(i) + "-", parent, 1);
      for (int leaf = 0; leaf < 4 && i > 0; ++leaf) {
        SketchBlock side;
        side.parents = {parent};
        QEL_CHECK(sketch_.Add(tip + "-leaf" + std::to_string(leaf), side).has_value(),
                  "cannot add a leaf");
      }
      StagingArea area;
      auto remaining = impl().remainingIntervalAfter(area, sketch_.Hash(tip));
      QEL_CHECK(remaining.has_value(), "no record");
      if (i > 0 && intervalSize(*remaining) == 0) return tip;
    }
    QEL_FATAL("the chain never ran out of room");
  }

  TestConsensus consensus_;
  DAGSketch sketch_;
};

TEST_P(ReachabilityCrashTest, FailedReindexCommitLeavesTheIndexAsBefore) {
  const std::string tip = chainUpToAFullTip();
  SketchBlock block;
  block.parents = {tip};
  consensus_.Reopen();
  const Snapshot before = snapshot(consensus_);

  if (GetParam() == Backing::kTempFolder) {
    // The whole batch lost at once, on disk.
    consensus_.Database().Faults().FailBatchWrites(true);
    auto failed = sketch_.Add("next", block);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Is(kv::testfixtures::ErrInjectedFault()));
    consensus_.Reopen();
    ASSERT_EQ(snapshot(consensus_), before);
  } else {
    // Each write of the commit in turn.
    int failures = 0;
    for (int n = 1;; ++n) {
      consensus_.Database().Faults().FailNthWrite(n);
      auto added = sketch_.Add("next", block);
      if (added.has_value()) break;
      ASSERT_TRUE(added.error().Is(kv::testfixtures::ErrInjectedFault()))
          << n << ": " << added.error().Message();
      ++failures;
      consensus_.Reopen();
      ASSERT_EQ(snapshot(consensus_), before) << "after failing write " << n;
    }
    consensus_.Reopen();
    // One failure was injected per write of the commit.
    EXPECT_GT(failures, 20);
  }
  consensus_.Database().Faults().FailBatchWrites(false);
  consensus_.Database().Faults().FailNthWrite(0);
  if (!sketch_.Has("next")) ASSERT_TRUE(sketch_.Add("next", block).has_value());
  consensus_.Reopen();
  // The commit that went through rewrote many earlier records: a reindex.
  const Snapshot after = snapshot(consensus_);
  std::size_t changedRecords = 0;
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    if (it != after.end() && it->second != value) ++changedRecords;
  }
  EXPECT_GT(changedRecords, 10u);
}

INSTANTIATE_TEST_SUITE_P(Backings, ReachabilityCrashTest,
                         ::testing::Values(Backing::kInMemory, Backing::kTempFolder));

}  // namespace
}  // namespace domain::consensus::processes::reachabilitymanager
