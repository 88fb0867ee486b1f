// The lines the pools log. The process-wide log runs once per process, so
// this test owns the process it runs in (ctest starts one per test).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/miningmanager/mempool/log.h"
#include "domain/miningmanager/mempool/pool_test_support.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/logger/testfixtures/capture_writer.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using infrastructure::logger::testfixtures::CaptureWriter;
using namespace testsupport;  // NOLINT: test-only helpers
namespace logger = infrastructure::logger;
using testing::Contains;
using testing::EndsWith;
using util::testutil::IsOk;

TEST(MempoolLogTest, WarningsAndErrorsThePoolsLog) {
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide log runs once per process";
  ran = true;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto& backend = logger::BackendLog();
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<CaptureWriter>(lines), logger::LevelInfo));
  ASSERT_TRUE(backend.Run());
  Log().SetLevel(logger::LevelInfo);

  // Only high-priority transactions over the limit.
  Config config = testConfig();
  config.MaximumTransactionCount = 1;
  config.MaximumOrphanTransactionCount = 1;
  PoolFixture f(config);
  ASSERT_THAT(f.accept(f.tx({f.coin()}, {900'000}), true), IsOk());
  ASSERT_THAT(f.accept(f.tx({f.coin()}, {900'000}), true), IsOk());

  // Only high-priority orphans over the limit.
  for (int i = 0; i < 2; ++i) {
    auto parent = f.tx({f.coin()}, {500'000});
    ASSERT_THAT(f.orphans().maybeAddOrphan(f.tx({{idOf(parent), 0}}, {400'000}), true), IsOk());
  }

  // An orphan the consensus refuses once it is complete.
  PoolFixture g;
  auto parent = g.tx({g.coin()}, {500'000});
  auto orphan = g.tx({{idOf(parent), 0}}, {400'000});
  ASSERT_THAT(g.accept(orphan), IsOk());
  g.consensus().SetValidationError(idOf(orphan), consensus::ruleerrors::ErrScriptValidation());
  ASSERT_THAT(g.accept(parent), IsOk());

  // A pool transaction whose fee changed after it entered the order: the
  // order's search misses it, which is logged, and the removal still drops
  // it everywhere.
  auto changed = g.tx({g.coin()}, {900'000});
  ASSERT_THAT(g.accept(changed), IsOk());
  changed->Fee = 10'000'000;  // moves its key past the other pool transaction
  ASSERT_THAT(g.state().removeTransaction(idOf(changed), false), IsOk());
  EXPECT_EQ(g.pool().transactionsOrderedByFeeRate().Len(), g.pool().transactionCount());
  EXPECT_EQ(checkConsistency(g.state()), "");

  backend.Close();
  Log().SetLevel(logger::LevelOff);

  std::vector<std::string> bodies;
  for (const auto& line : *lines) bodies.push_back(line.substr(24));
  EXPECT_THAT(bodies, Contains("[WRN] TXMP: Number of high-priority transactions in mempool (2) "
                               "is higher than maximum allowed (1)\n"));
  EXPECT_THAT(bodies, Contains("[WRN] TXMP: Number of high-priority transactions in orphanPool "
                               "(2) is higher than maximum allowed (1)\n"));
  EXPECT_THAT(bodies,
              Contains("[INF] TXMP: Failed to unorphan transaction " + idOf(orphan).String() +
                       " due to rule error: ErrScriptValidation\n"));
  EXPECT_THAT(bodies, Contains("[ERR] TXMP: Transaction " + idOf(changed).String() +
                               " not found in tp.transactionsOrderedByFeeRate. This should never "
                               "happen but sometime does\n"));
  EXPECT_EQ(bodies.size(), 4u);
}

}  // namespace
}  // namespace domain::miningmanager::mempool
