// The RPC members of the envelope, both directions: the holders of all 87,
// the members without fields, the responses that carry only an error, and
// the requests with fields. Responses with a result and the notifications
// with fields are in rpc_responses.cpp.

#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_members.h"

#include <memory>
#include <string_view>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_records.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/wire_helpers.h"
#include "rpc.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

namespace {

// The clients of these members match on the texts of a missing holder, and
// four of them have never named the holder type.
constexpr const char* holderNilText(std::string_view cap, const char* standard) {
  // The name is compared as text, through string_view, because comparing two literals as pointers
  // would not compare their characters. Every branch returns a literal, so the pointer stays valid
  // for as long as the program runs. This member answers with its bare name: no "OxapadMessage_"
  // in front and no "Message" behind.
  if (cap == "GetBalanceByAddressResponse") return "GetBalanceByAddressResponse is nil";
  // From here on the special texts carry the wire type's name. For this member the text is the
  // same as the one toAppSubmitBlockRequestMessage returns, so a caller cannot tell from the text
  // whether the holder or the converter met the null.
  if (cap == "SubmitBlockRequest") return "SubmitBlockRequestMessage is nil";
  if (cap == "GetUtxosByAddressesResponse") return "GetUtxosByAddressesResponseMessage is nil";
  // The name keeps the wire spelling "Utxos", although the application type of this member is
  // spelled "UTXOs". The same text comes from the error-only converter further down, which builds
  // it from its Wire argument.
  if (cap == "NotifyUtxosChangedResponse") return "NotifyUtxosChangedResponseMessage is nil";
  // The match is on the whole name, so similar names do not share a special text.
  // GetBalanceByAddressRequest, for example, falls through to here and yields
  // "OxapadMessage_GetBalanceByAddressRequest is nil".
  return standard;
}

}  // namespace

// Builds the receiving half of a holder. The null test must come first, since some converters
// never look at their pointer and would turn a missing member into a valid message. The standard
// text is pasted together from literals: BanRequest gives "OxapadMessage_BanRequest is nil". An
// error from toApp<App> is passed on; on success the typed pointer is moved into the general
// MessagePtr, so the message is not copied. The lower argument is unused here, but the list passes
// four arguments to whatever macro it is given.
#define QEL_DEFINE_RPC_HOLDER(cap, lower, Wire, App)                                       \
  Result<appmessage::MessagePtr> OxapadMessage_##cap::toAppMessage(::protowire::Wire* x) { \
    if (x == nullptr) {                                                                    \
      return requiredFieldError(holderNilText(#cap, "OxapadMessage_" #cap " is nil"));     \
    }                                                                                      \
    QEL_ASSIGN_OR_RETURN(auto m, toApp##App(x));                                           \
    return appmessage::MessagePtr(std::move(m));                                           \
  }
// Running over the shared list gives every declared holder its toAppMessage, so a member added to
// the list needs no line here. It does need a toApp<App> and a fromAppMessage of its own, either
// written out or produced by one of the macros below; otherwise the program does not link once
// they are used.
QEL_RPC_MEMBERS(QEL_DEFINE_RPC_HOLDER)
#undef QEL_DEFINE_RPC_HOLDER

// Members without fields: a new message, without looking into the wire
// message; sending sets the member to its empty message.
#define QEL_FIELDLESS_RPC_MEMBER(cap, Wire, App)                            \
  Result<std::shared_ptr<appmessage::App>> toApp##App(::protowire::Wire*) { \
    return std::make_shared<appmessage::App>();                             \
  }                                                                         \
  void OxapadMessage_##cap::fromAppMessage(const appmessage::App&, ::protowire::Wire*) {}
QEL_FIELDLESS_RPC_MEMBER(GetCurrentNetworkRequest, GetCurrentNetworkRequestMessage,
                         GetCurrentNetworkRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(NotifyBlockAddedRequest, NotifyBlockAddedRequestMessage,
                         NotifyBlockAddedRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetPeerAddressesRequest, GetPeerAddressesRequestMessage,
                         GetPeerAddressesRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetSelectedTipHashRequest, GetSelectedTipHashRequestMessage,
                         GetSelectedTipHashRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetConnectedPeerInfoRequest, GetConnectedPeerInfoRequestMessage,
                         GetConnectedPeerInfoRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetBlockCountRequest, GetBlockCountRequestMessage,
                         GetBlockCountRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetBlockDagInfoRequest, GetBlockDagInfoRequestMessage,
                         GetBlockDAGInfoRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(NotifyFinalityConflictsRequest, NotifyFinalityConflictsRequestMessage,
                         NotifyFinalityConflictsRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(ShutDownRequest, ShutDownRequestMessage, ShutDownRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetVirtualSelectedParentBlueScoreRequest,
                         GetVirtualSelectedParentBlueScoreRequestMessage,
                         GetVirtualSelectedParentBlueScoreRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(NotifyVirtualSelectedParentBlueScoreChangedRequest,
                         NotifyVirtualSelectedParentBlueScoreChangedRequestMessage,
                         NotifyVirtualSelectedParentBlueScoreChangedRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetInfoRequest, GetInfoRequestMessage, GetInfoRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(NotifyPruningPointUTXOSetOverrideRequest,
                         NotifyPruningPointUTXOSetOverrideRequestMessage,
                         NotifyPruningPointUTXOSetOverrideRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(StopNotifyingPruningPointUTXOSetOverrideRequest,
                         StopNotifyingPruningPointUTXOSetOverrideRequestMessage,
                         StopNotifyingPruningPointUTXOSetOverrideRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(NotifyVirtualDaaScoreChangedRequest,
                         NotifyVirtualDaaScoreChangedRequestMessage,
                         NotifyVirtualDaaScoreChangedRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(NotifyNewBlockTemplateRequest, NotifyNewBlockTemplateRequestMessage,
                         NotifyNewBlockTemplateRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(GetCoinSupplyRequest, GetCoinSupplyRequestMessage,
                         GetCoinSupplyRequestMessage)
QEL_FIELDLESS_RPC_MEMBER(PruningPointUTXOSetOverrideNotification,
                         PruningPointUTXOSetOverrideNotificationMessage,
                         PruningPointUTXOSetOverrideNotificationMessage)
#undef QEL_FIELDLESS_RPC_MEMBER

// The one member without fields that still requires its message.
Result<std::shared_ptr<appmessage::NewBlockTemplateNotificationMessage>>
toAppNewBlockTemplateNotificationMessage(::protowire::NewBlockTemplateNotificationMessage* x) {
  // Unlike the converters from the macro above, which accept null and still return a message, this
  // one tells a missing message from an empty one. Through the holder a null is already refused
  // with the holder's own text, so this text is seen by code that calls the converter directly.
  if (x == nullptr) return requiredFieldError("NewBlockTemplateNotificationMessage is nil");
  // There is nothing to copy: once the pointer is known to be there, a default application message
  // is the complete result.
  return std::make_shared<appmessage::NewBlockTemplateNotificationMessage>();
}
// The body is empty because the message has no fields to fill, but the definition is still needed:
// the header declares fromAppMessage for every member of the list.
void OxapadMessage_NewBlockTemplateNotification::fromAppMessage(
    const appmessage::NewBlockTemplateNotificationMessage&,
    ::protowire::NewBlockTemplateNotificationMessage*) {}

// Responses that carry only an error.
#define QEL_ERROR_ONLY_RPC_MEMBER(cap, Wire, App)                                              \
  Result<std::shared_ptr<appmessage::App>> toApp##App(::protowire::Wire* x) {                  \
    if (x == nullptr) return requiredFieldError(#Wire " is nil");                              \
    auto m = std::make_shared<appmessage::App>();                                              \
    m->Error = toAppRPCError(QEL_PRESENT(*x, error));                                          \
    return m;                                                                                  \
  }                                                                                            \
  void OxapadMessage_##cap::fromAppMessage(const appmessage::App& m, ::protowire::Wire* out) { \
    if (m.Error.has_value()) fromAppRPCError(*m.Error, out->mutable_error());                  \
  }
// When receiving, the error is handed to toAppRPCError and its result stored as the optional
// Error. When sending, mutable_error() is called only if Error has a value, because in protobuf
// that call itself makes the field present; calling it regardless would turn a success into a
// response with an empty error. Nothing clears an error already in the wire message, so out must
// be a fresh one. The null text uses the wire name, as in "NotifyUtxosChangedResponseMessage is
// nil" for the application type NotifyUTXOsChangedResponseMessage.
QEL_ERROR_ONLY_RPC_MEMBER(NotifyBlockAddedResponse, NotifyBlockAddedResponseMessage,
                          NotifyBlockAddedResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(AddPeerResponse, AddPeerResponseMessage, AddPeerResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyVirtualSelectedParentChainChangedResponse,
                          NotifyVirtualSelectedParentChainChangedResponseMessage,
                          NotifyVirtualSelectedParentChainChangedResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(ResolveFinalityConflictResponse, ResolveFinalityConflictResponseMessage,
                          ResolveFinalityConflictResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyFinalityConflictsResponse, NotifyFinalityConflictsResponseMessage,
                          NotifyFinalityConflictsResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(ShutDownResponse, ShutDownResponseMessage, ShutDownResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyUtxosChangedResponse, NotifyUtxosChangedResponseMessage,
                          NotifyUTXOsChangedResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyVirtualSelectedParentBlueScoreChangedResponse,
                          NotifyVirtualSelectedParentBlueScoreChangedResponseMessage,
                          NotifyVirtualSelectedParentBlueScoreChangedResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(BanResponse, BanResponseMessage, BanResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(UnbanResponse, UnbanResponseMessage, UnbanResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(StopNotifyingUtxosChangedResponse,
                          StopNotifyingUtxosChangedResponseMessage,
                          StopNotifyingUTXOsChangedResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyPruningPointUTXOSetOverrideResponse,
                          NotifyPruningPointUTXOSetOverrideResponseMessage,
                          NotifyPruningPointUTXOSetOverrideResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(StopNotifyingPruningPointUTXOSetOverrideResponse,
                          StopNotifyingPruningPointUTXOSetOverrideResponseMessage,
                          StopNotifyingPruningPointUTXOSetOverrideResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyVirtualDaaScoreChangedResponse,
                          NotifyVirtualDaaScoreChangedResponseMessage,
                          NotifyVirtualDaaScoreChangedResponseMessage)
QEL_ERROR_ONLY_RPC_MEMBER(NotifyNewBlockTemplateResponse, NotifyNewBlockTemplateResponseMessage,
                          NotifyNewBlockTemplateResponseMessage)
#undef QEL_ERROR_ONLY_RPC_MEMBER

// Requests with fields: every field copied both ways, in the order of the
// wire message.

Result<std::shared_ptr<appmessage::SubmitBlockRequestMessage>> toAppSubmitBlockRequestMessage(
    ::protowire::SubmitBlockRequestMessage* x) {
  // A null here can only come from a direct call, as the holder returns before calling the
  // converter. The same holds for the null checks of the other requests below.
  if (x == nullptr) return requiredFieldError("SubmitBlockRequestMessage is nil");
  auto m = std::make_shared<appmessage::SubmitBlockRequestMessage>();
  // The block is the one nested part that can make this conversion fail; its error is returned as
  // it is, and the half-filled application message is dropped with its shared pointer. The block
  // is passed on as writable because text lists inside it may be moved out. After a failure the
  // wire message may therefore already be partly emptied and should not be converted again.
  QEL_ASSIGN_OR_RETURN(m->Block, toAppRPCBlock(QEL_PRESENT_MUTABLE(*x, block)));
  // Protobuf returns the default for a field that was not sent, so a missing flag is not reported
  // as an error. This goes for the plain fields of all the requests below.
  m->AllowNonDAABlocks = x->allownondaablocks();
  return m;
}
void OxapadMessage_SubmitBlockRequest::fromAppMessage(
    const appmessage::SubmitBlockRequestMessage& m, ::protowire::SubmitBlockRequestMessage* out) {
  // mutable_block() creates the nested message if it is not there yet, so a sent request carries a
  // block even when every value in it is a default.
  fromAppRPCBlock(m.Block, out->mutable_block());
  out->set_allownondaablocks(m.AllowNonDAABlocks);
}

Result<std::shared_ptr<appmessage::GetBlockTemplateRequestMessage>>
toAppGetBlockTemplateRequestMessage(::protowire::GetBlockTemplateRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlockTemplateRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetBlockTemplateRequestMessage>();
  // Both texts are copied as they came. Whether the address is well formed is not examined here,
  // so a bad one is left for the code that handles the request.
  m->PayAddress = x->payaddress();
  m->ExtraData = x->extradata();
  return m;
}
void OxapadMessage_GetBlockTemplateRequest::fromAppMessage(
    const appmessage::GetBlockTemplateRequestMessage& m,
    ::protowire::GetBlockTemplateRequestMessage* out) {
  // The setters copy from the const application message, which stays usable after sending. That is
  // also true of the other send converters here, since they all take their message by const
  // reference.
  out->set_payaddress(m.PayAddress);
  out->set_extradata(m.ExtraData);
}

Result<std::shared_ptr<appmessage::GetMempoolEntryRequestMessage>>
toAppGetMempoolEntryRequestMessage(::protowire::GetMempoolEntryRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetMempoolEntryRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetMempoolEntryRequestMessage>();
  // The transaction ID stays text and is not parsed, so an empty or malformed ID still converts
  // without an error.
  m->TxID = x->txid();
  // The two flags are carried over independently. No combination of them is refused or corrected
  // at this level.
  m->IncludeOrphanPool = x->includeorphanpool();
  m->FilterTransactionPool = x->filtertransactionpool();
  return m;
}
void OxapadMessage_GetMempoolEntryRequest::fromAppMessage(
    const appmessage::GetMempoolEntryRequestMessage& m,
    ::protowire::GetMempoolEntryRequestMessage* out) {
  // Fills the same three fields that the receive converter reads. A field added to one direction
  // only would be lost without any error, so the two functions have to be changed together.
  out->set_txid(m.TxID);
  out->set_includeorphanpool(m.IncludeOrphanPool);
  out->set_filtertransactionpool(m.FilterTransactionPool);
}

Result<std::shared_ptr<appmessage::AddPeerRequestMessage>> toAppAddPeerRequestMessage(
    ::protowire::AddPeerRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("AddPeerRequestMessage is nil");
  auto m = std::make_shared<appmessage::AddPeerRequestMessage>();
  // The address is taken as text, without splitting off a port or resolving a name, so a
  // successful conversion says nothing about whether the peer can be reached.
  m->Address = x->address();
  m->IsPermanent = x->ispermanent();
  return m;
}
void OxapadMessage_AddPeerRequest::fromAppMessage(const appmessage::AddPeerRequestMessage& m,
                                                  ::protowire::AddPeerRequestMessage* out) {
  out->set_address(m.Address);
  out->set_ispermanent(m.IsPermanent);
}

Result<std::shared_ptr<appmessage::SubmitTransactionRequestMessage>>
toAppSubmitTransactionRequestMessage(::protowire::SubmitTransactionRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("SubmitTransactionRequestMessage is nil");
  auto m = std::make_shared<appmessage::SubmitTransactionRequestMessage>();
  // Only the transaction can fail here, and its error leaves the function before the flag is read.
  // The field goes through QEL_PRESENT, while the block of SubmitBlockRequest goes through
  // QEL_PRESENT_MUTABLE; the choice has to fit the kind of pointer the nested converter takes.
  QEL_ASSIGN_OR_RETURN(m->Transaction, toAppRPCTransaction(QEL_PRESENT(*x, transaction)));
  m->AllowOrphan = x->alloworphan();
  return m;
}
void OxapadMessage_SubmitTransactionRequest::fromAppMessage(
    const appmessage::SubmitTransactionRequestMessage& m,
    ::protowire::SubmitTransactionRequestMessage* out) {
  // As with the block above, mutable_transaction() makes the nested message present before it is
  // filled. The receiver therefore finds a transaction even if all of its fields hold defaults.
  fromAppRPCTransaction(m.Transaction, out->mutable_transaction());
  out->set_alloworphan(m.AllowOrphan);
}

Result<std::shared_ptr<appmessage::NotifyVirtualSelectedParentChainChangedRequestMessage>>
toAppNotifyVirtualSelectedParentChainChangedRequestMessage(
    ::protowire::NotifyVirtualSelectedParentChainChangedRequestMessage* x) {
  if (x == nullptr) {
    // This text names the wire type without the "OxapadMessage_" prefix, which sets it apart from
    // the holder's text for the same member.
    return requiredFieldError("NotifyVirtualSelectedParentChainChangedRequestMessage is nil");
  }
  auto m = std::make_shared<appmessage::NotifyVirtualSelectedParentChainChangedRequestMessage>();
  // The flag is the whole content of the request. A message that arrives empty is therefore valid
  // and converts with the flag at its default.
  m->IncludeAcceptedTransactionIDs = x->includeacceptedtransactionids();
  return m;
}
void OxapadMessage_NotifyVirtualSelectedParentChainChangedRequest::fromAppMessage(
    const appmessage::NotifyVirtualSelectedParentChainChangedRequestMessage& m,
    ::protowire::NotifyVirtualSelectedParentChainChangedRequestMessage* out) {
  out->set_includeacceptedtransactionids(m.IncludeAcceptedTransactionIDs);
}

Result<std::shared_ptr<appmessage::GetBlockRequestMessage>> toAppGetBlockRequestMessage(
    ::protowire::GetBlockRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlockRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetBlockRequestMessage>();
  // The hash remains a string in the application message. Its length and digits are not checked
  // here, so the handler of the request has to expect text that is not a hash.
  m->Hash = x->hash();
  // Copied without regard to the hash, so the flag arrives even if the hash is empty.
  m->IncludeTransactions = x->includetransactions();
  return m;
}
void OxapadMessage_GetBlockRequest::fromAppMessage(const appmessage::GetBlockRequestMessage& m,
                                                   ::protowire::GetBlockRequestMessage* out) {
  out->set_hash(m.Hash);
  out->set_includetransactions(m.IncludeTransactions);
}

Result<std::shared_ptr<appmessage::GetSubnetworkRequestMessage>> toAppGetSubnetworkRequestMessage(
    ::protowire::GetSubnetworkRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetSubnetworkRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetSubnetworkRequestMessage>();
  // The ID is passed on as text, in the form the sender wrote it; turning it into a binary ID is
  // not part of this conversion.
  m->SubnetworkID = x->subnetworkid();
  return m;
}
void OxapadMessage_GetSubnetworkRequest::fromAppMessage(
    const appmessage::GetSubnetworkRequestMessage& m,
    ::protowire::GetSubnetworkRequestMessage* out) {
  // Writes the text back unchanged, so an ID that is received and sent on again keeps its exact
  // spelling.
  out->set_subnetworkid(m.SubnetworkID);
}

Result<std::shared_ptr<appmessage::GetVirtualSelectedParentChainFromBlockRequestMessage>>
toAppGetVirtualSelectedParentChainFromBlockRequestMessage(
    ::protowire::GetVirtualSelectedParentChainFromBlockRequestMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("GetVirtualSelectedParentChainFromBlockRequestMessage is nil");
  }
  auto m = std::make_shared<appmessage::GetVirtualSelectedParentChainFromBlockRequestMessage>();
  // An empty start hash is not an error here. It reaches the application as an empty string, just
  // like one the sender never set.
  m->StartHash = x->starthash();
  m->IncludeAcceptedTransactionIDs = x->includeacceptedtransactionids();
  return m;
}
void OxapadMessage_GetVirtualSelectedParentChainFromBlockRequest::fromAppMessage(
    const appmessage::GetVirtualSelectedParentChainFromBlockRequestMessage& m,
    ::protowire::GetVirtualSelectedParentChainFromBlockRequestMessage* out) {
  // Both fields are set on every call, so values left from an earlier use of the wire message
  // would be overwritten.
  out->set_starthash(m.StartHash);
  out->set_includeacceptedtransactionids(m.IncludeAcceptedTransactionIDs);
}

Result<std::shared_ptr<appmessage::GetBlocksRequestMessage>> toAppGetBlocksRequestMessage(
    ::protowire::GetBlocksRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlocksRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetBlocksRequestMessage>();
  // The lower bound is copied as text and may be empty. Whether such a block exists is not looked
  // up here, because the converters work on the message alone.
  m->LowHash = x->lowhash();
  // The two flags are not checked against each other: a request for transactions without blocks
  // passes through exactly as it was sent.
  m->IncludeBlocks = x->includeblocks();
  m->IncludeTransactions = x->includetransactions();
  return m;
}
void OxapadMessage_GetBlocksRequest::fromAppMessage(const appmessage::GetBlocksRequestMessage& m,
                                                    ::protowire::GetBlocksRequestMessage* out) {
  out->set_lowhash(m.LowHash);
  out->set_includeblocks(m.IncludeBlocks);
  out->set_includetransactions(m.IncludeTransactions);
}

Result<std::shared_ptr<appmessage::ResolveFinalityConflictRequestMessage>>
toAppResolveFinalityConflictRequestMessage(::protowire::ResolveFinalityConflictRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("ResolveFinalityConflictRequestMessage is nil");
  auto m = std::make_shared<appmessage::ResolveFinalityConflictRequestMessage>();
  // The only field, copied as text. An empty hash converts successfully, so success here means
  // that the message was present, not that it names a block.
  m->FinalityBlockHash = x->finalityblockhash();
  return m;
}
void OxapadMessage_ResolveFinalityConflictRequest::fromAppMessage(
    const appmessage::ResolveFinalityConflictRequestMessage& m,
    ::protowire::ResolveFinalityConflictRequestMessage* out) {
  // The setter copies the string, so the wire message does not depend on the lifetime of the
  // application message.
  out->set_finalityblockhash(m.FinalityBlockHash);
}

Result<std::shared_ptr<appmessage::GetMempoolEntriesRequestMessage>>
toAppGetMempoolEntriesRequestMessage(::protowire::GetMempoolEntriesRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetMempoolEntriesRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetMempoolEntriesRequestMessage>();
  // These are the same two flags as in the request for a single entry, but the messages are
  // separate types. A change to how the flags are carried has to be made in each of them, and in
  // the request by addresses near the end.
  m->IncludeOrphanPool = x->includeorphanpool();
  m->FilterTransactionPool = x->filtertransactionpool();
  return m;
}
void OxapadMessage_GetMempoolEntriesRequest::fromAppMessage(
    const appmessage::GetMempoolEntriesRequestMessage& m,
    ::protowire::GetMempoolEntriesRequestMessage* out) {
  out->set_includeorphanpool(m.IncludeOrphanPool);
  out->set_filtertransactionpool(m.FilterTransactionPool);
}

Result<std::shared_ptr<appmessage::GetHeadersRequestMessage>> toAppGetHeadersRequestMessage(
    ::protowire::GetHeadersRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetHeadersRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetHeadersRequestMessage>();
  m->StartHash = x->starthash();
  // The number is assigned as it is, with no upper bound and no special treatment of zero. Should
  // the application field ever be made narrower than the wire field, a range check belongs here,
  // as a plain assignment would cut off large values without an error.
  m->Limit = x->limit();
  m->IsAscending = x->isascending();
  return m;
}
void OxapadMessage_GetHeadersRequest::fromAppMessage(const appmessage::GetHeadersRequestMessage& m,
                                                     ::protowire::GetHeadersRequestMessage* out) {
  out->set_starthash(m.StartHash);
  // Sends the limit as the application holds it. A value the receiver will not accept is not
  // noticed here, since this function has no way to report an error.
  out->set_limit(m.Limit);
  out->set_isascending(m.IsAscending);
}

// The five requests whose only field is the list of addresses.
#define QEL_ADDRESSES_RPC_REQUEST(cap, Wire, App, nilText)                                     \
  Result<std::shared_ptr<appmessage::App>> toApp##App(::protowire::Wire* x) {                  \
    if (x == nullptr) return requiredFieldError(nilText);                                      \
    auto m = std::make_shared<appmessage::App>();                                              \
    m->Addresses = textList(x->mutable_addresses());                                           \
    return m;                                                                                  \
  }                                                                                            \
  void OxapadMessage_##cap::fromAppMessage(const appmessage::App& m, ::protowire::Wire* out) { \
    fromTextList(m.Addresses, out->mutable_addresses());                                       \
  }
// The receiving half moves the strings out of the wire message through mutable_addresses(), which
// avoids a copy of each address in long lists. The message must not be converted twice, because
// the second pass could find empty strings. The sending half reads from a const message and so
// leaves the application's list intact. A list without addresses is not an error in either
// direction, and the addresses themselves are not checked.
QEL_ADDRESSES_RPC_REQUEST(NotifyUtxosChangedRequest, NotifyUtxosChangedRequestMessage,
                          NotifyUTXOsChangedRequestMessage,
                          "NotifyUtxosChangedRequestMessage is nil")
QEL_ADDRESSES_RPC_REQUEST(GetUtxosByAddressesRequest, GetUtxosByAddressesRequestMessage,
                          GetUTXOsByAddressesRequestMessage,
                          "GetUtxosByAddressesRequestMessage is nil")
QEL_ADDRESSES_RPC_REQUEST(StopNotifyingUtxosChangedRequest, StopNotifyingUtxosChangedRequestMessage,
                          StopNotifyingUTXOsChangedRequestMessage,
                          "StopNotifyingUtxosChangedRequestMessage is nil")
QEL_ADDRESSES_RPC_REQUEST(GetBalancesByAddressesRequest, GetBalancesByAddressesRequestMessage,
                          GetBalancesByAddressesRequestMessage,
                          "GetBalancesByAddressesRequestMessage is nil")
#undef QEL_ADDRESSES_RPC_REQUEST

Result<std::shared_ptr<appmessage::BanRequestMessage>> toAppBanRequestMessage(
    ::protowire::BanRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("BanRequestMessage is nil");
  auto m = std::make_shared<appmessage::BanRequestMessage>();
  // Any text is accepted as the IP, including an empty one; parsing it is left to the application.
  // The single string is copied, so the wire message keeps its own.
  m->IP = x->ip();
  return m;
}
void OxapadMessage_BanRequest::fromAppMessage(const appmessage::BanRequestMessage& m,
                                              ::protowire::BanRequestMessage* out) {
  // The text goes out exactly as held, without being normalised, so two spellings of the same IP
  // stay different on the wire.
  out->set_ip(m.IP);
}

Result<std::shared_ptr<appmessage::UnbanRequestMessage>> toAppUnbanRequestMessage(
    ::protowire::UnbanRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("UnbanRequestMessage is nil");
  auto m = std::make_shared<appmessage::UnbanRequestMessage>();
  // Treated just like the IP of a ban request, with no rewriting on either path. The same text
  // given to both requests therefore reaches the application identically.
  m->IP = x->ip();
  return m;
}
void OxapadMessage_UnbanRequest::fromAppMessage(const appmessage::UnbanRequestMessage& m,
                                                ::protowire::UnbanRequestMessage* out) {
  out->set_ip(m.IP);
}

Result<std::shared_ptr<appmessage::EstimateNetworkHashesPerSecondRequestMessage>>
toAppEstimateNetworkHashesPerSecondRequestMessage(
    ::protowire::EstimateNetworkHashesPerSecondRequestMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("EstimateNetworkHashesPerSecondRequestMessage is nil");
  }
  auto m = std::make_shared<appmessage::EstimateNetworkHashesPerSecondRequestMessage>();
  // The window size is taken over without a range check, so zero or a very large value arrives
  // unchanged. As with the limit of the headers request, a narrower application field would call
  // for a check at this point.
  m->WindowSize = x->windowsize();
  // An empty start hash is passed on as an empty string and is not replaced by a default block.
  m->StartHash = x->starthash();
  return m;
}
void OxapadMessage_EstimateNetworkHashesPerSecondRequest::fromAppMessage(
    const appmessage::EstimateNetworkHashesPerSecondRequestMessage& m,
    ::protowire::EstimateNetworkHashesPerSecondRequestMessage* out) {
  // The order of the two setters does not matter, as protobuf identifies fields by their numbers;
  // it only follows the receive converter, which makes the pair easy to compare.
  out->set_windowsize(m.WindowSize);
  out->set_starthash(m.StartHash);
}

Result<std::shared_ptr<appmessage::GetBalanceByAddressRequestMessage>>
toAppGetBalanceByAddressRequestMessage(::protowire::GetBalanceByAddressRequestMessage* x) {
  // The text is the member's name without the "Message" ending that the other request converters
  // in this file use. With the holder's prefix it would read
  // "OxapadMessage_GetBalanceByAddressRequest is nil", so the two levels can still be told apart.
  if (x == nullptr) return requiredFieldError("GetBalanceByAddressRequest is nil");
  auto m = std::make_shared<appmessage::GetBalanceByAddressRequestMessage>();
  // One address held as a single string, so it is copied; only the lists of addresses are moved.
  m->Address = x->address();
  return m;
}
void OxapadMessage_GetBalanceByAddressRequest::fromAppMessage(
    const appmessage::GetBalanceByAddressRequestMessage& m,
    ::protowire::GetBalanceByAddressRequestMessage* out) {
  out->set_address(m.Address);
}

Result<std::shared_ptr<appmessage::GetMempoolEntriesByAddressesRequestMessage>>
toAppGetMempoolEntriesByAddressesRequestMessage(
    ::protowire::GetMempoolEntriesByAddressesRequestMessage* x) {
  if (x == nullptr) return requiredFieldError("GetMempoolEntriesByAddressesRequestMessage is nil");
  auto m = std::make_shared<appmessage::GetMempoolEntriesByAddressesRequestMessage>();
  // Moves the strings out as the address-list requests above do, so the wire message may keep only
  // empty strings afterwards. The flags are separate fields that the move does not touch, which is
  // why they can be read after it.
  m->Addresses = textList(x->mutable_addresses());
  m->IncludeOrphanPool = x->includeorphanpool();
  m->FilterTransactionPool = x->filtertransactionpool();
  return m;
}
void OxapadMessage_GetMempoolEntriesByAddressesRequest::fromAppMessage(
    const appmessage::GetMempoolEntriesByAddressesRequestMessage& m,
    ::protowire::GetMempoolEntriesByAddressesRequestMessage* out) {
  // Copies the list, because the application message is const. The flags are set whether or not
  // there are addresses, so an empty list still gives a complete request.
  fromTextList(m.Addresses, out->mutable_addresses());
  out->set_includeorphanpool(m.IncludeOrphanPool);
  out->set_filtertransactionpool(m.FilterTransactionPool);
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
