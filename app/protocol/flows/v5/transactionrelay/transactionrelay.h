#pragma once

// Transactions between mempools: the peer's transaction inventories are
// fetched from it (once node-wide per transaction) and inserted into the
// mempool, and the peer's requests for transactions are answered from it.

#include <cstddef>
#include <memory>
#include <vector>

#include "app/protocol/common/common.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"

namespace domain {
class Domain;
}

namespace app::protocol::flowcontext {
class SharedRequestedTransactions;
}

namespace app::protocol::flows::v5::transactionrelay {

using infrastructure::network::netadapter::router::Route;
namespace externalapi = domain::consensus::model::externalapi;

// The most transaction IDs the relay flow keeps in inventories that came
// while it waited for transactions; a peer that sends more without waiting
// is flooding.
inline constexpr std::size_t kMaxQueuedTransactionIDs = 1048576;

class TransactionsRelayContext {
 public:
  virtual ~TransactionsRelayContext() = default;
  virtual domain::Domain* Domain() = 0;
  virtual util::errors::Result<void> EnqueueTransactionIDsForPropagation(
      const std::vector<externalapi::DomainTransactionID>& ids) = 0;
  virtual util::errors::Result<bool> IsNearlySynced() = 0;
  virtual void OnTransactionAddedToMempool() = 0;
  virtual flowcontext::SharedRequestedTransactions& GetSharedRequestedTransactions() = 0;
  virtual const common::Timing& Timing() const = 0;
};

// Reads the peer's transaction inventories, asks the peer for what the
// node neither has nor already fetches, and inserts what comes. Returns
// only with the error that ended it; no request entry outlives it.
util::errors::Result<void> HandleRelayedTransactions(TransactionsRelayContext& context,
                                                     const std::shared_ptr<Route>& incomingRoute,
                                                     const std::shared_ptr<Route>& outgoingRoute);

// Answers each requested ID with the transaction from the transaction pool,
// or with TransactionNotFound.
util::errors::Result<void> HandleRequestTransactions(TransactionsRelayContext& context,
                                                     const std::shared_ptr<Route>& incomingRoute,
                                                     const std::shared_ptr<Route>& outgoingRoute);

}  // namespace app::protocol::flows::v5::transactionrelay
