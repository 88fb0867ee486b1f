#pragma once

// Test support for runs of the whole system on one machine: the wallet
// (its command line and its daemon) and the test miner as a user runs
// them, beside the node fixture of test/functional.
//
// Each program is a real process on free loopback ports and temporary
// folders; every wait has a deadline and every failure carries the output
// of the program that failed. Daemons and miners are ended by their own PID
// only, and killed by their handles when a test stops early.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test/functional/node.h"
#include "util/errors/errors.h"
#include "util/testutil/process.h"

namespace test::e2e {

using namespace std::chrono_literals;
using functional::CtlResult;

// The programs of this build, and the run command in the source tree.
const std::string& QelwalletPath();
const std::string& TestminerPath();
const std::string& RunScriptPath();
const std::string& BuildDir();

// Runs `path` with `args` and `stdinText` (none: /dev/null), `env` added to
// the environment, and waits for its end. Error: it could not start or did
// not end by the deadline (it is killed).
util::errors::Result<CtlResult> RunToEnd(const std::string& path, std::vector<std::string> args,
                                         std::optional<std::string> stdinText = std::nullopt,
                                         std::chrono::milliseconds deadline = 60s,
                                         std::vector<std::string> env = {});

// What a run printed, labelled, for a failure message.
std::string Describe(const CtlResult& run);
// Ok when the run exited with 0; else an error naming `what` with its
// output.
util::errors::Result<void> Succeeded(const util::errors::Result<CtlResult>& run,
                                     const std::string& what);

// Calls `check` every `period` until it returns true, at most until the
// deadline. `check` may fill `last` with what it saw, for the error.
util::errors::Result<void> WaitUntil(const std::string& what, std::chrono::milliseconds deadline,
                                     const std::function<bool(std::string& last)>& check,
                                     std::chrono::milliseconds period = 200ms);

// True when no process `pid` runs `comm` any more: it ended and was reaped,
// or the PID now belongs to another program (a zombie still counts as
// running, since nobody has reaped it).
bool Gone(pid_t pid, const std::string& comm);
// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> ChildrenOf(pid_t parent);

// Whole coins in Teph.
inline constexpr std::uint64_t kTephPerCoin = 100'000'000;

struct Balance {
  std::uint64_t available = 0;  // in Teph
  std::uint64_t pending = 0;
  std::uint64_t Total() const { return available + pending; }
};

// The two amounts of `qelwallet balance`'s total line. Error: no such line.
util::errors::Result<Balance> ParseBalance(const std::string& out);

// A wallet: its keys file, its password (given on standard input only) and,
// once started, its daemon on a free loopback port.
class Wallet {
 public:
  // Creates a wallet of one new mnemonic in `dir`/`name`.json, the password
  // typed twice on standard input.
  static util::errors::Result<std::unique_ptr<Wallet>> Create(const std::string& dir,
                                                              const std::string& name,
                                                              const std::string& password);
  // Creates a wallet of `mnemonic` (typed in, then the password twice),
  // whose cosigners' extended public keys are `cosignerKeys` (typed in
  // after the password; none: a wallet of one key), needing
  // `minSignatures` signatures.
  static util::errors::Result<std::unique_ptr<Wallet>> CreateImported(
      const std::string& dir, const std::string& name, const std::string& password,
      const std::string& mnemonic, const std::vector<std::string>& cosignerKeys = {},
      std::uint32_t minSignatures = 1);

  ~Wallet();
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  const std::string& KeysFile() const { return keysFile_; }
  const std::string& Password() const { return password_; }
  const std::string& DaemonAddress() const { return daemonAddress_; }

  // Starts the daemon against the node's RPC address and waits until it
  // has synced (show-addresses answers). Error with the daemon's output.
  util::errors::Result<void> StartDaemon(const std::string& rpcAddress,
                                         std::chrono::milliseconds deadline = 60s);
  // Sends SIGINT to the daemon and waits for its exit.
  util::errors::Result<util::testutil::ExitStatus> StopDaemon(
      std::chrono::milliseconds deadline = 30s);
  util::testutil::Process* Daemon() { return daemon_.get(); }
  std::string DaemonLog() const;

  // Runs `qelwallet <sub-command> --simnet` with `args`; the daemon's
  // address is added for the commands that talk to it and the keys file for
  // those that read it. `stdinText`: none gives /dev/null.
  util::errors::Result<CtlResult> Run(const std::string& subCommand, std::vector<std::string> args,
                                      std::optional<std::string> stdinText = std::nullopt,
                                      std::chrono::milliseconds deadline = 60s) const;
  // The same for commands that sign: the password on standard input.
  util::errors::Result<CtlResult> RunWithPassword(const std::string& subCommand,
                                                  std::vector<std::string> args) const;

  // A new address from the daemon.
  util::errors::Result<std::string> NewAddress() const;
  // The daemon's total balance.
  util::errors::Result<Balance> GetBalance() const;
  // Waits until `accept` holds for the balance. Error: the deadline passed,
  // with the last balance and the daemon's log.
  util::errors::Result<Balance> WaitForBalance(const std::string& what,
                                               const std::function<bool(const Balance&)>& accept,
                                               std::chrono::milliseconds deadline = 60s) const;
  // Sends `coins` to `address` and returns the transaction IDs sent.
  util::errors::Result<std::vector<std::string>> Send(const std::string& address,
                                                      const std::string& coins) const;

 private:
  Wallet() = default;
  static util::errors::Result<std::unique_ptr<Wallet>> create(const std::string& dir,
                                                              const std::string& name,
                                                              const std::string& password,
                                                              std::vector<std::string> args,
                                                              const std::string& stdinText);

  std::string keysFile_;
  std::string password_;
  std::string daemonAddress_;
  std::unique_ptr<util::testutil::Process> daemon_;
};

// Runs the test miner against `rpcAddress` for `blocks` blocks paying
// `address`, and waits for its end. Error with its output.
util::errors::Result<void> Mine(const std::string& rpcAddress, const std::string& address,
                                std::uint64_t blocks, std::chrono::milliseconds deadline = 120s);

// The test miner mining without end at a steady pace, stopped and started
// again on request: blocks keep coming so that the nodes stay nearly
// synced, and a pause keeps a transaction in the mempools long enough to
// be seen there.
class SteadyMiner {
 public:
  SteadyMiner(std::string rpcAddress, std::string address, std::chrono::milliseconds interval)
      : rpcAddress_(std::move(rpcAddress)), address_(std::move(address)), interval_(interval) {}
  ~SteadyMiner();

  // Starts the miner and waits for its first block.
  util::errors::Result<void> Start();
  // Stops it (SIGINT, waits for the exit with code 0).
  util::errors::Result<void> Pause();
  bool Running() const;
  // The blocks the current run printed so far.
  std::size_t Mined() const;
  std::string Output() const;

 private:
  std::string rpcAddress_;
  std::string address_;
  std::chrono::milliseconds interval_;
  std::unique_ptr<util::testutil::Process> process_;
};

}  // namespace test::e2e
