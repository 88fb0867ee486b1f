#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/logger/logger.h"
#include "util/mstime/duration.h"

namespace infrastructure::logger {
namespace {

[[noreturn]] void failStartUp(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fflush(stdout);
  std::exit(1);
}

void addLogFile(const std::string& path, Level level, std::uint64_t thresholdKB,
                std::uint32_t maxRolls) {
  auto added = BackendLog().AddLogFileWithCustomRotator(path, level, thresholdKB, maxRolls);
  if (!added) {
    failStartUp(util::errors::Sprintf("Error adding log file %s as log rotator for level %s: %s",
                                      path, std::string(level.String()), added.error().Message()));
  }
}

}  // namespace

void InitLog(const std::string& logFile, const std::string& errLogFile) {
  addLogFile(logFile, LevelTrace, 280000, 64);
  addLogFile(errLogFile, LevelWarn, defaultThresholdKB, defaultMaxRolls);
  InitLogStdout(LevelInfo);
}

void InitLogStdout(Level level) {
  if (auto added = BackendLog().AddLogWriter(NewStdoutWriter(), level); !added) {
    failStartUp(util::errors::Sprintf("Error adding stdout to the loggerfor level %s: %s",
                                      std::string(level.String()), added.error().Message()));
  }
  if (auto ran = BackendLog().Run(); !ran) {
    failStartUp(util::errors::Sprintf("Error starting the logger: %s ", ran.error().Message()));
  }
}

std::function<void()> LogAndMeasureExecutionTime(Logger& log, std::string_view name) {
  // Hot paths measure themselves on every call: without a trace log they pay
  // for no name, closure or formatted duration.
  if (LevelTrace < log.Level()) return [] {};
  log.Tracef("%s start", name);
  const auto start = std::chrono::steady_clock::now();
  return [&log, name = std::string(name), start] {
    const auto took = std::chrono::duration_cast<util::mstime::Duration>(
        std::chrono::steady_clock::now() - start);
    log.Tracef("%s end. Took: %s", name, util::mstime::FormatDuration(took));
  };
}

void LogMemoryStats(Logger& log, std::string name) {
  log.Debug(LogClosure([name = std::move(name)] {
    const struct mallinfo2 info = mallinfo2();
    // In use: blocks handed out from the heaps plus blocks mapped on their
    // own. Held from the system: the heaps and the mapped blocks (what the
    // allocator returns leaves these figures).
    const std::size_t used = info.uordblks + info.hblkhd;
    const std::size_t total = info.arena + info.hblkhd;
    return util::errors::Sprintf("%s: used memory: %d bytes, total: %d bytes", name, used, total);
  }));
}

}  // namespace infrastructure::logger
