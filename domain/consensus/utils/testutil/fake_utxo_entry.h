#pragma once

// Test and benchmark support: a UTXO entry with only the fields a test sets,
// for code that reads entries through the model interface and needs no real
// UTXO set behind them.

#include <cstdint>
#include <utility>

#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::consensus::utils::testutil {

class FakeUTXOEntry final : public model::externalapi::UTXOEntry {
 public:
  FakeUTXOEntry(std::uint64_t amount, model::externalapi::ScriptPublicKey spk,
                std::uint64_t blockDAAScore = 0, bool isCoinbase = false)
      : amount_(amount),
        spk_(std::move(spk)),
        blockDAAScore_(blockDAAScore),
        isCoinbase_(isCoinbase) {}
  std::uint64_t Amount() const override { return amount_; }
  const model::externalapi::ScriptPublicKey& ScriptPublicKey() const override { return spk_; }
  std::uint64_t BlockDAAScore() const override { return blockDAAScore_; }
  bool IsCoinbase() const override { return isCoinbase_; }
  // Only the very same entry: a fake stands for one output, and two fakes
  // with the same fields are still two outputs.
  bool Equal(const UTXOEntry& other) const override { return this == &other; }

 private:
  std::uint64_t amount_;
  model::externalapi::ScriptPublicKey spk_;
  std::uint64_t blockDAAScore_;
  bool isCoinbase_;
};

}  // namespace domain::consensus::utils::testutil
