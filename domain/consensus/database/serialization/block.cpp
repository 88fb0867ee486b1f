/*
 * Converts blocks, headers, transactions, block statuses and tips to the protobuf messages they
 * are stored as, and back. The conversions nest: a block calls those for its header and
 * transactions, which in turn use shared helpers for hashes, outpoints, scripts and subnetwork
 * IDs. Writing returns the message directly. Reading a block returns a Result, because a stored
 * message can lack a part or hold a number too large for its domain type, and the first such error
 * ends the whole conversion. The functions share no state.
 */
#include "domain/consensus/database/serialization/block.h"

#include "domain/consensus/utils/blockheader/blockheader.h"

namespace domain::consensus::database::serialization {

using util::errors::Error;

pb::DbBlockLevelParents DomainBlockLevelParentsToDbBlockLevelParents(
    const BlockLevelParents& level) {
  pb::DbBlockLevelParents out;
  DomainHashesToDbHashes(level, out.mutable_parenthashes());
  return out;
}

Result<BlockLevelParents> DbBlockLevelParentsToDomainBlockLevelParents(
    const pb::DbBlockLevelParents& dbLevel) {
  QEL_ASSIGN_OR_RETURN(auto hashes, DbHashesToDomainHashes(dbLevel.parenthashes()));
  // The explicit construction turns the plain hash vector into the level type, taking over its
  // storage.
  return BlockLevelParents(std::move(hashes));
}

// Appends to `out` without clearing it, so the caller passes the field of a fresh message. An
// empty level still gets its own message; skipping it would shift the levels after it to a lower
// index.
void DomainParentsToDbParents(const std::vector<BlockLevelParents>& parents,
                              google::protobuf::RepeatedPtrField<pb::DbBlockLevelParents>* out) {
  out->Reserve(static_cast<int>(parents.size()));
  for (const auto& level : parents)
    *out->Add() = DomainBlockLevelParentsToDbBlockLevelParents(level);
}

Result<std::vector<BlockLevelParents>> DbParentsToDomainParents(
    const google::protobuf::RepeatedPtrField<pb::DbBlockLevelParents>& dbParents) {
  std::vector<BlockLevelParents> out;
  out.reserve(static_cast<size_t>(dbParents.size()));
  for (const auto& dbLevel : dbParents) {
    QEL_ASSIGN_OR_RETURN(auto level, DbBlockLevelParentsToDomainBlockLevelParents(dbLevel));
    out.push_back(std::move(level));
  }
  return out;
}

pb::DbBlockHeader DomainBlockHeaderToDbBlockHeader(const BlockHeader& header) {
  pb::DbBlockHeader out;
  out.set_version(header.Version());
  DomainParentsToDbParents(header.Parents(), out.mutable_parents());
  *out.mutable_hashmerkleroot() = DomainHashToDbHash(header.HashMerkleRoot());
  *out.mutable_acceptedidmerkleroot() = DomainHashToDbHash(header.AcceptedIDMerkleRoot());
  *out.mutable_utxocommitment() = DomainHashToDbHash(header.UTXOCommitment());
  out.set_timeinmilliseconds(header.TimeInMilliseconds());
  out.set_bits(header.Bits());
  out.set_nonce(header.Nonce());
  out.set_daascore(header.DAAScore());
  // Stored as bytes rather than as a number field; BytesToBlueWork undoes this when the header is
  // read.
  out.set_bluework(BlueWorkToBytes(header.BlueWork()));
  *out.mutable_pruningpoint() = DomainHashToDbHash(header.PruningPoint());
  out.set_bluescore(header.BlueScore());
  return out;
}

Result<std::shared_ptr<const BlockHeader>> DbBlockHeaderToDomainBlockHeader(
    const pb::DbBlockHeader& dbHeader) {
  QEL_ASSIGN_OR_RETURN(auto parents, DbParentsToDomainParents(dbHeader.parents()));
  // Protobuf returns a default instance for an absent submessage instead of failing, so presence
  // is tested before each of these hashes is read, and the error can name the missing one. Plain
  // number fields have no such test: an absent one reads as its default.
  if (!dbHeader.has_hashmerkleroot()) return MissingField("header", "hash merkle root");
  QEL_ASSIGN_OR_RETURN(auto hashMerkleRoot, DbHashToDomainHash(dbHeader.hashmerkleroot()));
  if (!dbHeader.has_acceptedidmerkleroot())
    return MissingField("header", "accepted ID merkle root");
  QEL_ASSIGN_OR_RETURN(auto acceptedIDMerkleRoot,
                       DbHashToDomainHash(dbHeader.acceptedidmerkleroot()));
  if (!dbHeader.has_utxocommitment()) return MissingField("header", "UTXO commitment");
  QEL_ASSIGN_OR_RETURN(auto utxoCommitment, DbHashToDomainHash(dbHeader.utxocommitment()));
  // The message field is wider than the domain's 16 bits. 65535 passes; 65536 would become 0 in
  // the cast below, and the header would load with a wrong version.
  if (dbHeader.version() > 0xffff) return Error::New("Invalid header version - bigger then uint16");
  if (!dbHeader.has_pruningpoint()) return MissingField("header", "pruning point");
  QEL_ASSIGN_OR_RETURN(auto pruningPoint, DbHashToDomainHash(dbHeader.pruningpoint()));
  // The order differs from that of the writer above: blue score comes before blue work. DAA score
  // and blue score are neighbouring numbers, so swapping them would still compile.
  return utils::blockheader::NewImmutableBlockHeader(
      static_cast<std::uint16_t>(dbHeader.version()), std::move(parents), hashMerkleRoot,
      acceptedIDMerkleRoot, utxoCommitment, dbHeader.timeinmilliseconds(), dbHeader.bits(),
      dbHeader.nonce(), dbHeader.daascore(), dbHeader.bluescore(),
      BytesToBlueWork(dbHeader.bluework()), pruningPoint);
}

pb::DbTransaction DomainTransactionToDbTransaction(const DomainTransaction& tx) {
  pb::DbTransaction out;
  out.set_version(tx.Version);
  out.mutable_inputs()->Reserve(static_cast<int>(tx.Inputs.size()));
  for (const auto& input : tx.Inputs) {
    // Points at an element owned by `out`, which is filled in place.
    auto* dbInput = out.add_inputs();
    *dbInput->mutable_previousoutpoint() = DomainOutpointToDbOutpoint(input.PreviousOutpoint);
    // Protobuf keeps bytes fields in std::string. Building it from two iterators fixes the length,
    // so zero bytes inside a script do not cut it short.
    dbInput->set_signaturescript(
        std::string(input.SignatureScript.begin(), input.SignatureScript.end()));
    dbInput->set_sequence(input.Sequence);
    dbInput->set_sigopcount(input.SigOpCount);
  }
  out.mutable_outputs()->Reserve(static_cast<int>(tx.Outputs.size()));
  for (const auto& output : tx.Outputs) {
    auto* dbOutput = out.add_outputs();
    dbOutput->set_value(output.Value);
    *dbOutput->mutable_scriptpublickey() =
        ScriptPublicKeyToDBScriptPublicKey(output.ScriptPublicKey);
  }
  out.set_locktime(tx.LockTime);
  *out.mutable_subnetworkid() = DomainSubnetworkIDToDbSubnetworkID(tx.SubnetworkID);
  out.set_gas(tx.Gas);
  out.set_payload(std::string(tx.Payload.begin(), tx.Payload.end()));
  return out;
}

Result<std::shared_ptr<DomainTransaction>> DbTransactionToDomainTransaction(
    const pb::DbTransaction& dbTx) {
  // Filled step by step, but returned only at the end: an error on the way destroys it, so a
  // caller never sees a partly read transaction.
  auto tx = std::make_shared<DomainTransaction>();
  if (!dbTx.has_subnetworkid()) return MissingField("transaction", "subnetwork ID");
  QEL_ASSIGN_OR_RETURN(tx->SubnetworkID, DbSubnetworkIDToDomainSubnetworkID(dbTx.subnetworkid()));
  tx->Inputs.reserve(static_cast<size_t>(dbTx.inputs_size()));
  for (const auto& dbInput : dbTx.inputs()) {
    if (!dbInput.has_previousoutpoint()) return MissingField("transaction input", "outpoint");
    model::externalapi::DomainTransactionInput input;
    QEL_ASSIGN_OR_RETURN(input.PreviousOutpoint,
                         DbOutpointToDomainOutpoint(dbInput.previousoutpoint()));
    // Each char converts to uint8_t modulo 256, so bytes above 0x7f come back unchanged even where
    // char is signed.
    input.SignatureScript.assign(dbInput.signaturescript().begin(),
                                 dbInput.signaturescript().end());
    input.Sequence = dbInput.sequence();
    // Stored widened from an 8-bit count: anything larger is damage, not a
    // count to truncate.
    if (dbInput.sigopcount() > 0xff) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "cannot convert sig-op count %d to uint8 without losing data",
                         dbInput.sigopcount());
    }
    input.SigOpCount = static_cast<std::uint8_t>(dbInput.sigopcount());
    tx->Inputs.push_back(std::move(input));
  }
  tx->Outputs.reserve(static_cast<size_t>(dbTx.outputs_size()));
  for (const auto& dbOutput : dbTx.outputs()) {
    if (!dbOutput.has_scriptpublickey()) {
      return MissingField("transaction output", "script public key");
    }
    model::externalapi::DomainTransactionOutput output;
    output.Value = dbOutput.value();
    QEL_ASSIGN_OR_RETURN(output.ScriptPublicKey,
                         DBScriptPublicKeyToScriptPublicKey(dbOutput.scriptpublickey()));
    tx->Outputs.push_back(std::move(output));
  }
  // The same 16-bit limit as for the header version. It is tested after the inputs and outputs, so
  // an error in one of those is reported first.
  if (dbTx.version() > 0xffff) return Error::New("The transaction version is bigger then uint16.");
  tx->Version = static_cast<std::uint16_t>(dbTx.version());
  tx->LockTime = dbTx.locktime();
  tx->Gas = dbTx.gas();
  tx->Payload.assign(dbTx.payload().begin(), dbTx.payload().end());
  return tx;
}

pb::DbBlock DomainBlockToDbBlock(const DomainBlock& block) {
  pb::DbBlock out;
  out.mutable_transactions()->Reserve(static_cast<int>(block.Transactions.size()));
  // The transaction pointers and Header must not be null, as they are dereferenced directly.
  for (const auto& tx : block.Transactions)
    *out.add_transactions() = DomainTransactionToDbTransaction(*tx);
  *out.mutable_header() = DomainBlockHeaderToDbBlockHeader(*block.Header);
  return out;
}

Result<std::shared_ptr<DomainBlock>> DbBlockToDomainBlock(const pb::DbBlock& dbBlock) {
  if (!dbBlock.has_header()) return MissingField("block", "header");
  auto block = std::make_shared<DomainBlock>();
  QEL_ASSIGN_OR_RETURN(block->Header, DbBlockHeaderToDomainBlockHeader(dbBlock.header()));
  block->Transactions.reserve(static_cast<size_t>(dbBlock.transactions_size()));
  // Stored order is kept, so a transaction has the same index after loading as before saving.
  for (const auto& dbTx : dbBlock.transactions()) {
    QEL_ASSIGN_OR_RETURN(auto tx, DbTransactionToDomainTransaction(dbTx));
    block->Transactions.push_back(std::move(tx));
  }
  return block;
}

pb::DbBlockStatus DomainBlockStatusToDbBlockStatus(BlockStatus status) {
  pb::DbBlockStatus out;
  // The enumerator's number is what gets stored, so renumbering BlockStatus would change the
  // meaning of records already written.
  out.set_status(static_cast<std::uint32_t>(status));
  return out;
}

Result<BlockStatus> DbBlockStatusToDomainBlockStatus(const pb::DbBlockStatus& dbStatus) {
  // Treats StatusHeaderOnly as the highest valid number. A status added with a larger one would be
  // written without complaint but refused here until this bound is raised.
  if (dbStatus.status() > static_cast<std::uint32_t>(BlockStatus::StatusHeaderOnly)) {
    return Error::Newf(util::errors::SourceLocation::current(), "invalid stored block status %d",
                       dbStatus.status());
  }
  return static_cast<BlockStatus>(dbStatus.status());
}

// Tips use the same hash-list helpers as the parent levels, so a change to those helpers affects
// both kinds of record.
pb::DbTips TipsToDBTips(const std::vector<DomainHash>& tips) {
  pb::DbTips out;
  DomainHashesToDbHashes(tips, out.mutable_tips());
  return out;
}

Result<std::vector<DomainHash>> DBTipsToTips(const pb::DbTips& dbTips) {
  return DbHashesToDomainHashes(dbTips.tips());
}

}  // namespace domain::consensus::database::serialization
