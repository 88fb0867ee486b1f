#include "domain/miningmanager/mempool/mempool.h"

#include <random>
#include <utility>

#include "domain/miningmanager/mempool/check_transaction_standard.h"
#include "domain/miningmanager/mempool/new_block_handling.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"
#include "domain/miningmanager/mempool/validate_and_insert_transaction.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;

namespace {

// Only drawn from under the write lock (orphan eviction), so it needs no
// lock of its own.
RandomFunc seededRandom() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return (*engine)(); };
}

}  // namespace

mempool::mempool(Config config, consensusreference::ConsensusReference consensusReference,
                 std::shared_ptr<const util::mstime::Clock> clock, RandomFunc random)
    : config_(config),
      state_(config, consensusReference, std::move(clock),
             random ? std::move(random) : seededRandom()) {}

mempool::AllTransactionsResult mempool::AllTransactions(bool includeTransactionPool,
                                                        bool includeOrphanPool) {
  util::sync::ReaderMutexLock lock(&mtx_);
  AllTransactionsResult result;
  if (includeTransactionPool)
    result.TransactionPoolTransactions = state_.pool().getAllTransactions();
  if (includeOrphanPool)
    result.OrphanPoolTransactions = state_.orphans().getAllOrphanTransactions();
  return result;
}

mempool::Transactions mempool::BlockCandidateTransactions() {
  util::sync::ReaderMutexLock lock(&mtx_);
  return blockCandidateTransactions(state_);
}

mempool::GetTransactionResult mempool::GetTransaction(const DomainTransactionID& transactionID,
                                                      bool includeTransactionPool,
                                                      bool includeOrphanPool) {
  util::sync::ReaderMutexLock lock(&mtx_);
  GetTransactionResult result;
  if (includeTransactionPool) {
    auto [tx, found] = state_.pool().getTransaction(transactionID, true);
    if (found) {
      result.Transaction = std::move(tx);
      result.Found = true;
      return result;
    }
  }
  if (includeOrphanPool) {
    auto [tx, found] = state_.orphans().getOrphanTransaction(transactionID);
    result.Transaction = std::move(tx);
    result.Found = found;
    result.IsOrphan = true;
  }
  return result;
}

errors::Result<mempool::TransactionsByAddressesResult> mempool::GetTransactionsByAddresses(
    bool includeTransactionPool, bool includeOrphanPool) {
  util::sync::ReaderMutexLock lock(&mtx_);
  TransactionsByAddressesResult result;
  if (includeTransactionPool) {
    QEL_ASSIGN_OR_RETURN(auto maps, state_.pool().getTransactionsByAddresses());
    result.SendingInTransactionPool = std::move(maps.first);
    result.ReceivingInTransactionPool = std::move(maps.second);
  }
  if (includeOrphanPool) {
    QEL_ASSIGN_OR_RETURN(auto maps, state_.orphans().getOrphanTransactionsByAddresses());
    result.SendingInOrphanPool = std::move(maps.first);
    result.ReceivingInOrphanPool = std::move(maps.second);
  }
  return result;
}

errors::Result<mempool::Transactions> mempool::HandleNewBlockTransactions(
    const Transactions& blockTransactions) {
  util::sync::WriterMutexLock lock(&mtx_);
  return handleNewBlockTransactions(state_, blockTransactions);
}

bool mempool::IsTransactionOutputDust(const DomainTransactionOutput& output) const {
  return isTransactionOutputDust(output, config_);
}

errors::Result<void> mempool::RemoveInvalidTransactions(
    const consensus::ruleerrors::ErrInvalidTransactionsInNewBlock& err) {
  util::sync::WriterMutexLock lock(&mtx_);
  return removeInvalidTransactions(state_, err);
}

errors::Result<mempool::Transactions> mempool::RevalidateHighPriorityTransactions() {
  util::sync::WriterMutexLock lock(&mtx_);
  return revalidateHighPriorityTransactions(state_);
}

std::uint64_t mempool::TransactionCount(bool includeTransactionPool, bool includeOrphanPool) {
  util::sync::ReaderMutexLock lock(&mtx_);
  std::uint64_t count = 0;
  if (includeOrphanPool) count += state_.orphans().orphanTransactionCount();
  if (includeTransactionPool) count += state_.pool().transactionCount();
  return count;
}

errors::Result<mempool::Transactions> mempool::ValidateAndInsertTransaction(
    std::shared_ptr<DomainTransaction> transaction, bool isHighPriority, bool allowOrphan) {
  util::sync::WriterMutexLock lock(&mtx_);
  return validateAndInsertTransaction(state_, std::move(transaction), isHighPriority, allowOrphan);
}

errors::Result<void> mempool::RemoveTransaction(const DomainTransactionID& id,
                                                bool removeRedeemers) {
  util::sync::WriterMutexLock lock(&mtx_);
  return state_.removeTransaction(id, removeRedeemers);
}

void mempool::InspectForTesting(const std::function<void(MempoolState&)>& inspect) {
  util::sync::WriterMutexLock lock(&mtx_);
  inspect(state_);
}

std::unique_ptr<mempool> New(Config config,
                             consensusreference::ConsensusReference consensusReference,
                             std::shared_ptr<const util::mstime::Clock> clock, RandomFunc random) {
  return std::make_unique<mempool>(config, consensusReference, std::move(clock), std::move(random));
}

}  // namespace domain::miningmanager::mempool
