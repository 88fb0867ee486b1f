#pragma once

// The outpoints spent by transactions-pool transactions (orphans are not in
// it): what finds double spends inside the mempool.

#include <memory>

#include "domain/miningmanager/mempool/model/mempool_transaction.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool {

class mempoolUTXOSet {
 public:
  // Each input's previous outpoint now names `transaction`.
  void addTransaction(const std::shared_ptr<model::MempoolTransaction>& transaction);
  // Deletes the entry of each input's previous outpoint, whichever
  // transaction it names.
  void removeTransaction(const model::MempoolTransaction& transaction);
  // The first input, in order, whose outpoint a pool transaction spends
  // gives the refusal RejectDuplicate "output %s already spent by transaction
  // %s in the memory pool".
  util::errors::Result<void> checkDoubleSpends(
      const consensus::model::externalapi::DomainTransaction& transaction) const;

  const model::OutpointToTransactionMap& transactionByPreviousOutpoint() const {
    return transactionByPreviousOutpoint_;
  }

 private:
  model::OutpointToTransactionMap transactionByPreviousOutpoint_;
};

}  // namespace domain::miningmanager::mempool
