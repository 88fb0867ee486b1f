/*
 * Maps each RPC request command to the function that serves it, in one table that the RPC manager
 * uses in two ways. When a client connects, the manager registers the table's keys as the commands
 * of that connection's route; when a request arrives, it looks up the command and calls the
 * handler with the context, the connection's router and the request. An entry here is therefore
 * what makes a command both accepted and served.
 */
#include "app/rpc/handlers.h"

namespace app::rpc {

namespace rh = rpchandlers;

// Hands out one shared map by const reference. The connection tasks search it at the same time
// without a lock, which holds only because nothing changes it after it is built.
const std::map<appmessage::MessageCommand, rpchandlers::HandlerFunc>& Handlers() {
  // Initialized on the first call, and only once even if several threads make it together. Keys
  // must be unique: of two entries for one command the map would keep just one, without an error.
  // Among the notifications, UTXO changes and pruning point UTXO set overrides also have a command
  // to stop them; the others have only the one that starts them.
  static const std::map<appmessage::MessageCommand, rpchandlers::HandlerFunc> table = {
      {appmessage::CmdGetCurrentNetworkRequestMessage, rh::HandleGetCurrentNetwork},
      {appmessage::CmdSubmitBlockRequestMessage, rh::HandleSubmitBlock},
      {appmessage::CmdGetBlockTemplateRequestMessage, rh::HandleGetBlockTemplate},
      {appmessage::CmdNotifyBlockAddedRequestMessage, rh::HandleNotifyBlockAdded},
      {appmessage::CmdGetPeerAddressesRequestMessage, rh::HandleGetPeerAddresses},
      {appmessage::CmdGetSelectedTipHashRequestMessage, rh::HandleGetSelectedTipHash},
      {appmessage::CmdGetMempoolEntryRequestMessage, rh::HandleGetMempoolEntry},
      {appmessage::CmdGetConnectedPeerInfoRequestMessage, rh::HandleGetConnectedPeerInfo},
      {appmessage::CmdAddPeerRequestMessage, rh::HandleAddPeer},
      {appmessage::CmdSubmitTransactionRequestMessage, rh::HandleSubmitTransaction},
      {appmessage::CmdNotifyVirtualSelectedParentChainChangedRequestMessage,
       rh::HandleNotifyVirtualSelectedParentChainChanged},
      {appmessage::CmdGetBlockRequestMessage, rh::HandleGetBlock},
      {appmessage::CmdGetSubnetworkRequestMessage, rh::HandleGetSubnetwork},
      {appmessage::CmdGetVirtualSelectedParentChainFromBlockRequestMessage,
       rh::HandleGetVirtualSelectedParentChainFromBlock},
      {appmessage::CmdGetBlocksRequestMessage, rh::HandleGetBlocks},
      {appmessage::CmdGetBlockCountRequestMessage, rh::HandleGetBlockCount},
      {appmessage::CmdGetBlockDAGInfoRequestMessage, rh::HandleGetBlockDAGInfo},
      {appmessage::CmdResolveFinalityConflictRequestMessage, rh::HandleResolveFinalityConflict},
      {appmessage::CmdNotifyFinalityConflictsRequestMessage, rh::HandleNotifyFinalityConflicts},
      {appmessage::CmdGetMempoolEntriesRequestMessage, rh::HandleGetMempoolEntries},
      {appmessage::CmdShutDownRequestMessage, rh::HandleShutDown},
      {appmessage::CmdGetHeadersRequestMessage, rh::HandleGetHeaders},
      {appmessage::CmdNotifyUTXOsChangedRequestMessage, rh::HandleNotifyUTXOsChanged},
      {appmessage::CmdStopNotifyingUTXOsChangedRequestMessage, rh::HandleStopNotifyingUTXOsChanged},
      {appmessage::CmdGetUTXOsByAddressesRequestMessage, rh::HandleGetUTXOsByAddresses},
      {appmessage::CmdGetBalanceByAddressRequestMessage, rh::HandleGetBalanceByAddress},
      {appmessage::CmdGetVirtualSelectedParentBlueScoreRequestMessage,
       rh::HandleGetVirtualSelectedParentBlueScore},
      {appmessage::CmdNotifyVirtualSelectedParentBlueScoreChangedRequestMessage,
       rh::HandleNotifyVirtualSelectedParentBlueScoreChanged},
      {appmessage::CmdBanRequestMessage, rh::HandleBan},
      {appmessage::CmdUnbanRequestMessage, rh::HandleUnban},
      {appmessage::CmdGetInfoRequestMessage, rh::HandleGetInfo},
      {appmessage::CmdNotifyPruningPointUTXOSetOverrideRequestMessage,
       rh::HandleNotifyPruningPointUTXOSetOverrideRequest},
      {appmessage::CmdStopNotifyingPruningPointUTXOSetOverrideRequestMessage,
       rh::HandleStopNotifyingPruningPointUTXOSetOverrideRequest},
      {appmessage::CmdEstimateNetworkHashesPerSecondRequestMessage,
       rh::HandleEstimateNetworkHashesPerSecond},
      {appmessage::CmdNotifyVirtualDaaScoreChangedRequestMessage,
       rh::HandleNotifyVirtualDaaScoreChanged},
      {appmessage::CmdGetBalancesByAddressesRequestMessage, rh::HandleGetBalancesByAddresses},
      {appmessage::CmdNotifyNewBlockTemplateRequestMessage, rh::HandleNotifyNewBlockTemplate},
      {appmessage::CmdGetMempoolEntriesByAddressesRequestMessage,
       rh::HandleGetMempoolEntriesByAddresses},
      {appmessage::CmdGetCoinSupplyRequestMessage, rh::HandleGetCoinSupply},
  };
  // The map is static, so the reference stays valid after the return and callers need no copy.
  return table;
}

}  // namespace app::rpc
