#pragma once

// The daemon calls that make and send transactions, shared by the commands
// that use them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/qelwallet/daemon_calls.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet {

struct transactionRequest {
  std::string toAddress;
  std::vector<std::string> fromAddresses;
  // Whole coins; not looked at with sendAll.
  double sendAmount = 0;
  bool sendAll = false;
  bool useExistingChangeAddress = false;
};

// The daemon's unsigned transactions, in broadcast order. Errors: the
// amount's (coinsToTeph) and the call's.
util::errors::Result<std::vector<std::vector<std::uint8_t>>> createUnsignedTransactions(
    daemonConnection& daemon, const transactionRequest& request);

// The IDs the daemon reports, one per transaction. Error: the call's.
util::errors::Result<std::vector<std::string>> broadcastTransactions(
    daemonConnection& daemon, const std::vector<std::vector<std::uint8_t>>& transactions,
    bool isDomain, std::chrono::system_clock::time_point deadline);

// "Transactions were sent successfully", then the IDs, on standard output.
void printBroadcastResult(const std::vector<std::string>& ids);

}  // namespace cmd::qelwallet
