#pragma once

// The accepted transactions of the mempool: those whose every input is in
// the virtual UTXO set or an output of another pool transaction.
//
// Records are shared between the maps and the fee-rate order. A transaction's
// own list of children goes when it leaves the pool, but a child that leaves
// stays in its parents' lists: every reader skips such stale entries. Runs
// under the mempool's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "domain/miningmanager/mempool/model/mempool_transaction.h"
#include "domain/miningmanager/mempool/model/transactions_ordered_by_fee_rate.h"
#include "util/errors/errors.h"
#include "util/mstime/mstime.h"

namespace domain::miningmanager::mempool {

class MempoolState;

class transactionsPool {
 public:
  using DomainTransaction = consensus::model::externalapi::DomainTransaction;
  using DomainTransactionID = consensus::model::externalapi::DomainTransactionID;
  using MempoolTransactionPtr = std::shared_ptr<model::MempoolTransaction>;

  // `mempool` owns this pool and outlives it.
  explicit transactionsPool(MempoolState& mempool);

  // Adds `transaction` (fee, mass and entries filled in) entered at the
  // virtual DAA score, and returns its record. Errors: the consensus' (the
  // pool unchanged) and those of addMempoolTransaction.
  util::errors::Result<MempoolTransactionPtr> addTransaction(
      std::shared_ptr<DomainTransaction> transaction, model::IDToTransactionMap parents,
      bool isHighPriority);

  // Puts the record into every index. The fee-rate order comes first, so
  // that its refusal of a zero fee or mass ("findTransactionIndex expects a
  // transaction with populated fee and mass") leaves every index unchanged.
  util::errors::Result<void> addMempoolTransaction(const MempoolTransactionPtr& transaction);

  // Takes the record out of the pool's own maps and order (the outpoint
  // index and the orphans are the caller's). A record the order's search
  // misses (its fee or mass changed) is logged and dropped from the order by
  // identity, and the removal goes on; any other error of the order is
  // returned with the high-priority and children entries left in place.
  util::errors::Result<void> removeTransaction(const MempoolTransactionPtr& transaction);

  // The pool transactions whose outputs `transaction` spends, by ID.
  model::IDToTransactionMap getParentTransactionsInPool(const DomainTransaction& transaction) const;

  // Every descendant of `transaction` in the pool, each once, in the order
  // a depth-first walk over the children lists first meets them; records
  // that already left the pool are left out.
  std::vector<MempoolTransactionPtr> getRedeemers(const MempoolTransactionPtr& transaction) const;

  // The transaction of `id` (a deep copy when `clone`), and whether it is
  // here.
  std::pair<std::shared_ptr<DomainTransaction>, bool> getTransaction(const DomainTransactionID& id,
                                                                     bool clone) const;
  // Deep copies, in no fixed order.
  std::vector<std::shared_ptr<DomainTransaction>> getAllTransactions() const;
  // Deep copies of the transactions without a parent in the pool.
  std::vector<std::shared_ptr<DomainTransaction>> allReadyTransactions() const;

  // The sending and receiving maps by script public key string, each key
  // holding the last copy written to it. Error: "Mempool transaction %s is
  // missing an UTXOEntry. This should be fixed, and not happen".
  util::errors::Result<std::pair<model::ScriptPublicKeyStringToDomainTransaction,
                                 model::ScriptPublicKeyStringToDomainTransaction>>
  getTransactionsByAddresses() const;

  std::size_t transactionCount() const { return allTransactions_.size(); }

  // Evicts, while the pool holds more than MaximumTransactionCount, the
  // lowest-rate transaction that is not high priority, with its
  // descendants. Only high-priority ones left to evict: a warning, no error.
  util::errors::Result<void> limitTransactionCount();

  // Removes, with their descendants, the transactions that are not high
  // priority and older than TransactionExpireIntervalDAAScore, once both
  // scan intervals have passed since the last scan. On an error the scan
  // marks stay.
  util::errors::Result<void> expireOldTransactions();

  // Whether this very record is in the pool (a stale entry is not).
  bool contains(const model::MempoolTransaction& transaction) const;

  const model::IDToTransactionMap& allTransactions() const { return allTransactions_; }
  const model::IDToTransactionMap& highPriorityTransactions() const {
    return highPriorityTransactions_;
  }
  const model::IDToTransactionsSliceMap& chainedTransactionsByParentID() const {
    return chainedTransactionsByParentID_;
  }
  const model::TransactionsOrderedByFeeRate& transactionsOrderedByFeeRate() const {
    return transactionsOrderedByFeeRate_;
  }

 private:
  MempoolState& mempool_;
  model::IDToTransactionMap allTransactions_;
  model::IDToTransactionMap highPriorityTransactions_;
  model::IDToTransactionsSliceMap chainedTransactionsByParentID_;
  model::TransactionsOrderedByFeeRate transactionsOrderedByFeeRate_;
  std::uint64_t lastExpireScanDAAScore_ = 0;
  util::mstime::Time lastExpireScanTime_;
};

}  // namespace domain::miningmanager::mempool
