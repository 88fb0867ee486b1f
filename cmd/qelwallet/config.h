#pragma once

// The wallet's command line: one option record per sub-command, each with
// its own copy of the network options, and the top level's copy, so that
// the network may be chosen before or after the sub-command.

#include <cstdint>
#include <string>
#include <vector>

#include "infrastructure/config/network_flags.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet {

inline constexpr const char* kDefaultDaemonAddress = "localhost:8082";
inline constexpr const char* kDefaultRPCServer = "localhost";
inline constexpr const char* kDefaultListen = "localhost:8082";

// The sub-commands, in the order the parser lists them.
inline constexpr const char* kCreateSubCmd = "create";
inline constexpr const char* kBalanceSubCmd = "balance";
inline constexpr const char* kSendSubCmd = "send";
inline constexpr const char* kSweepSubCmd = "sweep";
inline constexpr const char* kCreateUnsignedTransactionSubCmd = "create-unsigned-transaction";
inline constexpr const char* kSignSubCmd = "sign";
inline constexpr const char* kBroadcastSubCmd = "broadcast";
inline constexpr const char* kParseSubCmd = "parse";
inline constexpr const char* kShowAddressesSubCmd = "show-addresses";
inline constexpr const char* kNewAddressSubCmd = "new-address";
inline constexpr const char* kDumpUnencryptedDataSubCmd = "dump-unencrypted-data";
inline constexpr const char* kStartDaemonSubCmd = "start-daemon";

struct configFlags {
  infrastructure::config::NetworkFlags Network;
};

struct createConfig {
  std::string KeysFile;
  std::string Password;
  bool Yes = false;
  std::uint32_t MinimumSignatures = 1;
  std::uint32_t NumPrivateKeys = 1;
  std::uint32_t NumPublicKeys = 1;
  bool ECDSA = false;
  bool Import = false;
  infrastructure::config::NetworkFlags Network;
};

struct balanceConfig {
  std::string DaemonAddress;
  bool Verbose = false;
  infrastructure::config::NetworkFlags Network;
};

struct sendConfig {
  std::string KeysFile;
  std::string Password;
  std::string DaemonAddress;
  std::string ToAddress;
  std::vector<std::string> FromAddresses;
  double SendAmount = 0;
  bool IsSendAll = false;
  bool UseExistingChangeAddress = false;
  // --show-serialized.
  bool Verbose = false;
  infrastructure::config::NetworkFlags Network;
};

struct sweepConfig {
  std::string PrivateKey;
  std::string DaemonAddress;
  infrastructure::config::NetworkFlags Network;
};

struct createUnsignedTransactionConfig {
  std::string DaemonAddress;
  std::string ToAddress;
  std::vector<std::string> FromAddresses;
  double SendAmount = 0;
  bool IsSendAll = false;
  bool UseExistingChangeAddress = false;
  infrastructure::config::NetworkFlags Network;
};

struct signConfig {
  std::string KeysFile;
  std::string Password;
  std::string Transaction;
  std::string TransactionFile;
  infrastructure::config::NetworkFlags Network;
};

struct broadcastConfig {
  std::string DaemonAddress;
  std::string Transactions;
  std::string TransactionsFile;
  infrastructure::config::NetworkFlags Network;
};

struct parseConfig {
  std::string Transaction;
  std::string TransactionFile;
  bool Verbose = false;
  infrastructure::config::NetworkFlags Network;
};

struct showAddressesConfig {
  std::string DaemonAddress;
  infrastructure::config::NetworkFlags Network;
};

struct newAddressConfig {
  std::string DaemonAddress;
  infrastructure::config::NetworkFlags Network;
};

struct dumpUnencryptedDataConfig {
  std::string KeysFile;
  std::string Password;
  bool Yes = false;
  infrastructure::config::NetworkFlags Network;
};

struct startDaemonConfig {
  std::string KeysFile;
  std::string Password;
  std::string RPCServer;
  std::string Listen;
  std::uint32_t Timeout = 0;
  std::string Profile;
  infrastructure::config::NetworkFlags Network;
};

// Every record the parser fills; the parser binds their fields, so they
// stay where they are for the whole run.
struct commandLine {
  configFlags top;
  createConfig create;
  balanceConfig balance;
  sendConfig send;
  sweepConfig sweep;
  createUnsignedTransactionConfig createUnsignedTransaction;
  signConfig sign;
  broadcastConfig broadcast;
  parseConfig parse;
  showAddressesConfig showAddresses;
  newAddressConfig newAddress;
  dumpUnencryptedDataConfig dumpUnencryptedData;
  startDaemonConfig startDaemon;
};

// Parses `argv` into `cfg` and returns the chosen sub-command's name, with
// the sub-command's network resolved and its amount options checked. Ends
// the process itself: with code 0 after a request for help, with code 1
// after a parse error (both printed by the parser) and after a network or
// amount error (printed as one line, the network error after the help).
std::string parseCommandLine(int argc, char** argv, commandLine& cfg);

// The amount rule of the two sending commands: exactly one of
// --send-amount and --send-all, and no amount below zero.
util::errors::Result<void> validateSendConfig(const sendConfig& cfg);
util::errors::Result<void> validateCreateUnsignedTransactionConf(
    const createUnsignedTransactionConfig& cfg);

// Whole coins as Teph: the product with 100,000,000 in double precision,
// truncated toward zero (0.29 gives 28,999,999). Errors: a value that is not
// a number, below zero, or of 2^64 Teph or more.
util::errors::Result<std::uint64_t> coinsToTeph(double coins);

}  // namespace cmd::qelwallet
