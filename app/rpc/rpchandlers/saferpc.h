#pragma once

// The refusal of a state-changing command while the node runs with
// --saferpc: a warning in the log and the command's own response carrying
// the refusal, nothing else done.

#include <memory>
#include <string>

#include "app/appmessage/message.h"
#include "app/rpc/rpccontext/context.h"
#include "app/rpc/rpccontext/log.h"

namespace app::rpc::rpchandlers {

// Null when the node does not run in safe RPC mode.
template <typename Response>
appmessage::MessagePtr refuseInSafeRPCMode(rpccontext::Context& context, const char* command) {
  if (!context.Config.Flags->SafeRPC) return nullptr;
  rpccontext::Log().Warnf("%s RPC command called while node in safe RPC mode -- ignoring.",
                          command);
  auto response = std::make_shared<Response>();
  response->Error =
      appmessage::RPCErrorf("%s RPC command called while node in safe RPC mode", command);
  return response;
}

}  // namespace app::rpc::rpchandlers
