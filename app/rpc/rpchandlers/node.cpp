// The handlers that describe and steer the node itself: GetInfo,
// GetCurrentNetwork, ShutDown and ResolveFinalityConflict.

#include <chrono>
#include <memory>
#include <thread>

#include "app/appmessage/rpc_messages.h"
#include "app/protocol/manager.h"
#include "app/rpc/rpccontext/log.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "app/rpc/rpchandlers/saferpc.h"
#include "domain/domain.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "version/version.h"

namespace app::rpc::rpchandlers {

// Collects a summary of the node from the consensus, the mining manager, the network adapter and
// the configuration. Only the sync query can fail, and its error leaves the handler instead of
// going into the response.
HandlerResult HandleGetInfo(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                            const appmessage::MessagePtr&) {
  QEL_ASSIGN_OR_RETURN(const bool nearlySynced, context.Domain->Consensus()->IsNearlySynced());
  // The same rule as for block templates: without peers the node is never reported as synced.
  const bool isSynced = nearlySynced && context.ProtocolManager->Context().HasPeers();
  // Orphans are not counted, so this number can be lower than the length of a GetMempoolEntries
  // answer that includes them.
  const std::uint64_t mempoolSize =
      context.Domain->MiningManager().TransactionCount(/*includeTransactionPool=*/true,
                                                       /*includeOrphanPool=*/false);
  return appmessage::MessagePtr(appmessage::NewGetInfoResponseMessage(
      context.NetAdapter->ID().String(), mempoolSize, version::Version(),
      context.Config.Flags->UTXOIndex, isSynced));
}

HandlerResult HandleGetCurrentNetwork(rpccontext::Context& context,
                                      const std::shared_ptr<router::Router>&,
                                      const appmessage::MessagePtr&) {
  return appmessage::MessagePtr(
      appmessage::NewGetCurrentNetworkResponseMessage(context.Config.NetParams().Net.String()));
}

// Answers at once and leaves the actual stop to a spawned task. In safe RPC mode it is refused
// before anything is logged or scheduled.
HandlerResult HandleShutDown(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                             const appmessage::MessagePtr&) {
  if (auto refused =
          refuseInSafeRPCMode<appmessage::ShutDownResponseMessage>(context, "ShutDown")) {
    return refused;
  }
  rpccontext::Log().Warn("ShutDown RPC called.");
  // The pause lets the answer reach the client before the node stops.
  rpccontext::Spawn()("HandleShutDown-pauseAndShutDown", [signal = context.ShutDownChan] {
    // The wait happens in the spawned task, not in the handler. Sleeping in the handler would hold
    // back the very answer the pause is meant for.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The signal was copied into the lambda, so the task does not touch the handler's context
    // after the handler has returned.
    signal->Fire();
  });
  return appmessage::MessagePtr(appmessage::NewShutDownResponseMessage());
}

HandlerResult HandleResolveFinalityConflict(rpccontext::Context& context,
                                            const std::shared_ptr<router::Router>&,
                                            const appmessage::MessagePtr&) {
  // The safe mode check comes first, so such a node gives its own refusal and never reaches the
  // answer below.
  if (auto refused = refuseInSafeRPCMode<appmessage::ResolveFinalityConflictResponseMessage>(
          context, "ResolveFinalityConflict")) {
    return refused;
  }
  auto response = appmessage::NewResolveFinalityConflictResponseMessage();
  // The error sits in a normal response, so the call succeeds as far as the server is concerned
  // and the client gets the text.
  response->Error = appmessage::RPCError{kNotImplemented};
  return appmessage::MessagePtr(std::move(response));
}

}  // namespace app::rpc::rpchandlers
