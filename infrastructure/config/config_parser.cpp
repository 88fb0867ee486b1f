// The node's option table over CLI11: one entry per field of Flags, with the
// long name, short alias, help text and group the configuration file uses too.

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <type_traits>

#include "infrastructure/config/config.h"
#include "infrastructure/config/echo.h"
#include "util/mstime/duration.h"

namespace infrastructure::config {

namespace {

// CLI11 prints its group names as headings in the help, and a configuration file's section headers
// carry the same text, as in "[Application Options]". Changing a name here therefore changes both.
constexpr const char* kAppGroup = "Application Options";
constexpr const char* kServiceGroup = "Service Options";

// Throws, so that parseNumber can end a failing branch with a call and needs no return after it.
// `name` comes in with its dashes, and the value passes through echoValue because it may be very
// long or hold control bytes.
[[noreturn]] void badValue(const std::string& name, const std::string& value,
                           const std::string& what) {
  throw CLI::ConversionError(
      "invalid argument for flag `" + name + "' (" + what + "): " + echoValue(value),
      CLI::ExitCodes::ConversionError);
}

// The name of a number type in the messages, as in "out of range for uint32".
template <typename T>
std::string typeName() {
  // Built from the width of T, so double reads as float64, int as int32 and std::uint32_t as
  // uint32 on the usual platforms.
  if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else {
    return (std::is_unsigned_v<T> ? "uint" : "int") + std::to_string(sizeof(T) * 8);
  }
}

// An empty text is not a number here, so a lone "-" is reported by parseNumber as not being an
// integer rather than as out of range.
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads a whole decimal number into T; anything else, or a value outside T,
// is a conversion error (never a silently wrapped value).
template <typename T>
T parseNumber(const std::string& name, const std::string& value) {
  T out{};
  const char* first = value.data();
  const char* last = value.data() + value.size();
  // std::from_chars takes no minus sign for unsigned types and would call "-1" malformed. This
  // branch tells the two cases apart first: "-1" is out of range for uint32, "-x" is not an
  // integer. "-0" is refused as out of range too.
  if constexpr (std::is_unsigned_v<T>) {
    if (first != last && *first == '-') {
      // A negative number is a number, just not one this option can hold.
      if (allDigits(std::string_view(value).substr(1))) {
        badValue(name, value, "out of range for " + typeName<T>());
      }
      badValue(name, value, "expected an unsigned integer");
    }
  }
  // On overflow from_chars still moves `end` past the digits it matched. Comparing it with `last`
  // thus separates "4294967296", a whole number too big for uint32, from "4294967296x", which is
  // no number. It also skips no leading blanks and ignores the locale.
  const auto [end, ec] = std::from_chars(first, last, out);
  if (!value.empty() && end == last && ec == std::errc::result_out_of_range) {
    badValue(name, value, "out of range for " + typeName<T>());
  }
  if (value.empty() || ec != std::errc() || end != last) {
    badValue(name, value,
             std::is_floating_point_v<T> ? "expected a number" : "expected an integer");
  }
  return out;
}

// Registers options on a CLI11 parser in one uniform way. The callbacks hold references to the
// Flags fields and not to the builder, so the builder may go away while the parser lives on.
// Default texts are taken from the fields at registration, which means the fields must already
// hold their defaults.
class tableBuilder {
 public:
  tableBuilder(CLI::App& app) : app_(app) {}

  template <typename T>
  CLI::Option* number(const std::string& names, T& field, const std::string& help) {
    const std::string name = longName(names);
    // Registered as a string option so that parseNumber does the conversion and words the error,
    // instead of CLI11. The name is captured by value because the local dies before the parse
    // runs.
    auto* opt = app_.add_option_function<std::string>(
        names, [&field, name](const std::string& v) { field = parseNumber<T>(name, v); }, help);
    opt->type_name(std::is_floating_point_v<T> ? "FLOAT" : std::is_unsigned_v<T> ? "UINT" : "INT");
    // Streamed plainly, the fee default 0.00001 would show as 1e-05. Fixed notation gives
    // "0.00001000", and cutting the zeros leaves "0.00001". An integer such as 100 has no point
    // and keeps its zeros.
    std::ostringstream shown;
    if constexpr (std::is_floating_point_v<T>) shown << std::fixed << std::setprecision(8);
    shown << field;
    std::string text = shown.str();
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return scalar(opt)->default_str(text);
  }

  CLI::Option* text(const std::string& names, std::string& field, const std::string& help) {
    auto* opt = app_.add_option_function<std::string>(
        names, [&field](const std::string& v) { field = v; }, help);
    opt->type_name("TEXT");
    // Whatever the field holds at this moment becomes the default shown in the help. That is why
    // the password option replaces this text right after registration.
    if (!field.empty()) opt->default_str(field);
    return scalar(opt);
  }

  CLI::Option* list(const std::string& names, std::vector<std::string>& field,
                    const std::string& help) {
    // One value per occurrence; a pass that gives any replaces the whole list.
    auto* opt = app_.add_option(names, field, help)->allow_extra_args(false)->type_name("TEXT");
    // Does not go through scalar(): its take-last policy would reduce a repeated option such as
    // --listen to one entry.
    return opt->group(kAppGroup);
  }

  // CLI11 converts the value itself here, so a bad one reads "Could not convert: --upnp = perhaps"
  // and not like the messages of badValue.
  CLI::Option* flag(const std::string& names, bool& field, const std::string& help) {
    auto* opt = app_.add_flag(names, field, help);
    return scalar(opt);
  }

  CLI::Option* duration(const std::string& names, util::mstime::Duration& field,
                        const std::string& help) {
    const std::string name = longName(names);
    auto* opt = app_.add_option_function<std::string>(
        names,
        [&field, name](const std::string& v) {
          // The parse error already quotes the value, so echoValue is applied to that whole
          // message. The length limit therefore counts the words around the value as well. The
          // field stays untouched on failure.
          auto d = util::mstime::ParseDuration(v);
          if (!d) {
            throw CLI::ConversionError(
                "invalid argument for flag `" + name +
                    "' (expected a duration): " + echoValue(d.error().Message()),
                CLI::ExitCodes::ConversionError);
          }
          field = *d;
        },
        help);
    opt->type_name("DURATION")->default_str(util::mstime::FormatDuration(field));
    return scalar(opt);
  }

 private:
  // Turns "-b,--appdir" into "--appdir" for the messages. The long name has to be there and come
  // last: without "--" rfind gives npos, and substr throws std::out_of_range.
  static std::string longName(const std::string& names) {
    const size_t dashes = names.rfind("--");
    return names.substr(dashes);
  }
  CLI::Option* scalar(CLI::Option* opt) {
    // As in the file, a later value of a single-valued option wins.
    return opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group(kAppGroup);
  }

  CLI::App& app_;
};

}  // namespace

// The parser returned keeps references into `f`, so `f` must stay at its address for as long as
// the parser is used; moving or copying the Flags does not redirect it. Building a parser reads
// the fields for their default texts, and parsing writes them.
std::unique_ptr<CLI::App> newConfigParser(Flags& f, ParserBehaviour behaviour,
                                          const std::string& programName) {
  auto app = std::make_unique<CLI::App>("", programName);
  // Help is answered as soon as it is seen, before any value is converted,
  // so that a bad value elsewhere does not hide it.
  app->set_help_flag();
  // trigger_on_parse runs this callback while the arguments are still being read, whereas the
  // other options convert their values after the whole line is read. So "--outpeers=abc -h" gives
  // the help and not a conversion error.
  app->add_flag_callback(
         "-h,--help", [] { throw CLI::CallForHelp(); }, "Show this help message")
      ->trigger_on_parse()
      ->group("Help Options");
  // With extras allowed, the first pass gets past an unknown name and still sees the switches
  // behind it, such as -V in "--bogus -V". In the full pass CLI11 throws for the same name.
  app->allow_extras(behaviour == ParserBehaviour::kHelpOnly);
  // Arguments that are not options (and everything after "--") are accepted
  // and left unused.
  app->add_option("args", f.remainingArgs)->group("");

  tableBuilder t(*app);
  t.flag("-V,--version", f.ShowVersion, "Display version information and exit");
  t.text("-C,--configfile", f.ConfigFile, "Path to configuration file");
  t.text("-b,--appdir", f.AppDir, "Directory to store data");
  t.text("--logdir", f.LogDir, "Directory to log output.");
  t.list("-a,--addpeer", f.AddPeers, "Add a peer to connect with at startup");
  t.list("--connect", f.ConnectPeers, "Connect only to the specified peers at startup");
  t.flag("--nolisten", f.DisableListen, "Disable listening for incoming connections");
  t.list("--listen", f.Listeners,
         "Add an interface/port to listen for connections (default all interfaces port: 17111, "
         "testnet: 16211)");
  // A signed field, so -1 parses here and is refused later by loadConfig with a message about the
  // option's range. The unsigned options refuse it during parsing.
  t.number("--outpeers", f.TargetOutboundPeers, "Target number of outbound peers");
  t.number("--maxinpeers", f.MaxInboundPeers, "Max number of inbound peers");
  t.flag("--enablebanning", f.EnableBanning, "Enable banning of misbehaving peers");
  t.duration("--banduration", f.BanDuration,
             "How long to ban misbehaving peers. Valid time units are {s, m, h}. Minimum 1 second");
  t.number("--banthreshold", f.BanThreshold,
           "Maximum allowed ban score before disconnecting and banning misbehaving peers.");
  t.list("--whitelist", f.Whitelists,
         "Add an IP network or IP that will not be banned. (eg. 192.168.1.0/24 or ::1)");
  // The RPC service has no authentication, so by default it is reachable
  // from this machine only.
  t.list("--rpclisten", f.RPCListeners,
         "Add an interface/port to listen for RPC connections (default: loopback interfaces "
         "only, port: 17110, testnet: 16210)");
  // RPCCert has a default path of its own, so its text cannot tell whether the option was given.
  // each() runs for a value that was actually passed, even one equal to the default, and sets the
  // marker.
  t.text("--rpccert", f.RPCCert, "File containing the certificate file")
      ->each([&f](const std::string&) { f.rpcTLSRequested = true; });
  t.text("--rpckey", f.RPCKey, "File containing the certificate key")
      ->each([&f](const std::string&) { f.rpcTLSRequested = true; });
  t.number("--rpcmaxclients", f.RPCMaxClients,
           "Max number of RPC clients for standard connections");
  t.number("--rpcmaxwebsockets", f.RPCMaxWebsockets, "Max number of RPC websocket connections");
  t.number("--rpcmaxconcurrentreqs", f.RPCMaxConcurrentReqs,
           "Max number of concurrent RPC requests that may be processed concurrently");
  t.flag("--norpc", f.DisableRPC, "Disable built-in RPC server");
  t.flag("--saferpc", f.SafeRPC, "Disable RPC commands which affect the state of the node");
  t.flag("--nodnsseed", f.DisableDNSSeed, "Disable DNS seeding for peers");
  t.text("--dnsseed", f.DNSSeed,
         "Override DNS seeds with specified hostname (Only 1 hostname allowed)");
  t.text("--grpcseed", f.GRPCSeed, "Hostname of gRPC server for seeding peers");
  t.list("--externalip", f.ExternalIPs,
         "Add an ip to the list of local addresses we claim to listen on to peers");
  t.text("--proxy", f.Proxy, "Connect via SOCKS5 proxy (eg. 127.0.0.1:9050)");
  t.text("--proxyuser", f.ProxyUser, "Username for proxy server");
  // The help shows a dash, never the password.
  t.text("--proxypass", f.ProxyPass, "Password for proxy server")->default_str("-");
  t.text("--dbtype", f.DbType, "Database backend to use for the Block DAG");
  t.text("--profile", f.Profile,
         "Enable HTTP profiling on given port -- NOTE port must be between 1024 and 65536");
  // Any text is accepted at this stage. loadConfig tells a level, a subsystem list and "show"
  // apart, and reports a word such as "loud" itself.
  t.text("-d,--loglevel", f.LogLevel,
         "Logging level for all subsystems {trace, debug, info, warn, error, critical} -- You may "
         "also specify <subsystem>=<level>,<subsystem2>=<level>,... to set the log level for "
         "individual subsystems -- Use show to list available subsystems");
  t.flag("--upnp", f.Upnp, "Use UPnP to map our listening port outside of NAT");
  // from_chars also reads "nan" and "1e300" as doubles, so both get through here and fail later,
  // when the fee is converted to an amount. "1e400" does not fit a double and is refused at once.
  t.number("--minrelaytxfee", f.MinRelayTxFee,
           "The minimum transaction fee in QEL/kB to be considered a non-zero fee.");
  t.number("--maxorphantx", f.MaxOrphanTxs, "Max number of orphan transactions to keep in memory");
  t.number("--blockmaxmass", f.BlockMaxMass,
           "Maximum transaction mass to be used when creating a block");
  t.list("--uacomment", f.UserAgentComments,
         "Comment to add to the user agent -- See BIP 14 for more information.");
  t.flag("--nopeerbloomfilters", f.NoPeerBloomFilters, "Disable bloom filtering support");
  t.number("--sigcachemaxsize", f.SigCacheMaxSize,
           "The maximum number of entries in the signature verification cache");
  t.flag("--blocksonly", f.BlocksOnly, "Do not accept transactions from remote peers.");
  t.flag("--relaynonstd", f.RelayNonStd,
         "Relay non-standard transactions regardless of the default settings for the active "
         "network.");
  t.flag("--rejectnonstd", f.RejectNonStd,
         "Reject non-standard transactions regardless of the default settings for the active "
         "network.");
  t.flag("--reset-db", f.ResetDatabase,
         "Reset database before starting node. It's needed when switching between subnetworks.");
  t.number("--maxutxocachesize", f.MaxUTXOCacheSize,
           "Max size of loaded UTXO into ram from the disk in bytes");
  t.flag("--utxoindex", f.UTXOIndex, "Enable the UTXO index");
  t.flag("--archival", f.IsArchivalNode,
         "Run as an archival node: don't delete old block data when moving the pruning point "
         "(Warning: heavy disk usage)'");
  // The empty group, set after the builder's own, takes the option out of the help while it still
  // parses as usual.
  t.flag("--allow-submit-block-when-not-synced", f.AllowSubmitBlockWhenNotSynced,
         "Allow the node to accept blocks from RPC while not synced (this flag is mainly used for "
         "testing)")
      ->group("");
  t.flag("--enable-sanity-check-pruning-utxo", f.EnableSanityCheckPruningUTXOSet,
         "When moving the pruning point - check that the utxo set matches the utxo commitment")
      ->group("");
  t.number("--protocol-version", f.ProtocolVersion, "Use non default p2p protocol version");

  f.NetworkFlags.AddOptions(*app);
  // These options were registered by NetworkFlags without the builder, so the group and the
  // take-last policy are added afterwards. get_option throws when a name is not registered, so
  // this list must follow any renaming in AddOptions.
  for (const char* name : {"--testnet", "--simnet", "--devnet", "--override-dag-params-file"}) {
    app->get_option(name)->group(kAppGroup)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // text() has put the option into the application group; the second group() call moves it under
  // the service heading.
  t.text("-s,--service", f.ServiceOptions.ServiceCommand,
         "Service command {install, remove, start, stop}")
      ->group(kServiceGroup);
  return app;
}

}  // namespace infrastructure::config
