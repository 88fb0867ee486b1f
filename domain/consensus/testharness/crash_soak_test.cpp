#include "domain/consensus/testharness/crash_soak.h"

#include <gtest/gtest.h>

#include "util/testutil/temp_dir.h"

namespace domain::consensus::testharness {
namespace {

// A short soak: every kill, at any moment of inserting or of opening, leaves
// a folder that reopens through the factory, passes the start-up check and
// the replay of its UTXO set, and takes more blocks, with no damage reported.
TEST(CrashSoakTest, EveryKillLeavesAConsistentConsensus) {
  util::testutil::TempDir dir("qel-crash-soak");
  SoakOptions options;
  options.childProgram = QEL_CRASH_SOAK_PROGRAM;
  options.folder = dir.Path() + "/db";
  options.rounds = 20;
  options.seed = 7;
  options.maxLifeMilliseconds = 800;
  std::vector<std::string> progress;
  options.progress = [&](const std::string& line) { progress.push_back(line); };
  auto figures = RunCrashSoak(options);
  ASSERT_TRUE(figures.has_value()) << figures.error().Message();
  for (const auto& failure : figures->failures) ADD_FAILURE() << failure;
  EXPECT_EQ(figures->rounds, 20);
  EXPECT_EQ(figures->reopened, 20);
  EXPECT_EQ(figures->consistent, 20);
  EXPECT_EQ(figures->extended, 20);
  EXPECT_EQ(figures->damageWarnings, 0);
  EXPECT_GT(figures->childBlocks, 0u);
  if (HasFailure()) {
    for (const auto& line : progress) std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace domain::consensus::testharness
