#pragma once

// The mining manager: the one object through which the node reaches the
// mempool and the block template builder, and the owner of the block
// template cache. Miners poll for templates; one template serves every
// request for one second, rewritten per request that names other coinbase
// data.

#include <chrono>
#include <cstdint>
#include <memory>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/miningmanager/model/interface_blocktemplatebuilder.h"
#include "domain/miningmanager/model/interface_mempool.h"
#include "util/errors/errors.h"

namespace domain::miningmanager {

// Time that only moves forward, for the template cache's age. Safe from any
// task.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed point.
  virtual std::chrono::nanoseconds Now() const = 0;
};

// The process' steady clock; one shared instance.
std::shared_ptr<MonotonicClock> SystemMonotonicClock();

// How long a cached template serves requests; older than this (strictly) it
// is rebuilt at the next request.
inline constexpr std::chrono::nanoseconds kBlockTemplateCacheLifetime = std::chrono::seconds(1);

class MiningManager {
 public:
  template <typename T>
  using Result = util::errors::Result<T>;
  using Transactions = model::Mempool::Transactions;

  // A template's block as miners get it: shared by every request the cache
  // serves, so it is never written to again.
  struct BlockTemplateResult {
    std::shared_ptr<const consensus::model::externalapi::DomainBlock> Block;
    bool IsNearlySynced = false;
  };

  virtual ~MiningManager() = default;

  // Forwards to the mempool (read lock there).
  virtual model::Mempool::AllTransactionsResult AllTransactions(bool includeTransactionPool,
                                                                bool includeOrphanPool) = 0;
  // Drops the cached template, so the next GetBlockTemplate builds anew.
  // Waits for a build under way.
  virtual void ClearBlockTemplate() = 0;
  // The cached template's block when it pays `coinbaseData`; a copy of it
  // rewritten for `coinbaseData` otherwise (not cached); a new template when
  // the cache is empty or older than kBlockTemplateCacheLifetime. The build
  // holds the cache lock, so concurrent callers wait for it and share its
  // result; inside it the mempool's and then the consensus' locks are
  // taken. Errors of the build (the cache stays empty) and of the rewrite
  // (the cache stays as it was) are returned as they come.
  virtual Result<BlockTemplateResult> GetBlockTemplate(
      const model::DomainCoinbaseData& coinbaseData) = 0;
  virtual model::BlockTemplateBuilder& GetBlockTemplateBuilder() = 0;
  // The rest forward to the mempool, which guards itself; they take no lock
  // of the mining manager.
  virtual model::Mempool::GetTransactionResult GetTransaction(
      const model::DomainTransactionID& transactionID, bool includeTransactionPool,
      bool includeOrphanPool) = 0;
  virtual Result<model::Mempool::TransactionsByAddressesResult> GetTransactionsByAddresses(
      bool includeTransactionPool, bool includeOrphanPool) = 0;
  virtual Result<Transactions> HandleNewBlockTransactions(
      const Transactions& blockTransactions) = 0;
  virtual Result<Transactions> RevalidateHighPriorityTransactions() = 0;
  virtual std::uint64_t TransactionCount(bool includeTransactionPool, bool includeOrphanPool) = 0;
  virtual Result<Transactions> ValidateAndInsertTransaction(
      std::shared_ptr<model::DomainTransaction> transaction, bool isHighPriority,
      bool allowOrphan) = 0;
};

}  // namespace domain::miningmanager
