#include "domain/miningmanager/mempool/validate_and_insert_transaction.h"

#include <limits>
#include <utility>

#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/miningmanager/mempool/check_transaction_standard.h"
#include "domain/miningmanager/mempool/errors.h"
#include "domain/miningmanager/mempool/log.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;
namespace consensushashing = consensus::utils::consensushashing;

namespace {

// The DAA score of an entry made from an output the DAG has not accepted.
constexpr std::uint64_t kUnacceptedDAAScore = std::numeric_limits<std::uint64_t>::max();

}  // namespace

errors::Result<std::vector<DomainOutpoint>> fillInputsAndGetMissingParents(
    MempoolState& mempool, DomainTransaction& transaction,
    const model::IDToTransactionMap& parentsInPool) {
  for (auto& input : transaction.Inputs) {
    auto parent = parentsInPool.find(input.PreviousOutpoint.TransactionID);
    if (parent == parentsInPool.end()) continue;
    const auto& outputs = parent->second->Transaction()->Outputs;
    // No such output: left without an entry, so the consensus reports it
    // missing rather than the entry being read from past the parent's end.
    if (input.PreviousOutpoint.Index >= outputs.size()) continue;
    const auto& output = outputs[input.PreviousOutpoint.Index];
    input.UTXOEntry = consensus::utils::utxo::NewUTXOEntry(output.Value, output.ScriptPublicKey,
                                                           false, kUnacceptedDAAScore);
  }
  auto validated = mempool.validateTransactionWithConsensus(transaction);
  if (validated.has_value()) return std::vector<DomainOutpoint>{};
  const auto* missing = validated.error().As<consensus::ruleerrors::ErrMissingTxOut>();
  // An empty list would read as "nothing missing" with inputs still unfilled.
  if (missing != nullptr && !missing->MissingOutpoints.empty()) return missing->MissingOutpoints;
  return mapConsensusTransactionError(validated.error());
}

errors::Result<std::vector<std::shared_ptr<DomainTransaction>>> validateAndInsertTransaction(
    MempoolState& mempool, std::shared_ptr<DomainTransaction> transaction, bool isHighPriority,
    bool allowOrphan) {
  const DomainTransactionID id = consensushashing::TransactionID(*transaction);
  infrastructure::logger::ScopedExecutionTime timing(
      Log(), errors::Sprintf("validateAndInsertTransaction %s", id.String()));

  // Entries are the mempool's and the consensus' to fill: one that came with
  // the transaction would be trusted by the consensus in place of the UTXO
  // set.
  for (auto& input : transaction->Inputs) input.UTXOEntry.reset();

  mempool.populateMass(*transaction);

  if (mempool.pool().allTransactions().count(id) != 0) {
    return transactionRuleError(
        RejectDuplicate, errors::Sprintf("transaction %s is already in the mempool", id.String()));
  }
  const Config& config = mempool.config();
  if (!config.AcceptNonStandard) {
    auto standard = checkTransactionStandardInIsolation(*transaction, config);
    if (!standard.has_value()) {
      auto [code, found] = extractRejectCode(standard.error());
      return transactionRuleError(found ? code : RejectNonstandard,
                                  errors::Sprintf("transaction %s is not standard: %s", id.String(),
                                                  standard.error().Message()));
    }
  }
  QEL_RETURN_IF_ERROR(mempool.utxoSet().checkDoubleSpends(*transaction));

  model::IDToTransactionMap parents = mempool.pool().getParentTransactionsInPool(*transaction);
  QEL_ASSIGN_OR_RETURN(const std::vector<DomainOutpoint> missing,
                       fillInputsAndGetMissingParents(mempool, *transaction, parents));
  if (!missing.empty()) {
    if (!allowOrphan) {
      return transactionRuleError(
          RejectBadOrphan,
          errors::Sprintf("Transaction %s is an orphan, where allowOrphan = false", id.String()));
    }
    QEL_RETURN_IF_ERROR(mempool.orphans().maybeAddOrphan(std::move(transaction), isHighPriority));
    return std::vector<std::shared_ptr<DomainTransaction>>{};
  }

  QEL_RETURN_IF_ERROR(mempool.validateTransactionInContext(*transaction));

  QEL_RETURN_IF_ERROR(
      mempool.pool().addTransaction(transaction, std::move(parents), isHighPriority));
  // An orphan copy of this ID (it came again while its orphan waited) would
  // put the ID in both pools: mining it would then take this one's valid
  // children as double spends, and unorphaning the copy would enter the ID
  // twice into the fee order. Its redeemers stay to be unorphaned below.
  QEL_RETURN_IF_ERROR(mempool.orphans().removeOrphan(id, false));

  QEL_ASSIGN_OR_RETURN(auto unorphaned,
                       mempool.orphans().processOrphansAfterAcceptedTransaction(*transaction));

  std::vector<std::shared_ptr<DomainTransaction>> accepted;
  accepted.reserve(1 + unorphaned.size());
  accepted.push_back(std::make_shared<DomainTransaction>(transaction->Clone()));
  for (auto& tx : unorphaned) accepted.push_back(std::move(tx));

  QEL_RETURN_IF_ERROR(mempool.pool().limitTransactionCount());
  return accepted;
}

}  // namespace domain::miningmanager::mempool
