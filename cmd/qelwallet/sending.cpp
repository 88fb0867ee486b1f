/*
 * Wraps two daemon calls and one report, handing back plain byte vectors and strings instead of
 * protobuf messages. Transactions pass through as opaque bytes that are neither parsed nor signed
 * here, so a caller has to sign what createUnsignedTransactions returns before giving it to
 * broadcastTransactions. A failed call comes back as an error made by callError, and nothing is
 * printed until the caller asks for it.
 */
#include "cmd/qelwallet/sending.h"

#include <iostream>

#include "cmd/qelwallet/config.h"

namespace cmd::qelwallet {

using util::errors::Result;

Result<std::vector<std::vector<std::uint8_t>>> createUnsignedTransactions(
    daemonConnection& daemon, const transactionRequest& request) {
  ::qelwalletd::CreateUnsignedTransactionsRequest call;
  call.set_address(request.toAddress);
  // With sendAll the amount is neither converted nor set, so a value that coinsToTeph would refuse
  // cannot fail the request.
  if (!request.sendAll) {
    QEL_ASSIGN_OR_RETURN(const std::uint64_t teph, coinsToTeph(request.sendAmount));
    call.set_amount(teph);
  }
  for (const auto& from : request.fromAddresses) call.add_from(from);
  call.set_useexistingchangeaddress(request.useExistingChangeAddress);
  call.set_issendall(request.sendAll);

  auto context = newCallContext();
  ::qelwalletd::CreateUnsignedTransactionsResponse response;
  const grpc::Status status =
      daemon.Client().CreateUnsignedTransactions(context.get(), call, &response);
  if (!status.ok()) return callError(status);
  std::vector<std::vector<std::uint8_t>> transactions;
  transactions.reserve(static_cast<std::size_t>(response.unsignedtransactions_size()));
  for (const auto& bytes : response.unsignedtransactions()) {
    transactions.emplace_back(bytes.begin(), bytes.end());
  }
  return transactions;
}

Result<std::vector<std::string>> broadcastTransactions(
    daemonConnection& daemon, const std::vector<std::vector<std::uint8_t>>& transactions,
    bool isDomain, std::chrono::system_clock::time_point deadline) {
  ::qelwalletd::BroadcastRequest call;
  call.set_isdomain(isDomain);
  for (const auto& bytes : transactions) {
    call.add_transactions(std::string(bytes.begin(), bytes.end()));
  }
  // Uses the caller's deadline instead of starting a new one, so that a broadcast can share one
  // time limit with the calls before it, as sweep does.
  auto context = contextWithDeadline(deadline);
  ::qelwalletd::BroadcastResponse response;
  const grpc::Status status = daemon.Client().Broadcast(context.get(), call, &response);
  if (!status.ok()) return callError(status);
  return std::vector<std::string>(response.txids().begin(), response.txids().end());
}

void printBroadcastResult(const std::vector<std::string>& ids) {
  std::cout << "Transactions were sent successfully\n"
            << "Transaction ID(s): \n";
  for (const auto& id : ids) std::cout << "\t" << id << "\n";
}

}  // namespace cmd::qelwallet
