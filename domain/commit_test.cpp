// The swap under failure and under load: writes of a commit failed in turn
// (each of the swap's, a spread of the deletion's), then the database opened again; and queries
// through the domain and a reference while a staging consensus is filled and committed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domain/consensusreference/consensusreference.h"
#include "domain/domain.h"
#include "domain/domain_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using consensus::testharness::Harness;
using util::testutil::IsOk;

// Blocks of the test parameters, mined once: the first three go into the
// active instance, all six into the staging one, so the two differ.
const std::vector<externalapi::DomainBlock>& minedBlocks() {
  static const std::vector<externalapi::DomainBlock> blocks = [] {
    Harness h;
    std::vector<externalapi::DomainBlock> out;
    for (int i = 0; i < 6; ++i) {
      auto block = h.MineAndInsert();
      QEL_CHECK(block.has_value(), "cannot mine the test blocks");
      out.push_back(*block);
    }
    return out;
  }();
  return blocks;
}

util::errors::Result<void> insert(externalapi::Consensus& c, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    QEL_RETURN_IF_ERROR(c.ValidateAndInsertBlock(
        std::make_shared<const externalapi::DomainBlock>(minedBlocks()[i]), true));
  }
  return util::errors::Ok();
}

// A started domain on a faulty database: the active instance holds three
// blocks, the staging one (with the genesis) six.
void prepare(node& n, consensusState& oldState, consensusState& newState) {
  n.reopen(true);
  ASSERT_THAT(n.start(), IsOk());
  ASSERT_THAT(insert(*n.d->Consensus(), 3), IsOk());
  ASSERT_THAT(n.impl().initStagingConsensus(testConfig()), IsOk());
  ASSERT_THAT(insert(*n.d->StagingConsensus(), 6), IsOk());
  auto o = stateOf(*n.d->Consensus());
  auto s = stateOf(*n.d->StagingConsensus());
  ASSERT_THAT(o, IsOk());
  ASSERT_THAT(s, IsOk());
  ASSERT_NE(*o, *s);
  oldState = *o;
  newState = *s;
}

TEST(CommitStagingConsensusTest, AFailedWriteLeavesTheOldOrTheNewInstance) {
  int writes = 0;
  {
    node n;
    consensusState oldState, newState;
    prepare(n, oldState, newState);
    if (HasFatalFailure()) return;
    const int before = n.faults->Writes();
    ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
    writes = n.faults->Writes() - before;
  }
  // The two records, every key of the former instance, its record.
  ASSERT_GT(writes, 3);
  // The first writes one by one (the transaction and the start of the
  // deletion), then a spread over the deletion up to its last write.
  std::vector<int> sample{0, 1, 2, 3, 4, writes - 1, writes};
  for (int i = 1; i < 16; ++i) sample.push_back(writes * i / 16);
  int failedCommits = 0;
  for (int failAt : sample) {
    SCOPED_TRACE(failAt);
    node n;
    consensusState oldState, newState;
    prepare(n, oldState, newState);
    if (HasFatalFailure()) return;
    // 0: the transaction's commit fails as a whole.
    if (failAt == 0) {
      n.faults->FailBatchWrites(true);
    } else {
      n.faults->FailNthWrite(failAt);
    }
    auto committed = n.d->CommitStagingConsensus();
    if (!committed.has_value()) {
      ++failedCommits;
      // Nothing swapped: the domain still serves the old instance.
      EXPECT_THAT(stateOf(*n.d->Consensus()), util::testutil::HasValue(oldState));
    }
    n.reopen();
    ASSERT_THAT(n.start(), IsOk());
    const std::uint8_t active = *n.active();
    EXPECT_EQ(n.inactive(), std::nullopt);
    EXPECT_EQ(n.keysUnder(active == 0 ? 1 : 0), 0u);
    EXPECT_EQ(active, committed.has_value() ? 1 : 0);
    EXPECT_THAT(stateOf(*n.d->Consensus()),
                util::testutil::HasValue(committed.has_value() ? newState : oldState));
  }
  // The batch, and each of the transaction's two records.
  EXPECT_EQ(failedCommits, 3);
}

// Run under ThreadSanitizer as well: readers take no lock, the slot's one
// writer is the commit.
TEST(CommitStagingConsensusTest, QueriesDuringAFillAndACommitAllSucceed) {
  node n;
  ASSERT_THAT(n.start(), IsOk());
  consensusreference::ConsensusReference reference = n.d->ConsensusReference();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> queries{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        auto c = t % 2 == 0 ? n.d->Consensus() : reference.Consensus();
        if (!c->Tips().has_value() || !c->GetVirtualDAAScore().has_value()) failures.fetch_add(1);
        queries.fetch_add(1);
      }
    });
  }
  ASSERT_THAT(n.impl().initStagingConsensus(testConfig()), IsOk());
  ASSERT_THAT(insert(*n.d->StagingConsensus(), 6), IsOk());
  auto staging = n.d->StagingConsensus();
  ASSERT_THAT(n.d->CommitStagingConsensus(), IsOk());
  const int afterCommit = queries.load();
  while (queries.load() < afterCommit + 100) std::this_thread::yield();
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reference.Consensus(), staging);
  EXPECT_EQ(n.keysUnder(0), 0u);
}

}  // namespace
}  // namespace domain
