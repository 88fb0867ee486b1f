#include "infrastructure/config/config.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "infrastructure/config/echo.h"
#include "infrastructure/config/read_file.h"
#include "infrastructure/logger/logger.h"
#include "util/appdir.h"
#include "util/folders.h"
#include "util/network/network.h"
#include "version/version.h"

namespace infrastructure::config {

namespace {

using util::errors::Error;
using util::errors::Result;
namespace fs = std::filesystem;

constexpr const char* kFuncName = "loadConfig";

// filepath.Clean-like: lexical normalisation, no trailing separator, "." for
// nothing.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& a, const std::string& b) {
  return cleanPath((fs::path(a) / b).string());
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $NAME and ${NAME} become the variable's value, empty when unset; a "$" that
// starts neither stays as it is.
std::string expandEnv(std::string_view s, const LoadEnvironment& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    std::string_view name;
    size_t next = i + 1;
    if (s[i + 1] == '{') {
      const size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += s[i];
        continue;
      }
      name = s.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t j = i + 1;
      while (j < s.size() && isNameChar(s[j])) ++j;
      name = s.substr(i + 1, j - i - 1);
      next = j;
    }
    if (name.empty()) {
      out += s[i];
      continue;
    }
    if (env.getenv) {
      if (auto value = env.getenv(name)) out += *value;
    }
    i = next - 1;
  }
  return out;
}

std::string programNameOf(const std::vector<std::string>& args) {
  if (args.empty()) return "veltad";
  return fs::path(args[0]).stem().string();
}

// The arguments after the program's path in the order CLI11 consumes them.
std::vector<std::string> cliArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(out.begin(), out.end());
  return out;
}

bool realIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The fee as a whole number of Teph for the message, also for values that
// no Amount can hold.
std::string tephText(double coins) {
  return util::errors::Sprintf("%.0f", std::round(coins * 1e8) + 0.0);
}

}  // namespace

const std::string& DefaultAppDir() {
  static const std::string dir = util::AppDir("qel", false);
  return dir;
}

const Error& ErrHelp() {
  static const Error err = Error::New("help requested");
  return err;
}

Flags defaultFlags(const std::string& defaultAppDir) {
  Flags f;
  f.ConfigFile = joinPath(defaultAppDir, "qel.conf");
  f.AppDir = cleanPath(defaultAppDir);
  f.RPCKey = joinPath(defaultAppDir, "rpc.key");
  f.RPCCert = joinPath(defaultAppDir, "rpc.cert");
  return f;
}

std::string cleanAndExpandPath(std::string_view path, const LoadEnvironment& env) {
  std::string p(path);
  if (!p.empty() && p.front() == '~') {
    const std::string home = fs::path(env.defaultAppDir).parent_path().string();
    p.replace(0, 1, home);
  }
  return cleanPath(expandEnv(p, env));
}

Result<void> createDefaultConfigFile(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) QEL_RETURN_IF_ERROR(util::MakeFolders(parent.string(), 0700));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < sampleConfig.size()) {
    const ssize_t n = ::write(fd, sampleConfig.data() + done, sampleConfig.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Error::New("write " + path + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::New("close " + path + ": " + std::strerror(errno));
  return util::errors::Ok();
}

Result<LoadResult> loadConfig(const LoadEnvironment& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  const std::string programName = programNameOf(env.args);
  const std::string usage = util::errors::Sprintf("Use %s -h to show usage", programName);
  // An error of the checks: written to standard error with the usage line.
  const auto report = [&](const std::string& message) {
    err << message << "\n" << usage << "\n";
    return Error::New(message);
  };
  const auto log = [&](logger::Level level, const std::string& line) {
    if (env.log) env.log(level, line);
  };

  // 1. Defaults.
  auto flags = std::make_shared<Flags>(defaultFlags(env.defaultAppDir));
  const std::string defaultConfigFile = flags->ConfigFile;

  // The text of a command-line error, with what the parser quotes of the
  // arguments made readable.
  const auto commandLineError = [&](const std::string& what) {
    const std::string shown = echoValue(what, kMessageEchoLimit);
    err << shown << "\n";
    return Error::New(
        util::errors::Sprintf("Error parsing command line arguments: %s\n\n%s", shown, usage));
  };

  // 2. The first pass looks for a help request and reads the switches the
  // next steps need (version, configuration file, network). It fills a
  // scratch record: a bad value must neither stop the pass before the network
  // switch is seen (and the wrong network's file be created and read) nor be
  // hidden behind an error of that file, so it is reported here.
  {
    Flags scratch = defaultFlags(env.defaultAppDir);
    auto pre = newConfigParser(scratch, ParserBehaviour::kHelpOnly, programName);
    try {
      auto args = cliArgs(env.args);
      pre->parse(args);
    } catch (const CLI::CallForHelp&) {
      return Error::WithCause(pre->help(), ErrHelp());
    } catch (const CLI::Error& e) {
      return commandLineError(e.what());
    } catch (const std::exception& e) {
      return commandLineError(e.what());
    }
    flags->ShowVersion = scratch.ShowVersion;
    flags->ConfigFile = scratch.ConfigFile;
    flags->NetworkFlags.Simnet = scratch.NetworkFlags.Simnet;
  }

  // 3. --version.
  if (flags->ShowVersion) {
    out << programName << " version " << version::Version() << std::endl;
    return LoadResult{true, nullptr};
  }

  // 4. The configuration file; not on simnet unless named explicitly.
  if (!(flags->NetworkFlags.Simnet && flags->ConfigFile == defaultConfigFile)) {
    const std::string path = flags->ConfigFile;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
      if (auto created = createDefaultConfigFile(path); !created) {
        return created.error().Wrap("Error creating a default config file");
      }
    }
    // A file that exists but cannot be read or parsed stops the start: running
    // on defaults instead of the user's settings would go unnoticed.
    auto text = readRegularFile(path);
    Result<void> parsed =
        text ? parseConfigFile(*text, *flags, programName) : Result<void>(text.error());
    if (!parsed) {
      return Error::WithCause(util::errors::Sprintf("Error parsing config file: %s\n\n%s",
                                                    parsed.error().Message(), usage),
                              parsed.error());
    }
  }

  // 5. The command line again: its values win over the file's.
  auto parser = newConfigParser(*flags, ParserBehaviour::kFull, programName);
  try {
    auto args = cliArgs(env.args);
    parser->parse(args);
  } catch (const CLI::CallForHelp&) {
    return Error::WithCause(parser->help(), ErrHelp());
  } catch (const CLI::Error& e) {
    return commandLineError(e.what());
  } catch (const std::exception& e) {
    return commandLineError(e.what());
  }

  // 6. The default application folder, whatever --appdir says.
  if (auto made = util::MakeFolders(env.defaultAppDir, 0700); !made) {
    std::string reason = made.error().Message();
    std::error_code ec;
    if (fs::is_symlink(env.defaultAppDir, ec)) {
      const auto target = fs::read_symlink(env.defaultAppDir, ec);
      reason =
          util::errors::Sprintf("is symlink %s -> %s mounted?", env.defaultAppDir, target.string());
    }
    return Error::Newf(util::errors::SourceLocation::current(),
                       "%s: Failed to create home directory: %s", kFuncName, reason);
  }

  // 7. The network.
  QEL_RETURN_IF_ERROR(flags->NetworkFlags.ResolveNetwork(*parser));
  const auto& params = flags->NetParams();

  // 8. Exclusive and refused options.
  if (flags->RelayNonStd && flags->RejectNonStd) {
    return report(util::errors::Sprintf(
        "%s: rejectnonstd and relaynonstd cannot be used together -- choose only one", kFuncName));
  }
  if (flags->rpcTLSRequested) {
    return report(util::errors::Sprintf(
        "%s: The rpccert and rpckey options are not supported: the RPC server does not use TLS",
        kFuncName));
  }

  // 9, 10. The network's folder and the log folder.
  flags->AppDir = joinPath(cleanAndExpandPath(flags->AppDir, env), params.Name);
  if (flags->LogDir.empty()) flags->LogDir = joinPath(flags->AppDir, "logs");
  flags->LogDir = cleanAndExpandPath(flags->LogDir, env);

  // 11. --loglevel=show, before any log file exists.
  if (flags->LogLevel == "show") {
    std::string tags;
    for (const auto& tag : logger::SupportedSubsystems()) {
      if (!tags.empty()) tags += ' ';
      tags += tag;
    }
    out << "Supported subsystems [" << tags << "]" << std::endl;
    return LoadResult{true, nullptr};
  }

  // 12, 13. Logging.
  if (env.initLog) {
    env.initLog(joinPath(flags->LogDir, "qel.log"), joinPath(flags->LogDir, "qel_err.log"));
  }
  if (auto levels = logger::ParseAndSetLogLevels(flags->LogLevel); !levels) {
    return report(util::errors::Sprintf("%s: %s", kFuncName, levels.error().Message()));
  }

  // 14. --profile.
  if (!flags->Profile.empty()) {
    int port = 0;
    const auto& p = flags->Profile;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port < 1024 || port > 65535) {
      return report(
          util::errors::Sprintf("%s: The profile port must be between 1024 and 65535", kFuncName));
    }
  }

  // 15. --banduration.
  if (flags->BanDuration < std::chrono::seconds(1)) {
    return report(
        util::errors::Sprintf("%s: The banduration option may not be less than 1s -- parsed [%s]",
                              kFuncName, util::mstime::FormatDuration(flags->BanDuration)));
  }

  // 16. --whitelist.
  auto cfg = std::make_shared<Config>();
  for (const auto& value : flags->Whitelists) {
    auto net = ParseWhitelist(value);
    if (!net) {
      return report(
          util::errors::Sprintf("%s: The whitelist value of '%s' is invalid", kFuncName, value));
    }
    cfg->Whitelists.push_back(*net);
  }

  // 17, 18. --addpeer and --connect.
  if (!flags->AddPeers.empty() && !flags->ConnectPeers.empty()) {
    return report(util::errors::Sprintf("%s: the --addpeer and --connect options can not be mixed",
                                        kFuncName));
  }
  // The counts as given, before --connect overrides the outbound target.
  const std::pair<const char*, int> counts[] = {
      {"outpeers", flags->TargetOutboundPeers},
      {"maxinpeers", flags->MaxInboundPeers},
      {"rpcmaxclients", flags->RPCMaxClients},
      {"rpcmaxwebsockets", flags->RPCMaxWebsockets},
  };
  if (!flags->ConnectPeers.empty()) {
    flags->DisableDNSSeed = true;
    flags->TargetOutboundPeers = 0;
  }

  // 19. Default listeners. --nolisten leaves no P2P listener at all.
  if (flags->DisableListen) {
    flags->Listeners.clear();
  } else if (flags->Listeners.empty()) {
    flags->Listeners = {":" + params.DefaultPort};
  }
  if (flags->DisableRPC) {
    log(logger::LevelInfo, "RPC service is disabled");
  } else if (flags->RPCListeners.empty()) {
    // The RPC service has no authentication and can stop the node: only this
    // machine reaches it unless --rpclisten says otherwise.
    flags->RPCListeners = {"127.0.0.1:" + params.RPCPort};
    if (env.hasIPv6Loopback && env.hasIPv6Loopback()) {
      flags->RPCListeners.push_back("[::1]:" + params.RPCPort);
    }
  }

  // 20. Numbers. A negative count would turn into a huge one wherever it
  // becomes a size.
  for (const auto& [name, value] : counts) {
    if (value < 0) {
      return report(util::errors::Sprintf("%s: The %s option may not be less than 0 -- parsed [%d]",
                                          kFuncName, name, value));
    }
  }
  if (flags->RPCMaxConcurrentReqs < 0) {
    return report(util::errors::Sprintf(
        "%s: The rpcmaxwebsocketconcurrentrequests option may not be less than 0 -- parsed [%d]",
        kFuncName, flags->RPCMaxConcurrentReqs));
  }
  {
    const double fee = flags->MinRelayTxFee;
    const auto notPositive = [&](const std::string& teph) {
      return report(util::errors::Sprintf(
          "%s: The minrelaytxfee option must be greater than 0 -- parsed [%s]", kFuncName, teph));
    };
    // Zero and negative fees are refused before the conversion, which
    // has no unsigned form for them.
    if (!std::isnan(fee) && fee <= 0) return notPositive(tephText(fee));
    auto amount = util::NewAmount(fee);
    if (!amount) {
      return report(util::errors::Sprintf("%s: invalid minrelaytxfee: %s", kFuncName,
                                          amount.error().Message()));
    }
    if (amount->Teph() == 0) return notPositive("0");
    cfg->MinRelayTxFee = *amount;
  }
  if (flags->BlockMaxMass < blockMaxMassMin || flags->BlockMaxMass > blockMaxMassMax) {
    return report(util::errors::Sprintf(
        "%s: The blockmaxmass option must be in between %d and %d -- parsed [%s]", kFuncName,
        blockMaxMassMin, blockMaxMassMax, std::to_string(flags->BlockMaxMass)));
  }
  for (const auto& comment : flags->UserAgentComments) {
    if (comment.find_first_of("/:()") != std::string::npos) {
      return report(util::errors::Sprintf(
          "%s: The following characters must not appear in user agent comments: '/', ':', '(', ')'",
          kFuncName));
    }
  }

  // 21. Addresses completed with the network's ports, duplicates removed.
  QEL_ASSIGN_OR_RETURN(flags->Listeners,
                       util::network::NormalizeAddresses(flags->Listeners, params.DefaultPort));
  QEL_ASSIGN_OR_RETURN(flags->RPCListeners,
                       util::network::NormalizeAddresses(flags->RPCListeners, params.RPCPort));
  QEL_ASSIGN_OR_RETURN(flags->AddPeers,
                       util::network::NormalizeAddresses(flags->AddPeers, params.DefaultPort));
  QEL_ASSIGN_OR_RETURN(flags->ConnectPeers,
                       util::network::NormalizeAddresses(flags->ConnectPeers, params.DefaultPort));

  // 22. Lookup and dial.
  cfg->Lookup = &Lookup;
  cfg->Dial = &DirectDial;
  if (!flags->Proxy.empty()) {
    if (auto split = util::network::SplitHostPort(flags->Proxy); !split) {
      return report(util::errors::Sprintf("%s: Proxy address '%s' is invalid: %s", kFuncName,
                                          flags->Proxy, split.error().Message()));
    }
    cfg->Dial = NewSOCKS5Dialer(flags->Proxy, flags->ProxyUser, flags->ProxyPass);
  }

  cfg->Flags = std::move(flags);
  return LoadResult{false, std::move(cfg)};
}

LoadEnvironment processEnvironment(int argc, const char* const* argv) {
  LoadEnvironment env;
  env.args.assign(argv, argv + argc);
  env.defaultAppDir = DefaultAppDir();
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.out = &std::cout;
  env.err = &std::cerr;
  env.initLog = [](const std::string& logFile, const std::string& errLogFile) {
    logger::InitLog(logFile, errLogFile);
  };
  env.log = [](logger::Level level, const std::string& line) {
    logger::RegisterSubSystem("CNFG").Writef(level, "%s", line);
  };
  env.hasIPv6Loopback = &realIPv6Loopback;
  return env;
}

Result<std::shared_ptr<Config>> loadConfigOrExit(const LoadEnvironment& env) {
  QEL_ASSIGN_OR_RETURN(auto result, loadConfig(env));
  if (result.exitNow) {
    std::cout.flush();
    std::exit(0);
  }
  return result.config;
}

Result<std::shared_ptr<Config>> LoadConfig(int argc, const char* const* argv) {
  return loadConfigOrExit(processEnvironment(argc, argv));
}

}  // namespace infrastructure::config
