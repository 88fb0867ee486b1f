// The crash soak as a program: "child <folder> <seed>" is the process the
// soak kills; "run <folder> <rounds> [seed]" runs the soak with this program
// as its child and prints its figures.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain/consensus/testharness/crash_soak.h"

namespace th = domain::consensus::testharness;

// Picks the mode by the first argument and the argument count, so a known mode with the wrong
// number of arguments falls through to the usage text and exit code 2. A run exits with 0 only
// when no round left a failure line. It exits with 1 when a round failed or when RunCrashSoak
// itself returned an error, which goes to standard error.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "child" && argc == 4) {
    return th::RunSoakChild(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (mode == "run" && (argc == 4 || argc == 5)) {
    th::SoakOptions options;
    options.childProgram = "/proc/self/exe";
    char self[4096];
    // readlink writes no terminating zero, so the path is taken by the returned length. When the
    // call fails, the /proc link set above stays as the child program.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) options.childProgram.assign(self, static_cast<size_t>(n));
    options.folder = argv[2];
    options.rounds = std::atoi(argv[3]);
    options.seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
    options.progress = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    auto figures = th::RunCrashSoak(options);
    if (!figures.has_value()) {
      std::fprintf(stderr, "%s\n", figures.error().Message().c_str());
      return 1;
    }
    for (const auto& failure : figures->failures) std::printf("FAILED %s\n", failure.c_str());
    std::printf(
        "rounds %d, reopened %d, consistent %d, extended %d, damage warnings %d, blocks inserted "
        "by the children %llu\n",
        figures->rounds, figures->reopened, figures->consistent, figures->extended,
        figures->damageWarnings, static_cast<unsigned long long>(figures->childBlocks));
    return figures->failures.empty() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s child <folder> <seed> | run <folder> <rounds> [seed]\n", argv[0]);
  return 2;
}
