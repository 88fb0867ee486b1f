#include "domain/miningmanager/mempool/new_block_handling.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/miningmanager/mempool/check_transaction_standard.h"
#include "domain/miningmanager/mempool/errors.h"
#include "domain/miningmanager/mempool/log.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"
#include "domain/miningmanager/mempool/validate_and_insert_transaction.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;
namespace consensushashing = consensus::utils::consensushashing;
using TxPtr = std::shared_ptr<DomainTransaction>;

namespace {

// Pool transactions spending an outpoint the block's transaction spends go
// with all their descendants: none of them can be mined any more.
errors::Result<void> removeDoubleSpends(MempoolState& mempool, const DomainTransaction& tx) {
  for (const auto& input : tx.Inputs) {
    const auto& spent = mempool.utxoSet().transactionByPreviousOutpoint();
    auto it = spent.find(input.PreviousOutpoint);
    if (it == spent.end()) continue;
    const DomainTransactionID spender = it->second->TransactionID();
    QEL_RETURN_IF_ERROR(mempool.removeTransaction(spender, true));
  }
  return errors::Ok();
}

// Whether the transaction is still valid; one that is not (an outpoint it
// spends is gone, or a rule it met when it came no longer holds after a
// reorganisation: a coinbase input immature again, a lock time no longer
// final) leaves the pool alone, its children staying. Only a failure that is
// not the transaction's (a store read) fails the call.
errors::Result<bool> revalidateTransaction(MempoolState& mempool,
                                           const model::MempoolTransaction& record) {
  DomainTransaction& tx = *record.Transaction();
  for (auto& input : tx.Inputs) input.UTXOEntry.reset();
  const auto parents = mempool.pool().getParentTransactionsInPool(tx);
  auto missing = fillInputsAndGetMissingParents(mempool, tx, parents);
  if (!missing.has_value()) {
    if (missing.error().As<RuleError>() == nullptr) return missing.error();
    Log().Debugf("Removing transaction %s, it failed revalidation: %s", record.TransactionID(),
                 missing.error().Message());
  } else if (missing->empty()) {
    return true;
  } else {
    Log().Debugf("Removing transaction %s, it failed revalidation", record.TransactionID());
  }
  QEL_RETURN_IF_ERROR(mempool.removeTransaction(record.TransactionID(), false));
  return false;
}

bool spendsCoinbase(const DomainTransaction& tx) {
  for (const auto& input : tx.Inputs) {
    if (input.UTXOEntry != nullptr && input.UTXOEntry->IsCoinbase()) return true;
  }
  return false;
}

std::uint64_t newestInputDAAScore(const DomainTransaction& tx) {
  std::uint64_t newest = 0;
  for (const auto& input : tx.Inputs) {
    if (input.UTXOEntry != nullptr) newest = std::max(newest, input.UTXOEntry->BlockDAAScore());
  }
  return newest;
}

}  // namespace

errors::Result<std::vector<TxPtr>> handleNewBlockTransactions(
    MempoolState& mempool, const std::vector<TxPtr>& blockTransactions) {
  std::vector<TxPtr> unorphaned;
  for (std::size_t i = 1; i < blockTransactions.size(); ++i) {
    const DomainTransaction& tx = *blockTransactions[i];
    const DomainTransactionID id = consensushashing::TransactionID(tx);
    // A mined orphan leaves alone: the orphans that waited for it can now be
    // unorphaned below instead of being thrown away with it.
    if (mempool.orphans().allOrphans().count(id) != 0) {
      QEL_RETURN_IF_ERROR(mempool.orphans().removeOrphan(id, false));
    } else {
      QEL_RETURN_IF_ERROR(mempool.removeTransaction(id, false));
    }
    QEL_RETURN_IF_ERROR(removeDoubleSpends(mempool, tx));
    QEL_RETURN_IF_ERROR(mempool.orphans().removeOrphan(id, false));
    QEL_ASSIGN_OR_RETURN(auto fromOrphans,
                         mempool.orphans().processOrphansAfterAcceptedTransaction(tx));
    for (auto& t : fromOrphans) unorphaned.push_back(std::move(t));
  }
  QEL_RETURN_IF_ERROR(mempool.orphans().expireOrphanTransactions());
  QEL_RETURN_IF_ERROR(mempool.pool().expireOldTransactions());
  return unorphaned;
}

errors::Result<std::vector<TxPtr>> revalidateHighPriorityTransactions(MempoolState& mempool) {
  infrastructure::logger::ScopedExecutionTime timing(Log(), "revalidateHighPriorityTransactions");

  struct txNode {
    std::unordered_set<DomainTransactionID> children;
    std::size_t nonVisitedParents = 0;
    std::shared_ptr<model::MempoolTransaction> tx;
    bool visited = false;
  };
  const auto& highPriority = mempool.pool().highPriorityTransactions();
  std::unordered_map<DomainTransactionID, txNode> nodes;
  std::deque<DomainTransactionID> queue;
  for (const auto& [id, record] : highPriority) {
    nodes[id].tx = record;
    std::unordered_set<DomainTransactionID> parents;
    for (const auto& input : record->Transaction()->Inputs) {
      const DomainTransactionID& parentID = input.PreviousOutpoint.TransactionID;
      if (parentID == id || highPriority.count(parentID) == 0) continue;
      parents.insert(parentID);
    }
    for (const auto& parentID : parents) nodes[parentID].children.insert(id);
    nodes[id].nonVisitedParents = parents.size();
    if (parents.empty()) queue.push_back(id);
  }

  std::vector<TxPtr> valid;
  while (!queue.empty()) {
    const DomainTransactionID id = queue.front();
    queue.pop_front();
    txNode& node = nodes[id];
    if (node.visited) continue;
    node.visited = true;
    bool isValid = false;
    // Every node is still pooled here (a failed one leaves alone), but a
    // record no longer in the pool is never revalidated into it.
    if (mempool.pool().contains(*node.tx)) {
      QEL_ASSIGN_OR_RETURN(isValid, revalidateTransaction(mempool, *node.tx));
    }
    for (const auto& childID : node.children) {
      txNode& child = nodes[childID];
      if (child.nonVisitedParents > 0 && --child.nonVisitedParents == 0) {
        queue.push_back(childID);
      }
    }
    if (isValid)
      valid.push_back(std::make_shared<DomainTransaction>(node.tx->Transaction()->Clone()));
  }
  return valid;
}

std::vector<TxPtr> blockCandidateTransactions(const MempoolState& mempool) {
  using int128 = __int128;
  std::vector<TxPtr> ready = mempool.pool().allReadyTransactions();
  std::vector<TxPtr> candidates;
  candidates.reserve(ready.size());
  TxPtr spamSlot;
  std::uint64_t spamSlotNewestInput = 0;
  for (auto& tx : ready) {
    if (tx->Outputs.size() <= tx->Inputs.size() || spendsCoinbase(*tx)) {
      candidates.push_back(std::move(tx));
      continue;
    }
    const int128 extraOutputs =
        static_cast<int128>(tx->Outputs.size()) - static_cast<int128>(tx->Inputs.size());
    const int128 threshold = extraOutputs * static_cast<int128>(tephPerCoin);
    const int128 fee = static_cast<int128>(tx->Fee);
    if (extraOutputs > 2 && fee < threshold) {
      Log().Debugf("Filtered spam tx %s", consensushashing::TransactionID(*tx));
      continue;
    }
    if (fee > threshold) {
      candidates.push_back(std::move(tx));
      continue;
    }
    // Pays no more than a coin per extra output: one such transaction per
    // template, the one whose inputs have waited longest.
    const std::uint64_t newest = newestInputDAAScore(*tx);
    if (!spamSlot || newest < spamSlotNewestInput) {
      spamSlot = std::move(tx);
      spamSlotNewestInput = newest;
    }
  }
  if (spamSlot) {
    Log().Debugf("Adding spam tx candidate %s", consensushashing::TransactionID(*spamSlot));
    candidates.push_back(std::move(spamSlot));
  }
  return candidates;
}

errors::Result<void> removeInvalidTransactions(
    MempoolState& mempool, const consensus::ruleerrors::ErrInvalidTransactionsInNewBlock& err) {
  for (const auto& invalid : err.InvalidTransactions) {
    const bool onlyMissingOutpoints =
        invalid.Error.As<consensus::ruleerrors::ErrMissingTxOut>() != nullptr;
    QEL_RETURN_IF_ERROR(mempool.removeTransaction(
        consensushashing::TransactionID(*invalid.Transaction), !onlyMissingOutpoints));
  }
  return errors::Ok();
}

}  // namespace domain::miningmanager::mempool
