/*
 * Tests Initialize from two sides. The table cases start a separate helper with chosen soft and
 * hard limits and judge it by its exit code and the line it prints. The last test calls Initialize
 * in this process and compares the soft limit before and after.
 */
#include "infrastructure/os/execenv/execenv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::os::execenv {
namespace {

using namespace std::chrono_literals;
using util::testutil::Process;
using util::testutil::ProcessOptions;

struct LimitCase {
  std::string name;
  std::string nofile;  // prlimit's --nofile=soft:hard
  std::string want, min;
  int wantCode;
  std::string wantLine;
};

// The helper runs under prlimit, which sets its limits before it starts:
// the limits of this test process stay as they are.
TEST(InitializeTest, RaisesTheSoftLimitOrRefusesALowHardLimit) {
  // The expected limit is the larger of the soft limit and min(want, hard): 256:1500 with want
  // 2048 gives 1500, which still passes the minimum of 1024. A bare 512 sets soft and hard alike,
  // so 512 is all that can be reached and the helper exits with 1.
  const std::vector<LimitCase> cases = {
      {"soft raised to want", "256:4096", "2048", "1024", 0, "^open-file limit 2048$"},
      {"soft raised to the hard limit", "256:1500", "2048", "1024", 0, "^open-file limit 1500$"},
      {"a higher soft limit is kept", "3000:4096", "2048", "1024", 0, "^open-file limit 3000$"},
      {"hard below the minimum", "512", "2048", "1024", 1,
       "^the open-file limit 512 is below the required minimum 1024$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.args = {"--nofile=" + c.nofile, QEL_OS_TEST_HELPER, "limits", c.want, c.min};
    auto started = Process::Start(QEL_PRLIMIT, options);
    ASSERT_THAT(started, util::testutil::IsOk());
    Process& p = **started;
    auto exit = p.WaitExit(10s);
    ASSERT_THAT(exit, util::testutil::IsOk());
    EXPECT_EQ(exit->code, c.wantCode) << p.Output();
    EXPECT_THAT(p.WaitForLine(c.wantLine, 1s), util::testutil::IsOk());
  }
}

TEST(InitializeTest, NothingToDoWhenTheLimitSuffices) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // A soft limit of 1 or more already meets both values, and the call must not lower it to 1.
  EXPECT_THAT(Initialize({.FileLimitWant = 1, .FileLimitMin = 1}), util::testutil::IsOk());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

}  // namespace
}  // namespace infrastructure::os::execenv
