// The handlers that answer from the index of UTXOs by address:
// GetUTXOsByAddresses, GetBalanceByAddress, GetBalancesByAddresses and
// GetCoinSupply. The index takes its own lock inside each call and nothing
// is held between calls, so the addresses of one request may be read from
// consecutive states of the index while blocks are added.

#include "app/rpc/rpchandlers/utxoindex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/appmessage/rpc_messages.h"
#include "app/rpc/rpccontext/notificationmanager.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/miningmanager/mempool/check_transaction_standard.h"
#include "domain/utxoindex/utxoindex.h"
#include "util/address.h"

namespace app::rpc::rpchandlers {

namespace {

namespace txscript = domain::consensus::utils::txscript;

// Turns a refusal into a reply of the command's own type. Used for what the client can be told,
// such as a bad address or an absent index; failures of the index leave the handlers through
// QEL_ASSIGN_OR_RETURN instead.
template <typename Response>
HandlerResult refuse(appmessage::RPCError error) {
  auto response = std::make_shared<Response>();
  response->Error = std::move(error);
  return appmessage::MessagePtr(std::move(response));
}

// A balance, or what the client did wrong, or a failure of the index.
using balanceOrRefusal = std::variant<std::uint64_t, appmessage::RPCError>;
using balanceResult = util::errors::Result<balanceOrRefusal>;

// Has three outcomes on two levels: a failure of the index is the error of the outer Result, a
// client's mistake is an RPCError within a successful Result, and otherwise the variant holds the
// sum. Callers must have checked that context.UTXOIndex is not null, as it is dereferenced here
// unchecked.
balanceResult getBalanceByAddress(rpccontext::Context& context, const std::string& text) {
  // Decoded against the address prefix of the network this node runs.
  auto address = util::DecodeAddress(text, context.Config.NetParams().Prefix);
  if (!address) {
    return balanceOrRefusal(
        appmessage::RPCErrorf("Couldn't decode address '%s': %s", text, address.error().Message()));
  }
  // The index is asked by script and not by address text, so the address is first turned into the
  // script that pays to it.
  auto script = txscript::PayToAddrScript(address->get());
  if (!script) {
    return balanceOrRefusal(appmessage::RPCErrorf(
        "Could not create a scriptPublicKey for address '%s': %s", text, script.error().Message()));
  }
  QEL_ASSIGN_OR_RETURN(const auto utxos, context.UTXOIndex->UTXOs(*script));
  // An address without unspent outputs ends with 0, which is a valid answer and not a refusal.
  std::uint64_t balance = 0;
  for (const auto& [outpoint, entry] : utxos) {
    // A pair without an entry is passed over: amounts of 5 and 7 with an empty pair between them
    // give 12.
    if (entry) balance += entry->Amount();
  }
  return balanceOrRefusal(balance);
}

}  // namespace

// Answers with one flat list, in the order of the requested addresses. It is all or nothing: the
// first address that cannot be decoded or turned into a script refuses the whole request, and the
// entries gathered so far are dropped. An address named twice is looked up twice and its outputs
// appear twice.
HandlerResult HandleGetUTXOsByAddresses(rpccontext::Context& context,
                                        const std::shared_ptr<router::Router>&,
                                        const appmessage::MessagePtr& request) {
  using Response = appmessage::GetUTXOsByAddressesResponseMessage;
  // Checked before the request is read, so without the index even a malformed address gets this
  // answer.
  if (!context.UTXOIndex) return refuse<Response>({kUTXOIndexUnavailable});
  // The cast is unchecked: the caller must pass a request of exactly this command.
  const auto& req = static_cast<const appmessage::GetUTXOsByAddressesRequestMessage&>(*request);
  const auto& params = context.Config.NetParams();
  std::vector<appmessage::UTXOsByAddressesEntry> entries;
  for (const auto& text : req.Addresses) {
    auto address = util::DecodeAddress(text, params.Prefix);
    if (!address) {
      return refuse<Response>(appmessage::RPCErrorf("Could not decode address '%s': %s", text,
                                                    address.error().Message()));
    }
    auto script = txscript::PayToAddrScript(address->get());
    if (!script) {
      return refuse<Response>(
          appmessage::RPCErrorf("Could not create a scriptPublicKey for address '%s': %s", text,
                                script.error().Message()));
    }
    QEL_ASSIGN_OR_RETURN(const auto utxos, context.UTXOIndex->UTXOs(*script));
    // The address goes along as the client wrote it, not encoded anew from the decoded form.
    auto converted =
        rpccontext::ConvertUTXOOutpointEntryPairsToUTXOsByAddressesEntries(text, utxos);
    // Moved and not copied, since converted is discarded at the end of each pass.
    entries.insert(entries.end(), std::make_move_iterator(converted.begin()),
                   std::make_move_iterator(converted.end()));
  }
  return appmessage::MessagePtr(
      appmessage::NewGetUTXOsByAddressesResponseMessage(std::move(entries)));
}

HandlerResult HandleGetBalanceByAddress(rpccontext::Context& context,
                                        const std::shared_ptr<router::Router>&,
                                        const appmessage::MessagePtr& request) {
  using Response = appmessage::GetBalanceByAddressResponseMessage;
  if (!context.UTXOIndex) return refuse<Response>({kUTXOIndexUnavailable});
  const auto& req = static_cast<const appmessage::GetBalanceByAddressRequestMessage&>(*request);
  // A failure of the index returns from the handler here; past this line the variant holds either
  // a refusal or a balance.
  QEL_ASSIGN_OR_RETURN(auto balance, getBalanceByAddress(context, req.Address));
  // The variant is not const, so the error can be moved out of it into the response.
  if (auto* error = std::get_if<appmessage::RPCError>(&balance)) {
    return refuse<Response>(std::move(*error));
  }
  return appmessage::MessagePtr(
      appmessage::NewGetBalanceByAddressResponse(std::get<std::uint64_t>(balance)));
}

// Runs the single-address lookup once per address and keeps the request's order, zero balances
// included. One refused address refuses the whole request, without the balances already found.
HandlerResult HandleGetBalancesByAddresses(rpccontext::Context& context,
                                           const std::shared_ptr<router::Router>&,
                                           const appmessage::MessagePtr& request) {
  using Response = appmessage::GetBalancesByAddressesResponseMessage;
  if (!context.UTXOIndex) return refuse<Response>({kUTXOIndexUnavailable});
  const auto& req = static_cast<const appmessage::GetBalancesByAddressesRequestMessage&>(*request);
  std::vector<appmessage::BalancesByAddressesEntry> entries;
  // A successful answer has exactly one entry per requested address, repeated ones included, so
  // the vector never grows again.
  entries.reserve(req.Addresses.size());
  for (const auto& text : req.Addresses) {
    QEL_ASSIGN_OR_RETURN(auto balance, getBalanceByAddress(context, text));
    if (auto* error = std::get_if<appmessage::RPCError>(&balance)) {
      return refuse<Response>(std::move(*error));
    }
    entries.push_back({text, std::get<std::uint64_t>(balance)});
  }
  return appmessage::MessagePtr(appmessage::NewGetBalancesByAddressesResponse(std::move(entries)));
}

// Takes nothing from the request. The circulating amount is read from the index, which is why this
// command needs it too.
HandlerResult HandleGetCoinSupply(rpccontext::Context& context,
                                  const std::shared_ptr<router::Router>&,
                                  const appmessage::MessagePtr&) {
  using Response = appmessage::GetCoinSupplyResponseMessage;
  if (!context.UTXOIndex) return refuse<Response>({kUTXOIndexUnavailable});
  QEL_ASSIGN_OR_RETURN(const std::uint64_t circulating,
                       context.UTXOIndex->GetCirculatingTephSupply());
  // The maximum is a constant shared with the mempool's rules, not a figure from the index; it
  // goes first, the circulating amount second.
  return appmessage::MessagePtr(appmessage::NewGetCoinSupplyResponseMessage(
      domain::miningmanager::mempool::maxTeph, circulating));
}

}  // namespace app::rpc::rpchandlers
