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
std::vector<std::uint8_t> HeaderBytes(const BaseBlockHeader& header);

// Transaction byte form, all little-endian:
//   version u16 | input count u64 | per input: outpoint ID 32, index u32,
//   [full] signature script (u64 length + bytes), sig-op count u8 |
//   [without scripts] u64 zero length | sequence u64 |
//   output count u64 | per output: value u64, script version u16,
//   script (u64 length + bytes) | lock time u64 | subnetwork ID 20 | gas u64 |
//   payload (u64 length + bytes)
// Fee, mass, the cached ID and the UTXO entries are never written.
std::vector<std::uint8_t> TransactionBytes(const DomainTransaction& tx, TxEncoding encoding);

// The same byte forms, handed to any byte writer in one write.
template <util::binaryserializer::ByteWriter W>
util::errors::Result<void> SerializeHeader(W& w, const BaseBlockHeader& header) {
  return w.Write(HeaderBytes(header));
}
template <util::binaryserializer::ByteWriter W>
util::errors::Result<void> SerializeTransaction(W& w, const DomainTransaction& tx,
                                                TxEncoding encoding) {
  return w.Write(TransactionBytes(tx, encoding));
}

// Each hash below lays its byte form out in one buffer (on the stack up to
// a few KiB) and hashes it with a single keyed BLAKE3 update: per-field
// writes into the hasher cost a fifth again over the hash itself.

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
