// Runs the node's configuration loading with the real log start, in a home
// folder named by QEL_TEST_HOME (never the real one), and reports how it ended: exit code 0 and
// "loaded" on success, exit code 1 and the error on failure.

#include <cstdlib>
#include <iostream>

#include "infrastructure/config/config.h"

int main(int argc, char** argv) {
  auto env = infrastructure::config::processEnvironment(argc, argv);
  const char* home = std::getenv("QEL_TEST_HOME");
  if (home == nullptr) return 2;
  env.defaultAppDir = std::string(home) + "/.qel";
  auto cfg = infrastructure::config::loadConfigOrExit(env);
  if (!cfg) {
    std::cerr << cfg.error().Message() << "\n";
    return 1;
  }
  std::cout << "loaded " << (*cfg)->Flags->AppDir << "\n";
  return 0;
}
