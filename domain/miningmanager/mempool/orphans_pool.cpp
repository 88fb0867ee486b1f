/*
 * Keeps transactions that wait for outputs not yet known, and moves them into the transactions
 * pool when those outputs arrive. Two maps share the same records, one keyed by transaction ID and
 * one by the outpoints the orphans spend, and additions and removals must change both together. An
 * arriving transaction passes the refusal checks, enters both maps and may push another out. When
 * a transaction is accepted, its outputs are looked up in the outpoint index, the matching inputs
 * get their entries, and an orphan with no missing input left is taken out, checked again and
 * pooled. Removal of one record, of its redeemers and expiry all go through one helper that clears
 * both maps.
 */
#include "domain/miningmanager/mempool/orphans_pool.h"

#include <algorithm>
#include <limits>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/miningmanager/mempool/errors.h"
#include "domain/miningmanager/mempool/log.h"
#include "domain/miningmanager/mempool/mempool_state.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"
#include "domain/miningmanager/mempool/transactions_pool.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;
namespace consensushashing = consensus::utils::consensushashing;

namespace {

// The DAA score of an entry made from an output the DAG has not accepted.
constexpr std::uint64_t kUnacceptedDAAScore = std::numeric_limits<std::uint64_t>::max();

// A null entry is the one mark of a missing input, so filling or clearing entries is all it takes
// to move an orphan between waiting and complete.
bool hasMissingInput(const consensus::model::externalapi::DomainTransaction& tx) {
  return std::any_of(tx.Inputs.begin(), tx.Inputs.end(),
                     [](const auto& input) { return input.UTXOEntry == nullptr; });
}

}  // namespace

orphansPool::orphansPool(MempoolState& mempool) : mempool_(mempool) {}

// The refusals and the score lookup come before the first write, so a transaction turned away
// there leaves both maps as they were.
errors::Result<void> orphansPool::maybeAddOrphan(std::shared_ptr<DomainTransaction> transaction,
                                                 bool isHighPriority) {
  const Config& config = mempool_.config();
  // Without this return a high-priority orphan would stay despite a limit of 0, because the
  // eviction loop below never picks one.
  if (config.MaximumOrphanTransactionCount == 0) return errors::Ok();

  // Taken now because `transaction` is moved from further down; after that the object is reached
  // through the new record.
  const DomainTransactionID id = consensushashing::TransactionID(*transaction);
  if (allOrphans_.count(id) != 0) {
    return transactionRuleError(
        RejectDuplicate,
        errors::Sprintf("Orphan transacion %s is already in the orphan pool", id.String()));
  }
  // A mass equal to the maximum is still accepted.
  if (transaction->Mass > config.MaximumOrphanTransactionMass) {
    return transactionRuleError(
        RejectBadOrphan,
        errors::Sprintf("orphan transaction size of %d bytes is larger than max allowed size of "
                        "%d bytes",
                        transaction->Mass, config.MaximumOrphanTransactionMass));
  }
  // The index holds one orphan per outpoint. A second spender would overwrite the first one's
  // entry, and after either was removed the other could no longer be removed without an index
  // error. The earlier orphan therefore wins, whatever the newcomer's priority.
  for (const auto& input : transaction->Inputs) {
    auto it = orphansByPreviousOutpoint_.find(input.PreviousOutpoint);
    if (it != orphansByPreviousOutpoint_.end()) {
      return transactionRuleError(
          RejectDuplicate,
          errors::Sprintf(
              "Orphan transacion %s is double spending an input from already existing orphan %s",
              id.String(), it->second->TransactionID().String()));
    }
  }

  QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore, mempool_.virtualDAAScore());
  auto orphan = model::NewOrphanTransaction(std::move(transaction), isHighPriority, daaScore);
  allOrphans_.emplace(id, orphan);
  for (const auto& input : orphan->Transaction()->Inputs) {
    orphansByPreviousOutpoint_[input.PreviousOutpoint] = orphan;
  }

  // More than one pass can happen. With a limit of 50 and 51 high-priority orphans held, an
  // ordinary newcomer makes 52: the first pass evicts it, the second finds no victim and stops at
  // 51. The new orphan is already in the map here, so it can be drawn as well, and the caller
  // still gets Ok.
  while (allOrphans_.size() > config.MaximumOrphanTransactionCount) {
    // The first orphan that is not high priority in a walk that starts at a
    // random place and wraps around.
    const std::size_t start = static_cast<std::size_t>(mempool_.random() % allOrphans_.size());
    // The map has no random access, so the position is reached by stepping from the beginning.
    // With 51 orphans a random value of 120 gives 120 % 51 = 18. The size is above the limit here,
    // so the division is never by zero.
    auto startIt = std::next(allOrphans_.begin(), static_cast<std::ptrdiff_t>(start));
    OrphanPtr victim;
    for (auto it = startIt; it != allOrphans_.end() && !victim; ++it) {
      if (!it->second->IsHighPriority()) victim = it->second;
    }
    // Covers the part before the start, so the two loops together look at each orphan at most
    // once.
    for (auto it = allOrphans_.begin(); it != startIt && !victim; ++it) {
      if (!it->second->IsHighPriority()) victim = it->second;
    }
    // Only high-priority orphans are left. The count stays above the limit, and without the break
    // the loop would never end.
    if (!victim) {
      Log().Warnf(
          "Number of high-priority transactions in orphanPool (%d) is higher than maximum "
          "allowed (%d)",
          allOrphans_.size(), config.MaximumOrphanTransactionCount);
      break;
    }
    // Orphans that spend the victim's outputs stay and go on waiting.
    QEL_RETURN_IF_ERROR(removeOrphan(victim->TransactionID(), false));
  }
  return errors::Ok();
}

errors::Result<std::vector<std::shared_ptr<orphansPool::DomainTransaction>>>
orphansPool::processOrphansAfterAcceptedTransaction(const DomainTransaction& accepted) {
  // The index is keyed by outpoint, so the ID is computed once and combined with each output
  // number below.
  const DomainTransactionID acceptedID = consensushashing::TransactionID(accepted);
  std::vector<std::shared_ptr<DomainTransaction>> unorphaned;
  // An orphan spending outputs 0 and 1 gets one entry in the first round and stays, then the other
  // in the second and is moved. Once it has been moved or lost, its outpoints are out of the
  // index, so a later output does not find it again. Orphans spending the newly pooled ones are
  // not visited; that takes another call with the unorphaned transaction.
  for (std::size_t i = 0; i < accepted.Outputs.size(); ++i) {
    const DomainOutpoint outpoint{acceptedID, static_cast<std::uint32_t>(i)};
    auto it = orphansByPreviousOutpoint_.find(outpoint);
    if (it == orphansByPreviousOutpoint_.end()) continue;
    // A copy of the pointer, not a reference: unorphaning erases the map entry that `it` points
    // to, and the record must live on for the log and the clone.
    const OrphanPtr orphan = it->second;
    DomainTransaction& orphanTx = *orphan->Transaction();
    for (auto& input : orphanTx.Inputs) {
      if (input.PreviousOutpoint == outpoint && input.UTXOEntry == nullptr) {
        const auto& output = accepted.Outputs[i];
        input.UTXOEntry = consensus::utils::utxo::NewUTXOEntry(output.Value, output.ScriptPublicKey,
                                                               false, kUnacceptedDAAScore);
        break;
      }
    }
    // The entry just filled stays on the orphan, so a later acceptance only has to supply the
    // rest.
    if (hasMissingInput(orphanTx)) continue;

    // The error's type decides what follows. A rule error concerns this orphan alone, so the loop
    // goes on to the next output; another kind means the checks themselves could not be done.
    auto result = unorphanTransaction(orphan);
    if (!result.has_value()) {
      if (result.error().As<RuleError>() == nullptr) return result.error();
      Log().Infof("Failed to unorphan transaction %s due to rule error: %s",
                  orphan->TransactionID(), result.error());
      continue;
    }
    // The pool now holds the object behind `orphanTx`, so the caller gets a clone it can change
    // without touching the pool.
    unorphaned.push_back(std::make_shared<DomainTransaction>(orphanTx.Clone()));
  }
  return unorphaned;
}

// The orphan leaves both maps before it is checked, which is why a failure at a later step leaves
// it in neither pool. Its own orphan redeemers are kept. The caller must pass a pointer it holds
// itself, since the removal destroys the ones inside the maps.
errors::Result<void> orphansPool::unorphanTransaction(const OrphanPtr& orphan) {
  QEL_RETURN_IF_ERROR(removeOrphan(orphan->TransactionID(), false));
  const std::shared_ptr<DomainTransaction>& tx = orphan->Transaction();
  // The pool may have taken a transaction spending one of the orphan's
  // outpoints (or the orphan itself, sent again) while it waited; pooling it
  // now would put a double spend into block templates and overwrite the
  // outpoint index.
  QEL_RETURN_IF_ERROR(mempool_.utxoSet().checkDoubleSpends(*tx));
  // Consensus errors are mapped so that the caller can tell a refusal, which it logs, from a
  // failure, which it returns.
  auto validated = mempool_.validateTransactionWithConsensus(*tx);
  if (!validated.has_value()) return mapConsensusTransactionError(validated.error());
  // Also refuses a fee or mass of 0, which the fee-rate order cannot hold.
  QEL_RETURN_IF_ERROR(mempool_.validateTransactionInContext(*tx));
  // The record starts with the current score, not with the one at which the orphan was added. It
  // is also made without high priority, even if the orphan had it.
  QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore, mempool_.virtualDAAScore());
  auto record = model::NewMempoolTransaction(tx, mempool_.pool().getParentTransactionsInPool(*tx),
                                             false, daaScore);
  return mempool_.pool().addMempoolTransaction(record);
}

// Takes the record out of the ID map, then the outpoint of each input out of the index. An
// outpoint that is not indexed means the two maps no longer agree, and that is reported, not
// passed over.
errors::Result<orphansPool::OrphanPtr> orphansPool::removeSingleOrphan(
    const DomainTransactionID& id) {
  auto it = allOrphans_.find(id);
  if (it == allOrphans_.end()) return OrphanPtr();
  // Copied before the erase, which would otherwise drop the reference the rest of the method works
  // with.
  OrphanPtr orphan = it->second;
  allOrphans_.erase(it);
  const auto& inputs = orphan->Transaction()->Inputs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto entry = orphansByPreviousOutpoint_.find(inputs[i].PreviousOutpoint);
    if (entry == orphansByPreviousOutpoint_.end()) {
      return errors::Error::Newf(
          "Input No. %d of %s (%s) doesn't exist in orphansByPreviousOutpoint", i, id.String(),
          inputs[i].PreviousOutpoint.String());
    }
    orphansByPreviousOutpoint_.erase(entry);
  }
  return orphan;
}

errors::Result<void> orphansPool::removeOrphan(const DomainTransactionID& id,
                                               bool removeRedeemers) {
  // The removed record is needed afterwards: its output count tells which outpoints to search for
  // redeemers, and the maps no longer hold it.
  QEL_ASSIGN_OR_RETURN(OrphanPtr removed, removeSingleOrphan(id));
  if (!removed || !removeRedeemers) return errors::Ok();
  return removeRedeemersOf(*removed);
}

std::vector<orphansPool::DomainTransactionID> orphansPool::orphanRedeemerIDs(
    const DomainTransactionID& id, std::size_t outputCount) const {
  // IDs are collected instead of iterators because the caller erases from the maps while using
  // them. An orphan that spends two of the outputs appears twice.
  std::vector<DomainTransactionID> ids;
  for (std::size_t i = 0; i < outputCount; ++i) {
    auto it = orphansByPreviousOutpoint_.find(DomainOutpoint{id, static_cast<std::uint32_t>(i)});
    if (it != orphansByPreviousOutpoint_.end()) ids.push_back(it->second->TransactionID());
  }
  return ids;
}

// A worklist instead of recursion: a chain of orphans is as long as the
// orphan limit allows, and that is a setting.
errors::Result<void> orphansPool::removeRedeemersOf(const model::TransactionRecord& transaction) {
  // Suppose orphans A and B spend outputs 0 and 1. The reversed stack is B, A, so A is popped
  // first and its redeemers are pushed above B: one branch is cleared to its end before the next
  // begins.
  std::vector<DomainTransactionID> stack =
      orphanRedeemerIDs(transaction.TransactionID(), transaction.Transaction()->Outputs.size());
  std::reverse(stack.begin(), stack.end());  // lowest output index first
  while (!stack.empty()) {
    const DomainTransactionID id = stack.back();
    stack.pop_back();
    QEL_ASSIGN_OR_RETURN(OrphanPtr removed, removeSingleOrphan(id));
    // The same ID can be stacked more than once, when an orphan spends several outputs of one
    // transaction or descends from the start by two paths. The later visits find it gone.
    if (!removed) continue;
    // This lookup still works after the removal, because the outpoints of these outputs are
    // indexed under the orphans spending them, not under the removed one.
    auto next = orphanRedeemerIDs(id, removed->Transaction()->Outputs.size());
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
  return errors::Ok();
}

errors::Result<void> orphansPool::updateOrphansAfterTransactionRemoved(
    const model::MempoolTransaction& removed, bool removeRedeemers) {
  if (removeRedeemers) return removeRedeemersOf(removed);
  const DomainTransactionID removedID = removed.TransactionID();
  const std::size_t outputCount = removed.Transaction()->Outputs.size();
  for (std::size_t i = 0; i < outputCount; ++i) {
    auto it =
        orphansByPreviousOutpoint_.find(DomainOutpoint{removedID, static_cast<std::uint32_t>(i)});
    if (it == orphansByPreviousOutpoint_.end()) continue;
    // Clears the inputs that spend any output of the removed transaction, not just output `i`. The
    // index stays as it is, since the orphan still spends the same outpoints and must be found
    // there when the transaction comes back.
    for (auto& input : it->second->Transaction()->Inputs) {
      if (input.PreviousOutpoint.TransactionID == removedID) input.UTXOEntry = nullptr;
    }
  }
  return errors::Ok();
}

errors::Result<void> orphansPool::expireOrphanTransactions() {
  QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore, mempool_.virtualDAAScore());
  const Config& config = mempool_.config();
  // A scan runs when the gap equals the interval. The age test below is strict: an orphan exactly
  // as old as its limit is kept.
  if (daaScore - lastExpireScan_ < config.OrphanExpireScanIntervalDAAScore) return errors::Ok();
  // Collected first: never erase from the map being walked.
  std::vector<DomainTransactionID> expired;
  for (const auto& [id, orphan] : allOrphans_) {
    if (orphan->IsHighPriority()) continue;
    if (daaScore - orphan->AddedAtDAAScore() > config.OrphanExpireIntervalDAAScore) {
      expired.push_back(id);
    }
  }
  // Orphans that spend an expired one are not taken along; they are judged by their own age.
  for (const auto& id : expired) QEL_RETURN_IF_ERROR(removeOrphan(id, false));
  lastExpireScan_ = daaScore;
  return errors::Ok();
}

std::pair<std::shared_ptr<orphansPool::DomainTransaction>, bool> orphansPool::getOrphanTransaction(
    const DomainTransactionID& id) const {
  auto it = allOrphans_.find(id);
  if (it == allOrphans_.end()) return {nullptr, false};
  return {std::make_shared<DomainTransaction>(it->second->Transaction()->Clone()), true};
}

std::vector<std::shared_ptr<orphansPool::DomainTransaction>> orphansPool::getAllOrphanTransactions()
    const {
  std::vector<std::shared_ptr<DomainTransaction>> all;
  all.reserve(allOrphans_.size());
  for (const auto& [id, orphan] : allOrphans_) {
    all.push_back(std::make_shared<DomainTransaction>(orphan->Transaction()->Clone()));
  }
  return all;
}

// One clone per orphan is shared by both maps. A script key holds a single transaction, so where
// several orphans use the same script the last one walked is kept, and the walk has no fixed
// order.
errors::Result<std::pair<model::ScriptPublicKeyStringToDomainTransaction,
                         model::ScriptPublicKeyStringToDomainTransaction>>
orphansPool::getOrphanTransactionsByAddresses() const {
  model::ScriptPublicKeyStringToDomainTransaction sending;
  model::ScriptPublicKeyStringToDomainTransaction receiving;
  receiving.reserve(allOrphans_.size());
  for (const auto& [id, orphan] : allOrphans_) {
    auto copy = std::make_shared<DomainTransaction>(orphan->Transaction()->Clone());
    for (const auto& input : copy->Inputs) {
      // The script being spent is known only from the entry, so a missing input adds nothing to
      // the sending map.
      if (input.UTXOEntry == nullptr) continue;
      sending[input.UTXOEntry->ScriptPublicKey().String()] = copy;
    }
    for (const auto& output : copy->Outputs) receiving[output.ScriptPublicKey.String()] = copy;
  }
  return std::pair{std::move(sending), std::move(receiving)};
}

}  // namespace domain::miningmanager::mempool
