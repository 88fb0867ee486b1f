// The P2P members of the envelope, both directions. Count limits are tested
// before any entry is converted, on receipt and on sending alike, so a peer
// cannot make this node convert an oversized list and this node never sends
// one that its peers would refuse.

#include <cstdint>
#include <memory>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/wire_helpers.h"
#include "p2p.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

using util::errors::Error;
using util::errors::Ok;

namespace {

// The limit is inclusive: a count equal to max passes and max + 1 fails. The format has to take
// the count first and the limit second, as the three texts below do.
Result<void> checkCount(size_t count, size_t max, const char* format) {
  if (count > max) return Error::Newf(util::errors::SourceLocation::current(), format, count, max);
  return Ok();
}

// Shared by both directions of a member, so a refused message reads the same whether it was
// received or about to be sent.
constexpr const char* kTooManyAddresses = "too many addresses for message [count %d, max %d]";
constexpr const char* kTooManyLocatorHashes =
    "too many block locator hashes for message [count %d, max %d]";
constexpr const char* kTooManyHashes = "too many hashes for message [count %d, max %d]";

// Converts hash and data pairs in wire order for both trusted data messages. It is a template over
// the repeated field, which needs size(), iteration and entries with hash and ghostdagdata. The
// first entry that fails ends the conversion, and the pairs gathered so far are dropped.
template <typename Pairs>
Result<std::vector<appmessage::BlockGHOSTDAGDataHashPair>> toAppGhostdagPairs(const Pairs& pairs) {
  std::vector<appmessage::BlockGHOSTDAGDataHashPair> out;
  out.reserve(static_cast<size_t>(pairs.size()));
  for (const auto& pair : pairs) {
    // QEL_PRESENT matters here because protobuf returns a default instance when an unset message
    // field is read directly, which would hide that the hash was missing.
    QEL_ASSIGN_OR_RETURN(auto hash, toDomainHash(QEL_PRESENT(pair, hash)));
    QEL_ASSIGN_OR_RETURN(auto data, toAppGhostdagData(QEL_PRESENT(pair, ghostdagdata)));
    out.push_back({hash, std::move(data)});
  }
  return out;
}

// Reverse of toAppGhostdagPairs. It appends to out and does not clear it, so the caller should
// pass a field that is still empty; old entries would otherwise be sent too.
template <typename Pairs>
void fromAppGhostdagPairs(const std::vector<appmessage::BlockGHOSTDAGDataHashPair>& pairs,
                          Pairs* out) {
  out->Reserve(static_cast<int>(pairs.size()));
  for (const auto& pair : pairs) {
    auto* w = out->Add();
    // mutable_hash creates the sub-message, so the receiver sees the field as present whatever
    // bytes the hash holds.
    fromDomainHash(pair.Hash, w->mutable_hash());
    fromAppGhostdagData(pair.GHOSTDAGData, w->mutable_ghostdagdata());
  }
}

// Used for flat header lists and for a single level of a pruning point proof. An empty input gives
// an empty vector and no error, which the proof relies on for its empty levels.
template <typename Headers>
Result<std::vector<appmessage::MsgBlockHeader>> toAppHeaders(const Headers& headers) {
  std::vector<appmessage::MsgBlockHeader> out;
  out.reserve(static_cast<size_t>(headers.size()));
  for (const auto& h : headers) {
    // The address of a list element is never null, so a failure here comes from the content of the
    // header.
    QEL_ASSIGN_OR_RETURN(auto header, toAppBlockHeader(&h));
    out.push_back(std::move(header));
  }
  return out;
}

// Appends one wire header per entry in the same order. Nothing here can fail, so unlike
// toAppHeaders it returns no Result.
template <typename Headers>
void fromAppHeaders(const std::vector<appmessage::MsgBlockHeader>& headers, Headers* out) {
  out->Reserve(static_cast<int>(headers.size()));
  for (const auto& h : headers) fromAppBlockHeader(h, out->Add());
}

}  // namespace

// Expects the enclosing function to name its wire parameter x and to return a Result. The member
// name becomes part of the text: QEL_HOLDER_NIL(Ping) reports "OxapadMessage_Ping is nil". It
// expands to an if without braces and without the final semicolon, so don't follow it with an
// else.
#define QEL_HOLDER_NIL(cap) \
  if (x == nullptr) return requiredFieldError("OxapadMessage_" #cap " is nil")

// Members without fields: the wrapper test, then a new message.
#define QEL_FIELDLESS_MEMBER(cap, Wire, App)                                                     \
  Result<appmessage::MessagePtr> OxapadMessage_##cap::toAppMessage(const ::protowire::Wire* x) { \
    QEL_HOLDER_NIL(cap);                                                                         \
    return appmessage::MessagePtr(std::make_shared<appmessage::App>());                          \
  }                                                                                              \
  Result<void> OxapadMessage_##cap::fromAppMessage(const appmessage::App&, ::protowire::Wire*) { \
    return Ok();                                                                                 \
  }
// The arguments are the envelope member, the wire type and the app type. They are spelled out
// because the names can't be derived from each other, as Utxo and UTXO below show. The sending
// half leaves the wire message as it got it, since there are no fields to set.
QEL_FIELDLESS_MEMBER(Verack, VerackMessage, MsgVerAck)
QEL_FIELDLESS_MEMBER(RequestNextPruningPointUtxoSetChunk,
                     RequestNextPruningPointUtxoSetChunkMessage,
                     MsgRequestNextPruningPointUTXOSetChunk)
QEL_FIELDLESS_MEMBER(DonePruningPointUtxoSetChunks, DonePruningPointUtxoSetChunksMessage,
                     MsgDonePruningPointUTXOSetChunks)
QEL_FIELDLESS_MEMBER(IbdBlockLocatorHighestHashNotFound, IbdBlockLocatorHighestHashNotFoundMessage,
                     MsgIBDBlockLocatorHighestHashNotFound)
QEL_FIELDLESS_MEMBER(DoneBlocksWithTrustedData, DoneBlocksWithTrustedDataMessage,
                     MsgDoneBlocksWithTrustedData)
QEL_FIELDLESS_MEMBER(RequestPruningPointAndItsAnticone, RequestPruningPointAndItsAnticoneMessage,
                     MsgRequestPruningPointAndItsAnticone)
QEL_FIELDLESS_MEMBER(RequestNextHeaders, RequestNextHeadersMessage, MsgRequestNextHeaders)
QEL_FIELDLESS_MEMBER(DoneHeaders, DoneHeadersMessage, MsgDoneHeaders)
QEL_FIELDLESS_MEMBER(RequestPruningPointProof, RequestPruningPointProofMessage,
                     MsgRequestPruningPointProof)
QEL_FIELDLESS_MEMBER(Ready, ReadyMessage, MsgReady)
QEL_FIELDLESS_MEMBER(RequestNextPruningPointAndItsAnticoneBlocks,
                     RequestNextPruningPointAndItsAnticoneBlocksMessage,
                     MsgRequestNextPruningPointAndItsAnticoneBlocks)
#undef QEL_FIELDLESS_MEMBER

// The one member that carries nothing and is never tested, not even for a
// missing wrapper.
Result<appmessage::MessagePtr> OxapadMessage_UnexpectedPruningPoint::toAppMessage(
    const ::protowire::UnexpectedPruningPointMessage*) {
  // A null pointer and a real message give the same result, and no path returns an error. The
  // parameter has no name, so QEL_HOLDER_NIL could not be used here without naming it x.
  return appmessage::MessagePtr(std::make_shared<appmessage::MsgUnexpectedPruningPoint>());
}
Result<void> OxapadMessage_UnexpectedPruningPoint::fromAppMessage(
    const appmessage::MsgUnexpectedPruningPoint&, ::protowire::UnexpectedPruningPointMessage*) {
  return Ok();
}

// Converts the whole list or nothing: one address that toAppNetAddress refuses fails the message,
// and the addresses converted before it are discarded.
Result<appmessage::MessagePtr> OxapadMessage_Addresses::toAppMessage(
    const ::protowire::AddressesMessage* x) {
  QEL_HOLDER_NIL(Addresses);
  const size_t count = static_cast<size_t>(x->addresslist_size());
  // Has to stay ahead of the reserve below, or the sender's count would decide how much memory is
  // set aside.
  QEL_RETURN_IF_ERROR(checkCount(count, appmessage::MaxAddressesPerMsg, kTooManyAddresses));
  auto m = std::make_shared<appmessage::MsgAddresses>();
  m->AddressList.reserve(count);
  for (const auto& a : x->addresslist()) {
    QEL_ASSIGN_OR_RETURN(auto address, toAppNetAddress(&a));
    m->AddressList.push_back(std::move(address));
  }
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_Addresses::fromAppMessage(const appmessage::MsgAddresses& m,
                                                     ::protowire::AddressesMessage* out) {
  // Tested before out is touched, so a refused message leaves the wire message unchanged.
  QEL_RETURN_IF_ERROR(
      checkCount(m.AddressList.size(), appmessage::MaxAddressesPerMsg, kTooManyAddresses));
  out->mutable_addresslist()->Reserve(static_cast<int>(m.AddressList.size()));
  for (const auto& a : m.AddressList) fromAppNetAddress(a, out->add_addresslist());
  return Ok();
}

// The null test comes first so that the error names the envelope member; toAppBlock then decides
// whether the content is acceptable.
Result<appmessage::MessagePtr> OxapadMessage_Block::toAppMessage(
    const ::protowire::BlockMessage* x) {
  QEL_HOLDER_NIL(Block);
  QEL_ASSIGN_OR_RETURN(auto block, toAppBlock(x));
  return appmessage::MessagePtr(std::make_shared<appmessage::MsgBlock>(std::move(block)));
}
Result<void> OxapadMessage_Block::fromAppMessage(const appmessage::MsgBlock& m,
                                                 ::protowire::BlockMessage* out) {
  // fromAppBlock reports no failure, so the Result is always Ok. The return type is kept equal to
  // that of the members that can refuse a message.
  fromAppBlock(m, out);
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_Transaction::toAppMessage(
    const ::protowire::TransactionMessage* x) {
  QEL_HOLDER_NIL(Transaction);
  // The converted transaction is a local value and is moved into the shared message, which spares
  // a copy of its inputs, outputs and payload.
  QEL_ASSIGN_OR_RETURN(auto tx, toAppTransaction(x));
  return appmessage::MessagePtr(std::make_shared<appmessage::MsgTx>(std::move(tx)));
}
Result<void> OxapadMessage_Transaction::fromAppMessage(const appmessage::MsgTx& m,
                                                       ::protowire::TransactionMessage* out) {
  // Writes straight into the caller's wire message; like the block member, this direction has no
  // failing path.
  fromAppTransaction(m, out);
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_BlockLocator::toAppMessage(
    const ::protowire::BlockLocatorMessage* x) {
  QEL_HOLDER_NIL(BlockLocator);
  QEL_RETURN_IF_ERROR(checkCount(static_cast<size_t>(x->hashes_size()),
                                 appmessage::MaxBlockLocatorsPerMsg, kTooManyLocatorHashes));
  auto m = std::make_shared<appmessage::MsgBlockLocator>();
  // Assigns into the existing field instead of declaring a variable. On error the function returns
  // and the half-built message is released with its shared pointer.
  QEL_ASSIGN_OR_RETURN(m->BlockLocatorHashes, toDomainHashes(x->hashes()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_BlockLocator::fromAppMessage(const appmessage::MsgBlockLocator& m,
                                                        ::protowire::BlockLocatorMessage* out) {
  // Same limit and text as on receipt, so a locator that passes here also passes the count test of
  // a peer running the same code.
  QEL_RETURN_IF_ERROR(checkCount(m.BlockLocatorHashes.size(), appmessage::MaxBlockLocatorsPerMsg,
                                 kTooManyLocatorHashes));
  fromDomainHashes(m.BlockLocatorHashes, out->mutable_hashes());
  return Ok();
}

// The subnetwork has three outcomes: a valid value is stored, a missing one leaves the optional
// empty, and a malformed one fails the message.
Result<appmessage::MessagePtr> OxapadMessage_RequestAddresses::toAppMessage(
    const ::protowire::RequestAddressesMessage* x) {
  QEL_HOLDER_NIL(RequestAddresses);
  auto m = std::make_shared<appmessage::MsgRequestAddresses>();
  // Optional: only a missing value counts as absent; a malformed one fails.
  auto subnetworkID = toDomainSubnetworkID(QEL_PRESENT(*x, subnetworkid));
  if (subnetworkID) {
    m->SubnetworkID = *subnetworkID;
  } else if (!subnetworkID.error().Is(ErrorNil())) {
    return subnetworkID.error();
  }
  m->IncludeAllSubnetworks = x->includeallsubnetworks();
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestAddresses::fromAppMessage(
    const appmessage::MsgRequestAddresses& m, ::protowire::RequestAddressesMessage* out) {
  out->set_includeallsubnetworks(m.IncludeAllSubnetworks);
  // Guarded because mutable_subnetworkid marks the field as present. Calling it for an empty
  // optional would send an empty subnetwork, which the receiver would not treat as absent.
  if (m.SubnetworkID.has_value())
    fromDomainSubnetworkID(*m.SubnetworkID, out->mutable_subnetworkid());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestRelayBlocks::toAppMessage(
    const ::protowire::RequestRelayBlocksMessage* x) {
  QEL_HOLDER_NIL(RequestRelayBlocks);
  // Each list member has its own limit constant, so the count test must use the same one in both
  // directions of the member.
  QEL_RETURN_IF_ERROR(checkCount(static_cast<size_t>(x->hashes_size()),
                                 appmessage::MaxRequestRelayBlocksHashes, kTooManyHashes));
  auto m = std::make_shared<appmessage::MsgRequestRelayBlocks>();
  QEL_ASSIGN_OR_RETURN(m->Hashes, toDomainHashes(x->hashes()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestRelayBlocks::fromAppMessage(
    const appmessage::MsgRequestRelayBlocks& m, ::protowire::RequestRelayBlocksMessage* out) {
  // Runs before the hashes are written, so on failure out still holds no part of the list.
  QEL_RETURN_IF_ERROR(
      checkCount(m.Hashes.size(), appmessage::MaxRequestRelayBlocksHashes, kTooManyHashes));
  fromDomainHashes(m.Hashes, out->mutable_hashes());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestTransactions::toAppMessage(
    const ::protowire::RequestTransactionsMessage* x) {
  QEL_HOLDER_NIL(RequestTransactions);
  // Transaction IDs share the wording for hashes in the error text, while the limit is the one for
  // transaction requests.
  QEL_RETURN_IF_ERROR(checkCount(static_cast<size_t>(x->ids_size()),
                                 appmessage::MaxInvPerRequestTransactionsMsg, kTooManyHashes));
  auto m = std::make_shared<appmessage::MsgRequestTransactions>();
  QEL_ASSIGN_OR_RETURN(m->IDs, toDomainTransactionIDs(x->ids()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestTransactions::fromAppMessage(
    const appmessage::MsgRequestTransactions& m, ::protowire::RequestTransactionsMessage* out) {
  QEL_RETURN_IF_ERROR(
      checkCount(m.IDs.size(), appmessage::MaxInvPerRequestTransactionsMsg, kTooManyHashes));
  // The IDs go out in the order of m.IDs; nothing is sorted and duplicates are not removed here.
  fromDomainTransactionIDs(m.IDs, out->mutable_ids());
  return Ok();
}

// Uses the same wire type as the Block member, so the envelope member alone tells the two apart.
// The app side keeps them separate by wrapping the block in MsgIBDBlock.
Result<appmessage::MessagePtr> OxapadMessage_IbdBlock::toAppMessage(
    const ::protowire::BlockMessage* x) {
  QEL_HOLDER_NIL(IbdBlock);
  QEL_ASSIGN_OR_RETURN(auto block, toAppBlock(x));
  auto m = std::make_shared<appmessage::MsgIBDBlock>();
  m->MsgBlock = std::move(block);
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_IbdBlock::fromAppMessage(const appmessage::MsgIBDBlock& m,
                                                    ::protowire::BlockMessage* out) {
  // Hands over the wrapped block, so the bytes of the inner message equal those of a Block member
  // with the same content.
  fromAppBlock(m.MsgBlock, out);
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_InvRelayBlock::toAppMessage(
    const ::protowire::InvRelayBlockMessage* x) {
  QEL_HOLDER_NIL(InvRelayBlock);
  auto m = std::make_shared<appmessage::MsgInvRelayBlock>();
  // The hash is the whole content of this message, so a hash that fails to convert fails the
  // message instead of leaving a default value in it.
  QEL_ASSIGN_OR_RETURN(m->Hash, toDomainHash(QEL_PRESENT(*x, hash)));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_InvRelayBlock::fromAppMessage(const appmessage::MsgInvRelayBlock& m,
                                                         ::protowire::InvRelayBlockMessage* out) {
  fromDomainHash(m.Hash, out->mutable_hash());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_InvTransactions::toAppMessage(
    const ::protowire::InvTransactionsMessage* x) {
  QEL_HOLDER_NIL(InvTransactions);
  // The limit for announced transactions is a separate constant from the one for requested
  // transactions, even though both messages carry a list of IDs.
  QEL_RETURN_IF_ERROR(checkCount(static_cast<size_t>(x->ids_size()), appmessage::MaxInvPerTxInvMsg,
                                 kTooManyHashes));
  auto m = std::make_shared<appmessage::MsgInvTransaction>();
  QEL_ASSIGN_OR_RETURN(m->TxIDs, toDomainTransactionIDs(x->ids()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_InvTransactions::fromAppMessage(
    const appmessage::MsgInvTransaction& m, ::protowire::InvTransactionsMessage* out) {
  // As on receipt, the test precedes the conversion; a list of exactly MaxInvPerTxInvMsg entries
  // is still sent.
  QEL_RETURN_IF_ERROR(checkCount(m.TxIDs.size(), appmessage::MaxInvPerTxInvMsg, kTooManyHashes));
  fromDomainTransactionIDs(m.TxIDs, out->mutable_ids());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_Ping::toAppMessage(const ::protowire::PingMessage* x) {
  QEL_HOLDER_NIL(Ping);
  // The nonce is passed on as received; zero is accepted like other values.
  return appmessage::MessagePtr(appmessage::NewMsgPing(x->nonce()));
}
Result<void> OxapadMessage_Ping::fromAppMessage(const appmessage::MsgPing& m,
                                                ::protowire::PingMessage* out) {
  out->set_nonce(m.Nonce);
  return Ok();
}

// Same shape as Ping but a separate app type. Matching the nonce with an earlier ping is not done
// here.
Result<appmessage::MessagePtr> OxapadMessage_Pong::toAppMessage(const ::protowire::PongMessage* x) {
  QEL_HOLDER_NIL(Pong);
  return appmessage::MessagePtr(appmessage::NewMsgPong(x->nonce()));
}
Result<void> OxapadMessage_Pong::fromAppMessage(const appmessage::MsgPong& m,
                                                ::protowire::PongMessage* out) {
  out->set_nonce(m.Nonce);
  return Ok();
}

// Resolves the two optional fields first, then checks the user agent and the ID, and copies the
// plain fields last. When several fields are bad, the error is that of the first one in this
// order.
Result<appmessage::MessagePtr> OxapadMessage_Version::toAppMessage(
    const ::protowire::VersionMessage* x) {
  QEL_HOLDER_NIL(Version);
  auto m = std::make_shared<appmessage::MsgVersion>();
  // Optional fields: only a missing value counts as absent; a malformed one
  // (a port above 65535, a subnetwork of the wrong size) fails.
  auto address = toAppNetAddress(QEL_PRESENT(*x, address));
  if (address) {
    m->Address = std::move(*address);
  } else if (!address.error().Is(ErrorNil())) {
    return address.error();
  }
  // Same three outcomes as in RequestAddresses. A message built by version(false) in the fixture
  // takes the ErrorNil path twice and is still accepted.
  auto subnetworkID = toDomainSubnetworkID(QEL_PRESENT(*x, subnetworkid));
  if (subnetworkID) {
    m->SubnetworkID = *subnetworkID;
  } else if (!subnetworkID.error().Is(ErrorNil())) {
    return subnetworkID.error();
  }
  // Checked before the text is copied into the message, and by the same function that guards
  // sending.
  QEL_RETURN_IF_ERROR(appmessage::ValidateUserAgent(x->useragent()));
  // An unset bytes field reads as an empty string, so emptiness stands for a missing ID and gets
  // its own error before FromBytes sees it.
  if (x->id().empty()) return requiredFieldError("VersionMessage.Id is nil");
  QEL_ASSIGN_OR_RETURN(m->ID, appmessage::id::FromBytes(byteSpan(x->id())));
  // Copied without judgement: whether the protocol version or the network suits this node is not
  // decided in this conversion.
  m->ProtocolVersion = x->protocolversion();
  m->Network = x->network();
  m->Services = appmessage::ServiceFlag(x->services());
  // The wire number counts milliseconds and fromAppMessage writes it with the matching accessor,
  // so 1700000000999 comes back unchanged.
  m->Timestamp = util::mstime::UnixMilliseconds(x->timestamp());
  m->UserAgent = x->useragent();
  m->DisableRelayTx = x->disablerelaytx();
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_Version::fromAppMessage(const appmessage::MsgVersion& m,
                                                   ::protowire::VersionMessage* out) {
  // The two steps that can fail, this one and the ID serialization, come before the first write,
  // so an error leaves out untouched.
  QEL_RETURN_IF_ERROR(appmessage::ValidateUserAgent(m.UserAgent));
  QEL_ASSIGN_OR_RETURN(auto idBytes, m.ID.SerializeToBytes());
  out->set_id(wireBytes(idBytes));
  // Without the test an empty optional would be dereferenced, and the field would be marked as
  // present on the wire.
  if (m.Address.has_value()) fromAppNetAddress(*m.Address, out->mutable_address());
  out->set_timestamp(m.Timestamp.UnixMilliseconds());
  if (m.SubnetworkID.has_value())
    fromDomainSubnetworkID(*m.SubnetworkID, out->mutable_subnetworkid());
  out->set_protocolversion(m.ProtocolVersion);
  out->set_network(m.Network);
  out->set_services(m.Services.Value());
  out->set_useragent(m.UserAgent);
  out->set_disablerelaytx(m.DisableRelayTx);
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_TransactionNotFound::toAppMessage(
    const ::protowire::TransactionNotFoundMessage* x) {
  QEL_HOLDER_NIL(TransactionNotFound);
  auto m = std::make_shared<appmessage::MsgTransactionNotFound>();
  // The ID is mandatory, unlike the optional fields of Version: an error of the converter is
  // returned as it is, ErrorNil included.
  QEL_ASSIGN_OR_RETURN(m->ID, toDomainTransactionID(QEL_PRESENT(*x, id)));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_TransactionNotFound::fromAppMessage(
    const appmessage::MsgTransactionNotFound& m, ::protowire::TransactionNotFoundMessage* out) {
  fromDomainTransactionID(m.ID, out->mutable_id());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_Reject::toAppMessage(
    const ::protowire::RejectMessage* x) {
  QEL_HOLDER_NIL(Reject);
  // The reason is taken as plain text, and an empty one is accepted.
  return appmessage::MessagePtr(appmessage::NewMsgReject(x->reason()));
}
Result<void> OxapadMessage_Reject::fromAppMessage(const appmessage::MsgReject& m,
                                                  ::protowire::RejectMessage* out) {
  out->set_reason(m.Reason);
  return Ok();
}

// Keeps the pairs in wire order. A pair that does not convert fails the chunk, so the caller never
// gets a chunk with entries left out.
Result<appmessage::MessagePtr> OxapadMessage_PruningPointUtxoSetChunk::toAppMessage(
    const ::protowire::PruningPointUtxoSetChunkMessage* x) {
  QEL_HOLDER_NIL(PruningPointUtxoSetChunk);
  auto m = std::make_shared<appmessage::MsgPruningPointUTXOSetChunk>();
  // Reserving avoids moving the pairs to new storage while the vector grows; it does not change
  // its size, so push_back still starts at index 0.
  m->OutpointAndUTXOEntryPairs.reserve(static_cast<size_t>(x->outpointandutxoentrypairs_size()));
  for (const auto& pair : x->outpointandutxoentrypairs()) {
    QEL_ASSIGN_OR_RETURN(auto p, toAppOutpointAndUTXOEntryPair(&pair));
    m->OutpointAndUTXOEntryPairs.push_back(std::move(p));
  }
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_PruningPointUtxoSetChunk::fromAppMessage(
    const appmessage::MsgPruningPointUTXOSetChunk& m,
    ::protowire::PruningPointUtxoSetChunkMessage* out) {
  out->mutable_outpointandutxoentrypairs()->Reserve(
      static_cast<int>(m.OutpointAndUTXOEntryPairs.size()));
  for (const auto& pair : m.OutpointAndUTXOEntryPairs) {
    // The wire pair is filled in two steps because outpoint and entry have separate converters in
    // this direction, while toAppOutpointAndUTXOEntryPair reads both at once.
    auto* w = out->add_outpointandutxoentrypairs();
    fromAppOutpoint(pair.Outpoint, w->mutable_outpoint());
    fromAppUTXOEntry(pair.UTXOEntry, w->mutable_utxoentry());
  }
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestIBDBlocks::toAppMessage(
    const ::protowire::RequestIBDBlocksMessage* x) {
  QEL_HOLDER_NIL(RequestIBDBlocks);
  auto m = std::make_shared<appmessage::MsgRequestIBDBlocks>();
  // The converted list goes straight into the message; one hash that fails to convert makes the
  // whole request fail.
  QEL_ASSIGN_OR_RETURN(m->Hashes, toDomainHashes(x->hashes()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestIBDBlocks::fromAppMessage(
    const appmessage::MsgRequestIBDBlocks& m, ::protowire::RequestIBDBlocksMessage* out) {
  fromDomainHashes(m.Hashes, out->mutable_hashes());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_IbdBlockLocator::toAppMessage(
    const ::protowire::IbdBlockLocatorMessage* x) {
  QEL_HOLDER_NIL(IbdBlockLocator);
  auto m = std::make_shared<appmessage::MsgIBDBlockLocator>();
  // The target is converted before the list, so when both are bad the error is about the target.
  QEL_ASSIGN_OR_RETURN(m->TargetHash, toDomainHash(QEL_PRESENT(*x, targethash)));
  QEL_ASSIGN_OR_RETURN(m->BlockLocatorHashes, toDomainHashes(x->blocklocatorhashes()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_IbdBlockLocator::fromAppMessage(
    const appmessage::MsgIBDBlockLocator& m, ::protowire::IbdBlockLocatorMessage* out) {
  // Both fields are written without a test, since the app type holds a plain hash and a plain
  // list, neither of them optional.
  fromDomainHash(m.TargetHash, out->mutable_targethash());
  fromDomainHashes(m.BlockLocatorHashes, out->mutable_blocklocatorhashes());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_IbdBlockLocatorHighestHash::toAppMessage(
    const ::protowire::IbdBlockLocatorHighestHashMessage* x) {
  QEL_HOLDER_NIL(IbdBlockLocatorHighestHash);
  auto m = std::make_shared<appmessage::MsgIBDBlockLocatorHighestHash>();
  // Mandatory. That no hash was found has its own fieldless member, so a missing hash here is an
  // error and not an answer.
  QEL_ASSIGN_OR_RETURN(m->HighestHash, toDomainHash(QEL_PRESENT(*x, highesthash)));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_IbdBlockLocatorHighestHash::fromAppMessage(
    const appmessage::MsgIBDBlockLocatorHighestHash& m,
    ::protowire::IbdBlockLocatorHighestHashMessage* out) {
  fromDomainHash(m.HighestHash, out->mutable_highesthash());
  return Ok();
}

// Converts the block, then the window, then the pairs, and stops at the first failure. The block
// is a mandatory sub-message; the window and the pairs are lists and may be empty.
Result<appmessage::MessagePtr> OxapadMessage_BlockWithTrustedData::toAppMessage(
    const ::protowire::BlockWithTrustedDataMessage* x) {
  QEL_HOLDER_NIL(BlockWithTrustedData);
  auto m = std::make_shared<appmessage::MsgBlockWithTrustedData>();
  QEL_ASSIGN_OR_RETURN(m->Block, toAppBlock(QEL_PRESENT(*x, block)));
  m->DAAWindow.reserve(static_cast<size_t>(x->daawindow_size()));
  for (const auto& entry : x->daawindow()) {
    // toAppDaaBlock is the variant for entries with a full block. TrustedData uses
    // toAppDaaBlockV4, whose entries carry a header, so the two can't be exchanged.
    QEL_ASSIGN_OR_RETURN(auto daaBlock, toAppDaaBlock(&entry));
    m->DAAWindow.push_back(std::move(daaBlock));
  }
  QEL_ASSIGN_OR_RETURN(m->GHOSTDAGData, toAppGhostdagPairs(x->ghostdagdata()));
  m->DAAScore = x->daascore();
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_BlockWithTrustedData::fromAppMessage(
    const appmessage::MsgBlockWithTrustedData& m, ::protowire::BlockWithTrustedDataMessage* out) {
  fromAppBlock(m.Block, out->mutable_block());
  out->set_daascore(m.DAAScore);
  // Reserve takes an int, hence the cast. It only prepares storage; the entries themselves come
  // from add_daawindow in the loop.
  out->mutable_daawindow()->Reserve(static_cast<int>(m.DAAWindow.size()));
  for (const auto& entry : m.DAAWindow) fromAppDaaBlock(entry, out->add_daawindow());
  fromAppGhostdagPairs(m.GHOSTDAGData, out->mutable_ghostdagdata());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_BlockHeaders::toAppMessage(
    const ::protowire::BlockHeadersMessage* x) {
  QEL_HOLDER_NIL(BlockHeaders);
  auto m = std::make_shared<appmessage::BlockHeadersMessage>();
  // toAppHeaders treats the list as a unit, so the receiver gets all headers of the message in
  // order or an error.
  QEL_ASSIGN_OR_RETURN(m->BlockHeaders, toAppHeaders(x->blockheaders()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_BlockHeaders::fromAppMessage(const appmessage::BlockHeadersMessage& m,
                                                        ::protowire::BlockHeadersMessage* out) {
  fromAppHeaders(m.BlockHeaders, out->mutable_blockheaders());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestPruningPointUTXOSet::toAppMessage(
    const ::protowire::RequestPruningPointUTXOSetMessage* x) {
  QEL_HOLDER_NIL(RequestPruningPointUTXOSet);
  auto m = std::make_shared<appmessage::MsgRequestPruningPointUTXOSet>();
  // A request without the hash fails here, so a handler can use PruningPointHash without asking
  // whether it was set.
  QEL_ASSIGN_OR_RETURN(m->PruningPointHash, toDomainHash(QEL_PRESENT(*x, pruningpointhash)));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestPruningPointUTXOSet::fromAppMessage(
    const appmessage::MsgRequestPruningPointUTXOSet& m,
    ::protowire::RequestPruningPointUTXOSetMessage* out) {
  fromDomainHash(m.PruningPointHash, out->mutable_pruningpointhash());
  return Ok();
}

// Both ends of the range are mandatory and the low one is converted first. How the two hashes
// relate to each other is not looked at here.
Result<appmessage::MessagePtr> OxapadMessage_RequestHeaders::toAppMessage(
    const ::protowire::RequestHeadersMessage* x) {
  QEL_HOLDER_NIL(RequestHeaders);
  auto m = std::make_shared<appmessage::MsgRequestHeaders>();
  QEL_ASSIGN_OR_RETURN(m->LowHash, toDomainHash(QEL_PRESENT(*x, lowhash)));
  QEL_ASSIGN_OR_RETURN(m->HighHash, toDomainHash(QEL_PRESENT(*x, highhash)));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestHeaders::fromAppMessage(const appmessage::MsgRequestHeaders& m,
                                                          ::protowire::RequestHeadersMessage* out) {
  fromDomainHash(m.LowHash, out->mutable_lowhash());
  fromDomainHash(m.HighHash, out->mutable_highhash());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestBlockLocator::toAppMessage(
    const ::protowire::RequestBlockLocatorMessage* x) {
  QEL_HOLDER_NIL(RequestBlockLocator);
  auto m = std::make_shared<appmessage::MsgRequestBlockLocator>();
  QEL_ASSIGN_OR_RETURN(m->HighHash, toDomainHash(QEL_PRESENT(*x, highhash)));
  // The limit is copied as a plain number, zero included; the code that serves the request has to
  // give it a meaning.
  m->Limit = x->limit();
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestBlockLocator::fromAppMessage(
    const appmessage::MsgRequestBlockLocator& m, ::protowire::RequestBlockLocatorMessage* out) {
  fromDomainHash(m.HighHash, out->mutable_highhash());
  out->set_limit(m.Limit);
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_PruningPoints::toAppMessage(
    const ::protowire::PruningPointsMessage* x) {
  QEL_HOLDER_NIL(PruningPoints);
  auto m = std::make_shared<appmessage::MsgPruningPoints>();
  // Shares toAppHeaders with BlockHeaders; the two messages differ in their type and field name,
  // not in how a header is converted.
  QEL_ASSIGN_OR_RETURN(m->Headers, toAppHeaders(x->headers()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_PruningPoints::fromAppMessage(const appmessage::MsgPruningPoints& m,
                                                         ::protowire::PruningPointsMessage* out) {
  fromAppHeaders(m.Headers, out->mutable_headers());
  return Ok();
}

// Converts a list of lists, with the outer index standing for the level. Each wire level yields
// one app level, so the fixture's levels of 2, 0 and 1 headers come back as three entries of these
// sizes.
Result<appmessage::MessagePtr> OxapadMessage_PruningPointProof::toAppMessage(
    const ::protowire::PruningPointProofMessage* x) {
  QEL_HOLDER_NIL(PruningPointProof);
  auto m = std::make_shared<appmessage::MsgPruningPointProof>();
  m->Headers.reserve(static_cast<size_t>(x->headers_size()));
  for (const auto& level : x->headers()) {
    QEL_ASSIGN_OR_RETURN(auto headers, toAppHeaders(level.headers()));
    // Also runs for an empty level. Skipping it would move the later levels down by one index.
    m->Headers.push_back(std::move(headers));
  }
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_PruningPointProof::fromAppMessage(
    const appmessage::MsgPruningPointProof& m, ::protowire::PruningPointProofMessage* out) {
  out->mutable_headers()->Reserve(static_cast<int>(m.Headers.size()));
  // add_headers is called before the level is looked at, so an empty level still gets its own wire
  // entry and the positions survive.
  for (const auto& level : m.Headers) fromAppHeaders(level, out->add_headers()->mutable_headers());
  return Ok();
}

// The block is converted in full, while the window and the GHOSTDAG data are given as index
// numbers and not as content, unlike in BlockWithTrustedData.
Result<appmessage::MessagePtr> OxapadMessage_BlockWithTrustedDataV4::toAppMessage(
    const ::protowire::BlockWithTrustedDataV4Message* x) {
  QEL_HOLDER_NIL(BlockWithTrustedDataV4);
  auto m = std::make_shared<appmessage::MsgBlockWithTrustedDataV4>();
  QEL_ASSIGN_OR_RETURN(m->Block, toAppBlock(QEL_PRESENT(*x, block)));
  // Plain numbers need no conversion, so the range is copied in order. The values are not tested
  // here, and the message holds no list to test them against.
  m->DAAWindowIndices.assign(x->daawindowindices().begin(), x->daawindowindices().end());
  m->GHOSTDAGDataIndices.assign(x->ghostdagdataindices().begin(), x->ghostdagdataindices().end());
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_BlockWithTrustedDataV4::fromAppMessage(
    const appmessage::MsgBlockWithTrustedDataV4& m,
    ::protowire::BlockWithTrustedDataV4Message* out) {
  fromAppBlock(m.Block, out->mutable_block());
  // Appends the whole range at once. As with the other lists, entries already in out would stay in
  // front of the new ones.
  out->mutable_daawindowindices()->Add(m.DAAWindowIndices.begin(), m.DAAWindowIndices.end());
  out->mutable_ghostdagdataindices()->Add(m.GHOSTDAGDataIndices.begin(),
                                          m.GHOSTDAGDataIndices.end());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_TrustedData::toAppMessage(
    const ::protowire::TrustedDataMessage* x) {
  // Written out because the text ends in TrustedDataMessage; QEL_HOLDER_NIL(TrustedData) would
  // report "OxapadMessage_TrustedData is nil" instead.
  if (x == nullptr) return requiredFieldError("OxapadMessage_TrustedDataMessage is nil");
  auto m = std::make_shared<appmessage::MsgTrustedData>();
  m->DAAWindow.reserve(static_cast<size_t>(x->daawindow_size()));
  for (const auto& entry : x->daawindow()) {
    // Despite the variable name, the value is a window entry, which pairs a header with its
    // GHOSTDAG data.
    QEL_ASSIGN_OR_RETURN(auto header, toAppDaaBlockV4(&entry));
    m->DAAWindow.push_back(std::move(header));
  }
  QEL_ASSIGN_OR_RETURN(m->GHOSTDAGData, toAppGhostdagPairs(x->ghostdagdata()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_TrustedData::fromAppMessage(const appmessage::MsgTrustedData& m,
                                                       ::protowire::TrustedDataMessage* out) {
  out->mutable_daawindow()->Reserve(static_cast<int>(m.DAAWindow.size()));
  // Must stay paired with toAppDaaBlockV4 above, since both work on the header form of a window
  // entry.
  for (const auto& entry : m.DAAWindow) fromAppDaaBlockV4(entry, out->add_daawindow());
  fromAppGhostdagPairs(m.GHOSTDAGData, out->mutable_ghostdagdata());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestIBDChainBlockLocator::toAppMessage(
    const ::protowire::RequestIBDChainBlockLocatorMessage* x) {
  QEL_HOLDER_NIL(RequestIBDChainBlockLocator);
  auto m = std::make_shared<appmessage::MsgRequestIBDChainBlockLocator>();
  if (x->has_highhash()) {
    // Reading highhash is fine here because has_highhash has just confirmed it; otherwise the
    // address would be that of protobuf's default instance.
    QEL_ASSIGN_OR_RETURN(m->HighHash, toDomainHash(&x->highhash()));
  }
  if (x->has_lowhash()) {
    QEL_ASSIGN_OR_RETURN(m->LowHash, toDomainHash(&x->lowhash()));
  }
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestIBDChainBlockLocator::fromAppMessage(
    const appmessage::MsgRequestIBDChainBlockLocator& m,
    ::protowire::RequestIBDChainBlockLocatorMessage* out) {
  // An empty optional leaves the wire field unset, which the has_ tests on the other side turn
  // back into an empty optional.
  if (m.HighHash.has_value()) fromDomainHash(*m.HighHash, out->mutable_highhash());
  if (m.LowHash.has_value()) fromDomainHash(*m.LowHash, out->mutable_lowhash());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_IbdChainBlockLocator::toAppMessage(
    const ::protowire::IbdChainBlockLocatorMessage* x) {
  QEL_HOLDER_NIL(IbdChainBlockLocator);
  auto m = std::make_shared<appmessage::MsgIBDChainBlockLocator>();
  // Fills the same kind of hash list as IbdBlockLocator, but this message has no target hash
  // beside it.
  QEL_ASSIGN_OR_RETURN(m->BlockLocatorHashes, toDomainHashes(x->blocklocatorhashes()));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_IbdChainBlockLocator::fromAppMessage(
    const appmessage::MsgIBDChainBlockLocator& m, ::protowire::IbdChainBlockLocatorMessage* out) {
  fromDomainHashes(m.BlockLocatorHashes, out->mutable_blocklocatorhashes());
  return Ok();
}

Result<appmessage::MessagePtr> OxapadMessage_RequestAnticone::toAppMessage(
    const ::protowire::RequestAnticoneMessage* x) {
  QEL_HOLDER_NIL(RequestAnticone);
  auto m = std::make_shared<appmessage::MsgRequestAnticone>();
  // Block and context are both mandatory and have the same type, so the compiler would not notice
  // if they were swapped; the fixture uses seeds 47 and 48 to tell them apart.
  QEL_ASSIGN_OR_RETURN(m->BlockHash, toDomainHash(QEL_PRESENT(*x, blockhash)));
  QEL_ASSIGN_OR_RETURN(m->ContextHash, toDomainHash(QEL_PRESENT(*x, contexthash)));
  return appmessage::MessagePtr(std::move(m));
}
Result<void> OxapadMessage_RequestAnticone::fromAppMessage(
    const appmessage::MsgRequestAnticone& m, ::protowire::RequestAnticoneMessage* out) {
  // Each hash has to go to the wire field that toAppMessage reads it from, or a round trip would
  // return the two exchanged.
  fromDomainHash(m.BlockHash, out->mutable_blockhash());
  fromDomainHash(m.ContextHash, out->mutable_contexthash());
  return Ok();
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
