#pragma once

// The command codes of every P2P and RPC message, in one table.
//
// Each row is X(code, constant, stored name, message type): the code keys the
// incoming routes of a connection and the name tables of message.h; the
// stored name is what String prints (nullptr for the two rows that have
// none); the message type's Command returns the code. The one code without a message type is a
// NO_TYPE(code, constant, stored name) row.
//
// Codes never travel on the wire (the envelope member tells the type there),
// but the RPC client waits for a response on the route of request code + 1,
// so a code must never be moved to another row.

// clang-format off
#define QEL_MESSAGE_COMMANDS(X, NO_TYPE) \
  X(0, CmdVersion, "Version", MsgVersion) \
  X(1, CmdVerAck, "VerAck", MsgVerAck) \
  X(2, CmdRequestAddresses, "RequestAddresses", MsgRequestAddresses) \
  X(3, CmdAddresses, "Addresses", MsgAddresses) \
  X(4, CmdRequestHeaders, "CmdRequestHeaders", MsgRequestHeaders) \
  X(5, CmdBlock, "Block", MsgBlock) \
  X(6, CmdTx, "Tx", MsgTx) \
  X(7, CmdPing, "Ping", MsgPing) \
  X(8, CmdPong, "Pong", MsgPong) \
  X(9, CmdRequestBlockLocator, "RequestBlockLocator", MsgRequestBlockLocator) \
  X(10, CmdBlockLocator, "BlockLocator", MsgBlockLocator) \
  X(11, CmdInvRelayBlock, "InvRelayBlock", MsgInvRelayBlock) \
  X(12, CmdRequestRelayBlocks, "RequestRelayBlocks", MsgRequestRelayBlocks) \
  X(13, CmdInvTransaction, "InvTransaction", MsgInvTransaction) \
  X(14, CmdRequestTransactions, "RequestTransactions", MsgRequestTransactions) \
  X(15, CmdDoneHeaders, "DoneHeaders", MsgDoneHeaders) \
  X(16, CmdTransactionNotFound, "TransactionNotFound", MsgTransactionNotFound) \
  X(17, CmdReject, "Reject", MsgReject) \
  X(18, CmdRequestNextHeaders, "RequestNextHeaders", MsgRequestNextHeaders) \
  X(19, CmdRequestPruningPointUTXOSet, "RequestPruningPointUTXOSet", MsgRequestPruningPointUTXOSet) \
  X(20, CmdPruningPointUTXOSetChunk, "PruningPointUTXOSetChunk", MsgPruningPointUTXOSetChunk) \
  X(21, CmdUnexpectedPruningPoint, "UnexpectedPruningPoint", MsgUnexpectedPruningPoint) \
  X(22, CmdIBDBlockLocator, "IBDBlockLocator", MsgIBDBlockLocator) \
  X(23, CmdIBDBlockLocatorHighestHash, "IBDBlockLocatorHighestHash", MsgIBDBlockLocatorHighestHash) \
  X(24, CmdIBDBlockLocatorHighestHashNotFound, "IBDBlockLocatorHighestHashNotFound", MsgIBDBlockLocatorHighestHashNotFound) \
  X(25, CmdBlockHeaders, "BlockHeaders", BlockHeadersMessage) \
  X(26, CmdRequestNextPruningPointUTXOSetChunk, "RequestNextPruningPointUTXOSetChunk", MsgRequestNextPruningPointUTXOSetChunk) \
  X(27, CmdDonePruningPointUTXOSetChunks, "DonePruningPointUTXOSetChunks", MsgDonePruningPointUTXOSetChunks) \
  X(28, CmdBlockWithTrustedData, "BlockWithTrustedData", MsgBlockWithTrustedData) \
  X(29, CmdDoneBlocksWithTrustedData, "DoneBlocksWithTrustedData", MsgDoneBlocksWithTrustedData) \
  X(30, CmdRequestPruningPointAndItsAnticone, "RequestPruningPointAndItsAnticoneHeaders", MsgRequestPruningPointAndItsAnticone) \
  X(31, CmdIBDBlock, "IBDBlock", MsgIBDBlock) \
  X(32, CmdRequestIBDBlocks, "RequestIBDBlocks", MsgRequestIBDBlocks) \
  X(33, CmdPruningPoints, "PruningPoints", MsgPruningPoints) \
  X(34, CmdRequestPruningPointProof, "RequestPruningPointProof", MsgRequestPruningPointProof) \
  X(35, CmdPruningPointProof, "PruningPointProof", MsgPruningPointProof) \
  X(36, CmdReady, "Ready", MsgReady) \
  X(37, CmdTrustedData, "TrustedData", MsgTrustedData) \
  X(38, CmdBlockWithTrustedDataV4, "BlockWithTrustedDataV4", MsgBlockWithTrustedDataV4) \
  X(39, CmdRequestNextPruningPointAndItsAnticoneBlocks, "RequestNextPruningPointAndItsAnticoneBlocks", MsgRequestNextPruningPointAndItsAnticoneBlocks) \
  X(40, CmdRequestIBDChainBlockLocator, "RequestIBDChainBlockLocator", MsgRequestIBDChainBlockLocator) \
  X(41, CmdIBDChainBlockLocator, "IBDChainBlockLocator", MsgIBDChainBlockLocator) \
  X(42, CmdRequestAnticone, "RequestAnticone", MsgRequestAnticone) \
  X(43, CmdGetCurrentNetworkRequestMessage, "GetCurrentNetworkRequest", GetCurrentNetworkRequestMessage) \
  X(44, CmdGetCurrentNetworkResponseMessage, "GetCurrentNetworkResponse", GetCurrentNetworkResponseMessage) \
  X(45, CmdSubmitBlockRequestMessage, "SubmitBlockRequest", SubmitBlockRequestMessage) \
  X(46, CmdSubmitBlockResponseMessage, "SubmitBlockResponse", SubmitBlockResponseMessage) \
  X(47, CmdGetBlockTemplateRequestMessage, "GetBlockTemplateRequest", GetBlockTemplateRequestMessage) \
  X(48, CmdGetBlockTemplateResponseMessage, "GetBlockTemplateResponse", GetBlockTemplateResponseMessage) \
  NO_TYPE(49, CmdGetBlockTemplateTransactionMessage, "CmdGetBlockTemplateTransaction") \
  X(50, CmdNotifyBlockAddedRequestMessage, "NotifyBlockAddedRequest", NotifyBlockAddedRequestMessage) \
  X(51, CmdNotifyBlockAddedResponseMessage, "NotifyBlockAddedResponse", NotifyBlockAddedResponseMessage) \
  X(52, CmdBlockAddedNotificationMessage, "BlockAddedNotification", BlockAddedNotificationMessage) \
  X(53, CmdGetPeerAddressesRequestMessage, "GetPeerAddressesRequest", GetPeerAddressesRequestMessage) \
  X(54, CmdGetPeerAddressesResponseMessage, "GetPeerAddressesResponse", GetPeerAddressesResponseMessage) \
  X(55, CmdGetSelectedTipHashRequestMessage, "GetSelectedTipHashRequest", GetSelectedTipHashRequestMessage) \
  X(56, CmdGetSelectedTipHashResponseMessage, "GetSelectedTipHashResponse", GetSelectedTipHashResponseMessage) \
  X(57, CmdGetMempoolEntryRequestMessage, "GetMempoolEntryRequest", GetMempoolEntryRequestMessage) \
  X(58, CmdGetMempoolEntryResponseMessage, "GetMempoolEntryResponse", GetMempoolEntryResponseMessage) \
  X(59, CmdGetConnectedPeerInfoRequestMessage, "GetConnectedPeerInfoRequest", GetConnectedPeerInfoRequestMessage) \
  X(60, CmdGetConnectedPeerInfoResponseMessage, "GetConnectedPeerInfoResponse", GetConnectedPeerInfoResponseMessage) \
  X(61, CmdAddPeerRequestMessage, "AddPeerRequest", AddPeerRequestMessage) \
  X(62, CmdAddPeerResponseMessage, "AddPeerResponse", AddPeerResponseMessage) \
  X(63, CmdSubmitTransactionRequestMessage, "SubmitTransactionRequest", SubmitTransactionRequestMessage) \
  X(64, CmdSubmitTransactionResponseMessage, "SubmitTransactionResponse", SubmitTransactionResponseMessage) \
  X(65, CmdNotifyVirtualSelectedParentChainChangedRequestMessage, "NotifyVirtualSelectedParentChainChangedRequest", NotifyVirtualSelectedParentChainChangedRequestMessage) \
  X(66, CmdNotifyVirtualSelectedParentChainChangedResponseMessage, "NotifyVirtualSelectedParentChainChangedResponse", NotifyVirtualSelectedParentChainChangedResponseMessage) \
  X(67, CmdVirtualSelectedParentChainChangedNotificationMessage, "VirtualSelectedParentChainChangedNotification", VirtualSelectedParentChainChangedNotificationMessage) \
  X(68, CmdGetBlockRequestMessage, "GetBlockRequest", GetBlockRequestMessage) \
  X(69, CmdGetBlockResponseMessage, "GetBlockResponse", GetBlockResponseMessage) \
  X(70, CmdGetSubnetworkRequestMessage, "GetSubnetworkRequest", GetSubnetworkRequestMessage) \
  X(71, CmdGetSubnetworkResponseMessage, "GetSubnetworkResponse", GetSubnetworkResponseMessage) \
  X(72, CmdGetVirtualSelectedParentChainFromBlockRequestMessage, "GetVirtualSelectedParentChainFromBlockRequest", GetVirtualSelectedParentChainFromBlockRequestMessage) \
  X(73, CmdGetVirtualSelectedParentChainFromBlockResponseMessage, "GetVirtualSelectedParentChainFromBlockResponse", GetVirtualSelectedParentChainFromBlockResponseMessage) \
  X(74, CmdGetBlocksRequestMessage, "GetBlocksRequest", GetBlocksRequestMessage) \
  X(75, CmdGetBlocksResponseMessage, "GetBlocksResponse", GetBlocksResponseMessage) \
  X(76, CmdGetBlockCountRequestMessage, "GetBlockCountRequest", GetBlockCountRequestMessage) \
  X(77, CmdGetBlockCountResponseMessage, "GetBlockCountResponse", GetBlockCountResponseMessage) \
  X(78, CmdGetBlockDAGInfoRequestMessage, "GetBlockDAGInfoRequest", GetBlockDAGInfoRequestMessage) \
  X(79, CmdGetBlockDAGInfoResponseMessage, "GetBlockDAGInfoResponse", GetBlockDAGInfoResponseMessage) \
  X(80, CmdResolveFinalityConflictRequestMessage, "ResolveFinalityConflictRequest", ResolveFinalityConflictRequestMessage) \
  X(81, CmdResolveFinalityConflictResponseMessage, "ResolveFinalityConflictResponse", ResolveFinalityConflictResponseMessage) \
  X(82, CmdNotifyFinalityConflictsRequestMessage, "NotifyFinalityConflictsRequest", NotifyFinalityConflictsRequestMessage) \
  X(83, CmdNotifyFinalityConflictsResponseMessage, "NotifyFinalityConflictsResponse", NotifyFinalityConflictsResponseMessage) \
  X(84, CmdFinalityConflictNotificationMessage, "FinalityConflictNotification", FinalityConflictNotificationMessage) \
  X(85, CmdFinalityConflictResolvedNotificationMessage, "FinalityConflictResolvedNotification", FinalityConflictResolvedNotificationMessage) \
  X(86, CmdGetMempoolEntriesRequestMessage, "GetMempoolEntriesRequest", GetMempoolEntriesRequestMessage) \
  X(87, CmdGetMempoolEntriesResponseMessage, "GetMempoolEntriesResponse", GetMempoolEntriesResponseMessage) \
  X(88, CmdShutDownRequestMessage, nullptr, ShutDownRequestMessage) \
  X(89, CmdShutDownResponseMessage, nullptr, ShutDownResponseMessage) \
  X(90, CmdGetHeadersRequestMessage, "GetHeadersRequest", GetHeadersRequestMessage) \
  X(91, CmdGetHeadersResponseMessage, "GetHeadersResponse", GetHeadersResponseMessage) \
  X(92, CmdNotifyUTXOsChangedRequestMessage, "NotifyUTXOsChangedRequest", NotifyUTXOsChangedRequestMessage) \
  X(93, CmdNotifyUTXOsChangedResponseMessage, "NotifyUTXOsChangedResponse", NotifyUTXOsChangedResponseMessage) \
  X(94, CmdUTXOsChangedNotificationMessage, "UTXOsChangedNotification", UTXOsChangedNotificationMessage) \
  X(95, CmdStopNotifyingUTXOsChangedRequestMessage, "StopNotifyingUTXOsChangedRequest", StopNotifyingUTXOsChangedRequestMessage) \
  X(96, CmdStopNotifyingUTXOsChangedResponseMessage, "StopNotifyingUTXOsChangedResponse", StopNotifyingUTXOsChangedResponseMessage) \
  X(97, CmdGetUTXOsByAddressesRequestMessage, "GetUTXOsByAddressesRequest", GetUTXOsByAddressesRequestMessage) \
  X(98, CmdGetUTXOsByAddressesResponseMessage, "GetUTXOsByAddressesResponse", GetUTXOsByAddressesResponseMessage) \
  X(99, CmdGetBalanceByAddressRequestMessage, "GetBalanceByAddressRequest", GetBalanceByAddressRequestMessage) \
  X(100, CmdGetBalanceByAddressResponseMessage, "GetBalancesByAddressResponse", GetBalanceByAddressResponseMessage) \
  X(101, CmdGetVirtualSelectedParentBlueScoreRequestMessage, "GetVirtualSelectedParentBlueScoreRequest", GetVirtualSelectedParentBlueScoreRequestMessage) \
  X(102, CmdGetVirtualSelectedParentBlueScoreResponseMessage, "GetVirtualSelectedParentBlueScoreResponse", GetVirtualSelectedParentBlueScoreResponseMessage) \
  X(103, CmdNotifyVirtualSelectedParentBlueScoreChangedRequestMessage, "NotifyVirtualSelectedParentBlueScoreChangedRequest", NotifyVirtualSelectedParentBlueScoreChangedRequestMessage) \
  X(104, CmdNotifyVirtualSelectedParentBlueScoreChangedResponseMessage, "NotifyVirtualSelectedParentBlueScoreChangedResponse", NotifyVirtualSelectedParentBlueScoreChangedResponseMessage) \
  X(105, CmdVirtualSelectedParentBlueScoreChangedNotificationMessage, "VirtualSelectedParentBlueScoreChangedNotification", VirtualSelectedParentBlueScoreChangedNotificationMessage) \
  X(106, CmdBanRequestMessage, "BanRequest", BanRequestMessage) \
  X(107, CmdBanResponseMessage, "BanResponse", BanResponseMessage) \
  X(108, CmdUnbanRequestMessage, "UnbanRequest", UnbanRequestMessage) \
  X(109, CmdUnbanResponseMessage, "UnbanResponse", UnbanResponseMessage) \
  X(110, CmdGetInfoRequestMessage, "GetInfoRequest", GetInfoRequestMessage) \
  X(111, CmdGetInfoResponseMessage, "GeInfoResponse", GetInfoResponseMessage) \
  X(112, CmdNotifyPruningPointUTXOSetOverrideRequestMessage, "NotifyPruningPointUTXOSetOverrideRequest", NotifyPruningPointUTXOSetOverrideRequestMessage) \
  X(113, CmdNotifyPruningPointUTXOSetOverrideResponseMessage, "NotifyPruningPointUTXOSetOverrideResponse", NotifyPruningPointUTXOSetOverrideResponseMessage) \
  X(114, CmdPruningPointUTXOSetOverrideNotificationMessage, "PruningPointUTXOSetOverrideNotification", PruningPointUTXOSetOverrideNotificationMessage) \
  X(115, CmdStopNotifyingPruningPointUTXOSetOverrideRequestMessage, "StopNotifyingPruningPointUTXOSetOverrideRequest", StopNotifyingPruningPointUTXOSetOverrideRequestMessage) \
  X(116, CmdStopNotifyingPruningPointUTXOSetOverrideResponseMessage, "StopNotifyingPruningPointUTXOSetOverrideResponse", StopNotifyingPruningPointUTXOSetOverrideResponseMessage) \
  X(117, CmdEstimateNetworkHashesPerSecondRequestMessage, "EstimateNetworkHashesPerSecondRequest", EstimateNetworkHashesPerSecondRequestMessage) \
  X(118, CmdEstimateNetworkHashesPerSecondResponseMessage, "EstimateNetworkHashesPerSecondResponse", EstimateNetworkHashesPerSecondResponseMessage) \
  X(119, CmdNotifyVirtualDaaScoreChangedRequestMessage, "NotifyVirtualDaaScoreChangedRequest", NotifyVirtualDaaScoreChangedRequestMessage) \
  X(120, CmdNotifyVirtualDaaScoreChangedResponseMessage, "NotifyVirtualDaaScoreChangedResponse", NotifyVirtualDaaScoreChangedResponseMessage) \
  X(121, CmdVirtualDaaScoreChangedNotificationMessage, "VirtualDaaScoreChangedNotification", VirtualDaaScoreChangedNotificationMessage) \
  X(122, CmdGetBalancesByAddressesRequestMessage, "GetBalancesByAddressesRequest", GetBalancesByAddressesRequestMessage) \
  X(123, CmdGetBalancesByAddressesResponseMessage, "GetBalancesByAddressesResponse", GetBalancesByAddressesResponseMessage) \
  X(124, CmdNotifyNewBlockTemplateRequestMessage, "NotifyNewBlockTemplateRequest", NotifyNewBlockTemplateRequestMessage) \
  X(125, CmdNotifyNewBlockTemplateResponseMessage, "NotifyNewBlockTemplateResponse", NotifyNewBlockTemplateResponseMessage) \
  X(126, CmdNewBlockTemplateNotificationMessage, "NewBlockTemplateNotification", NewBlockTemplateNotificationMessage) \
  X(127, CmdGetMempoolEntriesByAddressesRequestMessage, "GetMempoolEntriesByAddressesRequest", GetMempoolEntriesByAddressesRequestMessage) \
  X(128, CmdGetMempoolEntriesByAddressesResponseMessage, "GetMempoolEntriesByAddressesResponse", GetMempoolEntriesByAddressesResponseMessage) \
  X(129, CmdGetCoinSupplyRequestMessage, "GetCoinSupplyRequest", GetCoinSupplyRequestMessage) \
  X(130, CmdGetCoinSupplyResponseMessage, "GetCoinSupplyResponse", GetCoinSupplyResponseMessage)
// clang-format on
