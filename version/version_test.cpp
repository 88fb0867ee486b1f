/*
 * Tests the version rule in-process with chosen inputs, and the start-up check from outside, by
 * running helper programs whose exit code and output can be compared.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include "util/errors/errors.h"
#include "util/testutil/child_process.h"

namespace version {
namespace {

// Holds only if this test binary is built without a tag or outright version text.
TEST(VersionTest, DefaultBuildIsPlainVersion) { EXPECT_EQ(Version(), "0.0.1"); }

TEST(VersionTest, ComputeVersionCases) {
  EXPECT_EQ(computeVersion("", ""), "0.0.1");
  EXPECT_EQ(computeVersion("", "dev"), "0.0.1-dev");
  EXPECT_EQ(computeVersion("", "rc-2-A9"), "0.0.1-rc-2-A9");
  EXPECT_EQ(computeVersion("7.1", "bad_tag"), "7.1");  // a set version ignores the tag
  // Underscore, dot, space and non-ASCII bytes must each be refused.
  for (const char* bad : {"rc_2", "1.2", "a b", "\xC3\xA9"}) {
    try {
      (void)computeVersion("", bad);
      // Reached only when nothing was thrown; without it an accepted bad tag would pass silently.
      ADD_FAILURE() << bad;
    } catch (const util::errors::FatalError& e) {
      EXPECT_EQ(e.Message(), std::string("appBuild string (") + bad +
                                 ") contains forbidden characters. Only alphanumeric "
                                 "characters and dashes are allowed");
    }
  }
}

TEST(VersionTest, BuildTagIsCheckedAtStartUp) {
  // The tag is fixed at build time, so each case needs its own executable.
  auto dev = util::testutil::RunChild(QEL_VERSION_DEV_BUILD_HELPER, {});
  EXPECT_EQ(dev.exitCode, 0);
  EXPECT_EQ(dev.out, "0.0.1-dev\n");

  auto bad = util::testutil::RunChild(QEL_VERSION_BAD_BUILD_HELPER, {});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");  // main never ran
  EXPECT_EQ(bad.err,
            "appBuild string (rc_2) contains forbidden characters. Only alphanumeric characters "
            "and dashes are allowed\n");
}

}  // namespace
}  // namespace version
