/*
 * Builds the state that the mempool's parts share and takes transactions out of it. Calls to the
 * consensus fetch it from the reference each time instead of keeping a pointer. A removal first
 * settles which pool holds the ID, then gathers the descendants, and then clears each record from
 * the outpoint index, the transactions pool and the orphans' view, in that order.
 */
#include "domain/miningmanager/mempool/mempool_state.h"

#include <utility>
#include <vector>

#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/miningmanager/mempool/check_transaction_standard.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;

MempoolState::MempoolState(Config config, consensusreference::ConsensusReference consensusReference,
                           std::shared_ptr<const util::mstime::Clock> clock, RandomFunc random)
    : config_(config),
      consensusReference_(consensusReference),
      clock_(std::move(clock)),
      random_(std::move(random)) {
  // Tests the members, since the parameters have been moved from by now.
  QEL_CHECK(clock_ != nullptr && random_, "MempoolState needs a clock and a random source");
  utxoSet_ = std::make_unique<mempoolUTXOSet>();
  // The parts receive this object before it is complete: while transactionsPool is constructed,
  // orphansPool_ is still null.
  transactionsPool_ = std::make_unique<transactionsPool>(*this);
  orphansPool_ = std::make_unique<orphansPool>(*this);
}

// Defined here because the header only forward-declares the three parts, and unique_ptr needs
// complete types to delete them.
MempoolState::~MempoolState() = default;

errors::Result<std::uint64_t> MempoolState::virtualDAAScore() const {
  return consensusReference_.Consensus()->GetVirtualDAAScore();
}

void MempoolState::populateMass(DomainTransaction& tx) const {
  consensusReference_.Consensus()->PopulateMass(tx);
}

errors::Result<void> MempoolState::validateTransactionInContext(const DomainTransaction& tx) const {
  // The qualifier selects the free function; unqualified, the name would find this member.
  return mempool::validateTransactionInContext(tx, config_);
}

errors::Result<void> MempoolState::validateTransactionWithConsensus(DomainTransaction& tx) const {
  return consensusReference_.Consensus()->ValidateTransactionAndPopulateWithConsensusData(tx);
}

errors::Result<void> MempoolState::removeTransaction(const DomainTransactionID& id,
                                                     bool removeRedeemers) {
  if (orphansPool_->allOrphans().count(id) != 0) return orphansPool_->removeOrphan(id, true);
  auto found = transactionsPool_->allTransactions().find(id);
  if (found == transactionsPool_->allTransactions().end()) return errors::Ok();
  // A copy of the pointer keeps the record alive after the pool drops it, as it is still needed at
  // the end.
  const std::shared_ptr<model::MempoolTransaction> transaction = found->second;

  std::vector<std::shared_ptr<model::MempoolTransaction>> redeemers =
      transactionsPool_->getRedeemers(transaction);
  std::vector<std::shared_ptr<model::MempoolTransaction>> toRemove{transaction};
  if (removeRedeemers) {
    toRemove.insert(toRemove.end(), redeemers.begin(), redeemers.end());
  } else {
    for (const auto& redeemer : redeemers) redeemer->RemoveParentTransactionInPool(id);
  }

  for (const auto& record : toRemove) {
    // A record that has already left the pool is skipped, so none is removed twice.
    if (!transactionsPool_->contains(*record)) continue;
    utxoSet_->removeTransaction(*record);
    QEL_RETURN_IF_ERROR(transactionsPool_->removeTransaction(record));
    QEL_RETURN_IF_ERROR(
        orphansPool_->updateOrphansAfterTransactionRemoved(*record, removeRedeemers));
  }
  if (removeRedeemers) QEL_RETURN_IF_ERROR(orphansPool_->removeRedeemersOf(*transaction));
  return errors::Ok();
}

}  // namespace domain::miningmanager::mempool
