// The commands that only talk to the daemon.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/qelwallet/commands.h"
#include "cmd/qelwallet/daemon_calls.h"
#include "cmd/qelwallet/sending.h"
#include "cmd/qelwallet/transactions_hex.h"
#include "cmd/qelwallet/utils/format.h"

namespace cmd::qelwallet {

using util::errors::Result;
using util::errors::Sprintf;

// Prints the wallet's total, and with Verbose a row for each address before it. Both forms come
// from the same single response, so the rows and the total belong to one answer.
Result<void> balance(const balanceConfig& cfg) {
  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  auto context = newCallContext();
  ::qelwalletd::GetBalanceResponse response;
  const grpc::Status status =
      daemon->Client().GetBalance(context.get(), ::qelwalletd::GetBalanceRequest{}, &response);
  // The response is read only past this point, since a failed call need not have filled it.
  if (!status.ok()) return callError(status);

  // As wide as the header below: columns of 78 and 22, then the 7 letters of "Pending", make 107.
  const std::string dashes(107, '-');
  std::string suffix;
  if (cfg.Verbose) {
    // The header and the separators go to standard error, so that output
    // sent to a file holds only the rows and the total.
    std::cerr << Sprintf("%-78s%-22s%s\n", "Address", "Available", "Pending") << dashes << "\n";
    for (const auto& entry : response.addressbalances()) {
      std::cout << entry.address() << " " << utils::FormatQum(entry.available()) << " "
                << utils::FormatQum(entry.pending()) << "\n";
    }
    // No newline follows the spaces, so on a terminal the total lands on this same line, indented,
    // while redirected output gets it unindented. Writing to cerr flushes cout first, as the two
    // are tied, which keeps the rows above the dashes.
    std::cerr << dashes << "\n" << std::string(49, ' ');
  } else if (response.pending() > 0) {
    // Set only without Verbose, where no column header says what the second amount is. With
    // nothing pending the line still prints both amounts, but no suffix.
    suffix = " (pending)";
  }
  std::cout << Sprintf("Total balance, QEL %s %s%s\n", utils::FormatQum(response.available()),
                       utils::FormatQum(response.pending()), suffix);
  return util::errors::Ok();
}

// Prints the count, then one address to a line. An empty list still gives "Addresses (0):" and the
// note.
Result<void> showAddresses(const showAddressesConfig& cfg) {
  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  auto context = newCallContext();
  ::qelwalletd::ShowAddressesResponse response;
  const grpc::Status status = daemon->Client().ShowAddresses(
      context.get(), ::qelwalletd::ShowAddressesRequest{}, &response);
  if (!status.ok()) return callError(status);
  std::cout << Sprintf("Addresses (%d):\n", response.address_size());
  for (const auto& address : response.address()) std::cout << address << "\n";
  std::cout << "\nNote: the above are only addresses that were manually created by the "
               "'new-address' command. If you want to see a list of all addresses, including "
               "change addresses, that have a positive balance, use the command 'balance -v'\n";
  return util::errors::Ok();
}

Result<void> newAddress(const newAddressConfig& cfg) {
  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  auto context = newCallContext();
  ::qelwalletd::NewAddressResponse response;
  const grpc::Status status =
      daemon->Client().NewAddress(context.get(), ::qelwalletd::NewAddressRequest{}, &response);
  if (!status.ok()) return callError(status);
  std::cout << "New address:\n" << response.address() << "\n";
  return util::errors::Ok();
}

// Sends nothing itself: the result is printed as hex text, which the user has to carry on to the
// next step.
Result<void> createUnsignedTransaction(const createUnsignedTransactionConfig& cfg) {
  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  QEL_ASSIGN_OR_RETURN(
      auto transactions,
      createUnsignedTransactions(*daemon, {cfg.ToAddress, cfg.FromAddresses, cfg.SendAmount,
                                           cfg.IsSendAll, cfg.UseExistingChangeAddress}));
  // The notice goes to standard error, so standard output holds just the hex and can be piped or
  // saved as it is.
  std::cerr << "Created unsigned transaction\n";
  std::cout << encodeTransactionsToHex(transactions) << "\n";
  return util::errors::Ok();
}

Result<void> broadcast(const broadcastConfig& cfg) {
  // Connected first: a daemon that is not running is the first thing told.
  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  QEL_ASSIGN_OR_RETURN(auto transactions, readTransactions(cfg.Transactions, cfg.TransactionsFile));
  // The deadline is worked out here, after the transactions are read, so a slow read takes nothing
  // from the two minutes.
  QEL_ASSIGN_OR_RETURN(
      auto ids, broadcastTransactions(*daemon, transactions, false,
                                      std::chrono::system_clock::now() + kDaemonCallTimeout));
  printBroadcastResult(ids);
  return util::errors::Ok();
}

}  // namespace cmd::qelwallet
