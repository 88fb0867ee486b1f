#pragma once

// The command line's calls to the wallet daemon: each one under a deadline,
// a failed call turned into the error the command prints.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmd/qelwallet/daemon/client/client.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet {

// How long a daemon call may take, counted from its context's making.
inline constexpr std::chrono::minutes kDaemonCallTimeout{2};

// A context whose deadline is `deadline`: a context serves one call only,
// so calls that share a deadline each take one made with the same time.
std::unique_ptr<grpc::ClientContext> contextWithDeadline(
    std::chrono::system_clock::time_point deadline);

// A context for one call, its deadline kDaemonCallTimeout from now.
std::unique_ptr<grpc::ClientContext> newCallContext();

// The error of a failed call: "rpc error: code = %s desc = %s", the status
// message being the daemon's own error text.
util::errors::Error callError(const grpc::Status& status);

// Connects to the daemon and closes the connection when it goes.
class daemonConnection {
 public:
  static util::errors::Result<std::unique_ptr<daemonConnection>> Connect(
      const std::string& address);
  ~daemonConnection() { connection_.TearDown(); }
  daemonConnection(const daemonConnection&) = delete;
  daemonConnection& operator=(const daemonConnection&) = delete;

  ::qelwalletd::qelwalletd::Stub& Client() { return *connection_.Client(); }

 private:
  explicit daemonConnection(daemon::client::Connection connection)
      : connection_(std::move(connection)) {}
  daemon::client::Connection connection_;
};

}  // namespace cmd::qelwallet
