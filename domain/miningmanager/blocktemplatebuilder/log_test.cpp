// The lines the builder logs. The process-wide log runs once per process, so
// this test owns the process it runs in (ctest starts one per test).

#include "domain/miningmanager/blocktemplatebuilder/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"
#include "domain/miningmanager/testsupport/fakes.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/logger/testfixtures/capture_writer.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::blocktemplatebuilder {
namespace {

using infrastructure::logger::testfixtures::CaptureWriter;
using namespace testsupport;  // NOLINT: test-only helpers
namespace logger = infrastructure::logger;
using testing::Contains;
using testing::StartsWith;
using util::testutil::IsOk;

TEST(BlockTemplateBuilderLogTest, TheLinesOfABuild) {
  // Static, so the flag survives a repeat of this test within one process; the skip then keeps a
  // second writer and a second Run() from being tried.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide log runs once per process";
  ran = true;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto& backend = logger::BackendLog();
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<CaptureWriter>(lines), logger::LevelTrace));
  ASSERT_TRUE(backend.Run());
  Log().SetLevel(logger::LevelTrace);

  auto consensus = std::make_shared<TemplateConsensus>();
  consensusreference::ConsensusSlot slot(consensus);
  auto mempool = std::make_shared<FakeMempool>();
  auto builder = New(consensusreference::ConsensusReference(&slot), mempool, 500'000, 150);
  // The last two arguments are fee and mass. At the 500'000 limit the values are 500,000 for
  // small, 1,500,000 for refused and about 0.83 for huge. Cubed, huge weighs next to nothing, so
  // it is in practice drawn last, after the other two are picked.
  const auto small = candidate(0, 1000, 1000);
  const auto refused = candidate(1, 3000, 1000);
  const auto huge = candidate(2, 1, 600'000);
  mempool->SetCandidates({small, refused, huge});
  consensus->RefuseTags({1});
  // With removals failing, the first build logs an error for each of the two mempool calls and
  // returns no template.
  mempool->SetRemovalError(util::errors::Error::New("disk on fire"));
  // Refused once with a failing removal, then the refused one is dropped.
  auto first = builder->BuildBlockTemplate(coinbaseData(0x11));
  EXPECT_FALSE(first.has_value());
  // Clearing the error lets the next build get past the refusal and finish without that
  // transaction.
  mempool->SetRemovalError(std::nullopt);
  ASSERT_THAT(builder->BuildBlockTemplate(coinbaseData(0x11)), IsOk());

  // The vector is shared with the writer, so it is read only after the backend is closed.
  backend.Close();
  Log().SetLevel(logger::LevelOff);

  std::vector<std::string> bodies;
  // Cuts the 24 characters before the level tag, so the expectations don't depend on them; substr
  // throws if a line is shorter than that.
  for (const auto& line : *lines) bodies.push_back(line.substr(24));
  EXPECT_THAT(bodies,
              Contains("[DBG] BLTB: Considering 3 transactions for inclusion to new block\n"));
  EXPECT_THAT(bodies, Contains("[CRT] BLTB: consensusReference.Consensus().BuildBlock returned "
                               "invalid txs in BuildBlockTemplate\n"));
  // Only the beginning is matched, because what follows "at" varies with the place in the source.
  EXPECT_THAT(bodies, Contains(StartsWith(
                          "[CRT] BLTB: Error from mempool.RemoveTransactions: disk on fire\n"
                          "    at ")));
  EXPECT_THAT(bodies, Contains(StartsWith(
                          "[CRT] BLTB: Error from mempool.RemoveInvalidTransactions: disk on fire\n"
                          "    at ")));
  // 1000 × 1,000,000 / 1000 gives the 1000000 expected here.
  EXPECT_THAT(bodies, Contains("[TRC] BLTB: Adding tx " + idOf(*small).String() +
                               " (feePerMegaGram 1000000)\n"));
  EXPECT_THAT(bodies, Contains("[TRC] BLTB: Tx " + idOf(*huge).String() +
                               " would exceed the max block mass. As such, stopping.\n"));
  // Fees and mass are those of small alone. The target is padded to 64 hex digits: 10 written out
  // plus 54 zeros.
  EXPECT_THAT(bodies, Contains("[DBG] BLTB: Created new block template (2 transactions, 1000 in "
                               "fees, 1000 mass, target difficulty "
                               "00007fffff" +
                               std::string(54, '0') + ")\n"));
}

}  // namespace
}  // namespace domain::miningmanager::blocktemplatebuilder
