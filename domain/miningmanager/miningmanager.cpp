/*
 * Serves block templates to miners from a single cached template and passes pool calls straight to
 * the mempool. A template request first asks the cache under a lock; an empty or expired cache is
 * filled by the builder, and the outcome is shared as an immutable object. A request naming other
 * coinbase data gets a private, rewritten copy, which never enters the cache. The age of the
 * template is measured on an injectable monotonic clock, so tests can move time by hand. The
 * factory functions at the end are the way in, as the classes themselves are local to this file.
 */
#include "domain/miningmanager/miningmanager.h"

#include "domain/miningmanager/factory.h"
#include "util/sync/sync.h"

namespace domain::miningmanager {

namespace {

using consensus::model::externalapi::DomainBlockTemplate;
using util::errors::Result;

class systemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds Now() const override {
    // The tick of steady_clock depends on the platform, hence the cast. Being steady, it keeps
    // changes of the wall clock from ageing or reviving a template.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

class miningManager final : public MiningManager {
 public:
  miningManager(consensusreference::ConsensusReference consensusReference,
                std::shared_ptr<model::Mempool> mempool,
                std::unique_ptr<model::BlockTemplateBuilder> blockTemplateBuilder,
                std::shared_ptr<MonotonicClock> clock)
      : consensusReference_(consensusReference),
        mempool_(std::move(mempool)),
        blockTemplateBuilder_(std::move(blockTemplateBuilder)),
        clock_(clock ? std::move(clock) : SystemMonotonicClock()) {
    // Checks the members, not the parameters, which have been moved from by now. A null clock is
    // no error: the initializer above falls back to the system one.
    QEL_CHECK(mempool_ != nullptr && blockTemplateBuilder_ != nullptr,
              "the mining manager needs a mempool and a block template builder");
  }

  model::Mempool::AllTransactionsResult AllTransactions(bool includeTransactionPool,
                                                        bool includeOrphanPool) override {
    return mempool_->AllTransactions(includeTransactionPool, includeOrphanPool);
  }

  void ClearBlockTemplate() override QEL_EXCLUDES(cacheLock_) {
    util::sync::MutexLock lock(&cacheLock_);
    // The null pointer is what forces the rebuild; the zeroed time only matches it. Callers
    // already holding the old template or its block keep it alive through their own pointers.
    cachedBlockTemplate_ = nullptr;
    cachingTime_ = std::chrono::nanoseconds::zero();
  }

  // The lock covers lookup and build, but not the rewrite. The local shared pointer carries the
  // template out of the locked scope, so it stays valid even if another task clears or replaces
  // the cache meanwhile.
  Result<BlockTemplateResult> GetBlockTemplate(
      const model::DomainCoinbaseData& coinbaseData) override QEL_EXCLUDES(cacheLock_) {
    std::shared_ptr<const DomainBlockTemplate> cached;
    {
      util::sync::MutexLock lock(&cacheLock_);
      cached = getImmutableCachedTemplate();
      if (cached == nullptr) {
        // Built under the lock: callers arriving meanwhile wait and then
        // share this template instead of building their own.
        auto built = blockTemplateBuilder_->BuildBlockTemplate(coinbaseData);
        // The lookup returned null, so the cache is already empty and a failed build leaves
        // nothing stale behind; the next caller tries again.
        if (!built.has_value()) return built.error();
        QEL_CHECK(built->Block != nullptr && built->CoinbaseData != nullptr,
                  "the consensus built a template without a block or coinbase data");
        cached = std::make_shared<const DomainBlockTemplate>(std::move(*built));
        setImmutableCachedTemplate(cached);
        // Built for this very coinbase data, so the comparison below is not needed.
        return BlockTemplateResult{cached->Block, cached->IsNearlySynced};
      }
    }
    // The cached template is never written to, so the comparison and the
    // copy need no lock and run beside other requests.
    if (cached->CoinbaseData->Equal(coinbaseData)) {
      return BlockTemplateResult{cached->Block, cached->IsNearlySynced};
    }
    // The rewrite needs a writable template, while the cached one is const and its block may
    // already be in the hands of other callers. Each such request pays for its own clone and
    // rewrite, even when two name the same data.
    DomainBlockTemplate copy = cached->Clone();
    QEL_RETURN_IF_ERROR(blockTemplateBuilder_->ModifyBlockTemplate(coinbaseData, copy));
    return BlockTemplateResult{std::move(copy.Block), copy.IsNearlySynced};
  }

  // The reference is valid only as long as this manager, and calls made through it bypass the
  // template cache and its lock.
  model::BlockTemplateBuilder& GetBlockTemplateBuilder() override { return *blockTemplateBuilder_; }

  model::Mempool::GetTransactionResult GetTransaction(
      const model::DomainTransactionID& transactionID, bool includeTransactionPool,
      bool includeOrphanPool) override {
    return mempool_->GetTransaction(transactionID, includeTransactionPool, includeOrphanPool);
  }

  Result<model::Mempool::TransactionsByAddressesResult> GetTransactionsByAddresses(
      bool includeTransactionPool, bool includeOrphanPool) override {
    return mempool_->GetTransactionsByAddresses(includeTransactionPool, includeOrphanPool);
  }

  // The cached template is left as it is, so it can go on being served until it expires; a caller
  // that wants the new block reflected at once also calls ClearBlockTemplate.
  Result<Transactions> HandleNewBlockTransactions(const Transactions& blockTransactions) override {
    return mempool_->HandleNewBlockTransactions(blockTransactions);
  }

  Result<Transactions> RevalidateHighPriorityTransactions() override {
    return mempool_->RevalidateHighPriorityTransactions();
  }

  std::uint64_t TransactionCount(bool includeTransactionPool, bool includeOrphanPool) override {
    return mempool_->TransactionCount(includeTransactionPool, includeOrphanPool);
  }

  // An accepted transaction can appear in a template only from the next build on, not in the one
  // now cached.
  Result<Transactions> ValidateAndInsertTransaction(
      std::shared_ptr<model::DomainTransaction> transaction, bool isHighPriority,
      bool allowOrphan) override {
    return mempool_->ValidateAndInsertTransaction(std::move(transaction), isHighPriority,
                                                  allowOrphan);
  }

 private:
  // The cached template, or null once it is older than its lifetime (it
  // expires lazily, here).
  std::shared_ptr<const DomainBlockTemplate> getImmutableCachedTemplate() QEL_REQUIRES(cacheLock_) {
    // An age of exactly one second still serves; one nanosecond more drops the template. With an
    // empty cache the time does not matter, since the result is null either way.
    if (clock_->Now() - cachingTime_ > kBlockTemplateCacheLifetime) cachedBlockTemplate_ = nullptr;
    return cachedBlockTemplate_;
  }

  void setImmutableCachedTemplate(std::shared_ptr<const DomainBlockTemplate> blockTemplate)
      QEL_REQUIRES(cacheLock_) {
    cachedBlockTemplate_ = std::move(blockTemplate);
    // Stamped after the build, so the build's own duration does not shorten the lifetime: started
    // at 10.0 s and finished at 10.4 s, a template serves up to 11.4 s. Serving or rewriting it
    // does not renew the stamp.
    cachingTime_ = clock_->Now();
  }

  consensusreference::ConsensusReference consensusReference_;
  std::shared_ptr<model::Mempool> mempool_;
  std::unique_ptr<model::BlockTemplateBuilder> blockTemplateBuilder_;
  std::shared_ptr<MonotonicClock> clock_;
  // Guards the cached template and its caching time. Taken before the
  // mempool's lock and the consensus lock, which the build takes inside.
  util::sync::Mutex cacheLock_;
  std::shared_ptr<const DomainBlockTemplate> cachedBlockTemplate_ QEL_GUARDED_BY(cacheLock_);
  // A reading of clock_, meaningful only while cachedBlockTemplate_ is set.
  std::chrono::nanoseconds cachingTime_ QEL_GUARDED_BY(cacheLock_){0};
};

}  // namespace

std::shared_ptr<MonotonicClock> SystemMonotonicClock() {
  // Created at the first call; the language makes this initialization happen once even when
  // several threads arrive together.
  static const std::shared_ptr<MonotonicClock> clock = std::make_shared<systemMonotonicClock>();
  return clock;
}

// Takes sole ownership of the builder and shares the mempool and the clock. The mempool and
// builder must not be null; a null clock selects the system one.
std::unique_ptr<MiningManager> NewMiningManagerFromParts(
    consensusreference::ConsensusReference consensusReference,
    std::shared_ptr<model::Mempool> mempool,
    std::unique_ptr<model::BlockTemplateBuilder> blockTemplateBuilder,
    std::shared_ptr<MonotonicClock> clock) {
  return std::make_unique<miningManager>(consensusReference, std::move(mempool),
                                         std::move(blockTemplateBuilder), std::move(clock));
}

}  // namespace domain::miningmanager
