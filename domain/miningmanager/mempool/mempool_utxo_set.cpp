/*
 * Maps every outpoint spent by an added transaction to the record spending it. Adding and removing
 * edit the map input by input, while the double-spend check only reads it. Entries hold shared
 * pointers, so the map keeps a record alive until its entries are erased or replaced.
 */
#include "domain/miningmanager/mempool/mempool_utxo_set.h"

#include "domain/miningmanager/mempool/errors.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;

void mempoolUTXOSet::addTransaction(const std::shared_ptr<model::MempoolTransaction>& transaction) {
  for (const auto& input : transaction->Transaction()->Inputs) {
    // Assignment replaces an earlier entry for the same outpoint, so checkDoubleSpends has to run
    // before this for the earlier spender to be noticed.
    transactionByPreviousOutpoint_[input.PreviousOutpoint] = transaction;
  }
}

void mempoolUTXOSet::removeTransaction(const model::MempoolTransaction& transaction) {
  for (const auto& input : transaction.Transaction()->Inputs) {
    // Erasing an outpoint that has no entry does nothing.
    transactionByPreviousOutpoint_.erase(input.PreviousOutpoint);
  }
}

errors::Result<void> mempoolUTXOSet::checkDoubleSpends(
    const consensus::model::externalapi::DomainTransaction& transaction) const {
  for (const auto& input : transaction.Inputs) {
    auto it = transactionByPreviousOutpoint_.find(input.PreviousOutpoint);
    if (it != transactionByPreviousOutpoint_.end()) {
      return transactionRuleError(
          RejectDuplicate,
          errors::Sprintf("output %s already spent by transaction %s in the memory pool",
                          input.PreviousOutpoint.String(), it->second->TransactionID().String()));
    }
  }
  return errors::Ok();
}

}  // namespace domain::miningmanager::mempool
