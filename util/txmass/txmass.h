#pragma once

// Transaction mass: the weight a transaction puts against the block mass
// limit and on which the mempool's fee rate is based. Consensus-critical: a
// different mass accepts or rejects different blocks.

#include <cstdint>

#include "domain/consensus/model/externalapi/transaction.h"

namespace util::txmass {

using domain::consensus::model::externalapi::DomainTransaction;

class Calculator {
 public:
  Calculator(std::uint64_t massPerTxByte, std::uint64_t massPerScriptPubKeyByte,
             std::uint64_t massPerSigOp)
      : massPerTxByte_(massPerTxByte),
        massPerScriptPubKeyByte_(massPerScriptPubKeyByte),
        massPerSigOp_(massPerSigOp) {}

  std::uint64_t MassPerTxByte() const { return massPerTxByte_; }
  std::uint64_t MassPerScriptPubKeyByte() const { return massPerScriptPubKeyByte_; }
  std::uint64_t MassPerSigOp() const { return massPerSigOp_; }

  // size * massPerTxByte + (script bytes + 2 per output) *
  // massPerScriptPubKeyByte + declared sig-ops * massPerSigOp, in wrapping
  // 64-bit arithmetic; 0 for a coinbase transaction.
  std::uint64_t CalculateTransactionMass(const DomainTransaction& tx) const;

 private:
  std::uint64_t massPerTxByte_;
  std::uint64_t massPerScriptPubKeyByte_;
  std::uint64_t massPerSigOp_;
};

Calculator NewCalculator(std::uint64_t massPerTxByte, std::uint64_t massPerScriptPubKeyByte,
                         std::uint64_t massPerSigOp);

}  // namespace util::txmass
