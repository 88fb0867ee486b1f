// Runs one way a task can end, with the node's logging set up in a folder:
//
//   panics_test_helper MODE LOGDIR [TIMEOUT_MS]
//
// ok        two tasks that return normally, then the log is closed (exit 0)
// fatal     a spawned task raises a fatal error
// exception a spawned task throws a standard exception
// exit      Exit with a reason
// main      the main task raises a fatal error under its own HandlePanic
// two       two spawned tasks raise fatal errors at the same moment
// blocked   as fatal, with a log writer that blocks on critical lines

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "infrastructure/logger/logger.h"
#include "util/errors/errors.h"
#include "util/panics/panics.h"

using namespace infrastructure::logger;

namespace {

// Never returns from a critical line: stands for a full disk or a hung pipe.
class blockingWriter : public WriteCloser {
 public:
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    if (bytes.find("[CRT]") != std::string_view::npos) {
      while (true) pause();
    }
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }
};

[[noreturn]] void waitForTheEnd() {
  while (true) pause();
}

[[gnu::noinline]] void breakInvariant(int n) { QEL_FATAL("broken invariant %d", n); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  if (argc > 3) util::panics::SetExitHandlerTimeout(std::chrono::milliseconds(std::stoi(argv[3])));
  if (mode == "blocked") {
    if (!BackendLog().AddLogWriter(std::make_unique<blockingWriter>(), LevelTrace)) return 3;
  }
  InitLog(dir + "/qel.log", dir + "/qel_err.log");
  if (!ParseAndSetLogLevels("trace")) return 3;
  Logger& log = RegisterSubSystem("PROT");
  const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(log);

  if (mode == "ok") {
    std::latch done(2);
    spawn("worker", [&] { done.count_down(); });
    spawn("worker", [&] { done.count_down(); });
    done.wait();
    // The end lines follow the count-down; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    BackendLog().Close();
    return 0;
  }
  if (mode == "fatal" || mode == "blocked") {
    spawn("boom", [] { breakInvariant(7); });
    waitForTheEnd();
  }
  if (mode == "exception") {
    spawn("thrower", [] { throw std::runtime_error("not an invariant"); });
    waitForTheEnd();
  }
  if (mode == "exit") util::panics::Exit(log, "cannot serve");
  if (mode == "main") {
    try {
      breakInvariant(9);
    } catch (...) {
      util::panics::HandlePanic(log, "main", nullptr);
    }
    return 4;  // not reached
  }
  if (mode == "two") {
    std::latch start(2);
    for (int i = 0; i < 2; ++i) {
      spawn("twin", [&start, i] {
        start.arrive_and_wait();
        breakInvariant(i);
      });
    }
    waitForTheEnd();
  }
  return 2;
}
