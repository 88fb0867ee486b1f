#pragma once

// The mempool: transactions valid against the virtual's UTXO set but not
// yet in the DAG, and a bounded pool of orphans, behind one reader-writer
// lock. It reaches the consensus only through the reference, which yields
// the active consensus on every call, and it starts no task.

#include <functional>
#include <memory>

#include "domain/consensusreference/consensusreference.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/miningmanager/mempool/mempool_state.h"
#include "domain/miningmanager/model/interface_mempool.h"
#include "util/mstime/clock.h"
#include "util/sync/sync.h"

namespace domain::miningmanager::mempool {

using consensus::model::externalapi::DomainTransactionOutput;

class mempool final : public miningmanager::model::Mempool {
 public:
  // Prefer New.
  mempool(Config config, consensusreference::ConsensusReference consensusReference,
          std::shared_ptr<const util::mstime::Clock> clock, RandomFunc random);

  AllTransactionsResult AllTransactions(bool includeTransactionPool,
                                        bool includeOrphanPool) override QEL_EXCLUDES(mtx_);
  Transactions BlockCandidateTransactions() override QEL_EXCLUDES(mtx_);
  GetTransactionResult GetTransaction(const DomainTransactionID& transactionID,
                                      bool includeTransactionPool, bool includeOrphanPool) override
      QEL_EXCLUDES(mtx_);
  Result<TransactionsByAddressesResult> GetTransactionsByAddresses(bool includeTransactionPool,
                                                                   bool includeOrphanPool) override
      QEL_EXCLUDES(mtx_);
  Result<Transactions> HandleNewBlockTransactions(const Transactions& blockTransactions) override
      QEL_EXCLUDES(mtx_);
  bool IsTransactionOutputDust(const DomainTransactionOutput& output) const override;
  Result<void> RemoveInvalidTransactions(
      const consensus::ruleerrors::ErrInvalidTransactionsInNewBlock& err) override
      QEL_EXCLUDES(mtx_);
  Result<Transactions> RevalidateHighPriorityTransactions() override QEL_EXCLUDES(mtx_);
  std::uint64_t TransactionCount(bool includeTransactionPool, bool includeOrphanPool) override
      QEL_EXCLUDES(mtx_);
  Result<Transactions> ValidateAndInsertTransaction(std::shared_ptr<DomainTransaction> transaction,
                                                    bool isHighPriority, bool allowOrphan) override
      QEL_EXCLUDES(mtx_);

  // Write lock. Removes the transaction (with its descendants and the
  // orphans spending them when `removeRedeemers`); an orphan of that ID goes
  // with its orphan redeemers. An ID in neither pool is no error.
  Result<void> RemoveTransaction(const DomainTransactionID& id, bool removeRedeemers)
      QEL_EXCLUDES(mtx_);

  // Test-only: runs `inspect` on the pools under the write lock.
  void InspectForTesting(const std::function<void(MempoolState&)>& inspect) QEL_EXCLUDES(mtx_);

 private:
  // Read-only after construction; the one thing read without the lock.
  const Config config_;
  // Guards all pool contents and indexes. Held for the whole of each
  // operation, consensus calls included: the order is always this lock,
  // then the consensus' own.
  mutable util::sync::SharedMutex mtx_;
  MempoolState state_ QEL_GUARDED_BY(mtx_);
};

// A mempool with empty pools, reading the time from `clock` (expiry scans)
// and drawing the orphan eviction start from `random` (none: a generator
// seeded from the system).
std::unique_ptr<mempool> New(Config config,
                             consensusreference::ConsensusReference consensusReference,
                             std::shared_ptr<const util::mstime::Clock> clock,
                             RandomFunc random = nullptr);

}  // namespace domain::miningmanager::mempool
