/*
 * Checks how a process ends when one of its tasks fails. The exit procedure would end the test
 * program too, so runHelper starts a helper program in a child process, with a mode that picks the
 * failure and a fresh folder for the logs. It returns the child's result with the text of both
 * logs, and the tests compare exit code, output, log lines and, for a blocked log, the running
 * time.
 */
#include "util/panics/panics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/testutil/child_process.h"
#include "util/testutil/temp_dir.h"

namespace util::panics {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

struct HelperRun {
  testutil::ChildResult child;
  std::string log;     // qel.log
  std::string errLog;  // qel_err.log
};

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

HelperRun runHelper(const std::string& mode, std::vector<std::string> extra = {}) {
  const testutil::TempDir temp("qel-panics-" + mode);
  const auto dir = temp.Dir();
  std::vector<std::string> args{mode, dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  HelperRun r{testutil::RunChild(QEL_PANICS_TEST_HELPER, args), "", ""};
  // Both logs are copied into strings here, after the child has run and before temp goes out of
  // scope.
  r.log = testutil::readWholeFile((dir / "qel.log").string());
  r.errLog = testutil::readWholeFile((dir / "qel_err.log").string());
  return r;
}

TEST(SpawnTest, TasksAreNumberedAndLogTheirStartAndEnd) {
  const HelperRun r = runHelper("ok");
  EXPECT_EQ(r.child.exitCode, 0) << r.child.err;
  for (const char* line :
       {"[TRC] UTIL: Started task `worker 1`\n", "[TRC] UTIL: Ended task `worker 1`\n",
        "[TRC] UTIL: Started task `worker 2`\n", "[TRC] UTIL: Ended task `worker 2`\n"}) {
    // The two tasks run side by side, so only the number of each line is checked, not their order.
    EXPECT_EQ(countOf(r.log, line), 1) << line << r.log;
  }
  EXPECT_EQ(countOf(r.log, "\n"), 4) << r.log;  // and nothing else
  EXPECT_EQ(r.errLog, "");
}

TEST(ExitTest, AFatalErrorInASpawnedTaskEndsTheProcessInOrder) {
  const HelperRun r = runHelper("fatal");
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_THAT(r.child.out, EndsWith("Exiting...\n"));
  EXPECT_EQ(r.child.err, "");
  EXPECT_THAT(r.log, HasSubstr("[TRC] UTIL: Started task `boom 1`\n"));
  EXPECT_THAT(r.log, Not(HasSubstr("Ended task")));
  // The three critical lines, in order, in both log files.
  for (const std::string& log : {r.log, r.errLog}) {
    // The text stops at the bracket, which leaves open what the error adds after its message.
    const auto exiting =
        log.find("[CRT] PROT: Exiting: Fatal error in task `boom 1`: broken invariant 7 (");
    const auto spawning = log.find("[CRT] PROT: Stack trace of the spawning task: #0 ");
    const auto failing = log.find("[CRT] PROT: Stack trace: #0 ");
    // A missing line has to stop the test here, because substr throws when its start is npos.
    ASSERT_NE(exiting, std::string::npos) << log;
    ASSERT_NE(spawning, std::string::npos) << log;
    ASSERT_NE(failing, std::string::npos) << log;
    EXPECT_LT(exiting, spawning);
    EXPECT_LT(spawning, failing);
    // The spawning stack leads to main; the failing one to where it broke.
    EXPECT_THAT(log.substr(spawning, failing - spawning), HasSubstr("main"));
    EXPECT_THAT(log.substr(failing), HasSubstr("breakInvariant"));
  }
}

TEST(ExitTest, OtherExceptionsEndTheProcessToo) {
  const HelperRun r = runHelper("exception");
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_THAT(r.child.out, EndsWith("Exiting...\n"));
  EXPECT_THAT(r.log, HasSubstr("[CRT] PROT: Exiting: Fatal error in task `thrower 1`: "
                               "not an invariant\n"));
}

TEST(ExitTest, ExitLogsOnlyTheReason) {
  const HelperRun r = runHelper("exit");
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_THAT(r.child.out, EndsWith("Exiting...\n"));
  // The pattern is tied to both ends of the log, so a stack trace after the reason would break the
  // match.
  EXPECT_THAT(r.log, ContainsRegex("^[-0-9]+ [0-9:.]+ \\[CRT\\] PROT: Exiting: cannot serve\n$"));
}

TEST(ExitTest, HandlePanicAtTheTopOfMain) {
  // The helper returns 4 if HandlePanic comes back, so exit code 1 shows that it did not. It
  // passes a null spawning stack, hence the single trace.
  const HelperRun r = runHelper("main");
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_THAT(r.child.out, EndsWith("Exiting...\n"));
  EXPECT_THAT(r.log,
              HasSubstr("[CRT] PROT: Exiting: Fatal error in task `main`: broken invariant 9 ("));
  EXPECT_THAT(r.log, HasSubstr("[CRT] PROT: Stack trace: #0 "));
  EXPECT_THAT(r.log, Not(HasSubstr("spawning task")));
}

TEST(ExitTest, TwoTasksFailingAtOnceGiveOneOrderlyExit) {
  const HelperRun r = runHelper("two");
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_EQ(countOf(r.child.out, "Exiting...\n"), 1) << r.child.out;
  // Either twin may fail first, so the pattern ends before the task's number.
  EXPECT_EQ(countOf(r.log, "[CRT] PROT: Exiting: Fatal error in task `twin "), 1) << r.log;
  EXPECT_EQ(countOf(r.log, "[CRT] PROT: Stack trace: "), 1) << r.log;
  EXPECT_EQ(r.child.err, "");
}

TEST(ExitTest, ABlockedLogStillEndsTheProcessAfterTheTimeout) {
  // The extra argument sets the timeout to 300 ms. The lower bound shows that the exit waited for
  // the log, the upper one that it did not wait the default five seconds.
  const HelperRun r = runHelper("blocked", {"300"});
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_EQ(r.child.err, "Couldn't exit gracefully.\n");
  EXPECT_THAT(r.child.out, EndsWith("Exiting...\n"));
  EXPECT_GE(r.child.elapsed, 300ms);
  EXPECT_LT(r.child.elapsed, 3s);
}

TEST(ExitTest, ABlockedLogWaitsFiveSecondsByDefault) {
  // Without a timeout argument the default stays in force, so this test needs at least five
  // seconds to run.
  const HelperRun r = runHelper("blocked");
  EXPECT_EQ(r.child.exitCode, 1);
  EXPECT_EQ(r.child.err, "Couldn't exit gracefully.\n");
  EXPECT_THAT(r.child.out, EndsWith("Exiting...\n"));
  EXPECT_GE(r.child.elapsed, exitHandlerTimeout);
  EXPECT_LT(r.child.elapsed, exitHandlerTimeout + 3s);
}

}  // namespace
}  // namespace util::panics
