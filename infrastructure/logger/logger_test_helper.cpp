// Runs the process-wide logging set-up of a program, for the tests that need
// a process of their own: standard output, the node's log files, exit codes.
//
//   logger_test_helper init DIR   InitLog into DIR, one line per level, Close
//   logger_test_helper init-only PATH
//                                 InitLog with PATH as the log folder, nothing else

#include <cstdio>
#include <string>

#include "infrastructure/logger/logger.h"

using namespace infrastructure::logger;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  InitLog(dir + "/qel.log", dir + "/qel_err.log");
  if (mode == "init-only") return 0;
  if (auto set = ParseAndSetLogLevels("trace"); !set) return 3;
  Logger& log = RegisterSubSystem("PROT");
  log.Debugf("debug line %d", 1);
  log.Infof("info line %d", 2);
  log.Warnf("warn line %d", 3);
  log.Critical("critical", "line", 4);
  BackendLog().Close();
  std::printf("closed\n");
  return 0;
}
