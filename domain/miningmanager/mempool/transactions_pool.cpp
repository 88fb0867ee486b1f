/*
 * Holds accepted transactions in several indexes that must change together: by ID, by fee rate, by
 * parent, by high priority, and by spent outpoint, the last living in the mempool state.
 * addMempoolTransaction fills all of them, while removeTransaction clears only the ones this class
 * owns. Eviction by count and by age therefore go through the mempool's own removal. Membership is
 * judged by record identity, not just by ID. Nothing here takes a lock, so callers must serialize
 * access.
 */
#include "domain/miningmanager/mempool/transactions_pool.h"

#include <chrono>
#include <unordered_set>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/miningmanager/mempool/log.h"
#include "domain/miningmanager/mempool/mempool_state.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;

// Reads the clock during construction, so the MempoolState must have its clock ready before it
// builds this pool. The first expiry scan is timed from this moment.
transactionsPool::transactionsPool(MempoolState& mempool)
    : mempool_(mempool), lastExpireScanTime_(mempool.now()) {}

errors::Result<transactionsPool::MempoolTransactionPtr> transactionsPool::addTransaction(
    std::shared_ptr<DomainTransaction> transaction, model::IDToTransactionMap parents,
    bool isHighPriority) {
  // Fetched before anything is stored, so a failure leaves the pool unchanged. The score stays in
  // the record as the starting point of its age.
  QEL_ASSIGN_OR_RETURN(std::uint64_t daaScore, mempool_.virtualDAAScore());
  auto record = model::NewMempoolTransaction(std::move(transaction), std::move(parents),
                                             isHighPriority, daaScore);
  QEL_RETURN_IF_ERROR(addMempoolTransaction(record));
  return record;
}

errors::Result<void> transactionsPool::addMempoolTransaction(
    const MempoolTransactionPtr& transaction) {
  // Pushed first because its error is returned: on failure no other index has been touched. The
  // caller must ensure the ID is not pooled yet, since the assignment below would replace the old
  // record in the map but not in the fee order.
  QEL_RETURN_IF_ERROR(transactionsOrderedByFeeRate_.Push(transaction));
  const DomainTransactionID id = transaction->TransactionID();
  allTransactions_[id] = transaction;
  for (const auto& [parentID, parent] : transaction->ParentTransactionsInPool()) {
    // The parents are a map keyed by ID, so a child that spends two outputs of one parent is
    // listed once under it.
    chainedTransactionsByParentID_[parentID].push_back(transaction);
  }
  mempool_.utxoSet().addTransaction(transaction);
  if (transaction->IsHighPriority()) highPriorityTransactions_[id] = transaction;
  return errors::Ok();
}

// Leaves the outpoint set and the parent maps of any children as they are. The caller must hold
// its own pointer to the record: erasing from the map destroys the map's copy, and the record is
// still used afterwards.
errors::Result<void> transactionsPool::removeTransaction(const MempoolTransactionPtr& transaction) {
  const DomainTransactionID id = transaction->TransactionID();
  allTransactions_.erase(id);
  auto removed = transactionsOrderedByFeeRate_.Remove(transaction);
  if (!removed.has_value()) {
    if (!removed.error().Is(model::ErrTransactionNotFound())) return removed.error();
    Log().Errorf(
        "Transaction %s not found in tp.transactionsOrderedByFeeRate. This should never happen "
        "but sometime does",
        id);
    // Its key moved (fee or mass changed after it was pushed), so the search
    // missed it. Left in the order, it would be a record of no pool
    // transaction: the count limit would pick it again and again without the
    // count ever falling. Drop it by identity instead.
    const auto& elements = transactionsOrderedByFeeRate_.Elements();
    // Compares pointers one by one, which works whatever the sort key has become, at linear cost.
    // The loop must end after the removal, since that changes the sequence being walked.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (elements[i] != transaction) continue;
      QEL_RETURN_IF_ERROR(
          transactionsOrderedByFeeRate_.RemoveAtIndex(static_cast<std::int64_t>(i)));
      break;
    }
  }
  highPriorityTransactions_.erase(id);
  // Drops the list of this record's children. Its own mention in the lists of its parents remains,
  // and getRedeemers filters it out.
  chainedTransactionsByParentID_.erase(id);
  return errors::Ok();
}

// True only for the very object stored under the ID. If a transaction left and was added again,
// the old record no longer counts.
bool transactionsPool::contains(const model::MempoolTransaction& transaction) const {
  auto it = allTransactions_.find(transaction.TransactionID());
  return it != allTransactions_.end() && it->second.get() == &transaction;
}

model::IDToTransactionMap transactionsPool::getParentTransactionsInPool(
    const DomainTransaction& transaction) const {
  // One entry per parent, not per input: three inputs spending two pooled transactions give two
  // entries. Inputs funded from elsewhere add nothing.
  model::IDToTransactionMap parents;
  for (const auto& input : transaction.Inputs) {
    auto it = allTransactions_.find(input.PreviousOutpoint.TransactionID);
    if (it != allTransactions_.end()) parents.emplace(it->first, it->second);
  }
  return parents;
}

// Each descendant once: a walk that lists a descendant once per path would
// give 2^k entries for a chain of k "diamonds" (two outputs, two children
// spending one each, one grandchild spending both), which a few dozen cheap
// transactions could use to stall the node under the mempool lock.
std::vector<transactionsPool::MempoolTransactionPtr> transactionsPool::getRedeemers(
    const MempoolTransactionPtr& transaction) const {
  std::vector<MempoolTransactionPtr> redeemers;
  // Seeded with the start, so the transaction itself is never among its redeemers.
  std::unordered_set<DomainTransactionID> visited{transaction->TransactionID()};
  std::vector<const model::MempoolTransaction*> stack{transaction.get()};
  while (!stack.empty()) {
    const model::MempoolTransaction* top = stack.back();
    stack.pop_back();
    auto children = chainedTransactionsByParentID_.find(top->TransactionID());
    if (children == chainedTransactionsByParentID_.end()) continue;
    for (const auto& child : children->second) {
      if (!contains(*child)) continue;  // left the pool; its entry is stale
      // Marked when found, not when visited. If A has children B and C, and D spends both, the
      // walk lists B and C, finds D through C, and rejects it when it reaches B: the result is B,
      // C, D. In general, parents are not guaranteed to come before their children.
      if (!visited.insert(child->TransactionID()).second) continue;
      stack.push_back(child.get());
      redeemers.push_back(child);
    }
  }
  return redeemers;
}

std::pair<std::shared_ptr<transactionsPool::DomainTransaction>, bool>
transactionsPool::getTransaction(const DomainTransactionID& id, bool clone) const {
  auto it = allTransactions_.find(id);
  if (it == allTransactions_.end()) return {nullptr, false};
  const auto& tx = it->second->Transaction();
  // Without clone the caller shares the pool's own object. Changing its fee or mass would shift
  // its sort key and make the fee order's search miss it.
  if (!clone) return {tx, true};
  return {std::make_shared<DomainTransaction>(tx->Clone()), true};
}

std::vector<std::shared_ptr<transactionsPool::DomainTransaction>>
transactionsPool::getAllTransactions() const {
  std::vector<std::shared_ptr<DomainTransaction>> all;
  all.reserve(allTransactions_.size());
  for (const auto& [id, record] : allTransactions_) {
    // Deep copies, so callers may alter the result without disturbing the pool.
    all.push_back(std::make_shared<DomainTransaction>(record->Transaction()->Clone()));
  }
  return all;
}

std::vector<std::shared_ptr<transactionsPool::DomainTransaction>>
transactionsPool::allReadyTransactions() const {
  std::vector<std::shared_ptr<DomainTransaction>> ready;
  ready.reserve(allTransactions_.size());
  for (const auto& [id, record] : allTransactions_) {
    // Ready means no parent is waiting in the pool. This depends on the parent maps shrinking as
    // parents leave.
    if (!record->ParentTransactionsInPool().empty()) continue;
    ready.push_back(std::make_shared<DomainTransaction>(record->Transaction()->Clone()));
  }
  return ready;
}

errors::Result<std::pair<model::ScriptPublicKeyStringToDomainTransaction,
                         model::ScriptPublicKeyStringToDomainTransaction>>
transactionsPool::getTransactionsByAddresses() const {
  model::ScriptPublicKeyStringToDomainTransaction sending;
  model::ScriptPublicKeyStringToDomainTransaction receiving;
  sending.reserve(allTransactions_.size());
  receiving.reserve(allTransactions_.size());
  for (const auto& [id, record] : allTransactions_) {
    // One copy per transaction, shared by both maps and by all its scripts.
    auto copy = std::make_shared<DomainTransaction>(record->Transaction()->Clone());
    for (const auto& input : copy->Inputs) {
      // A single missing entry fails the whole call, and the partly filled maps are discarded.
      if (input.UTXOEntry == nullptr) {
        return errors::Error::Newf(
            "Mempool transaction %s is missing an UTXOEntry. This should be fixed, and not happen",
            id.String());
      }
      // Each script keeps one transaction: a later one in the walk overwrites an earlier one with
      // the same script.
      sending[input.UTXOEntry->ScriptPublicKey().String()] = copy;
    }
    for (const auto& output : copy->Outputs) {
      receiving[output.ScriptPublicKey.String()] = copy;
    }
  }
  return std::pair{std::move(sending), std::move(receiving)};
}

errors::Result<void> transactionsPool::limitTransactionCount() {
  const std::uint64_t limit = mempool_.config().MaximumTransactionCount;
  // Position in the fee order, lowest rate first. It is kept between rounds, because removing a
  // victim moves the next candidate into its place. With limit 2 and unrelated records H, L1, L2,
  // H, it stops at 1, removes L1, then removes L2 at the same position.
  std::size_t p = 0;
  while (transactionCount() > limit) {
    // Read anew each round, since one removal can shrink the order by more than one record.
    const std::size_t length = transactionsOrderedByFeeRate_.Len();
    while (
        p < length &&
        transactionsOrderedByFeeRate_.GetByIndex(static_cast<std::int64_t>(p))->IsHighPriority()) {
      ++p;
    }
    if (p >= length) {
      Log().Warnf(
          "Number of high-priority transactions in mempool (%d) is higher than maximum allowed "
          "(%d)",
          transactionCount(), limit);
      // High-priority records are not chosen as victims, so the pool may stay above its limit, and
      // that is not an error.
      return errors::Ok();
    }
    // Copied by value, because the record it comes from is about to leave the order.
    const DomainTransactionID victim =
        transactionsOrderedByFeeRate_.GetByIndex(static_cast<std::int64_t>(p))->TransactionID();
    Log().Debugf(
        "Removing transaction %s, because mempoolTransaction count (%d) exceeded the "
        "limit (%d)",
        victim, transactionCount(), limit);
    QEL_RETURN_IF_ERROR(mempool_.removeTransaction(victim, true));
    if (p >= transactionsOrderedByFeeRate_.Len()) break;
  }
  return errors::Ok();
}

errors::Result<void> transactionsPool::expireOldTransactions() {
  QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore, mempool_.virtualDAAScore());
  const Config& config = mempool_.config();
  const util::mstime::Time now = mempool_.now();
  const double secondsSinceScan =
      std::chrono::duration<double>(now.Sub(lastExpireScanTime_)).count();
  // Either interval being too short postpones the scan. With both set to 10, a score advance of 12
  // within 4 seconds does nothing yet.
  if (daaScore - lastExpireScanDAAScore_ < config.TransactionExpireScanIntervalDAAScore ||
      secondsSinceScan < static_cast<double>(config.TransactionExpireScanIntervalSeconds)) {
    return errors::Ok();
  }
  // Collected first: removing while walking the map would invalidate the
  // walk, and one removal can take others (descendants) along.
  std::vector<MempoolTransactionPtr> expired;
  for (const auto& [id, record] : allTransactions_) {
    if (record->IsHighPriority()) continue;
    // Strictly greater: with an interval of 60, a record added at score 5 stays at 65 and expires
    // at 66.
    if (daaScore - record->AddedAtDAAScore() > config.TransactionExpireIntervalDAAScore) {
      expired.push_back(record);
    }
  }
  for (const auto& record : expired) {
    // The collected shared pointers keep removed records alive, so this test can still read them.
    if (!contains(*record)) continue;  // went with an earlier one
    Log().Debugf(
        "Removing transaction %s, because it expired. DAAScore moved by %d, expire interval: %d",
        record->TransactionID(), daaScore - record->AddedAtDAAScore(),
        config.TransactionExpireIntervalDAAScore);
    QEL_RETURN_IF_ERROR(mempool_.removeTransaction(record->TransactionID(), true));
  }
  // Reached only when the whole scan succeeded. After a failed removal both marks keep their old
  // values, so the next call may scan again at once.
  lastExpireScanDAAScore_ = daaScore;
  lastExpireScanTime_ = mempool_.now();
  return errors::Ok();
}

}  // namespace domain::miningmanager::mempool
