/*
 * Opens a plaintext gRPC channel to the daemon, waits for it to become ready, and only then builds
 * the stub that the returned Connection owns along with it.
 */
#include "cmd/qelwallet/daemon/client/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

namespace cmd::qelwallet::daemon::client {

namespace {
constexpr int kMaxReceivedMessageSize = 100'000'000;
constexpr std::chrono::seconds kDialTimeout{1};
}  // namespace

util::errors::Result<Connection> Connect(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceivedMessageSize);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    return util::errors::Error::Newf("cannot dial %s", address);
  }
  const auto deadline = std::chrono::system_clock::now() + kDialTimeout;
  // Creating a channel does not connect it; this wait starts the dial, so an unreachable daemon
  // fails here.
  if (!channel->WaitForConnected(deadline)) {
    return util::errors::Error::Newf("%s", kDaemonNotRunning);
  }
  auto stub = ::qelwalletd::qelwalletd::NewStub(channel);
  return Connection(std::move(channel), std::move(stub));
}

}  // namespace cmd::qelwallet::daemon::client
