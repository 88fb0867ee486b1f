// The handlers that show the mempool: GetMempoolEntry, GetMempoolEntries
// and GetMempoolEntriesByAddresses. The transaction pool is searched unless
// the request filters it out, the orphan pool only when the request asks
// for it. The mempool's read lock is held only inside each mining manager
// call.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "app/rpc/rpccontext/verbosedata.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/domain.h"
#include "util/address.h"

namespace app::rpc::rpchandlers {

namespace {

namespace externalapi = domain::consensus::model::externalapi;
namespace txscript = domain::consensus::utils::txscript;

// Builds an answer that carries only an error. The HandlerResult itself succeeds and the text
// travels in the Error field, so the client gets a normal response of the type it waits for. The
// QEL macros in the handlers are the other way out: they return a failed HandlerResult in place of
// a response. Response must be default-constructible and have an Error that takes an RPCError.
template <typename Response>
HandlerResult refuse(appmessage::RPCError error) {
  auto response = std::make_shared<Response>();
  response->Error = std::move(error);
  return appmessage::MessagePtr(std::move(response));
}

// The transaction in RPC form with its verbose data (no block: it is not in
// one yet).
util::errors::Result<appmessage::MempoolEntry> mempoolEntry(
    rpccontext::Context& context, const externalapi::DomainTransaction& tx, bool isOrphan) {
  appmessage::MempoolEntry entry;
  entry.Fee = tx.Fee;
  entry.IsOrphan = isOrphan;
  entry.Transaction = appmessage::DomainTransactionToRPCTransaction(tx);
  // The verbose data is written into entry.Transaction, so the conversion above has to come first.
  // A failure here drops the half-filled entry and goes to the handler, which passes it on as its
  // own error.
  QEL_RETURN_IF_ERROR(
      rpccontext::PopulateTransactionWithVerboseData(context, entry.Transaction, nullptr));
  return entry;
}

}  // namespace

// Looks up one transaction by ID. An ID that does not parse and a transaction that is not found
// are both refusals in the response.
HandlerResult HandleGetMempoolEntry(rpccontext::Context& context,
                                    const std::shared_ptr<router::Router>&,
                                    const appmessage::MessagePtr& request) {
  // The cast is unchecked, so this handler must be registered for this request type alone. The
  // other handlers that read their request depend on the same rule.
  const auto& req = static_cast<const appmessage::GetMempoolEntryRequestMessage&>(*request);
  using Response = appmessage::GetMempoolEntryResponseMessage;
  auto id = externalapi::NewDomainHashFromString(req.TxID);
  if (!id) {
    return refuse<Response>(
        appmessage::RPCErrorf("Transaction ID could not be parsed: %s", id.error().Message()));
  }
  // FilterTransactionPool is negated because it excludes the pool, while IncludeOrphanPool is
  // passed as it is. With both false only the transaction pool is searched. With the filter true
  // and orphans false neither pool is, and the lookup can only end in the refusal below.
  const auto found = context.Domain->MiningManager().GetTransaction(
      externalapi::DomainTransactionID(*id), !req.FilterTransactionPool, req.IncludeOrphanPool);
  // The pointer is tested along with the flag because it is dereferenced just below.
  if (!found.Found || !found.Transaction) {
    return refuse<Response>(appmessage::RPCErrorf("Transaction %s was not found", id->String()));
  }
  QEL_ASSIGN_OR_RETURN(auto entry, mempoolEntry(context, *found.Transaction, found.IsOrphan));
  // Moving entry.Transaction in the same call that reads Fee and IsOrphan is sound in whatever
  // order the arguments are evaluated, since the move touches that one member only.
  return appmessage::MessagePtr(appmessage::NewGetMempoolEntryResponseMessage(
      entry.Fee, std::move(entry.Transaction), entry.IsOrphan));
}

// Lists the chosen pools in full, pool transactions first and orphans after them. Empty or
// excluded pools give an empty list, not an error.
HandlerResult HandleGetMempoolEntries(rpccontext::Context& context,
                                      const std::shared_ptr<router::Router>&,
                                      const appmessage::MessagePtr& request) {
  const auto& req = static_cast<const appmessage::GetMempoolEntriesRequestMessage&>(*request);
  const auto all = context.Domain->MiningManager().AllTransactions(!req.FilterTransactionPool,
                                                                   req.IncludeOrphanPool);
  std::vector<appmessage::MempoolEntry> entries;
  entries.reserve(all.TransactionPoolTransactions.size() + all.OrphanPoolTransactions.size());
  for (const auto& tx : all.TransactionPoolTransactions) {
    // One entry that cannot be filled ends the whole call, so a client never gets a partial list
    // that looks complete.
    QEL_ASSIGN_OR_RETURN(auto entry, mempoolEntry(context, *tx, false));
    entries.push_back(std::move(entry));
  }
  for (const auto& tx : all.OrphanPoolTransactions) {
    // The pools come back as separate lists, and the list a transaction came from is what decides
    // its orphan flag.
    QEL_ASSIGN_OR_RETURN(auto entry, mempoolEntry(context, *tx, true));
    entries.push_back(std::move(entry));
  }
  return appmessage::MessagePtr(
      appmessage::NewGetMempoolEntriesResponseMessage(std::move(entries)));
}

// Groups mempool transactions under the addresses asked for. The pools are queried once, before
// the loop, and each address is then looked up in that one result by its script.
HandlerResult HandleGetMempoolEntriesByAddresses(rpccontext::Context& context,
                                                 const std::shared_ptr<router::Router>&,
                                                 const appmessage::MessagePtr& request) {
  const auto& req =
      static_cast<const appmessage::GetMempoolEntriesByAddressesRequestMessage&>(*request);
  using Response = appmessage::GetMempoolEntriesByAddressesResponseMessage;
  const auto& params = context.Config.NetParams();
  QEL_ASSIGN_OR_RETURN(const auto byAddress,
                       context.Domain->MiningManager().GetTransactionsByAddresses(
                           !req.FilterTransactionPool, req.IncludeOrphanPool));

  std::vector<appmessage::MempoolEntryByAddress> entries;
  // Entries follow the order of the request, and an address given twice is listed twice. The first
  // address that cannot be decoded or turned into a script refuses the whole request, and the
  // entries gathered so far are dropped.
  for (const auto& text : req.Addresses) {
    auto address = util::DecodeAddress(text, params.Prefix);
    if (!address) {
      return refuse<Response>(appmessage::RPCErrorf("Could not decode address '%s': %s", text,
                                                    address.error().Message()));
    }
    auto script = txscript::PayToAddrScript(address->get());
    if (!script) {
      return refuse<Response>(
          appmessage::RPCErrorf("Could not extract scriptPublicKey from address '%s': %s", text,
                                script.error().Message()));
    }
    // The maps are searched by the script's string form, not by the address text, so both sides
    // must build that string in the same way.
    const std::string key = script->String();

    appmessage::MempoolEntryByAddress byThisAddress;
    // Each map holds at most one transaction per script, so an address
    // lists at most one pool and one orphan transaction per direction.
    const auto collect =
        [&](const auto& map, bool isOrphan,
            std::vector<appmessage::MempoolEntry>& into) -> util::errors::Result<void> {
      auto it = map.find(key);
      // Finding nothing is a success that leaves the list as it was. Only a failure to build the
      // entry is an error.
      if (it == map.end() || !it->second) return util::errors::Ok();
      QEL_ASSIGN_OR_RETURN(auto entry, mempoolEntry(context, *it->second, isOrphan));
      into.push_back(std::move(entry));
      return util::errors::Ok();
    };
    // The order of these calls is the order in the answer: the pool transaction comes before the
    // orphan in each direction. A transaction found in both a sending and a receiving map is
    // listed under both.
    QEL_RETURN_IF_ERROR(collect(byAddress.SendingInTransactionPool, false, byThisAddress.Sending));
    QEL_RETURN_IF_ERROR(collect(byAddress.SendingInOrphanPool, true, byThisAddress.Sending));
    QEL_RETURN_IF_ERROR(
        collect(byAddress.ReceivingInTransactionPool, false, byThisAddress.Receiving));
    QEL_RETURN_IF_ERROR(collect(byAddress.ReceivingInOrphanPool, true, byThisAddress.Receiving));
    // An address without transactions is left out, so three requested addresses may give one
    // entry. Clients have to match results by the Address field and not by position.
    if (byThisAddress.Sending.empty() && byThisAddress.Receiving.empty()) continue;
    // The address is written back from its decoded form, not copied from the request text.
    byThisAddress.Address = (*address)->String();
    entries.push_back(std::move(byThisAddress));
  }
  return appmessage::MessagePtr(
      appmessage::NewGetMempoolEntriesByAddressesResponseMessage(std::move(entries)));
}

}  // namespace app::rpc::rpchandlers
