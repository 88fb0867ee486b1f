#pragma once

// Signature hashes: what a transaction signature signs. The script engine
// computes them when verifying and the wallet when signing, so both must
// produce these bytes exactly; a change here invalidates every signature.

#include <cstdint>
#include <optional>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::consensushashing {

using model::externalapi::DomainHash;
using model::externalapi::DomainTransaction;

// Selects what a signature commits to. The value is the last byte of every
// signature on the ledger.
using SigHashType = std::uint8_t;

inline constexpr SigHashType SigHashAll = 0x01;
inline constexpr SigHashType SigHashNone = 0x02;
inline constexpr SigHashType SigHashSingle = 0x04;
inline constexpr SigHashType SigHashAnyOneCanPay = 0x80;
// The bits that select the output mode.
inline constexpr SigHashType SigHashMask = 0x07;

// True exactly for 0x01, 0x02, 0x04, 0x81, 0x82 and 0x84.
bool IsStandardSigHashType(SigHashType hashType);

// The sub-hashes that do not depend on the input being signed, computed at
// most once per transaction. One record serves one transaction: never reuse
// it for another transaction or after the transaction changed. Not
// synchronised: used by the one task that validates or signs the transaction.
struct SighashReusedValues {
  std::optional<DomainHash> previousOutputsHash;
  std::optional<DomainHash> sequencesHash;
  std::optional<DomainHash> sigOpCountsHash;
  std::optional<DomainHash> outputsHash;
  std::optional<DomainHash> payloadHash;
};

// The signature hash of input `inputIndex` for Schnorr signatures, over the
// spent output's script public key and amount (the input's UTXO entry).
// Errors: a non-standard hash type ("SigHashType %d is not a valid SigHash
// type"); an input index out of range or an input without its UTXO entry.
// Fills the cached sub-hashes of `reusedValues` as a side effect.
util::errors::Result<DomainHash> CalculateSignatureHashSchnorr(const DomainTransaction& tx,
                                                               int inputIndex, SigHashType hashType,
                                                               SighashReusedValues& reusedValues);

// SHA-256 over SHA-256("TransactionSigningHashECDSA") followed by the
// Schnorr signature hash (one pass). Errors as CalculateSignatureHashSchnorr.
util::errors::Result<DomainHash> CalculateSignatureHashECDSA(const DomainTransaction& tx,
                                                             int inputIndex, SigHashType hashType,
                                                             SighashReusedValues& reusedValues);

}  // namespace domain::consensus::utils::consensushashing
