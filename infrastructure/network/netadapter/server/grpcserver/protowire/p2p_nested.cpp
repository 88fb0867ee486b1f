// The nested wire messages that several members share: headers, blocks,
// transactions, GHOSTDAG data and the DAA-window entries of trusted data.
// Receive order is part of the behaviour a peer sees (the first failure is
// the one reported), so each converter checks its fields in a fixed order.

#include <atomic>
#include <cstdint>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/wire_helpers.h"
#include "p2p.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

using util::errors::Error;

// Converts the shared nested messages between their protobuf form and the application structs. The
// toApp functions return a Result and stop at the first field that fails, while the fromApp
// functions fill a message the caller provides and have no failure path. Larger converters are
// built from smaller ones: a DAA entry converts a block or header and then its GHOSTDAG data.
// Transactions are first weighed from their wire sizes, singly or as a block's sum, and converted
// field by field only if that mass is within the limit. The limits are process-wide values that
// SetMassLimits stores and the receive paths read through CurrentMassLimits.
Result<externalapi::BlockLevelParents> toDomainBlockLevelParents(
    const ::protowire::BlockLevelParents* x) {
  if (x == nullptr) return requiredFieldError("BlockLevelParents is nil");
  externalapi::BlockLevelParents out;
  out.reserve(static_cast<size_t>(x->parenthashes_size()));
  for (const auto& h : x->parenthashes()) {
    // One refused hash fails the whole level; a partial list is not returned.
    QEL_ASSIGN_OR_RETURN(auto hash, externalapi::NewDomainHashFromByteSlice(byteSpan(h.bytes())));
    out.push_back(hash);
  }
  return out;
}

// The steps that can fail run in this order: parent levels, merkle roots, UTXO commitment, pruning
// point, version. The fields after the version are copied without a range check, so moving a step
// changes which error a peer gets for a header with two faults.
Result<appmessage::MsgBlockHeader> toAppBlockHeader(const ::protowire::BlockHeader* x) {
  if (x == nullptr) return requiredFieldError("BlockHeaderMessage is nil");
  appmessage::MsgBlockHeader h;
  h.Parents.reserve(static_cast<size_t>(x->parents_size()));
  for (const auto& level : x->parents()) {
    QEL_ASSIGN_OR_RETURN(auto parents, toDomainBlockLevelParents(&level));
    h.Parents.push_back(std::move(parents));
  }
  // The hashes come before the version: a header missing its pruning point
  // reports that, whatever its version.
  QEL_ASSIGN_OR_RETURN(h.HashMerkleRoot, toDomainHash(QEL_PRESENT(*x, hashmerkleroot)));
  QEL_ASSIGN_OR_RETURN(h.AcceptedIDMerkleRoot, toDomainHash(QEL_PRESENT(*x, acceptedidmerkleroot)));
  QEL_ASSIGN_OR_RETURN(h.UTXOCommitment, toDomainHash(QEL_PRESENT(*x, utxocommitment)));
  QEL_ASSIGN_OR_RETURN(h.PruningPoint, toDomainHash(QEL_PRESENT(*x, pruningpoint)));
  // The range test must come before the cast below, which would turn 65536 into 0. A version of
  // 65535 passes and 65536 is refused.
  if (x->version() > UINT16_MAX) {
    return Error::New("Invalid block header version - bigger then uint16");
  }
  h.Version = static_cast<std::uint16_t>(x->version());
  h.Timestamp = util::mstime::UnixMilliseconds(x->timestamp());
  h.Bits = x->bits();
  h.Nonce = x->nonce();
  h.DAAScore = x->daascore();
  h.BlueScore = x->bluescore();
  // The bytes are read most significant first, the reverse of BytesBE in fromAppBlockHeader: 01 00
  // is 256.
  h.BlueWork = util::bigint::BigInt::FromBytesBE(byteSpan(x->bluework()));
  return h;
}

// Writes one wire entry per parent level, even for a level without hashes, so a level keeps its
// index across the wire.
void fromAppBlockHeader(const appmessage::MsgBlockHeader& h, ::protowire::BlockHeader* out) {
  out->set_version(h.Version);
  out->mutable_parents()->Reserve(static_cast<int>(h.Parents.size()));
  for (const auto& level : h.Parents) {
    fromDomainHashes(level, out->add_parents()->mutable_parenthashes());
  }
  fromDomainHash(h.HashMerkleRoot, out->mutable_hashmerkleroot());
  fromDomainHash(h.AcceptedIDMerkleRoot, out->mutable_acceptedidmerkleroot());
  fromDomainHash(h.UTXOCommitment, out->mutable_utxocommitment());
  out->set_timestamp(h.Timestamp.UnixMilliseconds());
  out->set_bits(h.Bits);
  out->set_nonce(h.Nonce);
  out->set_daascore(h.DAAScore);
  out->set_bluescore(h.BlueScore);
  // Minimal big-endian bytes, zero as no bytes at all.
  out->set_bluework(wireBytes(h.BlueWork.BytesBE()));
  fromDomainHash(h.PruningPoint, out->mutable_pruningpoint());
}

// The signature operation count is tested before the outpoint, so an input with both faults
// reports the count. The script is copied into the result, which does not point into the wire
// message.
Result<appmessage::TxIn> toAppTxIn(const ::protowire::TransactionInput* x) {
  if (x == nullptr) return requiredFieldError("TransactionInput is nil");
  // The field narrows to eight bits below: 255 fits, while 256 would become 0.
  if (x->sigopcount() > UINT8_MAX) {
    return Error::New("TransactionInput SigOpCount > math.MaxUint8");
  }
  QEL_ASSIGN_OR_RETURN(auto outpoint, toAppOutpoint(QEL_PRESENT(*x, previousoutpoint)));
  appmessage::TxIn in;
  in.PreviousOutpoint = std::move(outpoint);
  in.SignatureScript = byteVector(x->signaturescript());
  in.Sequence = x->sequence();
  in.SigOpCount = static_cast<std::uint8_t>(x->sigopcount());
  return in;
}

// The script public key must be present and convert; the value is taken as it stands, with no
// range check here.
Result<appmessage::TxOut> toAppTxOut(const ::protowire::TransactionOutput* x) {
  if (x == nullptr) return requiredFieldError("TransactionOutput is nil");
  QEL_ASSIGN_OR_RETURN(auto spk, toDomainScriptPublicKey(QEL_PRESENT(*x, scriptpublickey)));
  return appmessage::TxOut{x->value(), std::move(spk)};
}

namespace {

// These hold the MassLimits defaults until SetMassLimits replaces them. Each value is atomic by
// itself but the three are not swapped as one unit, so a converter takes one CurrentMassLimits
// copy and uses it for its whole check.
std::atomic<std::uint64_t> maxBlockMass{MassLimits{}.MaxBlockMass};
std::atomic<std::uint64_t> massPerTxByte{MassLimits{}.MassPerTxByte};
std::atomic<std::uint64_t> massPerScriptPubKeyByte{MassLimits{}.MassPerScriptPubKeyByte};

// Gathers the counts and byte lengths that transactionMassLowerBound needs by reading sizes alone.
// No field is converted or copied, which keeps the check cheap for a message that is about to be
// refused.
std::uint64_t wireMassLowerBound(const ::protowire::TransactionMessage& x, const MassLimits& limits,
                                 bool sizeOnly) {
  std::uint64_t signatureScriptBytes = 0;
  for (const auto& in : x.inputs()) signatureScriptBytes += in.signaturescript().size();
  std::uint64_t scriptBytes = 0;
  for (const auto& out : x.outputs()) {
    // An output without a script public key still counts as an output but adds no script bytes. It
    // is not refused here; toAppTxOut does that later.
    if (out.has_scriptpublickey()) scriptBytes += out.scriptpublickey().script().size();
  }
  return transactionMassLowerBound(
      limits, static_cast<std::uint64_t>(x.inputs_size()), signatureScriptBytes,
      static_cast<std::uint64_t>(x.outputs_size()), scriptBytes, x.payload().size(), sizeOnly);
}

// Declared early because toAppTransaction calls it ahead of its definition. The caller must have
// ruled out null and checked the mass.
Result<appmessage::MsgTx> toAppTransactionUnchecked(const ::protowire::TransactionMessage* x);

}  // namespace

// Takes effect for the whole process, for conversions that read the limits afterwards; one already
// running keeps the copy it took.
void SetMassLimits(const MassLimits& limits) {
  maxBlockMass.store(limits.MaxBlockMass);
  massPerTxByte.store(limits.MassPerTxByte);
  massPerScriptPubKeyByte.store(limits.MassPerScriptPubKeyByte);
}

MassLimits CurrentMassLimits() {
  return MassLimits{maxBlockMass.load(), massPerTxByte.load(), massPerScriptPubKeyByte.load()};
}

// The fixed parts add up to 94 bytes, an input adds 52 plus its script, and an output adds 18 plus
// its script. With the default limits, one input with 66 script bytes and one output with 34,
// without payload, give 94 + 52 + 66 + 18 + 34 = 264 bytes. The scripts add (34 + 2) * 10 = 360,
// so the mass is 624, or 264 when sizeOnly is set. Signature operation counts take no part in the
// sum.
std::uint64_t transactionMassLowerBound(const MassLimits& limits, std::uint64_t inputs,
                                        std::uint64_t signatureScriptBytes, std::uint64_t outputs,
                                        std::uint64_t scriptPublicKeyBytes,
                                        std::uint64_t payloadBytes, bool sizeOnly) {
  // The transaction's hashing form: version, counts, per input its outpoint,
  // script length and sequence, per output its value, script version and
  // length, then lock time, subnetwork, gas, payload hash and length.
  const std::uint64_t size = 2 + 8 + inputs * (32 + 4 + 8 + 8) + signatureScriptBytes + 8 +
                             outputs * (8 + 2 + 8) + scriptPublicKeyBytes + 8 + 20 + 8 + 32 + 8 +
                             payloadBytes;
  std::uint64_t mass = size * limits.MassPerTxByte;
  // The two extra bytes per output are its script version, which is charged at the script rate
  // together with the script.
  if (!sizeOnly) mass += (scriptPublicKeyBytes + 2 * outputs) * limits.MassPerScriptPubKeyByte;
  return mass;
}

// The limit itself is allowed: with the default, 500000 passes and 500001 fails.
Result<void> checkTransactionMass(std::uint64_t mass, const MassLimits& limits) {
  if (mass <= limits.MaxBlockMass) return util::errors::Ok();
  return Error::Newf("transaction mass of at least %d is past the block mass limit %d", mass,
                     limits.MaxBlockMass);
}

// Same boundary as checkTransactionMass, with its own text so that the error tells a heavy sum
// from one heavy transaction.
Result<void> checkBlockMass(std::uint64_t mass, const MassLimits& limits) {
  if (mass <= limits.MaxBlockMass) return util::errors::Ok();
  return Error::Newf("block transaction mass of at least %d is past the block mass limit %d", mass,
                     limits.MaxBlockMass);
}

// The entry point for a transaction that arrives outside a block. It weighs output scripts too,
// whereas toAppBlock does its own weighing and then calls the unchecked converter directly.
Result<appmessage::MsgTx> toAppTransaction(const ::protowire::TransactionMessage* x) {
  if (x == nullptr) return requiredFieldError("TransactionMessage is nil");
  const MassLimits limits = CurrentMassLimits();
  // Runs before the fields are looked at, so a transaction that is too heavy and also malformed
  // reports its mass.
  QEL_RETURN_IF_ERROR(checkTransactionMass(wireMassLowerBound(*x, limits, false), limits));
  return toAppTransactionUnchecked(x);
}

namespace {

// Reads x without a null test. Inputs are converted first, then outputs, the subnetwork and the
// version, and the first failure ends the conversion.
Result<appmessage::MsgTx> toAppTransactionUnchecked(const ::protowire::TransactionMessage* x) {
  appmessage::MsgTx tx;
  tx.TxIn.reserve(static_cast<size_t>(x->inputs_size()));
  for (const auto& in : x->inputs()) {
    QEL_ASSIGN_OR_RETURN(auto txIn, toAppTxIn(&in));
    tx.TxIn.push_back(std::move(txIn));
  }
  tx.TxOut.reserve(static_cast<size_t>(x->outputs_size()));
  for (const auto& out : x->outputs()) {
    QEL_ASSIGN_OR_RETURN(auto txOut, toAppTxOut(&out));
    tx.TxOut.push_back(std::move(txOut));
  }
  QEL_ASSIGN_OR_RETURN(tx.SubnetworkID, toDomainSubnetworkID(QEL_PRESENT(*x, subnetworkid)));
  // Comes after the subnetwork, so a transaction that lacks its subnetwork and has version 65536
  // reports the missing subnetwork.
  if (x->version() > UINT16_MAX) {
    return Error::New("Invalid transaction version - bigger then uint16");
  }
  tx.Version = static_cast<std::uint16_t>(x->version());
  tx.LockTime = x->locktime();
  tx.Gas = x->gas();
  // Proto3 bytes carry no presence: no payload and an empty one are the same
  // on the wire, and both arrive as no payload.
  if (!x->payload().empty()) tx.Payload = byteVector(x->payload());
  return tx;
}

}  // namespace

void fromAppTransaction(const appmessage::MsgTx& tx, ::protowire::TransactionMessage* out) {
  out->set_version(tx.Version);
  out->mutable_inputs()->Reserve(static_cast<int>(tx.TxIn.size()));
  for (const auto& in : tx.TxIn) {
    auto* w = out->add_inputs();
    fromAppOutpoint(in.PreviousOutpoint, w->mutable_previousoutpoint());
    w->set_signaturescript(wireBytes(in.SignatureScript));
    w->set_sequence(in.Sequence);
    w->set_sigopcount(in.SigOpCount);
  }
  out->mutable_outputs()->Reserve(static_cast<int>(tx.TxOut.size()));
  for (const auto& o : tx.TxOut) {
    auto* w = out->add_outputs();
    w->set_value(o.Value);
    fromDomainScriptPublicKey(o.ScriptPubKey, w->mutable_scriptpublickey());
  }
  out->set_locktime(tx.LockTime);
  // Calling the mutable accessor marks the field present even for an id of zero bytes, and the
  // receiving converter refuses a transaction without it.
  fromDomainSubnetworkID(tx.SubnetworkID, out->mutable_subnetworkid());
  out->set_gas(tx.Gas);
  if (tx.Payload.has_value()) out->set_payload(wireBytes(*tx.Payload));
}

// The header is converted first, then the transactions are weighed in one pass, and only then are
// they built. A bad header is therefore reported before an excessive mass, and an excessive mass
// before a bad transaction field.
Result<appmessage::MsgBlock> toAppBlock(const ::protowire::BlockMessage* x) {
  if (x == nullptr) return requiredFieldError("BlockMessage is nil");
  appmessage::MsgBlock b;
  QEL_ASSIGN_OR_RETURN(b.Header, toAppBlockHeader(QEL_PRESENT(*x, header)));
  const MassLimits limits = CurrentMassLimits();
  std::uint64_t mass = 0;
  for (int i = 0; i < x->transactions_size(); i++) {
    // Index 0 is the coinbase, weighed by size only; the later ones include the charge for their
    // output scripts.
    const std::uint64_t txMass = wireMassLowerBound(x->transactions(i), limits, i == 0);
    if (i == 0) {
      // The first transaction is held to the limit alone and left out of the sum. With the default
      // limit, a first one of 300000 and others totalling 400000 pass, although together they make
      // 700000.
      QEL_RETURN_IF_ERROR(checkTransactionMass(txMass, limits));
    } else {
      mass += txMass;
    }
  }
  // The sum covers the transactions after the first, so none of them needs a check of its own. A
  // block with no transactions or just one has a sum of zero here.
  QEL_RETURN_IF_ERROR(checkBlockMass(mass, limits));
  b.Transactions.reserve(static_cast<size_t>(x->transactions_size()));
  for (const auto& tx : x->transactions()) {
    QEL_ASSIGN_OR_RETURN(auto msgTx, toAppTransactionUnchecked(&tx));
    b.Transactions.push_back(std::move(msgTx));
  }
  return b;
}

// Transactions keep their order, which matters because the receiver weighs the first one by the
// coinbase rule. No mass check is made when sending.
void fromAppBlock(const appmessage::MsgBlock& b, ::protowire::BlockMessage* out) {
  fromAppBlockHeader(b.Header, out->mutable_header());
  out->mutable_transactions()->Reserve(static_cast<int>(b.Transactions.size()));
  for (const auto& tx : b.Transactions) fromAppTransaction(tx, out->add_transactions());
}

// Order of failure: selected parent, blues, reds, then the anticone entries. The entries stay a
// list in wire order, and duplicates are neither merged nor refused here.
Result<appmessage::BlockGHOSTDAGData> toAppGhostdagData(const ::protowire::GhostdagData* x) {
  if (x == nullptr) return requiredFieldError("GhostdagData is nil");
  appmessage::BlockGHOSTDAGData d;
  QEL_ASSIGN_OR_RETURN(d.SelectedParent, toDomainHash(QEL_PRESENT(*x, selectedparent)));
  QEL_ASSIGN_OR_RETURN(d.MergeSetBlues, toDomainHashes(x->mergesetblues()));
  QEL_ASSIGN_OR_RETURN(d.MergeSetReds, toDomainHashes(x->mergesetreds()));
  d.BluesAnticoneSizes.reserve(static_cast<size_t>(x->bluesanticonesizes_size()));
  for (const auto& entry : x->bluesanticonesizes()) {
    QEL_ASSIGN_OR_RETURN(auto blueHash, toDomainHash(QEL_PRESENT(entry, bluehash)));
    // Within an entry the hash is checked before the size. A size of 255 is kept and 256 is
    // refused, ahead of the cast to KType.
    if (entry.anticonesize() > UINT8_MAX) {
      return Error::Newf("anticone size %d is greater than max k type %d", entry.anticonesize(),
                         UINT8_MAX);
    }
    d.BluesAnticoneSizes.push_back(
        {blueHash, static_cast<externalapi::KType>(entry.anticonesize())});
  }
  d.BlueScore = x->bluescore();
  d.BlueWork = util::bigint::BigInt::FromBytesBE(byteSpan(x->bluework()));
  return d;
}

void fromAppGhostdagData(const appmessage::BlockGHOSTDAGData& d, ::protowire::GhostdagData* out) {
  out->set_bluescore(d.BlueScore);
  out->set_bluework(wireBytes(d.BlueWork.BytesBE()));
  // Sent without the field when there is none; the receiver refuses it.
  if (d.SelectedParent.has_value())
    fromDomainHash(*d.SelectedParent, out->mutable_selectedparent());
  fromDomainHashes(d.MergeSetBlues, out->mutable_mergesetblues());
  fromDomainHashes(d.MergeSetReds, out->mutable_mergesetreds());
  for (const auto& entry : d.BluesAnticoneSizes) {
    auto* w = out->add_bluesanticonesizes();
    fromDomainHash(entry.BlueHash, w->mutable_bluehash());
    w->set_anticonesize(entry.AnticoneSize);
  }
}

// The block goes through toAppBlock with its mass checks, and its failure is reported ahead of one
// in the GHOSTDAG data.
Result<appmessage::TrustedDataDataDAABlock> toAppDaaBlock(const ::protowire::DaaBlock* x) {
  if (x == nullptr) return requiredFieldError("DaaBlock is nil");
  QEL_ASSIGN_OR_RETURN(auto block, toAppBlock(QEL_PRESENT(*x, block)));
  QEL_ASSIGN_OR_RETURN(auto data, toAppGhostdagData(QEL_PRESENT(*x, ghostdagdata)));
  return appmessage::TrustedDataDataDAABlock{std::move(block), std::move(data)};
}

void fromAppDaaBlock(const appmessage::TrustedDataDataDAABlock& d, ::protowire::DaaBlock* out) {
  fromAppBlock(d.Block, out->mutable_block());
  fromAppGhostdagData(d.GHOSTDAGData, out->mutable_ghostdagdata());
}

// Carries a header in place of a full block, so no transaction is converted and no mass is
// checked.
Result<appmessage::TrustedDataDAAHeader> toAppDaaBlockV4(const ::protowire::DaaBlockV4* x) {
  if (x == nullptr) return requiredFieldError("DaaBlockV4 is nil");
  QEL_ASSIGN_OR_RETURN(auto header, toAppBlockHeader(QEL_PRESENT(*x, header)));
  QEL_ASSIGN_OR_RETURN(auto data, toAppGhostdagData(QEL_PRESENT(*x, ghostdagdata)));
  return appmessage::TrustedDataDAAHeader{std::move(header), std::move(data)};
}

void fromAppDaaBlockV4(const appmessage::TrustedDataDAAHeader& d, ::protowire::DaaBlockV4* out) {
  fromAppBlockHeader(d.Header, out->mutable_header());
  fromAppGhostdagData(d.GHOSTDAGData, out->mutable_ghostdagdata());
}

// Both parts are required; a pair lacking both reports the outpoint.
Result<appmessage::OutpointAndUTXOEntryPair> toAppOutpointAndUTXOEntryPair(
    const ::protowire::OutpointAndUtxoEntryPair* x) {
  if (x == nullptr) return requiredFieldError("OutpointAndUtxoEntryPair is nil");
  QEL_ASSIGN_OR_RETURN(auto outpoint, toAppOutpoint(QEL_PRESENT(*x, outpoint)));
  QEL_ASSIGN_OR_RETURN(auto entry, toAppUTXOEntry(QEL_PRESENT(*x, utxoentry)));
  return appmessage::OutpointAndUTXOEntryPair{std::move(outpoint), std::move(entry)};
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
