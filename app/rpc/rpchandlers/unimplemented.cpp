// Commands whose handlers are not built yet: each answers its own response
// with the error "not implemented", so a client learns it at once and the
// connection stays usable.

#include <memory>

#include "app/appmessage/rpc_messages.h"
#include "app/rpc/rpchandlers/rpchandlers.h"

namespace app::rpc::rpchandlers {

namespace {

// Needs only that Response can be default-constructed and has an Error that takes an RPCError. The
// refusal travels inside a successful HandlerResult, as an ordinary reply, and not as a failure of
// the handler itself.
template <typename Response>
HandlerResult notImplemented() {
  // Built as the concrete type, since Error is set through it before the pointer is converted to
  // the base message pointer. The other fields keep the values their constructor gives them.
  auto response = std::make_shared<Response>();
  response->Error = appmessage::RPCError{kNotImplemented};
  // The conversion to MessagePtr is spelled out so that the result is built from the base pointer.
  // The move hands over the only reference.
  return appmessage::MessagePtr(std::move(response));
}

}  // namespace

// Defines one handler with the parameters that the implemented handlers take. They stay unnamed
// because nothing is read from them: the request is not inspected, and a Notify command registers
// no listener. The second argument is pasted after appmessage::, so it must be given without a
// namespace; (HandleGetBlock, GetBlockResponseMessage) expands to a HandleGetBlock that returns
// notImplemented<appmessage::GetBlockResponseMessage>().
#define QEL_UNIMPLEMENTED_RPC_HANDLER(name, response)                              \
  HandlerResult name(rpccontext::Context&, const std::shared_ptr<router::Router>&, \
                     const appmessage::MessagePtr&) {                              \
    return notImplemented<appmessage::response>();                                 \
  }

// Each line must pair a command with its own response type. A wrong pairing would still compile,
// because notImplemented asks only for an Error field, and the client would then get a reply of
// another type. When a command gets a real handler, its line here has to go, or the same function
// is defined twice.
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleSubmitBlock, SubmitBlockResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBlockTemplate, GetBlockTemplateResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyBlockAdded, NotifyBlockAddedResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetSelectedTipHash, GetSelectedTipHashResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetMempoolEntry, GetMempoolEntryResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleSubmitTransaction, SubmitTransactionResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyVirtualSelectedParentChainChanged,
                              NotifyVirtualSelectedParentChainChangedResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBlock, GetBlockResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetSubnetwork, GetSubnetworkResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetVirtualSelectedParentChainFromBlock,
                              GetVirtualSelectedParentChainFromBlockResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBlocks, GetBlocksResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBlockCount, GetBlockCountResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBlockDAGInfo, GetBlockDAGInfoResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyFinalityConflicts, NotifyFinalityConflictsResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetMempoolEntries, GetMempoolEntriesResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetHeaders, GetHeadersResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyUTXOsChanged, NotifyUTXOsChangedResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleStopNotifyingUTXOsChanged,
                              StopNotifyingUTXOsChangedResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetUTXOsByAddresses, GetUTXOsByAddressesResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBalanceByAddress, GetBalanceByAddressResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetVirtualSelectedParentBlueScore,
                              GetVirtualSelectedParentBlueScoreResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyVirtualSelectedParentBlueScoreChanged,
                              NotifyVirtualSelectedParentBlueScoreChangedResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyPruningPointUTXOSetOverrideRequest,
                              NotifyPruningPointUTXOSetOverrideResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleStopNotifyingPruningPointUTXOSetOverrideRequest,
                              StopNotifyingPruningPointUTXOSetOverrideResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleEstimateNetworkHashesPerSecond,
                              EstimateNetworkHashesPerSecondResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyVirtualDaaScoreChanged,
                              NotifyVirtualDaaScoreChangedResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetBalancesByAddresses, GetBalancesByAddressesResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleNotifyNewBlockTemplate, NotifyNewBlockTemplateResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetMempoolEntriesByAddresses,
                              GetMempoolEntriesByAddressesResponseMessage)
QEL_UNIMPLEMENTED_RPC_HANDLER(HandleGetCoinSupply, GetCoinSupplyResponseMessage)

}  // namespace app::rpc::rpchandlers
