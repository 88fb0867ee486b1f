#pragma once

// The command-line program's connection to the wallet daemon.

#include <memory>
#include <string>

#include "qelwalletd.grpc.pb.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::daemon::client {

// The text of a dial that found no daemon within the dial's deadline.
inline constexpr const char* kDaemonNotRunning =
    "qelwallet daemon is not running, start it with `qelwallet start-daemon`";

// The service client and the connection under it.
class Connection {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel,
             std::unique_ptr<::qelwalletd::qelwalletd::Stub> stub)
      : channel_(std::move(channel)), stub_(std::move(stub)) {}
  // Null after TearDown.
  ::qelwalletd::qelwalletd::Stub* Client() const { return stub_.get(); }
  // Closes the connection; later calls do nothing.
  void TearDown() {
    stub_.reset();
    channel_.reset();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::qelwalletd::qelwalletd::Stub> stub_;
};

// Dials `address` (host and port) over plaintext, waiting at most 1 s for
// the connection to be ready. Every call on it accepts responses of up to
// 100,000,000 bytes. Error: kDaemonNotRunning when the second passes; on a
// failure nothing stays open.
util::errors::Result<Connection> Connect(const std::string& address);

}  // namespace cmd::qelwallet::daemon::client
