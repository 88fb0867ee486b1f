#pragma once

// Test and benchmark support: a mempool over the in-process consensus
// harness (real validation, mature coinbase outputs, Schnorr signatures of
// the wallet key), with a manual clock of its own for the expiry scans and
// helpers to spend the wallet's outputs and pool outputs. Test-only.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensusreference/consensusreference.h"
#include "domain/miningmanager/mempool/mempool.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool::testsupport {

using OutpointAndEntry = consensus::model::externalapi::OutpointAndUTXOEntryPair;

class HarnessMempool {
 public:
  // `matureBlocks` blocks are mined first so that coinbase outputs can be
  // spent. The settings are the network's defaults, standard transactions
  // only, then changed by `tweak`.
  explicit HarnessMempool(const std::function<void(Config&)>& tweak = nullptr,
                          int matureBlocks = 20)
      : slot_(std::shared_ptr<consensus::model::externalapi::Consensus>(std::shared_ptr<void>(),
                                                                        &harness_.Consensus())),
        clock_(std::make_shared<util::mstime::ManualClock>(1'700'000'000'000)) {
    Config c = DefaultConfig(harness_.Params());
    c.AcceptNonStandard = false;
    if (tweak) tweak(c);
    mempool_ = New(c, consensusreference::ConsensusReference(&slot_), clock_,
                   [this] { return nextRandom_++; });
    for (int i = 0; i < matureBlocks; ++i) {
      auto block = harness_.MineAndInsert();
      QEL_CHECK(block.has_value(), "cannot mine: %s", block.error().Message());
    }
  }

  consensus::testharness::Harness& harness() { return harness_; }
  mempool& pool() { return *mempool_; }
  util::mstime::ManualClock& clock() { return *clock_; }

  // A spendable wallet output no earlier call handed out; coinbase ones
  // first unless `nonCoinbase`.
  OutpointAndEntry take(bool nonCoinbase = false) {
    auto spendable = harness_.Spendable();
    QEL_CHECK(spendable.has_value(), "%s", spendable.error().Message());
    for (bool coinbasePass : {true, false}) {
      if (coinbasePass && nonCoinbase) continue;
      for (const auto& pair : *spendable) {
        if (pair.UTXOEntry->IsCoinbase() != coinbasePass) continue;
        if (used_.insert(pair.Outpoint).second) return pair;
      }
    }
    QEL_CHECK(false, "no unused spendable output left");
    return {};
  }

  // A signed transaction spending `inputs` to `outputs` equal shares, less
  // `fee`.
  std::shared_ptr<DomainTransaction> spend(const std::vector<OutpointAndEntry>& inputs,
                                           std::size_t outputs, std::uint64_t fee) {
    for (const auto& input : inputs) used_.insert(input.Outpoint);
    return std::make_shared<DomainTransaction>(harness_.Spend(inputs, outputs, fee));
  }

  // Output `index` of `tx` as something to spend (not yet accepted by the
  // DAG: the entry's DAA score plays no part in signing).
  static OutpointAndEntry outputOf(const DomainTransaction& tx, std::uint32_t index) {
    const auto& output = tx.Outputs[index];
    return {{consensus::utils::consensushashing::TransactionID(tx), index},
            consensus::utils::utxo::NewUTXOEntry(output.Value, output.ScriptPublicKey, false, 0)};
  }

  // Mines `transactions` (they must be valid) and hands the block to the
  // mempool; returns what it unorphaned.
  util::errors::Result<std::vector<std::shared_ptr<DomainTransaction>>> mine(
      const std::vector<std::shared_ptr<DomainTransaction>>& transactions = {}) {
    QEL_ASSIGN_OR_RETURN(auto block, harness_.MineAndInsert(transactions));
    return mempool_->HandleNewBlockTransactions(block.Transactions);
  }

  // Mines the mempool's block candidates, as the network would carry them
  // (without input entries), and hands the block to the mempool.
  util::errors::Result<std::vector<std::shared_ptr<DomainTransaction>>> mineCandidates() {
    auto candidates = mempool_->BlockCandidateTransactions();
    for (auto& tx : candidates) {
      for (auto& input : tx->Inputs) input.UTXOEntry.reset();
    }
    return mine(candidates);
  }

 private:
  consensus::testharness::Harness harness_;
  consensusreference::ConsensusSlot slot_;
  std::shared_ptr<util::mstime::ManualClock> clock_;
  std::unique_ptr<mempool> mempool_;
  std::set<DomainOutpoint> used_;
  std::uint64_t nextRandom_ = 0;
};

}  // namespace domain::miningmanager::mempool::testsupport
