// The subscription handlers: each changes the notification listener of the
// client's own connection, under the notification manager's write lock, and
// answers. The notifications themselves come from the RPC manager and the
// flow context's hooks.

#include <memory>
#include <utility>

#include "app/appmessage/rpc_messages.h"
#include "app/rpc/rpccontext/notificationmanager.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "app/rpc/rpchandlers/utxoindex.h"

namespace app::rpc::rpchandlers {

namespace {

// Puts an error into an otherwise default response and returns it as a success of the handler.
// Only the UTXO subscriptions use it. The plain ones go through subscribe, where the one possible
// failure is a missing listener, and that is returned as the handler's error.
template <typename Response>
HandlerResult refuse(appmessage::RPCError error) {
  auto response = std::make_shared<Response>();
  response->Error = std::move(error);
  return appmessage::MessagePtr(std::move(response));
}

// Runs `change` on the connection's listener and answers an empty Response.
// The listener exists for as long as the connection's requests are served,
// so a missing one is a failure inside the node.
template <typename Response, typename Change>
HandlerResult subscribe(rpccontext::Context& context, const std::shared_ptr<router::Router>& router,
                        Change change) {
  // The router stands for the client's connection and is the key to its listener, so a request can
  // only change the subscriptions of the connection it came in on.
  QEL_ASSIGN_OR_RETURN(auto listener, context.NotificationManager->Listener(router));
  // The listener is held in a local until the function returns, so the change is complete before
  // the answer is handed back. Since this runs under the manager's write lock, `change` should
  // stay short and must not ask the manager for a listener again.
  change(*listener);
  return appmessage::MessagePtr(std::make_shared<Response>());
}

// The UTXO subscriptions: the addresses, all or none of them, added to or
// removed from the connection's filter.
template <typename Response, typename Request, typename Apply>
HandlerResult changeUTXOSubscription(rpccontext::Context& context,
                                     const std::shared_ptr<router::Router>& router,
                                     const appmessage::MessagePtr& request, Apply apply) {
  // Checked before the addresses are read: without the index both UTXO requests get this same
  // refusal, whatever they contain.
  if (!context.UTXOIndex) return refuse<Response>({kUTXOIndexUnavailable});
  const auto& req = static_cast<const Request&>(*request);
  // The whole list is converted before anything is changed. If the third of five addresses is bad,
  // the first two are not applied either, and the filter stays as it was.
  auto addresses = rpccontext::ConvertAddressStringsToUTXOsChangedNotificationAddresses(
      req.Addresses, context.Config.NetParams());
  if (!addresses) {
    return refuse<Response>(
        appmessage::RPCErrorf("Parsing error: %s", addresses.error().Message()));
  }
  // Fetched only after parsing has succeeded, so a long address list is not parsed under the write
  // lock and a refused request does not touch the listener.
  QEL_ASSIGN_OR_RETURN(auto listener, context.NotificationManager->Listener(router));
  // `apply` gets the manager as well as the listener, because UTXO filters are changed through the
  // manager's methods, unlike the other subscriptions, which call the listener directly.
  apply(*context.NotificationManager, *listener, *addresses);
  return appmessage::MessagePtr(std::make_shared<Response>());
}

}  // namespace

// Like the other plain subscriptions, this supplies a response type and the one listener call to
// make. The request has no options to read, so its message is left unnamed.
HandlerResult HandleNotifyBlockAdded(rpccontext::Context& context,
                                     const std::shared_ptr<router::Router>& router,
                                     const appmessage::MessagePtr&) {
  return subscribe<appmessage::NotifyBlockAddedResponseMessage>(
      context, router, [](auto& l) { l.PropagateBlockAddedNotifications(); });
}

// Only the flag on this connection's listener is changed here. Conflicts that were found earlier
// are not looked up or sent by this handler.
HandlerResult HandleNotifyFinalityConflicts(rpccontext::Context& context,
                                            const std::shared_ptr<router::Router>& router,
                                            const appmessage::MessagePtr&) {
  return subscribe<appmessage::NotifyFinalityConflictsResponseMessage>(
      context, router, [](auto& l) { l.PropagateFinalityConflictNotifications(); });
}

// The answer confirms the subscription and carries no template. The client still has to call
// GetBlockTemplate to get one.
HandlerResult HandleNotifyNewBlockTemplate(rpccontext::Context& context,
                                           const std::shared_ptr<router::Router>& router,
                                           const appmessage::MessagePtr&) {
  return subscribe<appmessage::NotifyNewBlockTemplateResponseMessage>(
      context, router, [](auto& l) { l.PropagateNewBlockTemplateNotifications(); });
}

// Paired with the stop handler below. Both act on the same connection's listener, so a client has
// to send the stop request over the connection on which it subscribed.
HandlerResult HandleNotifyPruningPointUTXOSetOverrideRequest(
    rpccontext::Context& context, const std::shared_ptr<router::Router>& router,
    const appmessage::MessagePtr&) {
  return subscribe<appmessage::NotifyPruningPointUTXOSetOverrideResponseMessage>(
      context, router, [](auto& l) { l.PropagatePruningPointUTXOSetOverrideNotifications(); });
}

// Goes through subscribe just like its counterpart, because switching off is also a change to the
// listener. It has a response type of its own, so the client can tell the two answers apart.
HandlerResult HandleStopNotifyingPruningPointUTXOSetOverrideRequest(
    rpccontext::Context& context, const std::shared_ptr<router::Router>& router,
    const appmessage::MessagePtr&) {
  return subscribe<appmessage::StopNotifyingPruningPointUTXOSetOverrideResponseMessage>(
      context, router,
      [](auto& l) { l.StopPropagatingPruningPointUTXOSetOverrideNotifications(); });
}

// The current score is not part of the answer, so a client that needs a starting value has to ask
// for it separately.
HandlerResult HandleNotifyVirtualDaaScoreChanged(rpccontext::Context& context,
                                                 const std::shared_ptr<router::Router>& router,
                                                 const appmessage::MessagePtr&) {
  return subscribe<appmessage::NotifyVirtualDaaScoreChangedResponseMessage>(
      context, router, [](auto& l) { l.PropagateVirtualDaaScoreChangedNotifications(); });
}

// Follows the blue score of the virtual's selected parent, which is a different subscription from
// the DAA score above. A client that wants both must send both requests.
HandlerResult HandleNotifyVirtualSelectedParentBlueScoreChanged(
    rpccontext::Context& context, const std::shared_ptr<router::Router>& router,
    const appmessage::MessagePtr&) {
  return subscribe<appmessage::NotifyVirtualSelectedParentBlueScoreChangedResponseMessage>(
      context, router,
      [](auto& l) { l.PropagateVirtualSelectedParentBlueScoreChangedNotifications(); });
}

// The one plain subscription with an option: the client chooses whether accepted transaction IDs
// come along with the chain changes.
HandlerResult HandleNotifyVirtualSelectedParentChainChanged(
    rpccontext::Context& context, const std::shared_ptr<router::Router>& router,
    const appmessage::MessagePtr& request) {
  // The flag is read out here and captured by value, so the lambda holds no reference to the
  // request.
  const bool withIDs =
      static_cast<const appmessage::NotifyVirtualSelectedParentChainChangedRequestMessage&>(
          *request)
          .IncludeAcceptedTransactionIDs;
  return subscribe<appmessage::NotifyVirtualSelectedParentChainChangedResponseMessage>(
      context, router,
      [withIDs](auto& l) { l.PropagateVirtualSelectedParentChainChangedNotifications(withIDs); });
}

// Adds the given addresses to the connection's UTXO filter. An empty list is neither refused nor
// expanded here. It reaches the manager as it is, and the manager decides what it means.
HandlerResult HandleNotifyUTXOsChanged(rpccontext::Context& context,
                                       const std::shared_ptr<router::Router>& router,
                                       const appmessage::MessagePtr& request) {
  return changeUTXOSubscription<appmessage::NotifyUTXOsChangedResponseMessage,
                                appmessage::NotifyUTXOsChangedRequestMessage>(
      context, router, request, [](auto& manager, auto& listener, const auto& addresses) {
        manager.PropagateUTXOsChangedNotifications(listener, addresses);
      });
}

// The reverse of the handler above, with the same checks in the same order. Stopping is therefore
// also refused when there is no UTXO index or when one of the addresses does not parse.
HandlerResult HandleStopNotifyingUTXOsChanged(rpccontext::Context& context,
                                              const std::shared_ptr<router::Router>& router,
                                              const appmessage::MessagePtr& request) {
  return changeUTXOSubscription<appmessage::StopNotifyingUTXOsChangedResponseMessage,
                                appmessage::StopNotifyingUTXOsChangedRequestMessage>(
      context, router, request, [](auto& manager, auto& listener, const auto& addresses) {
        manager.StopPropagatingUTXOsChangedNotifications(listener, addresses);
      });
}

}  // namespace app::rpc::rpchandlers
