#pragma once

// The records the mempool keeps per pooled transaction and per orphan, and
// the named maps of the two pools.
//
// No locks here: every record and map is read and changed only under the
// mempool's reader-writer lock.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"

namespace domain::miningmanager::mempool::model {

using consensus::model::externalapi::DomainOutpoint;
using consensus::model::externalapi::DomainTransaction;
using consensus::model::externalapi::DomainTransactionID;

class MempoolTransaction;

// Every pool transaction by ID.
using IDToTransactionMap =
    std::unordered_map<DomainTransactionID, std::shared_ptr<MempoolTransaction>>;
// For a transaction ID, the pool transactions that spend its outputs.
using IDToTransactionsSliceMap =
    std::unordered_map<DomainTransactionID, std::vector<std::shared_ptr<MempoolTransaction>>>;
// For a spent outpoint, the pool transaction that spends it.
using OutpointToTransactionMap =
    std::unordered_map<DomainOutpoint, std::shared_ptr<MempoolTransaction>>;
// Keyed by ScriptPublicKey::String() (version, then script bytes).
using ScriptPublicKeyStringToDomainTransaction =
    std::unordered_map<std::string, std::shared_ptr<DomainTransaction>>;

// What code that only needs a transaction's outputs takes from either kind
// of record. (Named so that its Transaction() accessor does not clash with
// the class name.)
class TransactionRecord {
 public:
  virtual ~TransactionRecord() = default;
  // The transaction object the mempool was handed; shared, not copied.
  virtual const std::shared_ptr<DomainTransaction>& Transaction() const = 0;
  virtual DomainTransactionID TransactionID() const = 0;
};

// One transaction of the transactions pool.
class MempoolTransaction final : public TransactionRecord {
 public:
  // `transaction` must carry its fee, mass and input entries; its ID is
  // taken once here (the transaction's own ID cache never changes either).
  MempoolTransaction(std::shared_ptr<DomainTransaction> transaction,
                     IDToTransactionMap parentTransactionsInPool, bool isHighPriority,
                     std::uint64_t addedAtDAAScore);

  std::uint64_t AddedAtDAAScore() const { return addedAtDAAScore_; }
  bool IsHighPriority() const { return isHighPriority_; }
  // The pool transactions whose outputs this one spends, while they stay in
  // the pool.
  const IDToTransactionMap& ParentTransactionsInPool() const { return parentTransactionsInPool_; }
  // Forgets a parent that left the pool without this transaction.
  void RemoveParentTransactionInPool(const DomainTransactionID& parentID) {
    parentTransactionsInPool_.erase(parentID);
  }
  const std::shared_ptr<DomainTransaction>& Transaction() const override { return transaction_; }
  DomainTransactionID TransactionID() const override { return id_; }

 private:
  std::shared_ptr<DomainTransaction> transaction_;
  IDToTransactionMap parentTransactionsInPool_;
  bool isHighPriority_;
  std::uint64_t addedAtDAAScore_;
  DomainTransactionID id_;
};

std::shared_ptr<MempoolTransaction> NewMempoolTransaction(
    std::shared_ptr<DomainTransaction> transaction, IDToTransactionMap parentTransactionsInPool,
    bool isHighPriority, std::uint64_t addedAtDAAScore);

// One transaction of the orphan pool.
class OrphanTransaction final : public TransactionRecord {
 public:
  OrphanTransaction(std::shared_ptr<DomainTransaction> transaction, bool isHighPriority,
                    std::uint64_t addedAtDAAScore);

  std::uint64_t AddedAtDAAScore() const { return addedAtDAAScore_; }
  bool IsHighPriority() const { return isHighPriority_; }
  const std::shared_ptr<DomainTransaction>& Transaction() const override { return transaction_; }
  DomainTransactionID TransactionID() const override { return id_; }

 private:
  std::shared_ptr<DomainTransaction> transaction_;
  bool isHighPriority_;
  std::uint64_t addedAtDAAScore_;
  DomainTransactionID id_;
};

std::shared_ptr<OrphanTransaction> NewOrphanTransaction(
    std::shared_ptr<DomainTransaction> transaction, bool isHighPriority,
    std::uint64_t addedAtDAAScore);

}  // namespace domain::miningmanager::mempool::model
