#include "util/testutil/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace util::testutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kHelper = QEL_PROCESS_TEST_HELPER;

// No child of this test process is left once a case is over: the handle
// reaped every one it started.
void expectNoChildren() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

ProcessOptions options(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::string workDir = "", std::optional<std::string> stdinText = {}) {
  ProcessOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.workDir = std::move(workDir);
  o.stdinText = std::move(stdinText);
  return o;
}

struct EndCase {
  std::string name;
  ProcessOptions options;
  std::optional<std::string> awaitLine;  // waited for before the signal
  int signal = 0;                        // sent after the line, if any
  ExitStatus want;
  std::string wantOut;  // expected in standard output, if not empty
};

TEST(ProcessTest, HowChildrenEnd) {
  TempDir work("qel-process-test");
  const std::vector<EndCase> cases = {
      {"exit 0", options({"exit", "0"}), std::nullopt, 0, {0, 0}, ""},
      {"exit 3", options({"exit", "3"}), std::nullopt, 0, {3, 0}, ""},
      {"death by SIGTERM",
       options({"print", "ready to serve"}),
       "^ready to (serve|die)$",
       SIGTERM,
       {-1, SIGTERM},
       "ready to serve"},
      {"stdin passed through",
       options({"cat"}, {}, "", "line one\nline two\n"),
       std::nullopt,
       0,
       {0, 0},
       "line one\nline two\n"},
      {"environment added",
       options({"env", "QEL_PROCESS_TEST_VAR"}, {"QEL_PROCESS_TEST_VAR=set here"}),
       std::nullopt,
       0,
       {0, 0},
       "set here\n"},
      {"working folder", options({"pwd"}, {}, work.Path()), std::nullopt, 0, {0, 0}, work.Path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Process::Start(kHelper, c.options);
    ASSERT_THAT(started, IsOk());
    auto& p = *started.value();
    EXPECT_GT(p.Pid(), 0);
    if (c.awaitLine) {
      auto line = p.WaitForLine(*c.awaitLine, 10s);
      ASSERT_THAT(line, IsOk());
      EXPECT_EQ(line.value(), "ready to serve");
    }
    if (c.signal != 0) {
      ASSERT_THAT(p.Signal(c.signal), IsOk());
    }
    auto ended = p.WaitExit(10s);
    ASSERT_THAT(ended, IsOk());
    EXPECT_EQ(ended.value().code, c.want.code) << p.Output();
    EXPECT_EQ(ended.value().signal, c.want.signal) << p.Output();
    if (!c.wantOut.empty()) {
      EXPECT_THAT(p.Stdout(), HasSubstr(c.wantOut));
    }
    // Once reaped, the PID is no longer ours to signal.
    EXPECT_THAT(p.Signal(SIGTERM), ErrorText(HasSubstr("has already ended")));
  }
  expectNoChildren();
}

// Lines read in one go are searched one after the other: a match in the
// middle of what was read leaves the lines after it for the next wait.
TEST(ProcessTest, WaitsFindLinesInOrderWithinOneRead) {
  auto p = Process::Start(kHelper, options({"cat"}, {}, "", "one\ntwo\nthree\nfour\nfive"));
  ASSERT_THAT(p, IsOk());
  ASSERT_THAT(p.value()->WaitExit(10s), IsOk());
  for (const char* want : {"^two$", "^three$", "^five$"}) {
    EXPECT_THAT(p.value()->WaitForLine(want, 1s), IsOk()) << want;
  }
  EXPECT_THAT(p.value()->WaitForLine("^four$", 1s), ErrorText(HasSubstr("without printing")));
}

TEST(ProcessTest, FailuresCarryTheOutputAndKeepTheirDeadline) {
  {
    // An awaited line that never comes fails in about the deadline.
    auto p = Process::Start(kHelper, options({"print", "something else"}));
    ASSERT_THAT(p, IsOk());
    ASSERT_THAT(p.value()->WaitForLine("something else", 10s), IsOk());
    const auto start = std::chrono::steady_clock::now();
    auto missing = p.value()->WaitForLine("never printed", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(missing, ErrorText(HasSubstr("no line matching \"never printed\"")));
    EXPECT_THAT(missing, ErrorText(HasSubstr("starting")));  // the child's output
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  {
    // A child that ends without the line fails at once, with its status.
    auto p = Process::Start(kHelper, options({"exit", "7"}));
    ASSERT_THAT(p, IsOk());
    EXPECT_THAT(p.value()->WaitForLine("ready", 10s),
                ErrorText(HasSubstr("ended (exit code 7) without printing")));
  }
  {
    // A child that ignores SIGINT is still running at the deadline; the
    // handle's destructor kills it.
    auto p = Process::Start(kHelper, options({"ignore-sigint"}));
    ASSERT_THAT(p, IsOk());
    ASSERT_THAT(p.value()->WaitForLine("ignoring SIGINT", 10s), IsOk());
    ASSERT_THAT(p.value()->Signal(SIGINT), IsOk());
    EXPECT_THAT(p.value()->WaitExit(300ms), ErrorText(HasSubstr("still runs after 300 ms")));
  }
  // A program that does not exist.
  EXPECT_THAT(Process::Start("/nonexistent/qel-program"),
              ErrorText(HasSubstr("cannot start /nonexistent/qel-program")));
  // A pattern that is not a regular expression.
  {
    auto p = Process::Start(kHelper, options({"sleep"}));
    ASSERT_THAT(p, IsOk());
    EXPECT_THAT(p.value()->WaitForLine("(", 1s), ErrorText(HasSubstr("bad pattern")));
  }
  expectNoChildren();
}

TEST(ProcessTest, DestructorKillsARunningChildAndRemovesItsFiles) {
  std::string outPath;
  {
    auto p = Process::Start(kHelper, options({"sleep"}));
    ASSERT_THAT(p, IsOk());
    outPath = p.value()->StdoutPath();
  }
  expectNoChildren();
  EXPECT_NE(access(outPath.c_str(), F_OK), 0);
}

TEST(ProcessTest, FreeLoopbackPortCanBeBound) {
  const int port = FreeLoopbackPort();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

}  // namespace
}  // namespace util::testutil
