// qelctl: sends one request to a node's RPC service and prints the answer as
// indented JSON. Every way out flushes the output and ends with _Exit: the
// gRPC library's threads are still running, and static destructors would
// pull their state from under them.

#include <google/protobuf/stubs/logging.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qelctl/commands.h"
#include "infrastructure/config/network_flags.h"
#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"
#include "infrastructure/network/rpcclient/grpcclient/json.h"
#include "messages.pb.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"
#include "version/version.h"

namespace cmd::qelctl {
namespace {

namespace errors = util::errors;
namespace grpcclient = infrastructure::network::rpcclient::grpcclient;
using Envelope = ::protowire::OxapadMessage;

// Durations beyond this many seconds do not fit the clock; nobody waits
// that long anyway.
constexpr std::uint64_t kLongestTimeout = 9000000000ULL;

struct configFlags {
  std::string RPCServer = "localhost";
  std::uint64_t Timeout = 30;
  std::string RequestJSON;
  bool ListCommands = false;
  bool AllowConnectionToDifferentVersions = false;
  std::vector<std::string> CommandAndParameters;
  infrastructure::config::NetworkFlags Network;
};

[[noreturn]] void exitWith(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Either task may find the error; the first one to come prints it.
[[noreturn]] void printErrorAndExit(const std::string& message) {
  static std::mutex once;
  once.lock();
  std::fprintf(stderr, "%s\n", message.c_str());
  exitWith(1);
}

void parseConfig(int argc, char** argv, configFlags& cfg) {
  CLI::App parser(
      "qelctl [OPTIONS] [COMMAND] [COMMAND PARAMETERS].\n\nCommand can be supplied only if --json "
      "is not used.\n\nUse `qelctl --list-commands` to get a list of all commands and their "
      "parameters.\nFor optional parameters- use '-' without quotes to not pass the parameter.\n",
      "qelctl");
  parser.add_option("-s,--rpcserver", cfg.RPCServer, "RPC server to connect to")
      ->capture_default_str();
  parser.add_option("-t,--timeout", cfg.Timeout, "Timeout for the request (in seconds)")
      ->capture_default_str();
  parser.add_option("-j,--json", cfg.RequestJSON, "The request in JSON format");
  parser.add_flag("-l,--list-commands", cfg.ListCommands, "List all commands and exit");
  parser.add_flag("-a,--allow-connection-to-different-versions",
                  cfg.AllowConnectionToDifferentVersions,
                  "Allow connections to versions different than qelctl's version'");
  cfg.Network.AddOptions(parser);
  parser.add_option("COMMAND", cfg.CommandAndParameters, "The command and its parameters");
  // The option parser reads an argument in brackets, as "[::1]", as a list
  // and strips the brackets, so a bracketed IP would reach the node changed.
  // Every argument that starts with a bracket (or with the escape itself)
  // is parsed behind an escape character, which is taken off afterwards.
  constexpr char kEscape = '\x1b';
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string arg = argv[i];
    if (!arg.empty() && (arg.front() == '[' || arg.front() == kEscape)) arg.insert(0, 1, kEscape);
    args.push_back(std::move(arg));
  }
  const auto unescape = [&](std::string& value) {
    if (!value.empty() && value.front() == kEscape) value.erase(0, 1);
  };
  try {
    parser.parse(args);
    unescape(cfg.RPCServer);
    unescape(cfg.RequestJSON);
    unescape(cfg.Network.OverrideDAGParamsFile);
    for (auto& value : cfg.CommandAndParameters) unescape(value);
  } catch (const CLI::CallForHelp&) {
    printErrorAndExit("error parsing command-line arguments: " + parser.help());
  } catch (const CLI::ParseError& e) {
    printErrorAndExit(std::string("error parsing command-line arguments: ") + e.what());
  }
  if (cfg.ListCommands) return;
  auto resolved = cfg.Network.ResolveNetwork(parser);
  if (!resolved) {
    printErrorAndExit("error parsing command-line arguments: " + resolved.error().Message());
  }
  if (cfg.RequestJSON.empty() == cfg.CommandAndParameters.empty()) {
    printErrorAndExit(
        "error parsing command-line arguments: Exactly one of --json or a command must be "
        "specified");
  }
}

// The answer's text, handed from the request task to the main routine.
class answerSlot {
 public:
  void Put(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
    cv_.notify_all();
  }
  std::optional<std::string> WaitFor(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [this] { return text_.has_value(); });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
};

void checkVersion(grpcclient::GRPCClient& client) {
  Envelope request;
  request.mutable_getinforequest();
  auto answer = client.Post(request);
  if (!answer) printErrorAndExit("Cannot post GetInfo message: " + answer.error().Message());
  if (!(*answer)->has_getinforesponse()) {
    const auto* member = (*answer)->GetReflection()->GetOneofFieldDescriptor(
        **answer, Envelope::descriptor()->FindOneofByName("payload"));
    printErrorAndExit(errors::Sprintf("Cannot post GetInfo message: unexpected response %s",
                                      member ? member->message_type()->name() : "without payload"));
  }
  const std::string& serverVersion = (*answer)->getinforesponse().serverversion();
  if (serverVersion != version::Version()) {
    printErrorAndExit(errors::Sprintf("Server version mismatch, expect: %s, got: %s",
                                      version::Version(), serverVersion));
  }
}

std::string postCommand(grpcclient::GRPCClient& client, const configFlags& cfg) {
  auto request = parseCommand(cfg.CommandAndParameters);
  if (!request) printErrorAndExit("error parsing command: " + request.error().Message());
  auto answer = client.Post(**request);
  if (!answer) {
    printErrorAndExit("error posting the request to the RPC server: " + answer.error().Message());
  }
  auto text = grpcclient::MessageToJSON(**answer, 0);
  if (!text) {
    printErrorAndExit("error parsing the response from the RPC server: " + text.error().Message());
  }
  return *text;
}

std::string postJSON(grpcclient::GRPCClient& client, const configFlags& cfg) {
  auto answer = client.PostJSON(cfg.RequestJSON);
  if (!answer) {
    printErrorAndExit("error posting the request to the RPC server: " + answer.error().Message());
  }
  return *answer;
}

std::string prettifyResponse(const std::string& text) {
  Envelope envelope;
  auto parsed = grpcclient::JSONToMessage(text, &envelope);
  if (!parsed) {
    printErrorAndExit("error parsing the response from the RPC server: " +
                      parsed.error().Message());
  }
  auto pretty = grpcclient::MessageToJSON(envelope, 4);
  if (!pretty) {
    printErrorAndExit("error parsing the response from the RPC server: " +
                      pretty.error().Message());
  }
  return *pretty;
}

[[noreturn]] void run(int argc, char** argv) {
  // The library's own log lines would add to the one line of an error.
  google::protobuf::SetLogHandler(nullptr);
  configFlags cfg;
  parseConfig(argc, argv, cfg);
  if (cfg.ListCommands) {
    std::fputs(ListCommands().c_str(), stdout);
    exitWith(0);
  }
  auto address = cfg.Network.NetParams().NormalizeRPCServerAddress(cfg.RPCServer);
  if (!address) printErrorAndExit("error parsing RPC server address: " + address.error().Message());
  auto connected = grpcclient::GRPCClient::Connect(*address);
  if (!connected) {
    printErrorAndExit("error connecting to the RPC server: " + connected.error().Message());
  }
  std::shared_ptr<grpcclient::GRPCClient> client = *connected;

  // The version check runs under the request's time limit too: a node that
  // accepts the stream and never answers must not hold the run forever.
  answerSlot slot;
  std::thread([&slot, &cfg, client] {
    if (!cfg.AllowConnectionToDifferentVersions) checkVersion(*client);
    slot.Put(cfg.RequestJSON.empty() ? postCommand(*client, cfg) : postJSON(*client, cfg));
  }).detach();

  const std::uint64_t seconds = std::min(cfg.Timeout, kLongestTimeout);
  auto answer = slot.WaitFor(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  if (!answer) {
    printErrorAndExit(errors::Sprintf(
        "timeout of %s has been exceeded",
        util::mstime::FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(seconds)))));
  }
  const std::string pretty = prettifyResponse(*answer);
  std::fprintf(stdout, "%s\n", pretty.c_str());
  (void)client->Disconnect();
  exitWith(0);
}

}  // namespace
}  // namespace cmd::qelctl

int main(int argc, char** argv) {
  try {
    cmd::qelctl::run(argc, argv);
  } catch (const std::exception& e) {
    cmd::qelctl::printErrorAndExit(e.what());
  } catch (...) {
    cmd::qelctl::printErrorAndExit("unexpected failure");
  }
}
