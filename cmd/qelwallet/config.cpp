/*
 * Turns the wallet's argument list into filled option records and the name of the one sub-command
 * chosen. Each sub-command is registered with references to fields of its own record in the
 * caller's commandLine, so parsing writes straight into them. Its network record is also filed
 * under its name; after parsing, that name finds the record, the top-level switches are merged in
 * and the network is resolved. Amount checks for the two sending commands come last and reuse the
 * coin conversion for its range errors. A failure at any of these stages ends the process.
 */
#include "cmd/qelwallet/config.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cmd/qelwallet/exit.h"
#include "util/appdir.h"

namespace cmd::qelwallet {

using util::errors::Error;
using util::errors::Result;

namespace {

// Shows a sub-command's long description in its own help, and the short
// one in the list of sub-commands.
class walletFormatter final : public CLI::Formatter {
 public:
  void SetLongDescription(const CLI::App* app, std::string text) { long_[app] = std::move(text); }

  std::string make_description(const CLI::App* app) const override {
    const auto found = long_.find(app);
    // Apps with no entry, such as the top-level parser or the send sub-command, keep the library's
    // own description.
    if (found == long_.end()) return CLI::Formatter::make_description(app);
    return found->second + "\n";
  }

 private:
  // Keyed by the app's address, which stays fixed because the parser holds its sub-commands until
  // parseCommandLine returns.
  std::map<const CLI::App*, std::string> long_;
};

// Unsigned options are read as decimal only: the parser's own conversion
// would take "010" for eight and "0x10" for sixteen.
const CLI::Validator& decimal() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        // The sign is not a digit, so "-5" fails here, as does an empty value. A non-empty return
        // is the error text that the parser reports.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "value " + text + " is not a decimal number";
        }
        // Strips leading zeros before the parser converts the text: "010" becomes "10", and "000",
        // which has no other digit, becomes "0" instead of an empty string.
        const auto first = text.find_first_not_of('0');
        text = first == std::string::npos ? "0" : text.substr(first);
        return "";
      },
      "", "decimal");
  return validator;
}

// Replaces the library's default failure text, which adds a hint about the help flag, with the
// bare message.
std::string oneLine(const CLI::App*, const CLI::Error& e) { return std::string(e.what()) + "\n"; }

void addDaemonAddress(CLI::App* sub, std::string& field) {
  // Must come before capture_default_str, which reads the field's current value for the help text.
  // The same value stays in the record when the option is not given.
  field = kDefaultDaemonAddress;
  sub->add_option("-d,--daemonaddress", field, "Wallet daemon server to connect to")
      ->capture_default_str();
}

// The field stays empty when the option is not given. The help text shows a <network> placeholder
// because the network is not known until parsing is over.
void addKeysFile(CLI::App* sub, std::string& field) {
  sub->add_option(
      "-f,--keys-file", field,
      "Keys file location (default: " + util::AppDir("qelwallet", false) + "/<network>/keys.json)");
}

void addPassword(CLI::App* sub, std::string& field) {
  sub->add_option("-p,--password", field, "Wallet password");
}

void addYes(CLI::App* sub, bool& field) {
  sub->add_flag("-y,--yes", field, "Assume \"yes\" to all questions");
}

// The options of the two commands that make transactions.
template <typename Config>
void addSendOptions(CLI::App* sub, Config& cfg) {
  sub->add_option("-t,--to-address", cfg.ToAddress, "The public address to send Olvex to")
      ->required();
  // A vector option would otherwise take several values after one flag. With extra arguments off,
  // each -a takes exactly one, so two addresses are written as "-a A -a B".
  sub->add_option("-a,--from-address", cfg.FromAddresses,
                  "Specific public address to send Olvex from. Use multiple times to accept "
                  "several addresses")
      ->allow_extra_args(false);
  sub->add_option("-v,--send-amount", cfg.SendAmount,
                  "An amount to send in Olvex (e.g. 1234.12345678)");
  // The parser does not enforce the exclusion named in the help text; validateAmount does, once
  // parsing is done.
  sub->add_flag("--send-all", cfg.IsSendAll,
                "Send all the Olvex in the wallet (mutually exclusive with --send-amount)");
  sub->add_flag("-u,--use-existing-change-address", cfg.UseExistingChangeAddress,
                "Will use an existing change address (in case no change address was ever used, "
                "it will use a new one)");
}

// Makes the network switches of the record hold those of the top level
// too, then chooses the network.
Result<void> resolveNetwork(infrastructure::config::NetworkFlags& record,
                            const infrastructure::config::NetworkFlags& top,
                            const CLI::App& parser) {
  // Switches are combined, not overridden: Testnet set before the sub-command and Devnet set after
  // it leave both true when ResolveNetwork runs. The merge has to come first, since ResolveNetwork
  // is called on this record alone.
  record.Testnet = record.Testnet || top.Testnet;
  record.Simnet = record.Simnet || top.Simnet;
  record.Devnet = record.Devnet || top.Devnet;
  // Unlike the switches, a file given after the sub-command wins over one given before it.
  if (record.OverrideDAGParamsFile.empty()) {
    record.OverrideDAGParamsFile = top.OverrideDAGParamsFile;
  }
  return record.ResolveNetwork(parser);
}

// A template because the two sending records are unrelated types that share these field names. An
// amount of 0 counts as not given, so "--send-amount 0" without --send-all gets the same error as
// leaving both out.
template <typename Config>
Result<void> validateAmount(const Config& cfg) {
  if ((!cfg.IsSendAll && cfg.SendAmount == 0) || (cfg.IsSendAll && cfg.SendAmount > 0)) {
    return Error::New("exactly one of --send-amount and --send-all must be given");
  }
  if (cfg.IsSendAll) return util::errors::Ok();
  // Run for its errors only; the converted value is dropped and the record keeps the amount in
  // coins.
  QEL_RETURN_IF_ERROR(coinsToTeph(cfg.SendAmount));
  return util::errors::Ok();
}

}  // namespace

Result<std::uint64_t> coinsToTeph(double coins) {
  // Tested first because comparisons with NaN are false, so the check for negative values would
  // let it pass.
  if (std::isnan(coins)) return Error::New("--send-amount must be a number");
  if (coins < 0) return Error::New("--send-amount must not be negative");
  // For example, 1.5 coins become 150,000,000. Infinity stays infinite through the product and is
  // refused by the range check below.
  const double teph = coins * 100'000'000.0;
  // 2^64 itself is the first double that does not fit.
  if (!(teph < 18446744073709551616.0)) {
    return Error::New("--send-amount must be less than 184467440737.09551616");
  }
  // Converting a double outside the target's range is undefined behaviour, so the checks above
  // must stay ahead of this cast. An amount under one Teph, such as 0.000000001, becomes 0.
  return static_cast<std::uint64_t>(teph);
}

Result<void> validateSendConfig(const sendConfig& cfg) { return validateAmount(cfg); }

Result<void> validateCreateUnsignedTransactionConf(const createUnsignedTransactionConfig& cfg) {
  return validateAmount(cfg);
}

std::string parseCommandLine(int argc, char** argv, commandLine& cfg) {
  CLI::App parser("", "qelwallet");
  auto formatter = std::make_shared<walletFormatter>();
  // Must be set before any sub-command is added: a sub-command copies its parent's formatter when
  // it is created, and would otherwise not show its long description.
  parser.formatter(formatter);
  parser.failure_message(oneLine);
  // Exactly one sub-command must be given, which is what lets the code after parsing take the
  // first one without checking for an empty list.
  parser.require_subcommand(1);
  cfg.top.Network.AddOptions(parser);

  std::map<std::string, infrastructure::config::NetworkFlags*> networks;
  // Every sub-command goes through here, so that its network options are bound to its own record
  // and the record can be found by name after parsing.
  auto add = [&](const char* name, const char* description,
                 infrastructure::config::NetworkFlags& network) {
    CLI::App* sub = parser.add_subcommand(name, description);
    network.AddOptions(*sub);
    networks[name] = &network;
    return sub;
  };

  {
    auto& c = cfg.create;
    CLI::App* sub = add(kCreateSubCmd, "Creates a new wallet", c.Network);
    formatter->SetLongDescription(
        sub,
        "Creates a new wallet: a keys file with new mnemonics, or with mnemonics typed in "
        "(--import), each encrypted under the wallet password, and the extended public keys "
        "of all its cosigners");
    addKeysFile(sub, c.KeysFile);
    addPassword(sub, c.Password);
    addYes(sub, c.Yes);
    // The default shown in the help is the record's initial value, 1. Text such as "0x2" is
    // refused by decimal() before any conversion.
    sub->add_option("-m,--min-signatures", c.MinimumSignatures, "Minimum required signatures")
        ->capture_default_str()
        ->transform(decimal());
    sub->add_option("-k,--num-private-keys", c.NumPrivateKeys, "Number of private keys")
        ->capture_default_str()
        ->transform(decimal());
    sub->add_option("-n,--num-public-keys", c.NumPublicKeys, "Total number of keys")
        ->capture_default_str()
        ->transform(decimal());
    sub->add_flag("--ecdsa", c.ECDSA, "Create an ECDSA wallet");
    sub->add_flag("-i,--import", c.Import, "Import private keys (as opposed to generating them)");
  }
  {
    auto& c = cfg.balance;
    CLI::App* sub = add(kBalanceSubCmd, "Shows the balance of a public address", c.Network);
    formatter->SetLongDescription(sub, "Shows the balance for a public address in Olvex");
    addDaemonAddress(sub, c.DaemonAddress);
    // Short names are local to a sub-command: -v is verbose here and in parse, but the amount in
    // the sending commands.
    sub->add_flag("-v,--verbose", c.Verbose, "Verbose: show addresses with balance");
  }
  {
    auto& c = cfg.send;
    CLI::App* sub = add(kSendSubCmd, "Sends a Olvex transaction to a public address", c.Network);
    addKeysFile(sub, c.KeysFile);
    addPassword(sub, c.Password);
    addDaemonAddress(sub, c.DaemonAddress);
    addSendOptions(sub, c);
    sub->add_flag("-s,--show-serialized", c.Verbose,
                  "Show a list of hex encoded sent transactions");
  }
  {
    auto& c = cfg.sweep;
    CLI::App* sub = add(kSweepSubCmd,
                        "Sends all funds associated with the given schnorr private key to a new "
                        "address of the current wallet",
                        c.Network);
    formatter->SetLongDescription(
        sub,
        "Sends all funds associated with the given schnorr private key to a newly created "
        "external (not change) address of the keys file that is under the daemon's control");
    sub->add_option("-k,--private-key", c.PrivateKey, "Private key in hex format");
    addDaemonAddress(sub, c.DaemonAddress);
  }
  {
    auto& c = cfg.createUnsignedTransaction;
    CLI::App* sub =
        add(kCreateUnsignedTransactionSubCmd, "Create an unsigned Olvex transaction", c.Network);
    addDaemonAddress(sub, c.DaemonAddress);
    addSendOptions(sub, c);
  }
  {
    auto& c = cfg.sign;
    CLI::App* sub = add(kSignSubCmd, "Sign the given partially signed transaction", c.Network);
    addKeysFile(sub, c.KeysFile);
    addPassword(sub, c.Password);
    // Neither this option nor the file option is required, and they do not exclude each other, so
    // the record may come back with both filled or both empty. The same holds for broadcast and
    // parse.
    sub->add_option("-t,--transaction", c.Transaction,
                    "The unsigned transaction(s) to sign on (encoded in hex)");
    sub->add_option("-F,--transaction-file", c.TransactionFile,
                    "The file containing the unsigned transaction(s) to sign on (encoded in hex)");
  }
  {
    auto& c = cfg.broadcast;
    CLI::App* sub = add(kBroadcastSubCmd, "Broadcast the given transaction", c.Network);
    addDaemonAddress(sub, c.DaemonAddress);
    sub->add_option("-t,--transaction", c.Transactions,
                    "The signed transaction to broadcast (encoded in hex)");
    sub->add_option("-F,--transaction-file", c.TransactionsFile,
                    "The file containing the signed transaction(s) to broadcast (encoded in hex)");
  }
  {
    auto& c = cfg.parse;
    CLI::App* sub =
        add(kParseSubCmd, "Parse the given transaction and print its contents", c.Network);
    sub->add_option("-t,--transaction", c.Transaction, "The transaction to parse (encoded in hex)");
    sub->add_option("-F,--transaction-file", c.TransactionFile,
                    "The file containing the transaction to parse (encoded in hex)");
    sub->add_flag("-v,--verbose", c.Verbose, "Verbose: show transaction inputs");
  }
  {
    auto& c = cfg.showAddresses;
    CLI::App* sub = add(kShowAddressesSubCmd,
                        "Shows all generated public addresses of the current wallet", c.Network);
    addDaemonAddress(sub, c.DaemonAddress);
  }
  {
    auto& c = cfg.newAddress;
    CLI::App* sub =
        add(kNewAddressSubCmd, "Generates new public address of the current wallet and shows it",
            c.Network);
    addDaemonAddress(sub, c.DaemonAddress);
  }
  {
    auto& c = cfg.dumpUnencryptedData;
    CLI::App* sub =
        add(kDumpUnencryptedDataSubCmd, "Prints the unencrypted wallet data", c.Network);
    formatter->SetLongDescription(
        sub,
        "Prints the unencrypted wallet data including its private keys. Anyone that sees it can "
        "access the funds. Use only on safe environment.");
    addKeysFile(sub, c.KeysFile);
    addPassword(sub, c.Password);
    addYes(sub, c.Yes);
  }
  {
    auto& c = cfg.startDaemon;
    CLI::App* sub = add(kStartDaemonSubCmd, "Start the wallet daemon", c.Network);
    addKeysFile(sub, c.KeysFile);
    addPassword(sub, c.Password);
    // As with the daemon address, both defaults must be in place before capture_default_str reads
    // them.
    c.RPCServer = kDefaultRPCServer;
    c.Listen = kDefaultListen;
    sub->add_option("-s,--rpcserver", c.RPCServer, "RPC server to connect to")
        ->capture_default_str();
    sub->add_option("-l,--listen", c.Listen, "Address to listen on")->capture_default_str();
    // Leaving this out keeps Timeout at 0; the 30 s in the help is text only and is not stored
    // here.
    sub->add_option("-w,--wait-timeout", c.Timeout,
                    "Waiting timeout for RPC calls, seconds (default: 30 s)")
        ->transform(decimal());
    sub->add_option("--profile", c.Profile,
                    "Enable HTTP profiling on given port -- NOTE port must be between 1024 and "
                    "65536");
  }

  // CallForHelp derives from ParseError, so its handler must come first, or a request for help
  // would end with code 1. The library's own exit code is discarded in both handlers.
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    (void)parser.exit(e);
    exitWith(0);
  } catch (const CLI::ParseError& e) {
    (void)parser.exit(e);
    exitWith(1);
  }

  const std::string name = parser.get_subcommands().at(0)->get_name();
  const auto network = networks.find(name);
  // Reached only if a sub-command was registered without going through add.
  if (network == networks.end()) util::errors::Fatal("sub-command " + name + " has no record");
  // Has to wait until parsing has filled both sets of switches. Only the chosen sub-command's
  // record is resolved, not the top-level one.
  if (auto resolved = resolveNetwork(*network->second, cfg.top.Network, parser); !resolved) {
    printErrorAndExit(resolved.error());
  }
  // These are the two commands registered with addSendOptions, so the others have no amount to
  // check.
  if (name == kSendSubCmd) {
    if (auto valid = validateSendConfig(cfg.send); !valid) printErrorAndExit(valid.error());
  } else if (name == kCreateUnsignedTransactionSubCmd) {
    if (auto valid = validateCreateUnsignedTransactionConf(cfg.createUnsignedTransaction); !valid) {
      printErrorAndExit(valid.error());
    }
  }
  return name;
}

}  // namespace cmd::qelwallet
