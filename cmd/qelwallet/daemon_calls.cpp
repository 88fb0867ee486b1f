/*
 * Connects to the daemon, puts a time limit on calls to it and turns a failed status into an error
 * value. A command connects first, makes a new context for its call, and hands a status that is
 * not OK to callError.
 */
#include "cmd/qelwallet/daemon_calls.h"

#include "infrastructure/network/netadapter/server/grpcserver/status_names.h"

namespace cmd::qelwallet {

std::unique_ptr<grpc::ClientContext> contextWithDeadline(
    std::chrono::system_clock::time_point deadline) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(deadline);
  return context;
}

std::unique_ptr<grpc::ClientContext> newCallContext() {
  return contextWithDeadline(std::chrono::system_clock::now() + kDaemonCallTimeout);
}

util::errors::Error callError(const grpc::Status& status) {
  return util::errors::Error::Newf(
      "rpc error: code = %s desc = %s",
      infrastructure::network::netadapter::server::grpcserver::StatusCodeName(
          static_cast<int>(status.error_code())),
      status.error_message());
}

util::errors::Result<std::unique_ptr<daemonConnection>> daemonConnection::Connect(
    const std::string& address) {
  QEL_ASSIGN_OR_RETURN(auto connection, daemon::client::Connect(address));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<daemonConnection>(new daemonConnection(std::move(connection)));
}

}  // namespace cmd::qelwallet
