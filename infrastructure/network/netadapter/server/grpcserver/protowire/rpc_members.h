/*
 * Declares the conversion layer between the protobuf RPC messages and the application's own
 * message types, all of it generated from one list macro. On receipt a holder's toAppMessage
 * checks that the member is there, calls the typed toApp function and returns the result as a
 * general message pointer. On sending, fromAppMessage writes an application message into a wire
 * message that the caller supplies. The functions share no state, but receiving uses up the wire
 * message, so each one should be converted once. Other code can run its own macro over the same
 * list to stay in step with it.
 */
#pragma once

// Internal to protowire: the RPC members of the envelope. Receive converters
// take the wire message by writable pointer (null is the missing message)
// and return the first error met, unchanged; text is taken as it is (lists
// moved out, single texts copied), only the wire values that the application
// holds narrower are checked. Send converters fill the member's wire message
// from scratch and never fail.

#include <memory>

#include "app/appmessage/rpc_messages.h"
#include "util/errors/errors.h"

// Each RPC member: holder suffix, generated accessor, wire type, application
// type; the application type's command is Cmd followed by its name. In
// envelope field order; the order is not on the wire, but keeps this list
// checkable against the schema.
// clang-format off
#define QEL_RPC_MEMBERS(X) \
  X(GetCurrentNetworkRequest, getcurrentnetworkrequest, GetCurrentNetworkRequestMessage, GetCurrentNetworkRequestMessage) \
  X(GetCurrentNetworkResponse, getcurrentnetworkresponse, GetCurrentNetworkResponseMessage, GetCurrentNetworkResponseMessage) \
  X(SubmitBlockRequest, submitblockrequest, SubmitBlockRequestMessage, SubmitBlockRequestMessage) \
  X(SubmitBlockResponse, submitblockresponse, SubmitBlockResponseMessage, SubmitBlockResponseMessage) \
  X(GetBlockTemplateRequest, getblocktemplaterequest, GetBlockTemplateRequestMessage, GetBlockTemplateRequestMessage) \
  X(GetBlockTemplateResponse, getblocktemplateresponse, GetBlockTemplateResponseMessage, GetBlockTemplateResponseMessage) \
  X(NotifyBlockAddedRequest, notifyblockaddedrequest, NotifyBlockAddedRequestMessage, NotifyBlockAddedRequestMessage) \
  X(NotifyBlockAddedResponse, notifyblockaddedresponse, NotifyBlockAddedResponseMessage, NotifyBlockAddedResponseMessage) \
  X(BlockAddedNotification, blockaddednotification, BlockAddedNotificationMessage, BlockAddedNotificationMessage) \
  X(GetPeerAddressesRequest, getpeeraddressesrequest, GetPeerAddressesRequestMessage, GetPeerAddressesRequestMessage) \
  X(GetPeerAddressesResponse, getpeeraddressesresponse, GetPeerAddressesResponseMessage, GetPeerAddressesResponseMessage) \
  X(GetSelectedTipHashRequest, getselectedtiphashrequest, GetSelectedTipHashRequestMessage, GetSelectedTipHashRequestMessage) \
  X(GetSelectedTipHashResponse, getselectedtiphashresponse, GetSelectedTipHashResponseMessage, GetSelectedTipHashResponseMessage) \
  X(GetMempoolEntryRequest, getmempoolentryrequest, GetMempoolEntryRequestMessage, GetMempoolEntryRequestMessage) \
  X(GetMempoolEntryResponse, getmempoolentryresponse, GetMempoolEntryResponseMessage, GetMempoolEntryResponseMessage) \
  X(GetConnectedPeerInfoRequest, getconnectedpeerinforequest, GetConnectedPeerInfoRequestMessage, GetConnectedPeerInfoRequestMessage) \
  X(GetConnectedPeerInfoResponse, getconnectedpeerinforesponse, GetConnectedPeerInfoResponseMessage, GetConnectedPeerInfoResponseMessage) \
  X(AddPeerRequest, addpeerrequest, AddPeerRequestMessage, AddPeerRequestMessage) \
  X(AddPeerResponse, addpeerresponse, AddPeerResponseMessage, AddPeerResponseMessage) \
  X(SubmitTransactionRequest, submittransactionrequest, SubmitTransactionRequestMessage, SubmitTransactionRequestMessage) \
  X(SubmitTransactionResponse, submittransactionresponse, SubmitTransactionResponseMessage, SubmitTransactionResponseMessage) \
  X(NotifyVirtualSelectedParentChainChangedRequest, notifyvirtualselectedparentchainchangedrequest, NotifyVirtualSelectedParentChainChangedRequestMessage, NotifyVirtualSelectedParentChainChangedRequestMessage) \
  X(NotifyVirtualSelectedParentChainChangedResponse, notifyvirtualselectedparentchainchangedresponse, NotifyVirtualSelectedParentChainChangedResponseMessage, NotifyVirtualSelectedParentChainChangedResponseMessage) \
  X(VirtualSelectedParentChainChangedNotification, virtualselectedparentchainchangednotification, VirtualSelectedParentChainChangedNotificationMessage, VirtualSelectedParentChainChangedNotificationMessage) \
  X(GetBlockRequest, getblockrequest, GetBlockRequestMessage, GetBlockRequestMessage) \
  X(GetBlockResponse, getblockresponse, GetBlockResponseMessage, GetBlockResponseMessage) \
  X(GetSubnetworkRequest, getsubnetworkrequest, GetSubnetworkRequestMessage, GetSubnetworkRequestMessage) \
  X(GetSubnetworkResponse, getsubnetworkresponse, GetSubnetworkResponseMessage, GetSubnetworkResponseMessage) \
  X(GetVirtualSelectedParentChainFromBlockRequest, getvirtualselectedparentchainfromblockrequest, GetVirtualSelectedParentChainFromBlockRequestMessage, GetVirtualSelectedParentChainFromBlockRequestMessage) \
  X(GetVirtualSelectedParentChainFromBlockResponse, getvirtualselectedparentchainfromblockresponse, GetVirtualSelectedParentChainFromBlockResponseMessage, GetVirtualSelectedParentChainFromBlockResponseMessage) \
  X(GetBlocksRequest, getblocksrequest, GetBlocksRequestMessage, GetBlocksRequestMessage) \
  X(GetBlocksResponse, getblocksresponse, GetBlocksResponseMessage, GetBlocksResponseMessage) \
  X(GetBlockCountRequest, getblockcountrequest, GetBlockCountRequestMessage, GetBlockCountRequestMessage) \
  X(GetBlockCountResponse, getblockcountresponse, GetBlockCountResponseMessage, GetBlockCountResponseMessage) \
  X(GetBlockDagInfoRequest, getblockdaginforequest, GetBlockDagInfoRequestMessage, GetBlockDAGInfoRequestMessage) \
  X(GetBlockDagInfoResponse, getblockdaginforesponse, GetBlockDagInfoResponseMessage, GetBlockDAGInfoResponseMessage) \
  X(ResolveFinalityConflictRequest, resolvefinalityconflictrequest, ResolveFinalityConflictRequestMessage, ResolveFinalityConflictRequestMessage) \
  X(ResolveFinalityConflictResponse, resolvefinalityconflictresponse, ResolveFinalityConflictResponseMessage, ResolveFinalityConflictResponseMessage) \
  X(NotifyFinalityConflictsRequest, notifyfinalityconflictsrequest, NotifyFinalityConflictsRequestMessage, NotifyFinalityConflictsRequestMessage) \
  X(NotifyFinalityConflictsResponse, notifyfinalityconflictsresponse, NotifyFinalityConflictsResponseMessage, NotifyFinalityConflictsResponseMessage) \
  X(FinalityConflictNotification, finalityconflictnotification, FinalityConflictNotificationMessage, FinalityConflictNotificationMessage) \
  X(FinalityConflictResolvedNotification, finalityconflictresolvednotification, FinalityConflictResolvedNotificationMessage, FinalityConflictResolvedNotificationMessage) \
  X(GetMempoolEntriesRequest, getmempoolentriesrequest, GetMempoolEntriesRequestMessage, GetMempoolEntriesRequestMessage) \
  X(GetMempoolEntriesResponse, getmempoolentriesresponse, GetMempoolEntriesResponseMessage, GetMempoolEntriesResponseMessage) \
  X(ShutDownRequest, shutdownrequest, ShutDownRequestMessage, ShutDownRequestMessage) \
  X(ShutDownResponse, shutdownresponse, ShutDownResponseMessage, ShutDownResponseMessage) \
  X(GetHeadersRequest, getheadersrequest, GetHeadersRequestMessage, GetHeadersRequestMessage) \
  X(GetHeadersResponse, getheadersresponse, GetHeadersResponseMessage, GetHeadersResponseMessage) \
  X(NotifyUtxosChangedRequest, notifyutxoschangedrequest, NotifyUtxosChangedRequestMessage, NotifyUTXOsChangedRequestMessage) \
  X(NotifyUtxosChangedResponse, notifyutxoschangedresponse, NotifyUtxosChangedResponseMessage, NotifyUTXOsChangedResponseMessage) \
  X(UtxosChangedNotification, utxoschangednotification, UtxosChangedNotificationMessage, UTXOsChangedNotificationMessage) \
  X(GetUtxosByAddressesRequest, getutxosbyaddressesrequest, GetUtxosByAddressesRequestMessage, GetUTXOsByAddressesRequestMessage) \
  X(GetUtxosByAddressesResponse, getutxosbyaddressesresponse, GetUtxosByAddressesResponseMessage, GetUTXOsByAddressesResponseMessage) \
  X(GetVirtualSelectedParentBlueScoreRequest, getvirtualselectedparentbluescorerequest, GetVirtualSelectedParentBlueScoreRequestMessage, GetVirtualSelectedParentBlueScoreRequestMessage) \
  X(GetVirtualSelectedParentBlueScoreResponse, getvirtualselectedparentbluescoreresponse, GetVirtualSelectedParentBlueScoreResponseMessage, GetVirtualSelectedParentBlueScoreResponseMessage) \
  X(NotifyVirtualSelectedParentBlueScoreChangedRequest, notifyvirtualselectedparentbluescorechangedrequest, NotifyVirtualSelectedParentBlueScoreChangedRequestMessage, NotifyVirtualSelectedParentBlueScoreChangedRequestMessage) \
  X(NotifyVirtualSelectedParentBlueScoreChangedResponse, notifyvirtualselectedparentbluescorechangedresponse, NotifyVirtualSelectedParentBlueScoreChangedResponseMessage, NotifyVirtualSelectedParentBlueScoreChangedResponseMessage) \
  X(VirtualSelectedParentBlueScoreChangedNotification, virtualselectedparentbluescorechangednotification, VirtualSelectedParentBlueScoreChangedNotificationMessage, VirtualSelectedParentBlueScoreChangedNotificationMessage) \
  X(BanRequest, banrequest, BanRequestMessage, BanRequestMessage) \
  X(BanResponse, banresponse, BanResponseMessage, BanResponseMessage) \
  X(UnbanRequest, unbanrequest, UnbanRequestMessage, UnbanRequestMessage) \
  X(UnbanResponse, unbanresponse, UnbanResponseMessage, UnbanResponseMessage) \
  X(GetInfoRequest, getinforequest, GetInfoRequestMessage, GetInfoRequestMessage) \
  X(GetInfoResponse, getinforesponse, GetInfoResponseMessage, GetInfoResponseMessage) \
  X(StopNotifyingUtxosChangedRequest, stopnotifyingutxoschangedrequest, StopNotifyingUtxosChangedRequestMessage, StopNotifyingUTXOsChangedRequestMessage) \
  X(StopNotifyingUtxosChangedResponse, stopnotifyingutxoschangedresponse, StopNotifyingUtxosChangedResponseMessage, StopNotifyingUTXOsChangedResponseMessage) \
  X(NotifyPruningPointUTXOSetOverrideRequest, notifypruningpointutxosetoverriderequest, NotifyPruningPointUTXOSetOverrideRequestMessage, NotifyPruningPointUTXOSetOverrideRequestMessage) \
  X(NotifyPruningPointUTXOSetOverrideResponse, notifypruningpointutxosetoverrideresponse, NotifyPruningPointUTXOSetOverrideResponseMessage, NotifyPruningPointUTXOSetOverrideResponseMessage) \
  X(PruningPointUTXOSetOverrideNotification, pruningpointutxosetoverridenotification, PruningPointUTXOSetOverrideNotificationMessage, PruningPointUTXOSetOverrideNotificationMessage) \
  X(StopNotifyingPruningPointUTXOSetOverrideRequest, stopnotifyingpruningpointutxosetoverriderequest, StopNotifyingPruningPointUTXOSetOverrideRequestMessage, StopNotifyingPruningPointUTXOSetOverrideRequestMessage) \
  X(StopNotifyingPruningPointUTXOSetOverrideResponse, stopnotifyingpruningpointutxosetoverrideresponse, StopNotifyingPruningPointUTXOSetOverrideResponseMessage, StopNotifyingPruningPointUTXOSetOverrideResponseMessage) \
  X(EstimateNetworkHashesPerSecondRequest, estimatenetworkhashespersecondrequest, EstimateNetworkHashesPerSecondRequestMessage, EstimateNetworkHashesPerSecondRequestMessage) \
  X(EstimateNetworkHashesPerSecondResponse, estimatenetworkhashespersecondresponse, EstimateNetworkHashesPerSecondResponseMessage, EstimateNetworkHashesPerSecondResponseMessage) \
  X(NotifyVirtualDaaScoreChangedRequest, notifyvirtualdaascorechangedrequest, NotifyVirtualDaaScoreChangedRequestMessage, NotifyVirtualDaaScoreChangedRequestMessage) \
  X(NotifyVirtualDaaScoreChangedResponse, notifyvirtualdaascorechangedresponse, NotifyVirtualDaaScoreChangedResponseMessage, NotifyVirtualDaaScoreChangedResponseMessage) \
  X(VirtualDaaScoreChangedNotification, virtualdaascorechangednotification, VirtualDaaScoreChangedNotificationMessage, VirtualDaaScoreChangedNotificationMessage) \
  X(GetBalanceByAddressRequest, getbalancebyaddressrequest, GetBalanceByAddressRequestMessage, GetBalanceByAddressRequestMessage) \
  X(GetBalanceByAddressResponse, getbalancebyaddressresponse, GetBalanceByAddressResponseMessage, GetBalanceByAddressResponseMessage) \
  X(GetBalancesByAddressesRequest, getbalancesbyaddressesrequest, GetBalancesByAddressesRequestMessage, GetBalancesByAddressesRequestMessage) \
  X(GetBalancesByAddressesResponse, getbalancesbyaddressesresponse, GetBalancesByAddressesResponseMessage, GetBalancesByAddressesResponseMessage) \
  X(NotifyNewBlockTemplateRequest, notifynewblocktemplaterequest, NotifyNewBlockTemplateRequestMessage, NotifyNewBlockTemplateRequestMessage) \
  X(NotifyNewBlockTemplateResponse, notifynewblocktemplateresponse, NotifyNewBlockTemplateResponseMessage, NotifyNewBlockTemplateResponseMessage) \
  X(NewBlockTemplateNotification, newblocktemplatenotification, NewBlockTemplateNotificationMessage, NewBlockTemplateNotificationMessage) \
  X(GetMempoolEntriesByAddressesRequest, getmempoolentriesbyaddressesrequest, GetMempoolEntriesByAddressesRequestMessage, GetMempoolEntriesByAddressesRequestMessage) \
  X(GetMempoolEntriesByAddressesResponse, getmempoolentriesbyaddressesresponse, GetMempoolEntriesByAddressesResponseMessage, GetMempoolEntriesByAddressesResponseMessage) \
  X(GetCoinSupplyRequest, getcoinsupplyrequest, GetCoinSupplyRequestMessage, GetCoinSupplyRequestMessage) \
  X(GetCoinSupplyResponse, getcoinsupplyresponse, GetCoinSupplyResponseMessage, GetCoinSupplyResponseMessage)
// clang-format on

namespace protowire {
#define QEL_FORWARD_RPC_WIRE(cap, lower, Wire, App) class Wire;
// The expansion has to stand in the global namespace protowire, where the generated classes live.
// The converters sit in a nested namespace that is also called protowire, and inside it the plain
// name would find the nested one. That is why the wire types are written with a leading "::"
// throughout; without it the compiler would look for them in the wrong namespace. A wire type that
// is missing from the list is not declared here, so a declaration that uses it would not compile.
QEL_RPC_MEMBERS(QEL_FORWARD_RPC_WIRE)
#undef QEL_FORWARD_RPC_WIRE
}  // namespace protowire

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

namespace appmessage = app::appmessage;
using util::errors::Result;

// Per member: the holder, whose toAppMessage fails with the holder's name
// and " is nil" when it is missing and otherwise converts its message; and
// toApp<application type>, the conversion of the wire message itself, which
// names the wire type when the message is missing. Both consume the wire
// message: its text lists are moved into the application message, so it may
// be left with empty strings, whether the conversion succeeds or fails.
#define QEL_DECLARE_RPC_HOLDER(cap, lower, Wire, App)                             \
  struct OxapadMessage_##cap {                                                    \
    static Result<appmessage::MessagePtr> toAppMessage(::protowire::Wire* x);     \
    static void fromAppMessage(const appmessage::App& m, ::protowire::Wire* out); \
  };                                                                              \
  Result<std::shared_ptr<appmessage::App>> toApp##App(::protowire::Wire* x);
// For GetBlockDagInfoRequest this yields the struct OxapadMessage_GetBlockDagInfoRequest and the
// function toAppGetBlockDAGInfoRequestMessage: the struct follows the member name, the function
// the application type, and the two can differ in spelling. The structs hold no data and have only
// static functions, so no holder object is ever needed. The holder's result is the general
// pointer, that of toApp the concrete type, for callers that need the fields. Application names
// must stay unique in the list, since two functions differing only in return type cannot be
// overloaded.
QEL_RPC_MEMBERS(QEL_DECLARE_RPC_HOLDER)
#undef QEL_DECLARE_RPC_HOLDER

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
