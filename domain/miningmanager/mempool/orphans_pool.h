#pragma once

// Transactions that spend outputs neither the virtual UTXO set nor the
// transactions pool holds yet, kept (bounded in count and mass) until the
// transactions creating those outputs are accepted.
//
// An orphan's transaction object is the caller's, not a copy; its inputs
// carry an entry where one is known, and an input without one is a missing
// one. No two orphans spend the same outpoint. Runs under the mempool's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/miningmanager/mempool/model/mempool_transaction.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool {

class MempoolState;

class orphansPool {
 public:
  using DomainOutpoint = consensus::model::externalapi::DomainOutpoint;
  using DomainTransaction = consensus::model::externalapi::DomainTransaction;
  using DomainTransactionID = consensus::model::externalapi::DomainTransactionID;
  using OrphanPtr = std::shared_ptr<model::OrphanTransaction>;
  using idToOrphanMap = std::unordered_map<DomainTransactionID, OrphanPtr>;
  using previousOutpointToOrphanMap = std::unordered_map<DomainOutpoint, OrphanPtr>;

  // `mempool` owns this pool and outlives it.
  explicit orphansPool(MempoolState& mempool);

  // Keeps `transaction` as an orphan; with MaximumOrphanTransactionCount 0
  // drops it without error. Refusals: RejectDuplicate "Orphan transacion %s
  // is already in the orphan pool"; RejectBadOrphan "orphan transaction size
  // of %d bytes is larger than max allowed size of %d bytes"; RejectDuplicate
  // "Orphan transacion %s is double spending an input from already existing
  // orphan %s". Over the count limit a random orphan that is not high
  // priority is evicted, possibly this one.
  util::errors::Result<void> maybeAddOrphan(std::shared_ptr<DomainTransaction> transaction,
                                            bool isHighPriority);

  // Fills the entries that `accepted`'s outputs give the orphans spending
  // them, and moves each orphan left without a missing input into the
  // transactions pool. Only `accepted`'s own outputs are looked at. An
  // orphan refused on the way is lost (logged); any other error ends the
  // call. Returns deep copies of the unorphaned transactions.
  util::errors::Result<std::vector<std::shared_ptr<DomainTransaction>>>
  processOrphansAfterAcceptedTransaction(const DomainTransaction& accepted);

  // An ID not here is no error. Error: "Input No. %d of %s (%s) doesn't
  // exist in orphansByPreviousOutpoint" (a broken index).
  util::errors::Result<void> removeOrphan(const DomainTransactionID& id, bool removeRedeemers);
  // Removes the orphans spending `transaction`'s outputs, and theirs in turn.
  util::errors::Result<void> removeRedeemersOf(const model::TransactionRecord& transaction);
  // After `removed` left the transactions pool: with `removeRedeemers` its
  // orphan redeemers go; without, the orphans spending it lose those
  // inputs' entries and wait for it again.
  util::errors::Result<void> updateOrphansAfterTransactionRemoved(
      const model::MempoolTransaction& removed, bool removeRedeemers);
  // Removes the orphans that are not high priority and older than
  // OrphanExpireIntervalDAAScore, once OrphanExpireScanIntervalDAAScore has
  // passed since the last scan (no time condition). On an error the scan
  // mark stays.
  util::errors::Result<void> expireOrphanTransactions();

  std::pair<std::shared_ptr<DomainTransaction>, bool> getOrphanTransaction(
      const DomainTransactionID& id) const;
  std::vector<std::shared_ptr<DomainTransaction>> getAllOrphanTransactions() const;
  // Sending (inputs with an entry) and receiving maps by script public key
  // string; never fails.
  util::errors::Result<std::pair<model::ScriptPublicKeyStringToDomainTransaction,
                                 model::ScriptPublicKeyStringToDomainTransaction>>
  getOrphanTransactionsByAddresses() const;
  std::size_t orphanTransactionCount() const { return allOrphans_.size(); }

  const idToOrphanMap& allOrphans() const { return allOrphans_; }
  const previousOutpointToOrphanMap& orphansByPreviousOutpoint() const {
    return orphansByPreviousOutpoint_;
  }

 private:
  // Removes one orphan from both maps; null when `id` is not here.
  util::errors::Result<OrphanPtr> removeSingleOrphan(const DomainTransactionID& id);
  // Moves a complete orphan into the transactions pool; a failure loses it.
  util::errors::Result<void> unorphanTransaction(const OrphanPtr& orphan);
  // The IDs of the orphans spending the outputs of `id`'s transaction of
  // `outputCount` outputs, by output index.
  std::vector<DomainTransactionID> orphanRedeemerIDs(const DomainTransactionID& id,
                                                     std::size_t outputCount) const;

  MempoolState& mempool_;
  idToOrphanMap allOrphans_;
  previousOutpointToOrphanMap orphansByPreviousOutpoint_;
  std::uint64_t lastExpireScan_ = 0;
};

}  // namespace domain::miningmanager::mempool
