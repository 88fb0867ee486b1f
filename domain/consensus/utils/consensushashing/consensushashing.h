#pragma once

// Block hashes, transaction hashes and transaction IDs over the canonical
// byte forms below. Two nodes that disagree on one byte here disagree on
// every block hash.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/utils/serialization/serialization.h"

namespace domain::consensus::utils::consensushashing {

using model::externalapi::BaseBlockHeader;
using model::externalapi::DomainBlock;
using model::externalapi::DomainHash;
using model::externalapi::DomainTransaction;
using model::externalapi::DomainTransactionID;

// Which form of a transaction is written.
enum class TxEncoding : std::uint8_t {
  txEncodingFull = 0,
  // Signature scripts written as empty byte strings, sig-op counts left out.
  txEncodingExcludeSignatureScript = 2,
};

// Header byte form, all little-endian:
//   version u16 | level count u64 | per level: count u64, hashes 32 each |
//   hash merkle root 32 | accepted ID merkle root 32 | UTXO commitment 32 |
//   time i64 | bits u32 | nonce u64 | DAA score u64 | blue score u64 |
//   blue work: u64 length + big-endian magnitude without leading zeros |
//   pruning point 32
template <util::binaryserializer::ByteWriter W>
util::errors::Result<void> SerializeHeader(W& w, const BaseBlockHeader& header) {
  using serialization::WriteElement;
  using serialization::WriteElements;
  const auto& parents = header.Parents();
  QEL_RETURN_IF_ERROR(
      WriteElements(w, header.Version(), static_cast<std::uint64_t>(parents.size())));
  for (const auto& level : parents) {
    QEL_RETURN_IF_ERROR(WriteElement(w, static_cast<std::uint64_t>(level.size())));
    for (const auto& parent : level) QEL_RETURN_IF_ERROR(WriteElement(w, parent));
  }
  QEL_RETURN_IF_ERROR(WriteElements(w, header.HashMerkleRoot(), header.AcceptedIDMerkleRoot(),
                                    header.UTXOCommitment(), header.TimeInMilliseconds(),
                                    header.Bits(), header.Nonce(), header.DAAScore(),
                                    header.BlueScore()));
  // Blue work of any plausible size goes through a stack buffer; only a
  // number past 512 bits would take the allocating form.
  const util::bigint::BigInt& blueWork = header.BlueWork();
  if (const std::size_t len = blueWork.ByteLenBE(); len <= 64) {
    std::array<std::uint8_t, 64> magnitude;
    blueWork.CopyBytesBE(magnitude);
    QEL_RETURN_IF_ERROR(util::binaryserializer::PutUint64(w, len));
    QEL_RETURN_IF_ERROR(w.Write(std::span<const std::uint8_t>(magnitude.data(), len)));
  } else {
    QEL_RETURN_IF_ERROR(WriteElement(w, blueWork.BytesBE()));
  }
  return WriteElement(w, header.PruningPoint());
}

// Transaction byte form, all little-endian:
//   version u16 | input count u64 | per input: outpoint ID 32, index u32,
//   [full] signature script (u64 length + bytes), sig-op count u8 |
//   [without scripts] u64 zero length | sequence u64 |
//   output count u64 | per output: value u64, script version u16,
//   script (u64 length + bytes) | lock time u64 | subnetwork ID 20 | gas u64 |
//   payload (u64 length + bytes)
// Fee, mass, the cached ID and the UTXO entries are never written.
template <util::binaryserializer::ByteWriter W>
util::errors::Result<void> SerializeTransaction(W& w, const DomainTransaction& tx,
                                                TxEncoding encoding) {
  using serialization::WriteElement;
  using serialization::WriteElements;
  QEL_RETURN_IF_ERROR(WriteElements(w, tx.Version, static_cast<std::uint64_t>(tx.Inputs.size())));
  for (const auto& input : tx.Inputs) {
    QEL_RETURN_IF_ERROR(
        WriteElements(w, input.PreviousOutpoint.TransactionID, input.PreviousOutpoint.Index));
    if (encoding == TxEncoding::txEncodingExcludeSignatureScript) {
      QEL_RETURN_IF_ERROR(WriteElement(w, std::uint64_t{0}));
    } else {
      QEL_RETURN_IF_ERROR(WriteElements(w, input.SignatureScript, input.SigOpCount));
    }
    QEL_RETURN_IF_ERROR(WriteElement(w, input.Sequence));
  }
  QEL_RETURN_IF_ERROR(WriteElement(w, static_cast<std::uint64_t>(tx.Outputs.size())));
  for (const auto& output : tx.Outputs) {
    QEL_RETURN_IF_ERROR(WriteElements(w, output.Value, output.ScriptPublicKey.Version,
                                      output.ScriptPublicKey.Script));
  }
  return WriteElements(w, tx.LockTime, tx.SubnetworkID, tx.Gas, tx.Payload);
}

// The block hash.
DomainHash HeaderHash(const BaseBlockHeader& header);
DomainHash BlockHash(const DomainBlock& block);
// Over the full transaction form.
DomainHash TransactionHash(const DomainTransaction& tx);
// The cached ID when present (never recomputed); otherwise computed over the
// full form for coinbase transactions and the form without signature scripts
// for all others, then cached in the transaction.
DomainTransactionID TransactionID(const DomainTransaction& tx);
std::vector<DomainTransactionID> TransactionIDs(
    const std::vector<std::shared_ptr<DomainTransaction>>& txs);

}  // namespace domain::consensus::utils::consensushashing
