#include "infrastructure/os/signal/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::os::signal {
namespace {

using namespace std::chrono_literals;
using util::testutil::Process;
using util::testutil::ProcessOptions;

const std::string kHelper = QEL_OS_TEST_HELPER;
constexpr auto kDeadline = 10s;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until `text` has shown up `n` times in the child's standard output.
bool waitForText(const Process& p, const std::string& text, std::size_t n = 1) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (count(p.Stdout(), text) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One step of a run: a signal to send (0 for none), then the log line to
// await. The log lines come in order from the one log writer; the helper's
// own lines may come before or after them, so they are looked at apart.
struct Step {
  int signo = 0;
  std::string line;
};

struct ListenCase {
  std::string name;
  std::string mode;
  std::vector<Step> steps;
};

// The first shutdown event, whatever its kind, fires the signal; every later
// one is only logged. The signal fires once however many events arrive.
TEST(InterruptListenerTest, FirstEventShutsDownLaterOnesAreLogged) {
  const std::vector<ListenCase> cases = {
      {"SIGINT then SIGTERM",
       "listen",
       {{0, "^listening$"},
        {SIGINT, R"(\[INF\] QELD: Received signal \(interrupt\)\. Shutting down\.\.\.$)"},
        {SIGTERM, R"(\[INF\] QELD: Received signal \(terminated\)\. Already shutting down\.\.\.$)"},
        {SIGINT, R"(\[INF\] QELD: Received signal \(interrupt\)\. Already shutting down\.\.\.$)"}}},
      {"SIGTERM first",
       "listen",
       {{0, "^listening$"},
        {SIGTERM, R"(QELD: Received signal \(terminated\)\. Shutting down\.\.\.$)"}}},
      {"requests, then a signal",
       "request",
       {{0, R"(\[INF\] QELD: Shutdown requested\. Shutting down\.\.\.$)"},
        {0, R"(\[INF\] QELD: Shutdown requested\. Already shutting down\.\.\.$)"},
        {SIGINT, R"(QELD: Received signal \(interrupt\)\. Already shutting down\.\.\.$)"}}},
      {"fired by the program, then a signal",
       "fire",
       {{0, "^listening$"},
        {SIGINT, R"(QELD: Received signal \(interrupt\)\. Already shutting down\.\.\.$)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.args = {c.mode};
    auto started = Process::Start(kHelper, options);
    ASSERT_THAT(started, util::testutil::IsOk());
    Process& p = **started;
    for (const auto& step : c.steps) {
      if (step.signo != 0) {
        ASSERT_THAT(p.Signal(step.signo), util::testutil::IsOk());
      }
      ASSERT_THAT(p.WaitForLine(step.line, kDeadline), util::testutil::IsOk()) << p.Output();
    }
    EXPECT_TRUE(waitForText(p, "shutdown signal fired")) << p.Output();
    // Still alive: no signal ended it by its default action.
    EXPECT_FALSE(p.Status().has_value()) << p.Output();
    EXPECT_EQ(count(p.Stdout(), "shutdown signal fired"), 1u) << p.Output();
    EXPECT_EQ(count(p.Stdout(), ". Shutting down..."), c.mode == "fire" ? 0u : 1u) << p.Output();
    if (c.mode == "request") {
      EXPECT_TRUE(waitForText(p, "request taken", 2)) << p.Output();
    }
  }
}

TEST(InterruptListenerTest, SignalNames) {
  EXPECT_STREQ(SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace infrastructure::os::signal
