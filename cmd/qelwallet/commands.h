#pragma once

// The wallet's sub-commands other than start-daemon. Each writes its results
// on standard output (some status lines on standard error) and returns its
// failure for the command line to print; nothing is retried.

#include "cmd/qelwallet/config.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet {

// On the keys file alone.
util::errors::Result<void> create(const createConfig& cfg);
util::errors::Result<void> dumpUnencryptedData(const dumpUnencryptedDataConfig& cfg);
util::errors::Result<void> sign(const signConfig& cfg);
// On the transactions given alone.
util::errors::Result<void> parse(const parseConfig& cfg);

// Through the daemon, each call under its own deadline.
util::errors::Result<void> balance(const balanceConfig& cfg);
util::errors::Result<void> showAddresses(const showAddressesConfig& cfg);
util::errors::Result<void> newAddress(const newAddressConfig& cfg);
util::errors::Result<void> createUnsignedTransaction(const createUnsignedTransactionConfig& cfg);
util::errors::Result<void> broadcast(const broadcastConfig& cfg);
// Reads the keys file, has the daemon build the transactions, signs them
// here and has the daemon broadcast them: nothing is sent unless every
// transaction was signed.
util::errors::Result<void> send(const sendConfig& cfg);

// Asks "Are you sure ... (y/N)? " on standard output and reads the answer:
// only a lone "y" goes on. Error: "Dump aborted by user", or the input's.
util::errors::Result<void> confirmDump();

}  // namespace cmd::qelwallet
