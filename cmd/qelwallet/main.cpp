// qelwallet: the wallet's command line. One sub-command per run: the
// commands on the keys file and on transactions, the commands that talk to
// the wallet daemon, and start-daemon, which runs the daemon itself.

#include <google/protobuf/stubs/logging.h>

#include <exception>
#include <string>

#include "cmd/qelwallet/commands.h"
#include "cmd/qelwallet/config.h"
#include "cmd/qelwallet/daemon/server/server.h"
#include "cmd/qelwallet/exit.h"
#include "cmd/qelwallet/sweep.h"
#include "infrastructure/os/signal/signal.h"

namespace cmd::qelwallet {
namespace {

util::errors::Result<void> startDaemon(const startDaemonConfig& cfg) {
  // The daemon's interrupt listener reads SIGINT and SIGTERM from a
  // descriptor: they are blocked before the daemon starts its first thread.
  QEL_RETURN_IF_ERROR(infrastructure::os::signal::BlockShutdownSignals());
  // The password is accepted and not used: the daemon asks for none.
  return daemon::server::Start(cfg.Network.NetParams(), cfg.Listen, cfg.RPCServer, cfg.KeysFile,
                               cfg.Profile, cfg.Timeout);
}

util::errors::Result<void> dispatch(const std::string& name, const commandLine& cfg) {
  if (name == kCreateSubCmd) return create(cfg.create);
  if (name == kBalanceSubCmd) return balance(cfg.balance);
  if (name == kSendSubCmd) return send(cfg.send);
  if (name == kSweepSubCmd) return sweep(cfg.sweep);
  if (name == kCreateUnsignedTransactionSubCmd) {
    return createUnsignedTransaction(cfg.createUnsignedTransaction);
  }
  if (name == kSignSubCmd) return sign(cfg.sign);
  if (name == kBroadcastSubCmd) return broadcast(cfg.broadcast);
  if (name == kParseSubCmd) return parse(cfg.parse);
  if (name == kShowAddressesSubCmd) return showAddresses(cfg.showAddresses);
  if (name == kNewAddressSubCmd) return newAddress(cfg.newAddress);
  if (name == kDumpUnencryptedDataSubCmd) return dumpUnencryptedData(cfg.dumpUnencryptedData);
  if (name == kStartDaemonSubCmd) return startDaemon(cfg.startDaemon);
  return util::errors::Error::Newf("Unknown sub-command '%s'\n", name);
}

[[noreturn]] void run(int argc, char** argv) {
  // The library's own log lines would add to the one line of an error.
  google::protobuf::SetLogHandler(nullptr);
  static commandLine cfg;
  const std::string name = parseCommandLine(argc, argv, cfg);
  if (auto done = dispatch(name, cfg); !done) printErrorAndExit(done.error());
  exitWith(0);
}

}  // namespace
}  // namespace cmd::qelwallet

int main(int argc, char** argv) {
  try {
    cmd::qelwallet::run(argc, argv);
  } catch (const std::exception& e) {
    cmd::qelwallet::printErrorAndExit(e.what());
  } catch (...) {
    cmd::qelwallet::printErrorAndExit("unexpected failure");
  }
}
