// Transactions submitted over RPC and the announcement of what entered the
// mempool.

#include <utility>
#include <vector>

#include "app/protocol/flowcontext/flowcontext.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"

namespace app::protocol::flowcontext {

// Submits a transaction to the mining manager and queues the IDs of the transactions it reports
// accepted for propagation, in one call. A rejection returns early, before anything is queued. The
// IDs are computed from the returned list, since the submitted pointer has been moved away by
// then.
util::errors::Result<void> FlowContext::AddTransaction(
    std::shared_ptr<externalapi::DomainTransaction> tx, bool allowOrphan) {
  QEL_ASSIGN_OR_RETURN(auto accepted, domain_->MiningManager().ValidateAndInsertTransaction(
                                          std::move(tx), true, allowOrphan));
  std::vector<externalapi::DomainTransactionID> ids;
  ids.reserve(accepted.size());
  for (const auto& acceptedTx : accepted) {
    ids.push_back(domain::consensus::utils::consensushashing::TransactionID(*acceptedTx));
  }
  return EnqueueTransactionIDsForPropagation(ids);
}

util::errors::Result<void> FlowContext::EnqueueTransactionIDsForPropagation(
    const std::vector<externalapi::DomainTransactionID>& ids) {
  return transactionIDPropagation_.Enqueue(ids);
}

void FlowContext::OnTransactionAddedToMempool() {
  // The handler is optional; with none set the event is dropped.
  if (onTransactionAddedToMempoolHandler_) onTransactionAddedToMempoolHandler_();
}

}  // namespace app::protocol::flowcontext
