/*
 * Exchanges transactions with a peer in both directions: one loop fetches what the peer announces,
 * the other answers the peer's requests from the mempool. When fetching, an inventory is filtered
 * against the mempool and a shared set of requested IDs, and the remaining IDs are requested. The
 * answers are read in request order, validated, inserted and announced further. Inventories that
 * arrive between answers are queued for later. The shared set is visible to other flows, so IDs
 * entered there have to be removed however the exchange ends.
 */
#include "app/protocol/flows/v5/transactionrelay/transactionrelay.h"

#include <deque>
#include <utility>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"
#include "domain/miningmanager/mempool/errors.h"

namespace app::protocol::flows::v5::transactionrelay {

namespace {

namespace am = app::appmessage;
namespace mempool = domain::miningmanager::mempool;
namespace consensushashing = domain::consensus::utils::consensushashing;
using externalapi::DomainTransactionID;
using util::errors::Ok;
using util::errors::Result;

class handleRelayedTransactionsFlow {
 public:
  handleRelayedTransactionsFlow(TransactionsRelayContext& context,
                                std::shared_ptr<Route> incomingRoute,
                                std::shared_ptr<Route> outgoingRoute)
      : context_(context),
        incomingRoute_(std::move(incomingRoute)),
        outgoingRoute_(std::move(outgoingRoute)) {}

  Result<void> start() {
    for (;;) {
      QEL_ASSIGN_OR_RETURN(std::shared_ptr<const am::MsgInvTransaction> inv, readInv());
      QEL_ASSIGN_OR_RETURN(bool nearlySynced, context_.IsNearlySynced());
      // The inventory is dropped, not kept for later.
      if (!nearlySynced) continue;

      std::vector<DomainTransactionID> requested = txsToRequest(*inv);
      if (requested.empty()) continue;
      auto& shared = context_.GetSharedRequestedTransactions();
      auto sent = outgoingRoute_->Enqueue(am::NewMsgRequestTransactions(requested));
      if (!sent) {
        // No answer will come for these IDs. Left in the shared set, they would keep other flows
        // from requesting them.
        shared.RemoveMany(requested);
        return sent.error();
      }
      auto received = receiveTransactions(requested);
      // Runs before the result is examined, so that a failed exchange gives up its IDs as well.
      shared.RemoveMany(requested);
      QEL_RETURN_IF_ERROR(received);
    }
  }

 private:
  // Queued inventories come first, in order of arrival. Here, between exchanges, the wait on the
  // route has no timeout and a message other than an inventory is an error.
  Result<std::shared_ptr<const am::MsgInvTransaction>> readInv() {
    if (!invsQueue_.empty()) {
      auto inv = std::move(invsQueue_.front());
      invsQueue_.pop_front();
      queuedIDs_ -= inv->TxIDs.size();
      return inv;
    }
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute_->Dequeue());
    if (message->Command() != am::CmdInvTransaction) {
      return protocolerrors::Errorf(
          true, "unexpected %s message in the block relay flow while expecting an inv message",
          message->Command().String());
    }
    return std::static_pointer_cast<const am::MsgInvTransaction>(message);
  }

  // The IDs the mempool lacks and no flow requests yet, each now entered in
  // the shared set by this flow.
  std::vector<DomainTransactionID> txsToRequest(const am::MsgInvTransaction& inv) {
    auto& mining = context_.Domain()->MiningManager();
    auto& shared = context_.GetSharedRequestedTransactions();
    std::vector<DomainTransactionID> out;
    for (const auto& id : inv.TxIDs) {
      if (mining.GetTransaction(id, true, true).Found) continue;
      // True means that the ID was already in the set, through another flow or an earlier
      // duplicate. An inventory [a, a] thus requests a once.
      if (shared.AddIfNotExists(id)) continue;
      out.push_back(id);
    }
    return out;
  }

  // The next answer, queueing the inventories that come first.
  Result<am::MessagePtr> readAnswer() {
    for (;;) {
      // The wait starts anew for each message, queued inventories included.
      QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                           incomingRoute_->DequeueWithTimeout(context_.Timing().FlowWait));
      if (message->Command() != am::CmdInvTransaction) return message;
      auto inv = std::static_pointer_cast<const am::MsgInvTransaction>(message);
      // queuedIDs_ does not exceed the maximum, so the subtraction cannot wrap. With room for 10
      // more IDs, an inventory of 10 is queued and one of 11 ends the flow.
      if (inv->TxIDs.size() > kMaxQueuedTransactionIDs - queuedIDs_) {
        return protocolerrors::Errorf(false, "transaction relay queue exceeds %d IDs",
                                      kMaxQueuedTransactionIDs);
      }
      // Has to come before the move below, which leaves inv empty.
      queuedIDs_ += inv->TxIDs.size();
      invsQueue_.push_back(std::move(inv));
    }
  }

  // Expects one answer for each requested ID, in request order; an answer about a different ID
  // ends the flow.
  Result<void> receiveTransactions(const std::vector<DomainTransactionID>& requested) {
    auto& mining = context_.Domain()->MiningManager();
    for (const auto& expected : requested) {
      QEL_ASSIGN_OR_RETURN(am::MessagePtr message, readAnswer());
      if (message->Command() == am::CmdTransactionNotFound) {
        const auto& notFound = static_cast<const am::MsgTransactionNotFound&>(*message);
        if (notFound.ID != expected) {
          return protocolerrors::Errorf(true, "expected transaction %s, but got %s",
                                        expected.String(), notFound.ID.String());
        }
        continue;
      }
      auto tx = std::make_shared<externalapi::DomainTransaction>(
          am::MsgTxToDomainTransaction(static_cast<const am::MsgTx&>(*message)));
      // Computed from the received content, so the comparison covers the transaction itself.
      const DomainTransactionID id = consensushashing::TransactionID(*tx);
      if (id != expected) {
        return protocolerrors::Errorf(true, "expected transaction %s, but got %s",
                                      expected.String(), id.String());
      }
      auto accepted = mining.ValidateAndInsertTransaction(tx, false, true);
      if (!accepted) {
        const auto& err = accepted.error();
        // There are three outcomes. An error that is no rule error ends the flow as it is,
        // RejectInvalid ends it as a protocol error, and other rule errors skip just this
        // transaction.
        if (err.As<mempool::RuleError>() == nullptr) {
          return err.Wrapf("failed to process transaction %s", id.String());
        }
        const auto* txRuleError = err.As<mempool::TxRuleError>();
        if (txRuleError != nullptr && txRuleError->RejectCode == mempool::RejectInvalid) {
          return protocolerrors::Wrapf(true, err, "rejected transaction %s", id.String());
        }
        continue;
      }
      // The insertion returns a list, and the IDs of everything in it are passed on.
      QEL_RETURN_IF_ERROR(context_.EnqueueTransactionIDsForPropagation(
          consensushashing::TransactionIDs(*accepted)));
      context_.OnTransactionAddedToMempool();
    }
    return Ok();
  }

  TransactionsRelayContext& context_;
  const std::shared_ptr<Route> incomingRoute_;
  const std::shared_ptr<Route> outgoingRoute_;
  // Inventories that came while the flow waited for transactions, served
  // before the route is read again.
  std::deque<std::shared_ptr<const am::MsgInvTransaction>> invsQueue_;
  // The sum of the TxIDs sizes in invsQueue_; pushing and popping must both keep it up to date.
  std::size_t queuedIDs_ = 0;
};

}  // namespace

Result<void> HandleRelayedTransactions(TransactionsRelayContext& context,
                                       const std::shared_ptr<Route>& incomingRoute,
                                       const std::shared_ptr<Route>& outgoingRoute) {
  handleRelayedTransactionsFlow flow(context, incomingRoute, outgoingRoute);
  return flow.start();
}

// Sends one message for each ID, in request order, which is the sequence that receiveTransactions
// expects as the requesting side.
Result<void> HandleRequestTransactions(TransactionsRelayContext& context,
                                       const std::shared_ptr<Route>& incomingRoute,
                                       const std::shared_ptr<Route>& outgoingRoute) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    const auto& request = static_cast<const am::MsgRequestTransactions&>(*message);
    auto& mining = context.Domain()->MiningManager();
    for (const auto& id : request.IDs) {
      auto found = mining.GetTransaction(id, true, false);
      // A hit that carries no transaction is answered as not found, so the ID still gets its
      // reply.
      if (found.Found && found.Transaction) {
        QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(
            std::make_shared<am::MsgTx>(am::DomainTransactionToMsgTx(*found.Transaction))));
      } else {
        QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgTransactionNotFound(id)));
      }
    }
  }
}

}  // namespace app::protocol::flows::v5::transactionrelay
