/*
 * Builds the records for pooled and orphan transactions. Each constructor takes over the shared
 * transaction pointer, stops on a null one and computes the ID once, so later ID reads need no
 * hashing. The transaction stays shared with other holders of the pointer: a later change to its
 * fee or mass shows through the record, while the stored ID stays as computed.
 */
#include "domain/miningmanager/mempool/model/mempool_transaction.h"

#include <utility>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool::model {

namespace consensushashing = consensus::utils::consensushashing;

MempoolTransaction::MempoolTransaction(std::shared_ptr<DomainTransaction> transaction,
                                       IDToTransactionMap parentTransactionsInPool,
                                       bool isHighPriority, std::uint64_t addedAtDAAScore)
    : transaction_(std::move(transaction)),
      parentTransactionsInPool_(std::move(parentTransactionsInPool)),
      isHighPriority_(isHighPriority),
      addedAtDAAScore_(addedAtDAAScore) {
  // Tests the member, because the parameter has been moved from and is null by now. It must come
  // before the hashing below, which dereferences the pointer.
  QEL_CHECK(transaction_ != nullptr, "MempoolTransaction without a transaction");
  id_ = consensushashing::TransactionID(*transaction_);
}

std::shared_ptr<MempoolTransaction> NewMempoolTransaction(
    std::shared_ptr<DomainTransaction> transaction, IDToTransactionMap parentTransactionsInPool,
    bool isHighPriority, std::uint64_t addedAtDAAScore) {
  // The parent map is moved through to the record, so its entries are not copied again here.
  return std::make_shared<MempoolTransaction>(
      std::move(transaction), std::move(parentTransactionsInPool), isHighPriority, addedAtDAAScore);
}

OrphanTransaction::OrphanTransaction(std::shared_ptr<DomainTransaction> transaction,
                                     bool isHighPriority, std::uint64_t addedAtDAAScore)
    : transaction_(std::move(transaction)),
      isHighPriority_(isHighPriority),
      addedAtDAAScore_(addedAtDAAScore) {
  // The same order as in MempoolTransaction: check first, then hash.
  QEL_CHECK(transaction_ != nullptr, "OrphanTransaction without a transaction");
  id_ = consensushashing::TransactionID(*transaction_);
}

std::shared_ptr<OrphanTransaction> NewOrphanTransaction(
    std::shared_ptr<DomainTransaction> transaction, bool isHighPriority,
    std::uint64_t addedAtDAAScore) {
  return std::make_shared<OrphanTransaction>(std::move(transaction), isHighPriority,
                                             addedAtDAAScore);
}

}  // namespace domain::miningmanager::mempool::model
