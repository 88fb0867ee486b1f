#pragma once

// Test support: the wallet's programs beside a real veltad, as a user runs
// them. A wallet daemon is `qelwallet start-daemon` on a free loopback port
// with a home folder of the test's own; the command line is one qelwallet
// process per command; blocks come from testminer processes. Every wait has
// a deadline, every failure carries the outputs of the processes involved,
// and each process is ended by its own PID only.

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qelwallet/daemon/client/client.h"
#include "qelwalletd.grpc.pb.h"
#include "test/functional/node.h"
#include "util/errors/errors.h"
#include "util/testutil/process.h"

namespace test::functional {

// The qelwallet and testminer programs of this build.
const std::string& QelwalletPath();
const std::string& TestminerPath();

// Runs qelwallet with `args` and `stdinText` (none: /dev/null), HOME set to
// `home`, and waits for it to end. Error: it could not start or did not end
// by the deadline (it is killed).
util::errors::Result<CtlResult> RunWallet(const std::vector<std::string>& args,
                                          const std::string& home,
                                          std::optional<std::string> stdinText = std::nullopt,
                                          std::chrono::milliseconds deadline = 60s);

// Makes a simnet keys file at `keysFile` from `mnemonic` with `create
// --import`, encrypted under `password`; `extra` options are added and
// `extraStdin` follows the mnemonic's line (the cosigners' keys of a
// multisig wallet). Error: create failed, with its output.
util::errors::Result<CtlResult> CreateKeysFile(const std::string& home, const std::string& keysFile,
                                               const std::string& mnemonic,
                                               const std::string& password,
                                               const std::vector<std::string>& extra = {},
                                               const std::string& extraStdin = "");

// Mines `blocks` blocks on `node` paying `payAddress` with one testminer run,
// and waits for its exit. Error: the run failed or passed the deadline, with
// the miner's output and the node's log.
util::errors::Result<void> Mine(const Node& node, const std::string& payAddress,
                                std::uint64_t blocks, std::chrono::milliseconds deadline = 120s);

struct WalletDaemonOptions {
  std::string keysFile;
  // The node's RPC address, given to --rpcserver.
  std::string rpcServer;
  // HOME of the daemon (its log folder lies under it).
  std::string home;
  std::vector<std::string> extraArgs;
  // True: Start returns once the daemon logs "Wallet is synced, ready for
  // queries". False: at once, for a daemon that is to fail.
  bool waitSynced = true;
  std::chrono::milliseconds readyDeadline = 60s;
};

class WalletDaemon {
 public:
  // Starts `qelwallet start-daemon --simnet` listening on a free loopback
  // port. A daemon whose port was taken before it bound it is started once
  // more on a new one. Errors carry the daemon's output.
  static util::errors::Result<std::unique_ptr<WalletDaemon>> Start(WalletDaemonOptions options);

  ~WalletDaemon();
  WalletDaemon(const WalletDaemon&) = delete;
  WalletDaemon& operator=(const WalletDaemon&) = delete;

  // "127.0.0.1:port", for the command line's --daemonaddress.
  const std::string& Address() const { return address_; }
  const std::string& KeysFile() const { return options_.keysFile; }
  util::testutil::Process& Process() { return *process_; }
  std::string Log() const { return process_->Output(); }
  util::errors::Result<std::string> WaitForLog(const std::string& pattern,
                                               std::chrono::milliseconds deadline = 30s);

  // The daemon's service, connected on first use. Each call takes a context
  // from CallContext.
  util::errors::Result<::qelwalletd::qelwalletd::Stub*> Client();
  static std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::milliseconds deadline = 60s);

  // The typed calls the tests make most; a failed call is an error with the
  // status text and the daemon's output.
  util::errors::Result<::qelwalletd::GetBalanceResponse> GetBalance();
  util::errors::Result<std::string> NewAddress();
  util::errors::Result<std::vector<std::string>> ShowAddresses();
  util::errors::Result<::qelwalletd::SendResponse> Send(const ::qelwalletd::SendRequest& request);

  // Polls GetBalance every 100 ms until `done` holds for an answer, and
  // returns that answer. Error: the deadline passed (with the last answer
  // and the daemon's output).
  util::errors::Result<::qelwalletd::GetBalanceResponse> WaitForBalance(
      const std::function<bool(const ::qelwalletd::GetBalanceResponse&)>& done,
      std::chrono::milliseconds deadline = 30s);

  // Runs qelwallet with `args` then `-d Address()`, in this daemon's home.
  util::errors::Result<CtlResult> Run(std::vector<std::string> args,
                                      std::optional<std::string> stdinText = std::nullopt) const;

  util::errors::Result<util::testutil::ExitStatus> Stop(int sig = SIGINT,
                                                        std::chrono::milliseconds deadline = 30s);
  util::errors::Result<util::testutil::ExitStatus> WaitExit(
      std::chrono::milliseconds deadline = 30s);

 private:
  WalletDaemon() = default;
  util::errors::Error withLog(const util::errors::Error& err) const;

  WalletDaemonOptions options_;
  std::string address_;
  std::unique_ptr<util::testutil::Process> process_;
  std::optional<cmd::qelwallet::daemon::client::Connection> connection_;
};

}  // namespace test::functional
