/*
 * Translates RPC records between their protobuf wire form and the application's message structs.
 * On receipt, a parent record passes its nested records by pointer to further converters, and a
 * missing required record, a number out of range or an exceeded mass limit becomes an error that
 * travels up through the Result macros. A transaction's mass is estimated from text lengths before
 * its fields are converted, either for the transaction alone or for a whole block at once. On
 * sending, the functions fill a record owned by the caller and create optional parts only when the
 * application holds them. Nothing is kept here between calls; the mass limits are fetched anew for
 * each top-level conversion.
 */
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_records.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/wire_helpers.h"
#include "rpc.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

using util::errors::Error;

std::optional<appmessage::RPCError> toAppRPCError(const ::protowire::RPCError* x) {
  if (x == nullptr) return std::nullopt;
  return appmessage::RPCError{x->message()};
}

void fromAppRPCError(const appmessage::RPCError& e, ::protowire::RPCError* out) {
  out->set_message(e.Message);
}

namespace {

// Two hexadecimal digits make a byte; an odd digit fails its own converter.
std::uint64_t rpcMassLowerBound(const ::protowire::RpcTransaction& x, const MassLimits& limits,
                                bool sizeOnly) {
  // Works from lengths alone, so nothing is decoded or copied before the limits are checked. Each
  // script is halved on its own: two scripts of 3 characters count 1 + 1 = 2 bytes, not 6 / 2 = 3.
  // Rounding down keeps the result a lower bound.
  std::uint64_t signatureScriptBytes = 0;
  for (const auto& in : x.inputs()) signatureScriptBytes += in.signaturescript().size() / 2;
  std::uint64_t scriptBytes = 0;
  for (const auto& out : x.outputs()) {
    // An output without a script adds no script bytes but still counts through outputs_size(). Its
    // absence is reported later, by toAppRPCTransactionOutput.
    if (out.has_scriptpublickey())
      scriptBytes += out.scriptpublickey().scriptpublickey().size() / 2;
  }
  return transactionMassLowerBound(
      limits, static_cast<std::uint64_t>(x.inputs_size()), signatureScriptBytes,
      static_cast<std::uint64_t>(x.outputs_size()), scriptBytes, x.payload().size() / 2, sizeOnly);
}

// Declared ahead because toAppRPCBlock uses it before its definition. The two unnamed namespaces
// in this source are one and the same, so the later definition matches this declaration.
Result<appmessage::RPCTransaction> toAppRPCTransactionUnchecked(
    const ::protowire::RpcTransaction* x);

}  // namespace

// Converts the header first, then measures all transactions, and only then converts them. A block
// over the limits therefore fails before any transaction struct is built, though its header has
// been consumed by then.
Result<appmessage::RPCBlock> toAppRPCBlock(::protowire::RpcBlock* x) {
  if (x == nullptr) return requiredFieldError("RpcBlock is nil");
  appmessage::RPCBlock b;
  QEL_ASSIGN_OR_RETURN(b.Header, toAppRPCBlockHeader(QEL_PRESENT_MUTABLE(*x, header)));
  // Fetched once, so that every transaction and the block's total are measured with the same
  // limits.
  const MassLimits limits = CurrentMassLimits();
  std::uint64_t mass = 0;
  for (int i = 0; i < x->transactions_size(); i++) {
    const std::uint64_t txMass = rpcMassLowerBound(x->transactions(i), limits, i == 0);
    // The transaction at index 0 is measured by size only, checked by itself and left out of the
    // total; the others are only summed. With bounds of 100, 300 and 400, checkTransactionMass
    // gets 100 and checkBlockMass gets 700. A block without transactions passes 0 to
    // checkBlockMass.
    if (i == 0) {
      QEL_RETURN_IF_ERROR(checkTransactionMass(txMass, limits));
    } else {
      mass += txMass;
    }
  }
  QEL_RETURN_IF_ERROR(checkBlockMass(mass, limits));
  // The unchecked converter is used because the masses were dealt with above. toAppRPCTransaction
  // would measure each transaction again, and the first one without the size-only rule.
  QEL_ASSIGN_OR_RETURN(b.Transactions, each<appmessage::RPCTransaction>(
                                           x->transactions(), toAppRPCTransactionUnchecked));
  // Tested before the mutable accessor is called, since in protobuf that accessor creates a
  // missing sub-record and absent data would then look present.
  if (x->has_verbosedata()) {
    QEL_ASSIGN_OR_RETURN(b.VerboseData, toAppRPCBlockVerboseData(x->mutable_verbosedata()));
  }
  return b;
}

// Expects an empty output record: transactions are appended, so leftovers from an earlier use
// would stay in front of them.
void fromAppRPCBlock(const appmessage::RPCBlock& b, ::protowire::RpcBlock* out) {
  fromAppRPCBlockHeader(b.Header, out->mutable_header());
  out->mutable_transactions()->Reserve(static_cast<int>(b.Transactions.size()));
  for (const auto& tx : b.Transactions) fromAppRPCTransaction(tx, out->add_transactions());
  // Touching mutable_verbosedata() is enough to mark the sub-record as present, so it happens only
  // when there is a value. Otherwise the receiver would see verbose data full of defaults.
  if (b.VerboseData.has_value()) {
    const auto& v = *b.VerboseData;
    auto* w = out->mutable_verbosedata();
    w->set_hash(v.Hash);
    w->set_difficulty(v.Difficulty);
    w->set_selectedparenthash(v.SelectedParentHash);
    fromTextList(v.TransactionIDs, w->mutable_transactionids());
    w->set_isheaderonly(v.IsHeaderOnly);
    w->set_bluescore(v.BlueScore);
    fromTextList(v.ChildrenHashes, w->mutable_childrenhashes());
    fromTextList(v.MergeSetBluesHashes, w->mutable_mergesetblueshashes());
    fromTextList(v.MergeSetRedsHashes, w->mutable_mergesetredshashes());
    w->set_ischainblock(v.IsChainBlock);
  }
}

Result<appmessage::RPCBlockHeader> toAppRPCBlockHeader(::protowire::RpcBlockHeader* x) {
  if (x == nullptr) return requiredFieldError("RpcBlockHeader is nil");
  // 65535 is the highest version accepted; 65536 fails.
  if (x->version() > UINT16_MAX) {
    return Error::New("Invalid block header version - bigger then uint16");
  }
  appmessage::RPCBlockHeader h;
  h.Version = x->version();
  h.Parents.reserve(static_cast<size_t>(x->parents_size()));
  // A level without hashes still gets its own, empty entry. Levels are told apart by position
  // alone, so skipping one would shift all that follow.
  for (auto& level : *x->mutable_parents()) {
    h.Parents.push_back(appmessage::RPCBlockLevelParents{textList(level.mutable_parenthashes())});
  }
  h.HashMerkleRoot = x->hashmerkleroot();
  h.AcceptedIDMerkleRoot = x->acceptedidmerkleroot();
  h.UTXOCommitment = x->utxocommitment();
  h.Timestamp = x->timestamp();
  h.Bits = x->bits();
  h.Nonce = x->nonce();
  h.DAAScore = x->daascore();
  h.BlueWork = x->bluework();
  h.BlueScore = x->bluescore();
  h.PruningPoint = x->pruningpoint();
  return h;
}

void fromAppRPCBlockHeader(const appmessage::RPCBlockHeader& h, ::protowire::RpcBlockHeader* out) {
  out->set_version(h.Version);
  out->mutable_parents()->Reserve(static_cast<int>(h.Parents.size()));
  for (const auto& level : h.Parents) {
    // add_parents() runs once per level, even for an empty one, which keeps the level positions
    // the same after a round trip.
    fromTextList(level.ParentHashes, out->add_parents()->mutable_parenthashes());
  }
  out->set_hashmerkleroot(h.HashMerkleRoot);
  out->set_acceptedidmerkleroot(h.AcceptedIDMerkleRoot);
  out->set_utxocommitment(h.UTXOCommitment);
  out->set_timestamp(h.Timestamp);
  out->set_bits(h.Bits);
  out->set_nonce(h.Nonce);
  out->set_daascore(h.DAAScore);
  out->set_bluework(h.BlueWork);
  out->set_bluescore(h.BlueScore);
  out->set_pruningpoint(h.PruningPoint);
}

Result<appmessage::RPCBlockVerboseData> toAppRPCBlockVerboseData(
    ::protowire::RpcBlockVerboseData* x) {
  if (x == nullptr) return requiredFieldError("RpcBlockVerboseData is nil");
  appmessage::RPCBlockVerboseData v;
  v.Hash = x->hash();
  v.Difficulty = x->difficulty();
  v.SelectedParentHash = x->selectedparenthash();
  // The list accessors are mutable because textList moves the strings out. After this call the
  // wire record must not be read again for its lists.
  v.TransactionIDs = textList(x->mutable_transactionids());
  v.IsHeaderOnly = x->isheaderonly();
  v.BlueScore = x->bluescore();
  v.ChildrenHashes = textList(x->mutable_childrenhashes());
  v.MergeSetBluesHashes = textList(x->mutable_mergesetblueshashes());
  v.MergeSetRedsHashes = textList(x->mutable_mergesetredshashes());
  v.IsChainBlock = x->ischainblock();
  return v;
}

// Entry point for a transaction that arrives outside a block, also used for mempool entries. The
// null test must come first, as the mass estimate dereferences the pointer.
Result<appmessage::RPCTransaction> toAppRPCTransaction(const ::protowire::RpcTransaction* x) {
  if (x == nullptr) return requiredFieldError("RpcTransaction is nil");
  const MassLimits limits = CurrentMassLimits();
  // Passes false for size only, so a lone transaction is measured like a block's later
  // transactions, not like its first.
  QEL_RETURN_IF_ERROR(checkTransactionMass(rpcMassLowerBound(*x, limits, false), limits));
  return toAppRPCTransactionUnchecked(x);
}

namespace {

// Does no mass check of its own, so a caller must have done one: toAppRPCBlock does it for the
// whole block, toAppRPCTransaction for a single transaction. The null test is repeated because
// this function is also handed to each() as a converter.
Result<appmessage::RPCTransaction> toAppRPCTransactionUnchecked(
    const ::protowire::RpcTransaction* x) {
  if (x == nullptr) return requiredFieldError("RpcTransaction is nil");
  appmessage::RPCTransaction tx;
  QEL_ASSIGN_OR_RETURN(
      tx.Inputs, each<appmessage::RPCTransactionInput>(x->inputs(), toAppRPCTransactionInput));
  QEL_ASSIGN_OR_RETURN(
      tx.Outputs, each<appmessage::RPCTransactionOutput>(x->outputs(), toAppRPCTransactionOutput));
  // After the inputs and outputs: their errors are reported first.
  if (x->version() > UINT16_MAX) {
    return Error::New("Invalid RPC transaction version - bigger then uint16");
  }
  // The cast loses nothing after the range check; without that check, version 65537 would quietly
  // become 1.
  tx.Version = static_cast<std::uint16_t>(x->version());
  if (x->has_verbosedata()) {
    QEL_ASSIGN_OR_RETURN(tx.VerboseData, toAppRPCTransactionVerboseData(&x->verbosedata()));
  }
  tx.LockTime = x->locktime();
  tx.SubnetworkID = x->subnetworkid();
  tx.Gas = x->gas();
  tx.Payload = x->payload();
  return tx;
}

}  // namespace

// Writes inputs and outputs in order, appending to the record. Required sub-records are created
// even when their values are all defaults, while verbose data is created only when present.
void fromAppRPCTransaction(const appmessage::RPCTransaction& tx, ::protowire::RpcTransaction* out) {
  out->mutable_inputs()->Reserve(static_cast<int>(tx.Inputs.size()));
  for (const auto& in : tx.Inputs) {
    auto* w = out->add_inputs();
    // Always created, even for an empty ID and index 0, because toAppRPCTransactionInput rejects
    // an input that has no outpoint.
    auto* outpoint = w->mutable_previousoutpoint();
    outpoint->set_transactionid(in.PreviousOutpoint.TransactionID);
    outpoint->set_index(in.PreviousOutpoint.Index);
    w->set_signaturescript(in.SignatureScript);
    w->set_sequence(in.Sequence);
    w->set_sigopcount(in.SigOpCount);
    // The input's verbose data carries nothing and is never sent.
  }
  out->mutable_outputs()->Reserve(static_cast<int>(tx.Outputs.size()));
  for (const auto& o : tx.Outputs) {
    auto* w = out->add_outputs();
    w->set_amount(o.Amount);
    // Created for an empty script too: the receiving converter treats a missing script record as
    // an error, but accepts an empty script text.
    auto* spk = w->mutable_scriptpublickey();
    spk->set_version(o.ScriptPublicKey.Version);
    spk->set_scriptpublickey(o.ScriptPublicKey.Script);
    if (o.VerboseData.has_value()) {
      auto* v = w->mutable_verbosedata();
      v->set_scriptpublickeytype(o.VerboseData->ScriptPublicKeyType);
      v->set_scriptpublickeyaddress(o.VerboseData->ScriptPublicKeyAddress);
    }
  }
  out->set_version(tx.Version);
  out->set_locktime(tx.LockTime);
  out->set_subnetworkid(tx.SubnetworkID);
  out->set_gas(tx.Gas);
  out->set_payload(tx.Payload);
  if (tx.VerboseData.has_value()) {
    const auto& v = *tx.VerboseData;
    auto* w = out->mutable_verbosedata();
    w->set_transactionid(v.TransactionID);
    w->set_hash(v.Hash);
    w->set_mass(v.Mass);
    w->set_blockhash(v.BlockHash);
    w->set_blocktime(v.BlockTime);
  }
}

// The signature operation count is tested before the outpoint, so an input that fails both reports
// the count.
Result<appmessage::RPCTransactionInput> toAppRPCTransactionInput(
    const ::protowire::RpcTransactionInput* x) {
  if (x == nullptr) return requiredFieldError("RpcTransactionInput is nil");
  // The application keeps this count in 8 bits. 255 passes, while 256 would turn into 0 in the
  // cast below.
  if (x->sigopcount() > UINT8_MAX) {
    return Error::New("TransactionInput SigOpCount > math.MaxUint8");
  }
  if (!x->has_previousoutpoint()) return requiredFieldError("RpcOutpoint is nil");
  appmessage::RPCTransactionInput in;
  in.PreviousOutpoint =
      appmessage::RPCOutpoint{x->previousoutpoint().transactionid(), x->previousoutpoint().index()};
  // Only the presence of the verbose data is kept, as an empty struct. It does not survive a round
  // trip, since fromAppRPCTransaction does not write it.
  if (x->has_verbosedata()) in.VerboseData = appmessage::RPCTransactionInputVerboseData{};
  in.SignatureScript = x->signaturescript();
  in.Sequence = x->sequence();
  in.SigOpCount = static_cast<std::uint8_t>(x->sigopcount());
  return in;
}

Result<appmessage::RPCTransactionOutput> toAppRPCTransactionOutput(
    const ::protowire::RpcTransactionOutput* x) {
  if (x == nullptr) return requiredFieldError("RpcTransactionOutput is nil");
  appmessage::RPCTransactionOutput o;
  // A missing script reaches the nested converter as a null pointer and comes back as a
  // required-field error, which fails the output and with it the transaction.
  QEL_ASSIGN_OR_RETURN(o.ScriptPublicKey,
                       toAppRPCScriptPublicKey(QEL_PRESENT(*x, scriptpublickey)));
  if (x->has_verbosedata()) {
    o.VerboseData = appmessage::RPCTransactionOutputVerboseData{
        x->verbosedata().scriptpublickeytype(), x->verbosedata().scriptpublickeyaddress()};
  }
  o.Amount = x->amount();
  return o;
}

// Shared by transaction outputs and UTXO entries, so a change to its errors affects both. The UTXO
// path also depends on the kind of error: see toAppUTXOsByAddressesEntry.
Result<appmessage::RPCScriptPublicKey> toAppRPCScriptPublicKey(
    const ::protowire::RpcScriptPublicKey* x) {
  if (x == nullptr) return requiredFieldError("RpcScriptPublicKey is nil");
  // Guards the 16-bit cast below: 65536 would otherwise be stored as version 0.
  if (x->version() > UINT16_MAX) {
    return Error::New("Invalid RPC script public key version - bigger than uint16");
  }
  return appmessage::RPCScriptPublicKey{static_cast<std::uint16_t>(x->version()),
                                        x->scriptpublickey()};
}

Result<appmessage::RPCTransactionVerboseData> toAppRPCTransactionVerboseData(
    const ::protowire::RpcTransactionVerboseData* x) {
  if (x == nullptr) return requiredFieldError("RpcTransactionVerboseData is nil");
  // The values are matched to the struct's fields by position. Reordering either side could put
  // one text in another's place and still compile, so keep the two orders in step.
  return appmessage::RPCTransactionVerboseData{x->transactionid(), x->hash(), x->mass(),
                                               x->blockhash(), x->blocktime()};
}

// A null record and a missing script both end in a required-field error, and
// toAppUTXOsByAddressesEntry relies on that to tell an absent entry from a bad one.
Result<appmessage::RPCUTXOEntry> toAppRPCUTXOEntry(const ::protowire::RpcUtxoEntry* x) {
  if (x == nullptr) return requiredFieldError("RpcUtxoEntry is nil");
  appmessage::RPCUTXOEntry e;
  QEL_ASSIGN_OR_RETURN(e.ScriptPublicKey,
                       toAppRPCScriptPublicKey(QEL_PRESENT(*x, scriptpublickey)));
  e.Amount = x->amount();
  e.BlockDAAScore = x->blockdaascore();
  e.IsCoinbase = x->iscoinbase();
  return e;
}

Result<appmessage::UTXOsByAddressesEntry> toAppUTXOsByAddressesEntry(
    const ::protowire::UtxosByAddressesEntry* x) {
  if (x == nullptr) return requiredFieldError("UtxosByAddressesEntry is nil");
  // Unlike the UTXO entry below, the outpoint is mandatory, and its absence fails the conversion.
  if (!x->has_outpoint()) return requiredFieldError("RpcOutpoint is nil");
  appmessage::UTXOsByAddressesEntry e;
  e.Outpoint = appmessage::RPCOutpoint{x->outpoint().transactionid(), x->outpoint().index()};
  // Missing data is tolerated here, bad data is not. Without a utxoentry, or with one lacking its
  // script, the error matches ErrorNil, UTXOEntry stays unset and the conversion goes on, dropping
  // any amount that was sent. A script version of 70000 gives a different error, which is
  // returned.
  auto utxoEntry = toAppRPCUTXOEntry(QEL_PRESENT(*x, utxoentry));
  if (utxoEntry.has_value()) {
    e.UTXOEntry = std::move(*utxoEntry);
  } else if (!utxoEntry.error().Is(ErrorNil())) {
    return utxoEntry.error();
  }
  e.Address = x->address();
  return e;
}

void fromAppUTXOsByAddressesEntry(const appmessage::UTXOsByAddressesEntry& e,
                                  ::protowire::UtxosByAddressesEntry* out) {
  out->set_address(e.Address);
  // Repeated calls to mutable_outpoint() return the same sub-record, so both values land in one
  // outpoint.
  out->mutable_outpoint()->set_transactionid(e.Outpoint.TransactionID);
  out->mutable_outpoint()->set_index(e.Outpoint.Index);
  // An unset UTXO entry is left off the wire, and the receiving side then leaves it unset as well.
  if (e.UTXOEntry.has_value()) {
    auto* w = out->mutable_utxoentry();
    w->set_amount(e.UTXOEntry->Amount);
    w->mutable_scriptpublickey()->set_version(e.UTXOEntry->ScriptPublicKey.Version);
    w->mutable_scriptpublickey()->set_scriptpublickey(e.UTXOEntry->ScriptPublicKey.Script);
    w->set_blockdaascore(e.UTXOEntry->BlockDAAScore);
    w->set_iscoinbase(e.UTXOEntry->IsCoinbase);
  }
}

Result<appmessage::MempoolEntry> toAppMempoolEntry(const ::protowire::MempoolEntry* x) {
  if (x == nullptr) return requiredFieldError("MempoolEntry is nil");
  appmessage::MempoolEntry e;
  // Uses the checked converter, so each mempool transaction is held to the transaction mass limit
  // by itself. An entry without a transaction fails.
  QEL_ASSIGN_OR_RETURN(e.Transaction, toAppRPCTransaction(QEL_PRESENT(*x, transaction)));
  e.Fee = x->fee();
  e.IsOrphan = x->isorphan();
  return e;
}

void fromAppMempoolEntry(const appmessage::MempoolEntry& e, ::protowire::MempoolEntry* out) {
  out->set_fee(e.Fee);
  out->set_isorphan(e.IsOrphan);
  fromAppRPCTransaction(e.Transaction, out->mutable_transaction());
}

// One bad mempool entry fails the whole record. Sending entries are converted first, so their
// errors win over those of receiving entries.
Result<appmessage::MempoolEntryByAddress> toAppMempoolEntryByAddress(
    const ::protowire::MempoolEntryByAddress* x) {
  if (x == nullptr) return requiredFieldError("MempoolEntryByAddress is nil");
  appmessage::MempoolEntryByAddress e;
  QEL_ASSIGN_OR_RETURN(e.Sending, each<appmessage::MempoolEntry>(x->sending(), toAppMempoolEntry));
  QEL_ASSIGN_OR_RETURN(e.Receiving,
                       each<appmessage::MempoolEntry>(x->receiving(), toAppMempoolEntry));
  e.Address = x->address();
  return e;
}

// An empty list adds nothing to the wire and comes back as an empty list.
void fromAppMempoolEntryByAddress(const appmessage::MempoolEntryByAddress& e,
                                  ::protowire::MempoolEntryByAddress* out) {
  out->set_address(e.Address);
  for (const auto& s : e.Sending) fromAppMempoolEntry(s, out->add_sending());
  for (const auto& r : e.Receiving) fromAppMempoolEntry(r, out->add_receiving());
}

Result<appmessage::BalancesByAddressesEntry> toAppBalancesByAddressesEntry(
    const ::protowire::BalancesByAddressEntry* x) {
  // The error text uses the application's name for the record; the wire type is spelled
  // BalancesByAddressEntry.
  if (x == nullptr) return requiredFieldError("BalancesByAddressesEntry is nil");
  return appmessage::BalancesByAddressesEntry{x->address(), x->balance()};
}

void fromAppBalancesByAddressesEntry(const appmessage::BalancesByAddressesEntry& e,
                                     ::protowire::BalancesByAddressEntry* out) {
  out->set_address(e.Address);
  out->set_balance(e.Balance);
}

// The values are taken over without range checks, so a null record is the only failure.
Result<appmessage::GetConnectedPeerInfoMessage> toAppGetConnectedPeerInfoMessage(
    const ::protowire::GetConnectedPeerInfoMessage* x) {
  if (x == nullptr) return requiredFieldError("GetConnectedPeerInfoMessage is nil");
  appmessage::GetConnectedPeerInfoMessage p;
  p.ID = x->id();
  p.Address = x->address();
  p.LastPingDuration = x->lastpingduration();
  p.IsOutbound = x->isoutbound();
  p.TimeOffset = x->timeoffset();
  p.UserAgent = x->useragent();
  p.AdvertisedProtocolVersion = x->advertisedprotocolversion();
  p.TimeConnected = x->timeconnected();
  p.IsIBDPeer = x->isibdpeer();
  return p;
}

// Mirrors toAppGetConnectedPeerInfoMessage value by value. A field added to one must be added to
// the other, or it is lost in that direction without any error.
void fromAppGetConnectedPeerInfoMessage(const appmessage::GetConnectedPeerInfoMessage& p,
                                        ::protowire::GetConnectedPeerInfoMessage* out) {
  out->set_id(p.ID);
  out->set_address(p.Address);
  out->set_lastpingduration(p.LastPingDuration);
  out->set_isoutbound(p.IsOutbound);
  out->set_timeoffset(p.TimeOffset);
  out->set_useragent(p.UserAgent);
  out->set_advertisedprotocolversion(p.AdvertisedProtocolVersion);
  out->set_timeconnected(p.TimeConnected);
  out->set_isibdpeer(p.IsIBDPeer);
}

Result<appmessage::GetPeerAddressesKnownAddressMessage> toAppGetPeerAddressesKnownAddressMessage(
    const ::protowire::GetPeerAddressesKnownAddressMessage* x) {
  if (x == nullptr) return requiredFieldError("GetPeerAddressesKnownAddressMessage is nil");
  return appmessage::GetPeerAddressesKnownAddressMessage{x->addr()};
}

void fromAppGetPeerAddressesKnownAddressMessage(
    const appmessage::GetPeerAddressesKnownAddressMessage& a,
    ::protowire::GetPeerAddressesKnownAddressMessage* out) {
  out->set_addr(a.Addr);
}

// Takes a reference and returns a plain value instead of a Result: there is no null case and
// nothing is checked. The ID list is moved out of the argument, while the block hash stays
// readable.
appmessage::AcceptedTransactionIDs toAppAcceptedTransactionIDs(
    ::protowire::AcceptedTransactionIds& x) {
  return appmessage::AcceptedTransactionIDs{x.acceptingblockhash(),
                                            textList(x.mutable_acceptedtransactionids())};
}

// The source is const, so the IDs are copied and the application's message stays intact, in
// contrast to the receiving direction.
void fromAppAcceptedTransactionIDs(const appmessage::AcceptedTransactionIDs& a,
                                   ::protowire::AcceptedTransactionIds* out) {
  out->set_acceptingblockhash(a.AcceptingBlockHash);
  fromTextList(a.AcceptedTransactionIDs, out->mutable_acceptedtransactionids());
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
