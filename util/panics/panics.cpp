#include "util/panics/panics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "util/errors/errors.h"
#include "util/stacktrace/stacktrace.h"
#include "util/sync/sync.h"

namespace util::panics {
namespace {

using infrastructure::logger::Logger;

infrastructure::logger::Logger& utilLog() {
  static Logger& log = infrastructure::logger::RegisterSubSystem("UTIL");
  return log;
}

std::atomic<std::uint64_t> spawnedTasks{0};
std::atomic<std::int64_t> exitTimeoutMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(exitHandlerTimeout).count()};

// Set by the first task that runs the exit procedure.
std::atomic<bool> exiting{false};

// The completion signal of the exit procedure's logging task.
struct Completion {
  sync::Mutex mu;
  sync::CondVar cv;
  bool done QEL_GUARDED_BY(mu) = false;

  void Signal() QEL_REQUIRES(!mu) {
    sync::MutexLock lock(&mu);
    done = true;
    cv.SignalAll();
  }
  // False when the time ran out first.
  bool WaitFor(std::chrono::milliseconds timeout) QEL_REQUIRES(!mu) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sync::MutexLock lock(&mu);
    while (!done) {
      if (!cv.WaitUntil(&mu, deadline)) return done;
    }
    return true;
  }
};

[[noreturn]] void exitProcedure(Logger& log, std::string reason,
                                std::optional<std::vector<void*>> currentStack,
                                std::optional<std::vector<void*>> spawningStack) {
  if (exiting.exchange(true)) {
    // Another task is already ending the process; it wins and this one
    // waits for the end.
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  auto completion = std::make_shared<Completion>();
  // The logging runs on a task of its own so that a blocked log cannot hold
  // up the exit beyond the time-out.
  std::thread([&log, completion, reason = std::move(reason), currentStack = std::move(currentStack),
               spawningStack = std::move(spawningStack)] {
    try {
      log.Criticalf("Exiting: %s", reason);
      if (spawningStack) {
        log.Criticalf("Stack trace of the spawning task: %s",
                      stacktrace::Symbolize(*spawningStack));
      }
      if (currentStack) log.Criticalf("Stack trace: %s", stacktrace::Symbolize(*currentStack));
    } catch (const std::exception&) {
      // The log never ran (a failure during start-up): the lines went to
      // standard error, and the process ends all the same.
    }
    log.backend().Close();
    completion->Signal();
  }).detach();
  const auto timeout = std::chrono::milliseconds(exitTimeoutMs.load());
  if (!completion->WaitFor(timeout)) std::fputs("Couldn't exit gracefully.\n", stderr);
  std::fputs("Exiting...\n", stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructors, no handlers: other tasks are still running.
  std::_Exit(1);
}

void handleSpawnedFunction(Logger& log, const std::vector<void*>& spawningStack,
                           const std::string& name, const std::function<void()>& task) {
  const std::string fullName = fmt::format("{} {}", name, ++spawnedTasks);
  utilLog().Tracef("Started task `%s`", fullName);
  try {
    task();
  } catch (...) {
    HandlePanic(log, fullName, &spawningStack);
  }
  utilLog().Tracef("Ended task `%s`", fullName);
}

}  // namespace

SpawnFunc TaskWrapperFunc(Logger& log) {
  return [&log](std::string name, std::function<void()> task) {
    std::vector<void*> spawningStack = stacktrace::Capture(1);
    std::thread([&log, spawningStack = std::move(spawningStack), name = std::move(name),
                 task = std::move(task)] {
      handleSpawnedFunction(log, spawningStack, name, task);
    }).detach();
  };
}

void HandlePanic(Logger& log, const std::string& taskName,
                 const std::vector<void*>* spawningStack) {
  const std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  std::string detail;
  std::vector<void*> failingStack;
  try {
    std::rethrow_exception(failure);
  } catch (const errors::FatalError& e) {
    detail = fmt::format("{} ({}:{})", e.Message(), e.Where().file_name(), e.Where().line());
    // Unwinding has already left the place of the failure; its stack was
    // recorded when the error was raised.
    failingStack = e.Stack();
  } catch (const std::exception& e) {
    detail = e.what();
    failingStack = stacktrace::Capture(0);
  } catch (...) {
    detail = "unknown exception";
    failingStack = stacktrace::Capture(0);
  }
  std::optional<std::vector<void*>> spawning;
  if (spawningStack != nullptr) spawning = *spawningStack;
  exitProcedure(log, fmt::format("Fatal error in task `{}`: {}", taskName, detail),
                std::move(failingStack), std::move(spawning));
}

void Exit(Logger& log, const std::string& reason) {
  exitProcedure(log, reason, std::nullopt, std::nullopt);
}

void SetExitHandlerTimeout(std::chrono::milliseconds timeout) { exitTimeoutMs = timeout.count(); }

}  // namespace util::panics
