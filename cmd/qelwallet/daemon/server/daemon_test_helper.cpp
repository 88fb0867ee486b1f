// Test program: runs the wallet daemon on the simulation network with the
// options of the wallet's start-daemon command, as "--name=value":
// --listen, --rpcserver, --keys-file, --profile, --wait-timeout, and
// --logdir, the folder of the two log files.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "cmd/qelwallet/daemon/server/server.h"
#include "infrastructure/os/signal/signal.h"

int main(int argc, char** argv) {
  if (auto blocked = infrastructure::os::signal::BlockShutdownSignals(); !blocked) {
    std::cerr << blocked.error().Message() << "\n";
    return 1;
  }
  std::string listen = "localhost:8082";
  std::string rpcServer = "localhost";
  std::string keysFile;
  std::string profile;
  std::string logDir = ".";
  std::uint32_t timeout = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
    if (name == "--listen") {
      listen = value;
    } else if (name == "--rpcserver") {
      rpcServer = value;
    } else if (name == "--keys-file") {
      keysFile = value;
    } else if (name == "--profile") {
      profile = value;
    } else if (name == "--wait-timeout") {
      timeout = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (name == "--logdir") {
      logDir = value;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  auto result = cmd::qelwallet::daemon::server::StartWithLogFiles(
      domain::dagconfig::SimnetParams(), listen, rpcServer, keysFile, profile, timeout,
      logDir + "/daemon.log", logDir + "/daemon_err.log");
  if (!result) {
    std::cerr << result.error().Message() << "\n" << std::flush;
    std::_Exit(1);
  }
  std::cout << "daemon stopped" << std::endl;
  // The synchronisation task and the gRPC threads still run: the process
  // ends without running destructors under them.
  std::_Exit(0);
}
