// Runs the profiler endpoint in a process of its own, so that its command
// line is the one a test chose:
//
//   profiling_test_helper PORT [ARGS...]
//
// Logs to standard output at every level and stays up for a minute at most.

#include <chrono>
#include <thread>

#include "infrastructure/logger/logger.h"
#include "util/profiling/profiling.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  infrastructure::logger::InitLogStdout(infrastructure::logger::LevelTrace);
  auto& log = infrastructure::logger::RegisterSubSystem("PROF");
  log.SetLevel(infrastructure::logger::LevelInfo);
  util::profiling::Start(argv[1], log);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
