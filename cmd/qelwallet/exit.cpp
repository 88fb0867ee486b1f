#include "cmd/qelwallet/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace cmd::qelwallet {

void exitWith(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void printErrorAndExit(const std::string& message) {
  // A second task that fails at the same moment waits here for the process
  // to end, so that only one error is written.
  static std::mutex once;
  once.lock();
  std::cout.flush();
  std::cerr << message << "\n";
  exitWith(1);
}

void printErrorAndExit(const util::errors::Error& err) { printErrorAndExit(err.Message()); }

}  // namespace cmd::qelwallet
