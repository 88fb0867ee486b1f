#pragma once

// The node's configuration: the option table, the configuration file qel.conf,
// and LoadConfig, which turns both into one read-only Config record.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/config/dial.h"
#include "infrastructure/config/ipnet.h"
#include "infrastructure/config/network_flags.h"
#include "infrastructure/logger/level.h"
#include "util/address.h"
#include "util/amount.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"

namespace CLI {
class App;
}  // namespace CLI

namespace domain::consensus::model::externalapi {
class DomainSubnetworkID;
}  // namespace domain::consensus::model::externalapi

namespace infrastructure::config {

inline constexpr int defaultTargetOutboundPeers = 8;
inline constexpr int defaultMaxInboundPeers = 117;
inline constexpr util::mstime::Duration defaultBanDuration = std::chrono::hours(24);
inline constexpr std::uint32_t defaultBanThreshold = 100;
inline constexpr int DefaultMaxRPCClients = 128;
inline constexpr int defaultMaxRPCWebsockets = 25;
inline constexpr int defaultMaxRPCConcurrentReqs = 20;
inline constexpr std::uint64_t defaultBlockMaxMass = 10000000;
inline constexpr std::uint64_t blockMaxMassMin = 1000;
inline constexpr std::uint64_t blockMaxMassMax = 10000000;
inline constexpr std::uint64_t defaultMaxOrphanTransactions = 100;
inline constexpr std::uint32_t defaultSigCacheMaxSize = 100000;
inline constexpr std::uint64_t defaultMaxUTXOCacheSize = 5000000000;
inline constexpr std::uint32_t defaultProtocolVersion = 5;
inline constexpr util::mstime::Duration DefaultConnectTimeout = std::chrono::seconds(30);
inline constexpr std::uint64_t DefaultMaxOrphanTxSize = 100000;

// The per-user application folder: ~/.qel (%LOCALAPPDATA%\Qel on Windows).
const std::string& DefaultAppDir();

// The text a new configuration file gets: the section header and comments
// only, so that a new file changes no setting.
extern const std::string_view sampleConfig;

struct ServiceOptions {
  std::string ServiceCommand;
};

// One field per option. Every field starts at its default (see defaultFlags).
struct Flags {
  bool ShowVersion = false;
  std::string ConfigFile;
  std::string AppDir;
  std::string LogDir;
  std::vector<std::string> AddPeers;
  std::vector<std::string> ConnectPeers;
  bool DisableListen = false;
  std::vector<std::string> Listeners;
  int TargetOutboundPeers = defaultTargetOutboundPeers;
  int MaxInboundPeers = defaultMaxInboundPeers;
  bool EnableBanning = false;
  util::mstime::Duration BanDuration = defaultBanDuration;
  std::uint32_t BanThreshold = defaultBanThreshold;
  std::vector<std::string> Whitelists;
  std::vector<std::string> RPCListeners;
  std::string RPCCert;
  std::string RPCKey;
  int RPCMaxClients = DefaultMaxRPCClients;
  int RPCMaxWebsockets = defaultMaxRPCWebsockets;
  int RPCMaxConcurrentReqs = defaultMaxRPCConcurrentReqs;
  bool DisableRPC = false;
  bool SafeRPC = false;
  bool DisableDNSSeed = false;
  std::string DNSSeed;
  std::string GRPCSeed;
  std::vector<std::string> ExternalIPs;
  std::string Proxy;
  std::string ProxyUser;
  std::string ProxyPass;  // never logged or printed
  std::string DbType;
  std::string Profile;
  std::string LogLevel = "info";
  bool Upnp = false;
  double MinRelayTxFee = 0.00001;
  std::uint64_t MaxOrphanTxs = defaultMaxOrphanTransactions;
  std::uint64_t BlockMaxMass = defaultBlockMaxMass;
  std::vector<std::string> UserAgentComments;
  bool NoPeerBloomFilters = false;
  std::uint32_t SigCacheMaxSize = defaultSigCacheMaxSize;
  bool BlocksOnly = false;
  bool RelayNonStd = false;
  bool RejectNonStd = false;
  bool ResetDatabase = false;
  std::uint64_t MaxUTXOCacheSize = defaultMaxUTXOCacheSize;
  bool UTXOIndex = false;
  bool IsArchivalNode = false;
  bool AllowSubmitBlockWhenNotSynced = false;
  bool EnableSanityCheckPruningUTXOSet = false;
  std::uint32_t ProtocolVersion = defaultProtocolVersion;
  config::NetworkFlags NetworkFlags;
  config::ServiceOptions ServiceOptions;

  // Arguments that are not options, and everything after "--": unused.
  std::vector<std::string> remainingArgs;

  // Set by the parsers when --rpccert or --rpckey was given anywhere: the RPC
  // server has no TLS, so either is refused rather than silently ignored.
  bool rpcTLSRequested = false;

  domain::dagconfig::Params& NetParams() const { return NetworkFlags.NetParams(); }
};

// A Flags with every default; the folders derived from `defaultAppDir`.
Flags defaultFlags(const std::string& defaultAppDir);

// The host lookup: a host name (or an IP text) to its IP addresses as texts.
using LookupFunc = std::function<util::errors::Result<std::vector<std::string>>(std::string_view)>;

struct Config {
  std::shared_ptr<config::Flags> Flags;
  LookupFunc Lookup;
  DialFunc Dial;
  std::vector<std::shared_ptr<const util::Address>> MiningAddrs;  // never filled
  util::Amount MinRelayTxFee;
  std::vector<IPNet> Whitelists;
  std::shared_ptr<const domain::consensus::model::externalapi::DomainSubnetworkID>
      SubnetworkID;  // never filled

  domain::dagconfig::Params& NetParams() const { return Flags->NetParams(); }
  util::errors::Result<void> ResolveNetwork(const CLI::App& parser) {
    return Flags->NetworkFlags.ResolveNetwork(parser);
  }
  util::errors::Result<void> overrideDAGParams() { return Flags->NetworkFlags.overrideDAGParams(); }
};

// The error a help request (-h, --help) comes back wrapped in: its text is
// the usage, for the caller to print.
const util::errors::Error& ErrHelp();

// What parsing a pass of options into Flags does besides setting fields.
enum class ParserBehaviour {
  kHelpOnly,  // the first pass: unknown options are skipped, help comes before any value
  kFull,      // unknown options and bad values are errors
};

// An option parser over `flags` (which must outlive it) with every option of
// the node, in the groups "Application Options" and "Service Options".
std::unique_ptr<CLI::App> newConfigParser(Flags& flags, ParserBehaviour behaviour,
                                          const std::string& programName);

// Parses the text of a configuration file into `flags` through the same
// option table, setting by setting: errors start with "line %d: ", and a
// quoted name or value is shown through echoValue.
util::errors::Result<void> parseConfigFile(std::string_view text, Flags& flags,
                                           const std::string& programName);

// Creates the folders of `path` (0700) and writes sampleConfig into it (0600).
util::errors::Result<void> createDefaultConfigFile(const std::string& path);

// The environment a load runs in. LoadConfig fills it from the process; tests
// give their own home folder, streams and log start.
struct LoadEnvironment {
  std::vector<std::string> args;  // the program's path, then its arguments
  std::string defaultAppDir;      // DefaultAppDir() in a real start
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Starts the log files (InitLog in a real start).
  std::function<void(const std::string& logFile, const std::string& errLogFile)> initLog;
  // Writes a line of the configuration's logger.
  std::function<void(logger::Level level, const std::string& line)> log;
  // True when the IPv6 loopback address can be listened on.
  std::function<bool()> hasIPv6Loopback;
};

// A leading "~" becomes the parent folder of `defaultAppDir`, then $NAME and
// ${NAME} are replaced by the environment's values (empty when unset), then
// the path is cleaned.
std::string cleanAndExpandPath(std::string_view path, const LoadEnvironment& env);

struct LoadResult {
  // True after --version or --loglevel=show printed their output: the
  // process is to end with exit code 0.
  bool exitNow = false;
  std::shared_ptr<Config> config;
};

// LoadConfig's steps over an explicit environment.
util::errors::Result<LoadResult> loadConfig(const LoadEnvironment& env);

// The environment of this process: its arguments, DefaultAppDir, its
// environment variables, standard output and error, InitLog and the CNFG
// logger.
LoadEnvironment processEnvironment(int argc, const char* const* argv);

// loadConfig, ending the process with exit code 0 when it asks for that.
util::errors::Result<std::shared_ptr<Config>> loadConfigOrExit(const LoadEnvironment& env);

// Loads the configuration of this process from its command line and
// configuration file, and starts the log files. --version and
// --loglevel=show end the process with exit code 0 after their output.
util::errors::Result<std::shared_ptr<Config>> LoadConfig(int argc, const char* const* argv);

}  // namespace infrastructure::config
