#pragma once

// The crash soak of a consensus on disk: a child process inserts blocks with
// spends through the factory and is killed with SIGKILL at a random moment,
// sometimes while it is still opening the database; the parent then opens
// the folder as a node would, checks it as the start-up check does, replays
// the virtual UTXO set from the pruning point's set and the selected chain's
// acceptance data, and inserts a few more blocks, round after round on the
// same folder. Test-only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace domain::consensus::testharness {

struct SoakOptions {
  // The program that runs RunSoakChild when given the arguments "child
  // <folder> <seed>".
  std::string childProgram;
  // The database folder, made when missing; kept afterwards.
  std::string folder;
  int rounds = 20;
  std::uint64_t seed = 1;
  // The child is killed after a random wait of up to this long.
  int maxLifeMilliseconds = 1500;
  // Blocks the parent inserts after each reopen.
  int blocksAfterReopen = 5;
  // Told of each round's outcome, for progress.
  std::function<void(const std::string&)> progress;
};

struct SoakFigures {
  int rounds = 0;
  // Opened through the factory after the kill (its start-up check included).
  int reopened = 0;
  // Passed the start-up check again and the replay of the virtual UTXO set.
  int consistent = 0;
  // Took the further blocks.
  int extended = 0;
  // Opens that reported damage ("LevelDB corruption detected").
  int damageWarnings = 0;
  // The blocks the children inserted, as they reported them.
  std::uint64_t childBlocks = 0;
  // What went wrong, one line per failed round.
  std::vector<std::string> failures;
};

// Runs the rounds; stops early when a folder can no longer be opened.
util::errors::Result<SoakFigures> RunCrashSoak(const SoakOptions& options);

// The child: opens the folder and inserts blocks with spends until killed,
// writing the count of inserted blocks to standard output after each one.
// Returns (as a process exit code) only on an error, which it prints.
int RunSoakChild(const std::string& folder, std::uint64_t seed);

}  // namespace domain::consensus::testharness
