/*
 * Kills a consensus process at random moments and checks that its database folder survives.
 * RunCrashSoak starts a child that inserts blocks through RunSoakChild until SIGKILL, then reopens
 * the same folder in its own process, compares the stored virtual UTXO set with a replay, adds
 * more blocks and closes. The folder carries over from round to round, so later rounds build on
 * what earlier kills left. Parent and child share only that folder and two output files beside it,
 * and they must never have the folder open together.
 */
#include "domain/consensus/testharness/crash_soak.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "domain/consensus/testharness/harness.h"

extern char** environ;

namespace domain::consensus::testharness {

namespace {

using util::errors::Error;
using util::errors::Result;

HarnessOptions soakOptions(const std::string& folder) {
  HarnessOptions options;
  options.backing = Backing::kTempFolder;
  options.databaseFolder = folder;
  options.withEvents = false;
  return options;
}

// One block on the virtual, spending up to two of the wallet's outputs into
// two each, or, every fourth time, two blocks built on the same virtual so
// that the DAG has more than one tip and later blocks merge.
Result<int> insertSome(Harness& h, std::mt19937_64& random) {
  QEL_ASSIGN_OR_RETURN(auto spendable, h.Spendable());
  std::vector<std::shared_ptr<DomainTransaction>> transactions;
  // Outputs are taken in pairs, and a skipped pair is not tried again in this call. With five
  // outputs the pairs are (0,1) and (2,3), and the fifth stays unspent. Writing the bound as i + 1
  // < size also keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < spendable.size() && transactions.size() < 2; i += 2) {
    if (random() % 3 == 0) continue;
    transactions.push_back(
        std::make_shared<DomainTransaction>(h.Spend({spendable[i], spendable[i + 1]}, 2, 1000)));
  }
  if (random() % 4 == 0) {
    QEL_ASSIGN_OR_RETURN(auto wide, h.BuildWide({transactions, {}}));
    for (const auto& block : wide) QEL_RETURN_IF_ERROR(h.Insert(block));
    return 2;
  }
  QEL_RETURN_IF_ERROR(h.MineAndInsert(transactions));
  return 1;
}

// startChild hands one out only after a successful spawn, so the pid of 0, which would make kill
// signal the whole process group, never reaches it.
struct child {
  pid_t pid = 0;
  std::string out;
  std::string err;
};

Result<child> startChild(const SoakOptions& options, std::uint64_t seed) {
  child c;
  c.out = options.folder + ".child-out";
  c.err = options.folder + ".child-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated at each start, so the count read after the kill belongs to this round alone.
  posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{options.childProgram, "child", options.folder,
                                std::to_string(seed)};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc =
      posix_spawn(&c.pid, options.childProgram.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::New("cannot start " + options.childProgram);
  return c;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last count the child wrote.
std::uint64_t lastCount(const std::string& out) {
  std::istringstream lines(out);
  std::uint64_t last = 0;
  for (std::string line; std::getline(lines, line);) {
    // The number starts after the nine characters of "inserted ", so "inserted 12" gives 12.
    // Without such a line the result is 0, as when the kill lands during the opening.
    if (line.rfind("inserted ", 0) == 0) last = std::strtoull(line.c_str() + 9, nullptr, 10);
  }
  return last;
}

// The counters are named as seen from b, the message as seen from a, which is why they are passed
// swapped: an outpoint found only in the replay is reported as missing from the stored set. When
// just the entry of a shared outpoint differs, the sets are unequal although both counts are 0.
bool sameSets(const UTXOMap& a, const UTXOMap& b, std::string& why) {
  if (a == b) return true;
  std::size_t missing = 0;
  std::size_t extra = 0;
  for (const auto& [outpoint, value] : a) {
    if (b.count(outpoint) == 0) ++missing;
  }
  for (const auto& [outpoint, value] : b) {
    if (a.count(outpoint) == 0) ++extra;
  }
  why = util::errors::Sprintf(
      "the virtual UTXO set (%d entries) differs from its replay (%d): "
      "%d missing, %d extra",
      a.size(), b.size(), extra, missing);
  return false;
}

}  // namespace

Result<SoakFigures> RunCrashSoak(const SoakOptions& options) {
  SoakFigures figures;
  std::mt19937_64 random(options.seed);
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  const auto fail = [&](int round, const std::string& what) {
    figures.failures.push_back(util::errors::Sprintf("round %d: %s", round, what));
  };
  for (int round = 1; round <= options.rounds; ++round) {
    ++figures.rounds;
    // Each round gets its own child seed: with seed 1, round 2 uses 1000005. A failed spawn ends
    // the whole run with an error instead of being listed among the failures.
    QEL_ASSIGN_OR_RETURN(
        child c, startChild(options, options.seed * 1000003 + static_cast<std::uint64_t>(round)));
    // Now and then the kill lands while the child is still opening the
    // folder (its own start-up check after the last kill included).
    const int life =
        random() % 5 == 0
            ? static_cast<int>(random() % 150)
            : static_cast<int>(random() % static_cast<std::uint64_t>(options.maxLifeMilliseconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(life));
    // The child has not been waited for yet, so its pid cannot have been reused, even if it has
    // already exited.
    kill(c.pid, SIGKILL);
    int status = 0;
    // Repeats when a signal interrupts the wait. The child must be gone before its output is read
    // and the folder is opened again.
    while (waitpid(c.pid, &status, 0) < 0) {
    }
    // A lower bound: a kill between an insert and its printed line leaves those blocks uncounted.
    figures.childBlocks += lastCount(readFile(c.out));
    // The child has no normal end, so any status other than death by SIGKILL means that it failed
    // or crashed by itself.
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      fail(round, "the child ended before the kill: " + readFile(c.err));
    }

    HarnessOptions reopen = soakOptions(options.folder);
    std::vector<std::string> warnings;
    reopen.databaseWarnings = [&](const std::string& line) { warnings.push_back(line); };
    auto opened = Harness::Open(reopen);
    for (const auto& line : warnings) {
      if (line.rfind("LevelDB corruption detected", 0) == 0) {
        ++figures.damageWarnings;
        fail(round, line);
      }
    }
    if (!opened.has_value()) {
      fail(round, "the reopen failed: " + opened.error().Message());
      // Later rounds would use the same folder, so the run stops here, still removing the output
      // files and returning the figures.
      break;
    }
    ++figures.reopened;
    Harness& h = **opened;
    std::string why;
    // All three reads come before the new inserts, so they judge the state the kill left behind.
    auto checked = h.CheckStoredState();
    auto stored = h.VirtualUTXOSet();
    auto replayed = h.ReplayFromPruningPoint();
    if (!checked.has_value()) {
      fail(round, checked.error().Message());
    } else if (!stored.has_value() || !replayed.has_value()) {
      fail(round, "cannot read or replay the virtual UTXO set: " +
                      (stored.has_value() ? replayed.error() : stored.error()).Message());
    } else if (!sameSets(*stored, *replayed, why)) {
      fail(round, why);
    } else {
      ++figures.consistent;
    }
    bool extended = true;
    // insertSome may add two blocks at once, so a target of 3 can end at 4.
    for (int added = 0; added < options.blocksAfterReopen && extended;) {
      auto inserted = insertSome(h, random);
      if (!inserted.has_value()) {
        fail(round, "cannot insert after the reopen: " + inserted.error().Message());
        extended = false;
      } else {
        added += *inserted;
      }
    }
    if (extended) ++figures.extended;
    // The next round's child opens this folder, so it has to be released first.
    if (auto closed = h.Close(); !closed.has_value()) {
      fail(round, "cannot close: " + closed.error().Message());
    }
    if (options.progress) {
      options.progress(util::errors::Sprintf(
          "round %d: child lived %d ms, %d blocks so far; reopened %d, consistent %d, extended %d",
          round, life, figures.childBlocks, figures.reopened, figures.consistent,
          figures.extended));
    }
  }
  std::filesystem::remove(options.folder + ".child-out", ec);
  std::filesystem::remove(options.folder + ".child-err", ec);
  return figures;
}

int RunSoakChild(const std::string& folder, std::uint64_t seed) {
  auto opened = Harness::Open(soakOptions(folder));
  if (!opened.has_value()) {
    std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), opened.error().Message().c_str());
    return 1;
  }
  Harness& h = **opened;
  std::mt19937_64 random(seed);
  std::uint64_t inserted = 0;
  for (;;) {
    auto added = insertSome(h, random);
    if (!added.has_value()) {
      std::fprintf(stderr, "cannot insert: %s\n", added.error().Message().c_str());
      return 1;
    }
    inserted += static_cast<std::uint64_t>(*added);
    std::printf("inserted %llu\n", static_cast<unsigned long long>(inserted));
    // SIGKILL leaves no chance to flush, and output to a file is buffered, so without this the
    // parent would miss counts.
    std::fflush(stdout);
  }
}

}  // namespace domain::consensus::testharness
