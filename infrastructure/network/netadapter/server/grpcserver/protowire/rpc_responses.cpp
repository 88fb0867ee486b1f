// The RPC responses with a result and the notifications with fields, both
// directions.
//
// On receipt a response first takes its error. Twenty of them then refuse a
// result beside an error, each by its own test of what counts as a result:
// clients tell a failed request by the error alone, so a node that sent both
// is broken and its answer must not be half believed. The refusal is a plain
// error, never the required-field error, so no optional part can hide it.

#include <cstdint>
#include <memory>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_members.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_records.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/wire_helpers.h"
#include "rpc.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

using util::errors::Error;

namespace {

// Turns an unset wire error into an empty optional. The tests on m->Error below depend on this:
// were an unset error to come out as an empty one, every success would look like a failure.
template <typename Wire>
std::optional<appmessage::RPCError> errorOf(const Wire& x) {
  return toAppRPCError(QEL_PRESENT(x, error));
}

// Writes an error if there is one. mutable_error() creates the part as soon as it is called, so
// calling it without a value would send an empty error that the receiver reads as a failure.
template <typename Wire>
void setError(const std::optional<appmessage::RPCError>& e, Wire* out) {
  if (e.has_value()) fromAppRPCError(*e, out->mutable_error());
}

// Builds the refusal text, such as "GetBlocksResponseMessage contains both an error and a
// response". The name passed in is the one the null check of the same converter uses, so both
// texts agree.
Error bothErrorAndResponse(const char* type) {
  return Error::Newf("%s contains both an error and a response", type);
}

}  // namespace

// Shows the order most responses follow: refuse null, take the error, test for a result beside it,
// then copy the fields. The test reads the wire message, since m's own fields are still empty at
// that point.
Result<std::shared_ptr<appmessage::GetCurrentNetworkResponseMessage>>
toAppGetCurrentNetworkResponseMessage(::protowire::GetCurrentNetworkResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetCurrentNetworkResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetCurrentNetworkResponseMessage>();
  m->Error = errorOf(*x);
  // An empty name counts as no result, so an error with an empty name passes and is returned as a
  // failed request.
  if (m->Error && !x->currentnetwork().empty()) {
    return bothErrorAndResponse("GetCurrentNetworkResponseMessage");
  }
  m->CurrentNetwork = x->currentnetwork();
  return m;
}
// Sending has no test for both: name and error are written as given. The caller must leave the
// name empty when it sets an error, or the receiving converter will refuse the response.
void OxapadMessage_GetCurrentNetworkResponse::fromAppMessage(
    const appmessage::GetCurrentNetworkResponseMessage& m,
    ::protowire::GetCurrentNetworkResponseMessage* out) {
  out->set_currentnetwork(m.CurrentNetwork);
  setError(m.Error, out);
}

// Error and reject reason belong together here, so having both is not refused. For a reason
// outside the known range, wire value 257 is kept as 1 and -1 as 255.
Result<std::shared_ptr<appmessage::SubmitBlockResponseMessage>> toAppSubmitBlockResponseMessage(
    ::protowire::SubmitBlockResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("SubmitBlockResponseMessage is nil");
  auto m = std::make_shared<appmessage::SubmitBlockResponseMessage>();
  m->Error = errorOf(*x);
  // The wire enumeration is open: any 32-bit value arrives, and only its low
  // eight bits are kept.
  m->RejectReason = appmessage::RejectReason(
      static_cast<std::uint8_t>(static_cast<std::uint32_t>(x->rejectreason()) & 0xff));
  return m;
}
void OxapadMessage_SubmitBlockResponse::fromAppMessage(
    const appmessage::SubmitBlockResponseMessage& m, ::protowire::SubmitBlockResponseMessage* out) {
  // The reason's number is cast across without a table, so the application and wire enumerations
  // must keep the same numbering.
  out->set_rejectreason(
      static_cast<::protowire::SubmitBlockResponseMessage_RejectReason>(m.RejectReason.Value()));
  setError(m.Error, out);
}

// A block beside an error is accepted here, and so is a response with neither. The caller has to
// look at Error and Block separately.
Result<std::shared_ptr<appmessage::GetBlockTemplateResponseMessage>>
toAppGetBlockTemplateResponseMessage(::protowire::GetBlockTemplateResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlockTemplateResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetBlockTemplateResponseMessage>();
  m->Error = errorOf(*x);
  // Presence is tested first because mutable_block() would create an empty block, and that would
  // then fail for its missing header. A block that is present must convert fully, or the whole
  // response fails.
  if (x->has_block()) {
    QEL_ASSIGN_OR_RETURN(m->Block, toAppRPCBlock(x->mutable_block()));
  }
  m->IsSynced = x->issynced();
  return m;
}
void OxapadMessage_GetBlockTemplateResponse::fromAppMessage(
    const appmessage::GetBlockTemplateResponseMessage& m,
    ::protowire::GetBlockTemplateResponseMessage* out) {
  // Calling mutable_block() without a block would send an empty one, which the receiver would find
  // present and refuse.
  if (m.Block.has_value()) fromAppRPCBlock(*m.Block, out->mutable_block());
  out->set_issynced(m.IsSynced);
  setError(m.Error, out);
}

// Converts both lists before testing for both, so a failure in an entry would be returned ahead of
// the refusal. Most of the list responses below test first and convert afterwards.
Result<std::shared_ptr<appmessage::GetPeerAddressesResponseMessage>>
toAppGetPeerAddressesResponseMessage(::protowire::GetPeerAddressesResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetPeerAddressesResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetPeerAddressesResponseMessage>();
  m->Error = errorOf(*x);
  QEL_ASSIGN_OR_RETURN(m->Addresses, each<appmessage::GetPeerAddressesKnownAddressMessage>(
                                         x->addresses(), toAppGetPeerAddressesKnownAddressMessage));
  QEL_ASSIGN_OR_RETURN(m->BannedAddresses,
                       each<appmessage::GetPeerAddressesKnownAddressMessage>(
                           x->bannedaddresses(), toAppGetPeerAddressesKnownAddressMessage));
  // Either list is enough to count as a result: one banned address beside an error is refused even
  // if the other list is empty.
  if (m->Error && (!m->Addresses.empty() || !m->BannedAddresses.empty())) {
    return bothErrorAndResponse("GetPeerAddressesResponseMessage");
  }
  return m;
}
void OxapadMessage_GetPeerAddressesResponse::fromAppMessage(
    const appmessage::GetPeerAddressesResponseMessage& m,
    ::protowire::GetPeerAddressesResponseMessage* out) {
  // Reserve just makes room and adds no entries; each one comes from add_addresses(), in the order
  // of the vector.
  out->mutable_addresses()->Reserve(static_cast<int>(m.Addresses.size()));
  for (const auto& a : m.Addresses) {
    fromAppGetPeerAddressesKnownAddressMessage(a, out->add_addresses());
  }
  out->mutable_bannedaddresses()->Reserve(static_cast<int>(m.BannedAddresses.size()));
  for (const auto& a : m.BannedAddresses) {
    fromAppGetPeerAddressesKnownAddressMessage(a, out->add_bannedaddresses());
  }
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetSelectedTipHashResponseMessage>>
toAppGetSelectedTipHashResponseMessage(::protowire::GetSelectedTipHashResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetSelectedTipHashResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetSelectedTipHashResponseMessage>();
  m->Error = errorOf(*x);
  // A hash of any content counts as a result, as its format is not checked here.
  if (m->Error && !x->selectedtiphash().empty()) {
    return bothErrorAndResponse("GetSelectedTipHashResponseMessage");
  }
  m->SelectedTipHash = x->selectedtiphash();
  return m;
}
void OxapadMessage_GetSelectedTipHashResponse::fromAppMessage(
    const appmessage::GetSelectedTipHashResponseMessage& m,
    ::protowire::GetSelectedTipHashResponseMessage* out) {
  out->set_selectedtiphash(m.SelectedTipHash);
  setError(m.Error, out);
}

// The entry is converted before the test for both, because the test looks at the converted entry
// and not at its presence on the wire.
Result<std::shared_ptr<appmessage::GetMempoolEntryResponseMessage>>
toAppGetMempoolEntryResponseMessage(::protowire::GetMempoolEntryResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetMempoolEntryResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetMempoolEntryResponseMessage>();
  m->Error = errorOf(*x);
  // The entry is optional: a missing one, or one missing a required part,
  // is no entry; a bad value in a present one fails the response.
  auto entry = toAppMempoolEntry(QEL_PRESENT(*x, entry));
  // With neither error nor entry the response still succeeds and Entry stays empty, so callers
  // must test it before use. GetBlock differs: there a missing block is a failure.
  if (entry.has_value()) {
    m->Entry = std::move(*entry);
  } else if (!entry.error().Is(ErrorNil())) {
    // Returned even if the response carries an error of its own. An entry whose transaction has
    // version 65536, for example, fails with the version text and not with the refusal below.
    return entry.error();
  }
  // An entry that lacks its transaction was dropped above, so beside an error it does not count as
  // a result and the error goes through.
  if (m->Error && m->Entry.has_value()) {
    return bothErrorAndResponse("GetMempoolEntryResponseMessage");
  }
  return m;
}
void OxapadMessage_GetMempoolEntryResponse::fromAppMessage(
    const appmessage::GetMempoolEntryResponseMessage& m,
    ::protowire::GetMempoolEntryResponseMessage* out) {
  if (m.Entry.has_value()) fromAppMempoolEntry(*m.Entry, out->mutable_entry());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetConnectedPeerInfoResponseMessage>>
toAppGetConnectedPeerInfoResponseMessage(::protowire::GetConnectedPeerInfoResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetConnectedPeerInfoResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetConnectedPeerInfoResponseMessage>();
  m->Error = errorOf(*x);
  // Counts the wire entries before converting them, so a response with both is refused whatever
  // its entries hold.
  if (m->Error && x->infos_size() != 0) {
    return bothErrorAndResponse("GetConnectedPeerInfoResponseMessage");
  }
  // After the test above, entries reach this point only when there is no error; one that fails to
  // convert fails the whole response.
  QEL_ASSIGN_OR_RETURN(m->Infos, each<appmessage::GetConnectedPeerInfoMessage>(
                                     x->infos(), toAppGetConnectedPeerInfoMessage));
  return m;
}
void OxapadMessage_GetConnectedPeerInfoResponse::fromAppMessage(
    const appmessage::GetConnectedPeerInfoResponseMessage& m,
    ::protowire::GetConnectedPeerInfoResponseMessage* out) {
  out->mutable_infos()->Reserve(static_cast<int>(m.Infos.size()));
  for (const auto& p : m.Infos) fromAppGetConnectedPeerInfoMessage(p, out->add_infos());
  setError(m.Error, out);
}

// The transaction ID is copied whether or not there is an error, so a response with both is
// accepted. A filled ID is therefore no proof of success; Error has to be tested.
Result<std::shared_ptr<appmessage::SubmitTransactionResponseMessage>>
toAppSubmitTransactionResponseMessage(::protowire::SubmitTransactionResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("SubmitTransactionResponseMessage is nil");
  auto m = std::make_shared<appmessage::SubmitTransactionResponseMessage>();
  m->Error = errorOf(*x);
  m->TransactionID = x->transactionid();
  return m;
}
void OxapadMessage_SubmitTransactionResponse::fromAppMessage(
    const appmessage::SubmitTransactionResponseMessage& m,
    ::protowire::SubmitTransactionResponseMessage* out) {
  out->set_transactionid(m.TransactionID);
  setError(m.Error, out);
}

// Without an error the block is the answer and must be there; with one, a
// block beside it is refused.
Result<std::shared_ptr<appmessage::GetBlockResponseMessage>> toAppGetBlockResponseMessage(
    ::protowire::GetBlockResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlockResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetBlockResponseMessage>();
  m->Error = errorOf(*x);
  // The error path ends here with Block unset. Going on would hand a missing block to
  // toAppRPCBlock and turn the node's own error into a required-field one.
  if (m->Error) {
    // Presence alone counts: the block is not converted, so even an empty one beside an error is
    // refused.
    if (x->has_block()) return bothErrorAndResponse("GetBlockResponseMessage");
    return m;
  }
  // A missing block is passed on as null, so the failure carries the text for a null RpcBlock and
  // is of the required-field kind.
  QEL_ASSIGN_OR_RETURN(m->Block, toAppRPCBlock(QEL_PRESENT_MUTABLE(*x, block)));
  return m;
}
void OxapadMessage_GetBlockResponse::fromAppMessage(const appmessage::GetBlockResponseMessage& m,
                                                    ::protowire::GetBlockResponseMessage* out) {
  // A message with neither block nor error can be written, but the receiving converter refuses it,
  // so the sender must set exactly one of them.
  if (m.Block.has_value()) fromAppRPCBlock(*m.Block, out->mutable_block());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetSubnetworkResponseMessage>> toAppGetSubnetworkResponseMessage(
    ::protowire::GetSubnetworkResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetSubnetworkResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetSubnetworkResponseMessage>();
  m->Error = errorOf(*x);
  // Zero stands for no result only beside an error. Without one, a limit of 0 is returned as the
  // answer.
  if (m->Error && x->gaslimit() != 0) {
    return bothErrorAndResponse("GetSubnetworkResponseMessage");
  }
  m->GasLimit = x->gaslimit();
  return m;
}
void OxapadMessage_GetSubnetworkResponse::fromAppMessage(
    const appmessage::GetSubnetworkResponseMessage& m,
    ::protowire::GetSubnetworkResponseMessage* out) {
  out->set_gaslimit(m.GasLimit);
  setError(m.Error, out);
}

namespace {

// Copies the accepted-ID records in order, for both the chain response and the chain-changed
// notification. Converting one record can't fail, so this returns a plain vector with no error to
// pass on.
template <typename Repeated>
std::vector<appmessage::AcceptedTransactionIDs> acceptedIDsOf(Repeated* xs) {
  std::vector<appmessage::AcceptedTransactionIDs> out;
  out.reserve(static_cast<size_t>(xs->size()));
  for (auto& a : *xs) out.push_back(toAppAcceptedTransactionIDs(a));
  return out;
}

// Adds to whatever out already holds, as Add() appends; the list has to be empty beforehand if it
// is to mirror ids.
template <typename Repeated>
void fromAcceptedIDs(const std::vector<appmessage::AcceptedTransactionIDs>& ids, Repeated* out) {
  out->Reserve(static_cast<int>(ids.size()));
  for (const auto& a : ids) fromAppAcceptedTransactionIDs(a, out->Add());
}

}  // namespace

// The accepted IDs are not looked at when testing for a result: an error
// beside them alone is taken as a failure without a result.
Result<std::shared_ptr<appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage>>
toAppGetVirtualSelectedParentChainFromBlockResponseMessage(
    ::protowire::GetVirtualSelectedParentChainFromBlockResponseMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("GetVirtualSelectedParentChainFromBlockResponseMessage is nil");
  }
  auto m = std::make_shared<appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage>();
  m->Error = errorOf(*x);
  // Either chain list is enough for a refusal. With an error and accepted IDs alone, the message
  // is returned with both filled in.
  if (m->Error &&
      (x->addedchainblockhashes_size() != 0 || x->removedchainblockhashes_size() != 0)) {
    return bothErrorAndResponse("GetVirtualSelectedParentChainFromBlockResponseMessage");
  }
  // textList is given the mutable lists, so the size test above is done before this and nothing
  // later reads them again.
  m->RemovedChainBlockHashes = textList(x->mutable_removedchainblockhashes());
  m->AddedChainBlockHashes = textList(x->mutable_addedchainblockhashes());
  m->AcceptedTransactionIDs = acceptedIDsOf(x->mutable_acceptedtransactionids());
  return m;
}
void OxapadMessage_GetVirtualSelectedParentChainFromBlockResponse::fromAppMessage(
    const appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage& m,
    ::protowire::GetVirtualSelectedParentChainFromBlockResponseMessage* out) {
  fromTextList(m.RemovedChainBlockHashes, out->mutable_removedchainblockhashes());
  fromTextList(m.AddedChainBlockHashes, out->mutable_addedchainblockhashes());
  fromAcceptedIDs(m.AcceptedTransactionIDs, out->mutable_acceptedtransactionids());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetBlocksResponseMessage>> toAppGetBlocksResponseMessage(
    ::protowire::GetBlocksResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlocksResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetBlocksResponseMessage>();
  m->Error = errorOf(*x);
  // The blocks alone are tested. An error beside block hashes but no blocks is accepted, and the
  // hashes are kept in the message.
  if (m->Error && x->blocks_size() != 0) return bothErrorAndResponse("GetBlocksResponseMessage");
  m->BlockHashes = textList(x->mutable_blockhashes());
  // One bad block fails the response, hashes included; a partly filled list is not handed back.
  QEL_ASSIGN_OR_RETURN(m->Blocks, each<appmessage::RPCBlock>(*x->mutable_blocks(), toAppRPCBlock));
  return m;
}
void OxapadMessage_GetBlocksResponse::fromAppMessage(const appmessage::GetBlocksResponseMessage& m,
                                                     ::protowire::GetBlocksResponseMessage* out) {
  fromTextList(m.BlockHashes, out->mutable_blockhashes());
  out->mutable_blocks()->Reserve(static_cast<int>(m.Blocks.size()));
  for (const auto& b : m.Blocks) fromAppRPCBlock(b, out->add_blocks());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetBlockCountResponseMessage>> toAppGetBlockCountResponseMessage(
    ::protowire::GetBlockCountResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlockCountResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetBlockCountResponseMessage>();
  m->Error = errorOf(*x);
  // One count is enough: headers 5 and blocks 0 beside an error are refused, while two zeros pass
  // as a plain failure.
  if (m->Error && (x->blockcount() != 0 || x->headercount() != 0)) {
    return bothErrorAndResponse("GetBlockCountResponseMessage");
  }
  m->BlockCount = x->blockcount();
  m->HeaderCount = x->headercount();
  return m;
}
void OxapadMessage_GetBlockCountResponse::fromAppMessage(
    const appmessage::GetBlockCountResponseMessage& m,
    ::protowire::GetBlockCountResponseMessage* out) {
  out->set_blockcount(m.BlockCount);
  out->set_headercount(m.HeaderCount);
  setError(m.Error, out);
}

// A difficulty that is not a number counts as a result (it compares unequal
// to zero); the virtual DAA score is not looked at.
Result<std::shared_ptr<appmessage::GetBlockDAGInfoResponseMessage>>
toAppGetBlockDAGInfoResponseMessage(::protowire::GetBlockDagInfoResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBlockDagInfoResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetBlockDAGInfoResponseMessage>();
  m->Error = errorOf(*x);
  // Each listed field counts once it is not zero or not empty. An error beside a virtual DAA score
  // of 7 and nothing else is accepted, and the 7 is still copied below.
  if (m->Error &&
      (!x->networkname().empty() || x->blockcount() != 0 || x->headercount() != 0 ||
       x->tiphashes_size() != 0 || x->virtualparenthashes_size() != 0 || x->difficulty() != 0 ||
       x->pastmediantime() != 0 || !x->pruningpointhash().empty())) {
    // The text keeps the wire spelling "Dag", though the application type is spelled "DAG".
    return bothErrorAndResponse("GetBlockDagInfoResponseMessage");
  }
  m->NetworkName = x->networkname();
  m->BlockCount = x->blockcount();
  m->HeaderCount = x->headercount();
  m->TipHashes = textList(x->mutable_tiphashes());
  m->VirtualParentHashes = textList(x->mutable_virtualparenthashes());
  m->Difficulty = x->difficulty();
  m->PastMedianTime = x->pastmediantime();
  m->PruningPointHash = x->pruningpointhash();
  m->VirtualDAAScore = x->virtualdaascore();
  return m;
}
void OxapadMessage_GetBlockDagInfoResponse::fromAppMessage(
    const appmessage::GetBlockDAGInfoResponseMessage& m,
    ::protowire::GetBlockDagInfoResponseMessage* out) {
  out->set_networkname(m.NetworkName);
  out->set_blockcount(m.BlockCount);
  out->set_headercount(m.HeaderCount);
  fromTextList(m.TipHashes, out->mutable_tiphashes());
  out->set_difficulty(m.Difficulty);
  out->set_pastmediantime(m.PastMedianTime);
  fromTextList(m.VirtualParentHashes, out->mutable_virtualparenthashes());
  out->set_pruningpointhash(m.PruningPointHash);
  out->set_virtualdaascore(m.VirtualDAAScore);
  // The error is added after the result fields, but the order has no effect. What matters is that
  // the tested fields are left at zero or empty when m.Error is set.
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetMempoolEntriesResponseMessage>>
toAppGetMempoolEntriesResponseMessage(::protowire::GetMempoolEntriesResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetMempoolEntriesResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetMempoolEntriesResponseMessage>();
  m->Error = errorOf(*x);
  // Tested on the wire count, ahead of conversion, so entries beside an error are refused even if
  // they are malformed.
  if (m->Error && x->entries_size() != 0) {
    return bothErrorAndResponse("GetMempoolEntriesResponseMessage");
  }
  // Unlike the single-entry response, a missing required part is not forgiven here: an entry
  // without its transaction fails the whole list.
  QEL_ASSIGN_OR_RETURN(m->Entries, each<appmessage::MempoolEntry>(x->entries(), toAppMempoolEntry));
  return m;
}
void OxapadMessage_GetMempoolEntriesResponse::fromAppMessage(
    const appmessage::GetMempoolEntriesResponseMessage& m,
    ::protowire::GetMempoolEntriesResponseMessage* out) {
  out->mutable_entries()->Reserve(static_cast<int>(m.Entries.size()));
  for (const auto& e : m.Entries) fromAppMempoolEntry(e, out->add_entries());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetHeadersResponseMessage>> toAppGetHeadersResponseMessage(
    ::protowire::GetHeadersResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetHeadersResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetHeadersResponseMessage>();
  m->Error = errorOf(*x);
  // Headers travel as text and are not parsed here, so after this test nothing in the response can
  // fail to convert.
  if (m->Error && x->headers_size() != 0) return bothErrorAndResponse("GetHeadersResponseMessage");
  m->Headers = textList(x->mutable_headers());
  return m;
}
void OxapadMessage_GetHeadersResponse::fromAppMessage(
    const appmessage::GetHeadersResponseMessage& m, ::protowire::GetHeadersResponseMessage* out) {
  fromTextList(m.Headers, out->mutable_headers());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetUTXOsByAddressesResponseMessage>>
toAppGetUTXOsByAddressesResponseMessage(::protowire::GetUtxosByAddressesResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetUtxosByAddressesResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetUTXOsByAddressesResponseMessage>();
  m->Error = errorOf(*x);
  if (m->Error && x->entries_size() != 0) {
    return bothErrorAndResponse("GetUtxosByAddressesResponseMessage");
  }
  // An entry without its UTXO part is accepted, as that part is optional in the record. Callers
  // must test UTXOEntry before reading an amount; the changed-UTXOs notification below is stricter
  // about added entries.
  QEL_ASSIGN_OR_RETURN(m->Entries, each<appmessage::UTXOsByAddressesEntry>(
                                       x->entries(), toAppUTXOsByAddressesEntry));
  return m;
}
void OxapadMessage_GetUtxosByAddressesResponse::fromAppMessage(
    const appmessage::GetUTXOsByAddressesResponseMessage& m,
    ::protowire::GetUtxosByAddressesResponseMessage* out) {
  out->mutable_entries()->Reserve(static_cast<int>(m.Entries.size()));
  for (const auto& e : m.Entries) fromAppUTXOsByAddressesEntry(e, out->add_entries());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetVirtualSelectedParentBlueScoreResponseMessage>>
toAppGetVirtualSelectedParentBlueScoreResponseMessage(
    ::protowire::GetVirtualSelectedParentBlueScoreResponseMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("GetVirtualSelectedParentBlueScoreResponseMessage is nil");
  }
  auto m = std::make_shared<appmessage::GetVirtualSelectedParentBlueScoreResponseMessage>();
  m->Error = errorOf(*x);
  // A score of 0 beside an error reads as no result, but 0 without an error is returned as the
  // score.
  if (m->Error && x->bluescore() != 0) {
    return bothErrorAndResponse("GetVirtualSelectedParentBlueScoreResponseMessage");
  }
  m->BlueScore = x->bluescore();
  return m;
}
void OxapadMessage_GetVirtualSelectedParentBlueScoreResponse::fromAppMessage(
    const appmessage::GetVirtualSelectedParentBlueScoreResponseMessage& m,
    ::protowire::GetVirtualSelectedParentBlueScoreResponseMessage* out) {
  out->set_bluescore(m.BlueScore);
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetInfoResponseMessage>> toAppGetInfoResponseMessage(
    ::protowire::GetInfoResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetInfoResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetInfoResponseMessage>();
  m->Error = errorOf(*x);
  // Just the P2P ID decides. An error with an empty ID and a mempool size of 3 is accepted, and
  // the size, version and flags are copied beside the error.
  if (m->Error && !x->p2pid().empty()) return bothErrorAndResponse("GetInfoResponseMessage");
  m->P2PID = x->p2pid();
  m->MempoolSize = x->mempoolsize();
  m->ServerVersion = x->serverversion();
  m->IsUtxoIndexed = x->isutxoindexed();
  m->IsSynced = x->issynced();
  return m;
}
void OxapadMessage_GetInfoResponse::fromAppMessage(const appmessage::GetInfoResponseMessage& m,
                                                   ::protowire::GetInfoResponseMessage* out) {
  out->set_p2pid(m.P2PID);
  out->set_mempoolsize(m.MempoolSize);
  out->set_serverversion(m.ServerVersion);
  out->set_isutxoindexed(m.IsUtxoIndexed);
  out->set_issynced(m.IsSynced);
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::EstimateNetworkHashesPerSecondResponseMessage>>
toAppEstimateNetworkHashesPerSecondResponseMessage(
    ::protowire::EstimateNetworkHashesPerSecondResponseMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("EstimateNetworkHashesPerSecondResponseMessage is nil");
  }
  auto m = std::make_shared<appmessage::EstimateNetworkHashesPerSecondResponseMessage>();
  m->Error = errorOf(*x);
  // Any value but zero counts as a result, so an estimate of 1 beside an error is already refused.
  if (m->Error && x->networkhashespersecond() != 0) {
    return bothErrorAndResponse("EstimateNetworkHashesPerSecondResponseMessage");
  }
  m->NetworkHashesPerSecond = x->networkhashespersecond();
  return m;
}
void OxapadMessage_EstimateNetworkHashesPerSecondResponse::fromAppMessage(
    const appmessage::EstimateNetworkHashesPerSecondResponseMessage& m,
    ::protowire::EstimateNetworkHashesPerSecondResponseMessage* out) {
  out->set_networkhashespersecond(m.NetworkHashesPerSecond);
  setError(m.Error, out);
}

// Clients match on these texts, which have never carried "Message".
Result<std::shared_ptr<appmessage::GetBalanceByAddressResponseMessage>>
toAppGetBalanceByAddressResponseMessage(::protowire::GetBalanceByAddressResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBalanceByAddressResponse is nil");
  auto m = std::make_shared<appmessage::GetBalanceByAddressResponseMessage>();
  m->Error = errorOf(*x);
  // A balance of 0 beside an error is a plain failure, while a balance of 12 beside one is
  // refused.
  if (m->Error && x->balance() != 0) return bothErrorAndResponse("GetBalanceByAddressResponse");
  m->Balance = x->balance();
  return m;
}
void OxapadMessage_GetBalanceByAddressResponse::fromAppMessage(
    const appmessage::GetBalanceByAddressResponseMessage& m,
    ::protowire::GetBalanceByAddressResponseMessage* out) {
  out->set_balance(m.Balance);
  setError(m.Error, out);
}

// The error taken here is the response's own. Errors set on single entries are dropped by the
// entry converter, so a failed address can't be told apart from the application message.
Result<std::shared_ptr<appmessage::GetBalancesByAddressesResponseMessage>>
toAppGetBalancesByAddressesResponseMessage(::protowire::GetBalancesByAddressesResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetBalancesByAddressesResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetBalancesByAddressesResponseMessage>();
  m->Error = errorOf(*x);
  if (m->Error && x->entries_size() != 0) {
    return bothErrorAndResponse("GetBalancesByAddressesResponseMessage");
  }
  QEL_ASSIGN_OR_RETURN(m->Entries, each<appmessage::BalancesByAddressesEntry>(
                                       x->entries(), toAppBalancesByAddressesEntry));
  return m;
}
void OxapadMessage_GetBalancesByAddressesResponse::fromAppMessage(
    const appmessage::GetBalancesByAddressesResponseMessage& m,
    ::protowire::GetBalancesByAddressesResponseMessage* out) {
  out->mutable_entries()->Reserve(static_cast<int>(m.Entries.size()));
  for (const auto& e : m.Entries) fromAppBalancesByAddressesEntry(e, out->add_entries());
  setError(m.Error, out);
}

Result<std::shared_ptr<appmessage::GetMempoolEntriesByAddressesResponseMessage>>
toAppGetMempoolEntriesByAddressesResponseMessage(
    ::protowire::GetMempoolEntriesByAddressesResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetMempoolEntriesByAddressesResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetMempoolEntriesByAddressesResponseMessage>();
  m->Error = errorOf(*x);
  if (m->Error && x->entries_size() != 0) {
    return bothErrorAndResponse("GetMempoolEntriesByAddressesResponseMessage");
  }
  // Failures come up from two levels down: one mempool entry without its transaction fails its
  // address record, and that fails the whole response.
  QEL_ASSIGN_OR_RETURN(m->Entries, each<appmessage::MempoolEntryByAddress>(
                                       x->entries(), toAppMempoolEntryByAddress));
  return m;
}
void OxapadMessage_GetMempoolEntriesByAddressesResponse::fromAppMessage(
    const appmessage::GetMempoolEntriesByAddressesResponseMessage& m,
    ::protowire::GetMempoolEntriesByAddressesResponseMessage* out) {
  out->mutable_entries()->Reserve(static_cast<int>(m.Entries.size()));
  for (const auto& e : m.Entries) fromAppMempoolEntryByAddress(e, out->add_entries());
  setError(m.Error, out);
}

// Both amounts are copied with or without an error, and nothing is refused. Callers must look at
// Error first, as the amounts don't show whether the request worked.
Result<std::shared_ptr<appmessage::GetCoinSupplyResponseMessage>> toAppGetCoinSupplyResponseMessage(
    ::protowire::GetCoinSupplyResponseMessage* x) {
  if (x == nullptr) return requiredFieldError("GetCoinSupplyResponseMessage is nil");
  auto m = std::make_shared<appmessage::GetCoinSupplyResponseMessage>();
  m->Error = errorOf(*x);
  m->MaxTeph = x->maxteph();
  m->CirculatingTeph = x->circulatingteph();
  return m;
}
void OxapadMessage_GetCoinSupplyResponse::fromAppMessage(
    const appmessage::GetCoinSupplyResponseMessage& m,
    ::protowire::GetCoinSupplyResponseMessage* out) {
  out->set_maxteph(m.MaxTeph);
  out->set_circulatingteph(m.CirculatingTeph);
  setError(m.Error, out);
}

// Notifications with fields.

Result<std::shared_ptr<appmessage::BlockAddedNotificationMessage>>
toAppBlockAddedNotificationMessage(::protowire::BlockAddedNotificationMessage* x) {
  // A notification has no error to explain a missing block, so the block is required and its
  // absence fails the conversion, as does a bad value inside it.
  if (x == nullptr) return requiredFieldError("BlockAddedNotificationMessage is nil");
  auto m = std::make_shared<appmessage::BlockAddedNotificationMessage>();
  QEL_ASSIGN_OR_RETURN(m->Block, toAppRPCBlock(QEL_PRESENT_MUTABLE(*x, block)));
  return m;
}
void OxapadMessage_BlockAddedNotification::fromAppMessage(
    const appmessage::BlockAddedNotificationMessage& m,
    ::protowire::BlockAddedNotificationMessage* out) {
  // The block is a plain member here and not an optional one, so it is written without a presence
  // test, even if nothing was filled in.
  fromAppRPCBlock(m.Block, out->mutable_block());
}

// Carries the same three lists as the chain response above, but with no error there is no test for
// both. Empty lists are accepted, and a null message is the one failure.
Result<std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>>
toAppVirtualSelectedParentChainChangedNotificationMessage(
    ::protowire::VirtualSelectedParentChainChangedNotificationMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("VirtualSelectedParentChainChangedNotificationMessage is nil");
  }
  auto m = std::make_shared<appmessage::VirtualSelectedParentChainChangedNotificationMessage>();
  m->RemovedChainBlockHashes = textList(x->mutable_removedchainblockhashes());
  m->AddedChainBlockHashes = textList(x->mutable_addedchainblockhashes());
  m->AcceptedTransactionIDs = acceptedIDsOf(x->mutable_acceptedtransactionids());
  return m;
}
void OxapadMessage_VirtualSelectedParentChainChangedNotification::fromAppMessage(
    const appmessage::VirtualSelectedParentChainChangedNotificationMessage& m,
    ::protowire::VirtualSelectedParentChainChangedNotificationMessage* out) {
  fromTextList(m.RemovedChainBlockHashes, out->mutable_removedchainblockhashes());
  fromTextList(m.AddedChainBlockHashes, out->mutable_addedchainblockhashes());
  fromAcceptedIDs(m.AcceptedTransactionIDs, out->mutable_acceptedtransactionids());
}

// The hash is copied as text with no check, so an empty one passes through to the caller.
Result<std::shared_ptr<appmessage::FinalityConflictNotificationMessage>>
toAppFinalityConflictNotificationMessage(::protowire::FinalityConflictNotificationMessage* x) {
  if (x == nullptr) return requiredFieldError("FinalityConflictNotificationMessage is nil");
  auto m = std::make_shared<appmessage::FinalityConflictNotificationMessage>();
  m->ViolatingBlockHash = x->violatingblockhash();
  return m;
}
void OxapadMessage_FinalityConflictNotification::fromAppMessage(
    const appmessage::FinalityConflictNotificationMessage& m,
    ::protowire::FinalityConflictNotificationMessage* out) {
  out->set_violatingblockhash(m.ViolatingBlockHash);
}

// As with the conflict notification, the text is not checked; an empty hash does not fail the
// message.
Result<std::shared_ptr<appmessage::FinalityConflictResolvedNotificationMessage>>
toAppFinalityConflictResolvedNotificationMessage(
    ::protowire::FinalityConflictResolvedNotificationMessage* x) {
  if (x == nullptr) return requiredFieldError("FinalityConflictResolvedNotificationMessage is nil");
  auto m = std::make_shared<appmessage::FinalityConflictResolvedNotificationMessage>();
  m->FinalityBlockHash = x->finalityblockhash();
  return m;
}
void OxapadMessage_FinalityConflictResolvedNotification::fromAppMessage(
    const appmessage::FinalityConflictResolvedNotificationMessage& m,
    ::protowire::FinalityConflictResolvedNotificationMessage* out) {
  out->set_finalityblockhash(m.FinalityBlockHash);
}

// An added UTXO without its entry says nothing a client can use, so it
// fails the notification; a removed one needs only its outpoint.
Result<std::shared_ptr<appmessage::UTXOsChangedNotificationMessage>>
toAppUTXOsChangedNotificationMessage(::protowire::UtxosChangedNotificationMessage* x) {
  if (x == nullptr) return requiredFieldError("UtxosChangedNotificationMessage is nil");
  auto m = std::make_shared<appmessage::UTXOsChangedNotificationMessage>();
  m->Added.reserve(static_cast<size_t>(x->added_size()));
  // A loop of its own, where the removed entries use each(), because every added entry needs a
  // further test after its conversion.
  for (const auto& added : x->added()) {
    QEL_ASSIGN_OR_RETURN(auto e, toAppUTXOsByAddressesEntry(&added));
    // The entry converter also reports an entry without a script public key as absent. An added
    // UTXO with amount 5 but no such key therefore fails here, although the wire did carry an
    // entry.
    if (!e.UTXOEntry.has_value()) {
      // This is of the required-field kind, so a caller that forgives missing parts would forgive
      // it too. The whole notification is lost, including added entries already converted.
      return requiredFieldError("UTXOEntry is nil in UTXOsByAddressesEntry.Added");
    }
    m->Added.push_back(std::move(e));
  }
  // An absent UTXO entry is fine here, but a present one with a bad version still fails the
  // notification, as does a missing outpoint.
  QEL_ASSIGN_OR_RETURN(m->Removed, each<appmessage::UTXOsByAddressesEntry>(
                                       x->removed(), toAppUTXOsByAddressesEntry));
  return m;
}
void OxapadMessage_UtxosChangedNotification::fromAppMessage(
    const appmessage::UTXOsChangedNotificationMessage& m,
    ::protowire::UtxosChangedNotificationMessage* out) {
  out->mutable_added()->Reserve(static_cast<int>(m.Added.size()));
  // The entry's presence is not tested on sending. An added item without UTXOEntry is written as
  // it is and then refused by the receiving converter, so the sender must fill it in.
  for (const auto& e : m.Added) fromAppUTXOsByAddressesEntry(e, out->add_added());
  out->mutable_removed()->Reserve(static_cast<int>(m.Removed.size()));
  for (const auto& e : m.Removed) fromAppUTXOsByAddressesEntry(e, out->add_removed());
}

// A score of 0 is taken as a real value here, since there is no error field it would have to be
// told apart from.
Result<std::shared_ptr<appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage>>
toAppVirtualSelectedParentBlueScoreChangedNotificationMessage(
    ::protowire::VirtualSelectedParentBlueScoreChangedNotificationMessage* x) {
  if (x == nullptr) {
    return requiredFieldError("VirtualSelectedParentBlueScoreChangedNotificationMessage is nil");
  }
  auto m = std::make_shared<appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage>();
  m->VirtualSelectedParentBlueScore = x->virtualselectedparentbluescore();
  return m;
}
void OxapadMessage_VirtualSelectedParentBlueScoreChangedNotification::fromAppMessage(
    const appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage& m,
    ::protowire::VirtualSelectedParentBlueScoreChangedNotificationMessage* out) {
  out->set_virtualselectedparentbluescore(m.VirtualSelectedParentBlueScore);
}

// Just a null message fails; the score is copied without a range test.
Result<std::shared_ptr<appmessage::VirtualDaaScoreChangedNotificationMessage>>
toAppVirtualDaaScoreChangedNotificationMessage(
    ::protowire::VirtualDaaScoreChangedNotificationMessage* x) {
  if (x == nullptr) return requiredFieldError("VirtualDaaScoreChangedNotificationMessage is nil");
  auto m = std::make_shared<appmessage::VirtualDaaScoreChangedNotificationMessage>();
  m->VirtualDaaScore = x->virtualdaascore();
  return m;
}
void OxapadMessage_VirtualDaaScoreChangedNotification::fromAppMessage(
    const appmessage::VirtualDaaScoreChangedNotificationMessage& m,
    ::protowire::VirtualDaaScoreChangedNotificationMessage* out) {
  out->set_virtualdaascore(m.VirtualDaaScore);
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
