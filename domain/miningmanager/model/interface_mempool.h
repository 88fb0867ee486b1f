#pragma once

// The mempool as the mining manager and the block template builder see it:
// transactions valid against the virtual's UTXO set but not yet in the DAG,
// and a bounded pool of orphans.
//
// Locking: the implementation guards everything with one reader-writer lock,
// taken for the whole of each call (read or write side as noted below) and
// released on every way out. Calls into the consensus are made while it is
// held, so callers holding a consensus lock must not call in here.
//
// Ownership: every transaction handed out is a deep copy the caller may
// change. A transaction handed to ValidateAndInsertTransaction is taken over
// and written to later; the caller must not touch it afterwards.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/miningmanager/mempool/model/mempool_transaction.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::model {

using consensus::model::externalapi::DomainTransaction;
using consensus::model::externalapi::DomainTransactionID;
using consensus::model::externalapi::DomainTransactionOutput;
// Keyed by the script public key string (2-byte little-endian version, then
// the script bytes).
using mempool::model::ScriptPublicKeyStringToDomainTransaction;

class Mempool {
 public:
  template <typename T>
  using Result = util::errors::Result<T>;
  using Transactions = std::vector<std::shared_ptr<DomainTransaction>>;

  struct AllTransactionsResult {
    Transactions TransactionPoolTransactions;
    Transactions OrphanPoolTransactions;
  };

  struct GetTransactionResult {
    // Null when not found.
    std::shared_ptr<DomainTransaction> Transaction;
    // True exactly when the orphan pool was searched; meaningful only with
    // Found.
    bool IsOrphan = false;
    bool Found = false;
  };

  struct TransactionsByAddressesResult {
    ScriptPublicKeyStringToDomainTransaction SendingInTransactionPool;
    ScriptPublicKeyStringToDomainTransaction ReceivingInTransactionPool;
    ScriptPublicKeyStringToDomainTransaction SendingInOrphanPool;
    ScriptPublicKeyStringToDomainTransaction ReceivingInOrphanPool;
  };

  virtual ~Mempool() = default;

  // Read lock. The transactions of each included pool, in no fixed order; an
  // excluded pool gives an empty list.
  virtual AllTransactionsResult AllTransactions(bool includeTransactionPool,
                                                bool includeOrphanPool) = 0;
  // Read lock. The pool's transactions ready to be mined (no parent in the
  // pool), with at most one transaction that falls under the spam rule.
  virtual Transactions BlockCandidateTransactions() = 0;
  // Read lock. Looks in the transactions pool, then (if not found there or
  // not searched) in the orphan pool.
  virtual GetTransactionResult GetTransaction(const DomainTransactionID& transactionID,
                                              bool includeTransactionPool,
                                              bool includeOrphanPool) = 0;
  // Read lock. An excluded pool's maps are empty; a failure of the
  // transactions pool's lookup is returned with no maps.
  virtual Result<TransactionsByAddressesResult> GetTransactionsByAddresses(
      bool includeTransactionPool, bool includeOrphanPool) = 0;
  // Write lock. Takes a new block's transactions (coinbase first, which is
  // skipped; they are only read) out of the pool together with whatever
  // they double spend, expires old orphans and pool transactions, and
  // returns the orphans that became valid and entered the pool.
  virtual Result<Transactions> HandleNewBlockTransactions(
      const Transactions& blockTransactions) = 0;
  // No lock: depends only on the output and the fixed settings.
  virtual bool IsTransactionOutputDust(const DomainTransactionOutput& output) const = 0;
  // Write lock. Removes each transaction the consensus found invalid in a
  // new block, with its redeemers.
  virtual Result<void> RemoveInvalidTransactions(
      const consensus::ruleerrors::ErrInvalidTransactionsInNewBlock& err) = 0;
  // Write lock. Validates every high-priority transaction again, removes
  // those no longer valid (with their redeemers) and returns the rest.
  virtual Result<Transactions> RevalidateHighPriorityTransactions() = 0;
  // Read lock. Orphans when includeOrphanPool, plus pool transactions when
  // includeTransactionPool.
  virtual std::uint64_t TransactionCount(bool includeTransactionPool, bool includeOrphanPool) = 0;
  // Write lock. Validates the transaction and adds it to the pool (or, if
  // allowed, to the orphan pool when it spends unknown outputs); returns the
  // transactions that entered the pool: it and the orphans it unorphaned.
  // A refusal is a mempool rejection error carrying its reject code.
  virtual Result<Transactions> ValidateAndInsertTransaction(
      std::shared_ptr<DomainTransaction> transaction, bool isHighPriority, bool allowOrphan) = 0;
};

}  // namespace domain::miningmanager::model
