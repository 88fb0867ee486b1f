// testminer: mines blocks on a node's block templates, for the tests of the
// node and of its clients. Never installed. It asks the node over RPC for a
// template, searches a nonce that passes the proof-of-work check (none on a
// network that skips it), submits the block and goes on, for --blocks
// blocks or, with 0, until SIGINT or SIGTERM. A rejected block ends the run
// with exit code 1. The wait between two blocks comes before the next
// template is asked for, so that a block is never built on parents a whole
// interval old; with --random-interval the waits are drawn from an
// exponential distribution of that mean, so that miners together mine as a
// Poisson process, as on a real network.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "app/appmessage/rpc_domain_converters.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/pow/pow.h"
#include "infrastructure/config/network_flags.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "util/errors/errors.h"
#include "util/sync/oneshot.h"

namespace test::testminer {
namespace {

namespace errors = util::errors;
namespace externalapi = domain::consensus::model::externalapi;
namespace rpcclient = infrastructure::network::rpcclient;

struct configFlags {
  std::string RPCServer = "localhost";
  std::string MiningAddress;
  std::uint64_t Blocks = 0;
  std::uint64_t IntervalMilliseconds = 0;
  bool RandomInterval = false;
  infrastructure::config::NetworkFlags Network;
};

[[noreturn]] void exitWith(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fail(const std::string& message) {
  static std::mutex once;
  once.lock();
  std::fprintf(stderr, "%s\n", message.c_str());
  exitWith(1);
}

// SIGINT and SIGTERM are blocked in every thread and taken by one thread
// of their own, which fires the stop signal.
util::sync::OneShotSignal& stopSignal() {
  static util::sync::OneShotSignal* signal = new util::sync::OneShotSignal();
  return *signal;
}

void listenForStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stopSignal().Fire();
  }).detach();
}

void parseConfig(int argc, char** argv, configFlags& cfg) {
  CLI::App parser(
      "testminer [OPTIONS]: mines blocks on the block templates of a node, for tests.\n\n"
      "The node's RPC listens on loopback only unless it runs with --rpclisten; --rpcserver "
      "names its address (a bare host gets the network's RPC port).\n",
      "testminer");
  parser.add_option("-s,--rpcserver", cfg.RPCServer, "RPC server to connect to")
      ->capture_default_str();
  parser.add_option("--pay", cfg.MiningAddress, "The address the blocks pay to");
  parser.add_option("--blocks", cfg.Blocks, "Blocks to mine; 0 mines until interrupted")
      ->capture_default_str();
  parser
      .add_option("--interval", cfg.IntervalMilliseconds, "Milliseconds to wait between two blocks")
      ->capture_default_str();
  parser.add_flag("--random-interval", cfg.RandomInterval,
                  "Draw each wait from an exponential distribution whose mean is --interval");
  cfg.Network.AddOptions(parser);
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(parser.help().c_str(), stdout);
    exitWith(0);
  } catch (const CLI::ParseError& e) {
    fail(std::string("error parsing command-line arguments: ") + e.what());
  }
  auto resolved = cfg.Network.ResolveNetwork(parser);
  if (!resolved) fail("error parsing command-line arguments: " + resolved.error().Message());
}

// The block with a nonce that passes the check; none when stopped first.
std::optional<externalapi::DomainBlock> solve(const externalapi::DomainBlock& block,
                                              std::mt19937_64& random) {
  auto header = block.Header->ToMutable();
  auto state = domain::consensus::utils::pow::NewState(*header);
  std::uint64_t nonce = random();
  for (std::uint64_t tries = 0;; tries++, nonce++) {
    if (tries % 4096 == 0 && tries > 0 && stopSignal().Fired()) return std::nullopt;
    state.Nonce = nonce;
    if (state.CheckProofOfWork()) break;
  }
  header->SetNonce(nonce);
  externalapi::DomainBlock solved = block;
  solved.Header = header->ToImmutable();
  return solved;
}

[[noreturn]] void run(int argc, char** argv) {
  listenForStop();
  configFlags cfg;
  parseConfig(argc, argv, cfg);
  const auto& params = cfg.Network.NetParams();
  auto address = params.NormalizeRPCServerAddress(cfg.RPCServer);
  if (!address) fail("error parsing RPC server address: " + address.error().Message());
  auto connected = rpcclient::RPCClient::NewRPCClient(*address);
  if (!connected) fail(connected.error().Message());
  std::shared_ptr<rpcclient::RPCClient> client = *connected;

  std::mt19937_64 random(std::random_device{}());
  // Capped so that the wait in nanoseconds never overflows.
  const double meanMilliseconds =
      static_cast<double>(std::min<std::uint64_t>(cfg.IntervalMilliseconds, 1ULL << 40));
  std::exponential_distribution<double> exponential(meanMilliseconds > 0 ? 1.0 / meanMilliseconds
                                                                         : 1.0);
  for (std::uint64_t mined = 0; cfg.Blocks == 0 || mined < cfg.Blocks;) {
    if (stopSignal().Fired()) break;
    // Random waits come before the first block too: miners started together
    // would all mine at once otherwise.
    if ((mined > 0 || cfg.RandomInterval) && meanMilliseconds > 0) {
      const double wait =
          cfg.RandomInterval ? std::min(exponential(random), 1e12) : meanMilliseconds;
      if (stopSignal().WaitFor(std::chrono::microseconds(static_cast<std::int64_t>(wait * 1000))))
        break;
    }
    auto response = client->GetBlockTemplate(cfg.MiningAddress, "");
    if (!response) fail("error getting a block template: " + response.error().Message());
    // Whether the node is synced is its business: tests mine on a lone node.
    if (!(*response)->Block) fail("the block template holds no block");
    auto block = app::appmessage::RPCBlockToDomainBlock(*(*response)->Block);
    if (!block) fail("error reading the block template: " + block.error().Message());
    externalapi::DomainBlock toSubmit = *block;
    if (!params.SkipProofOfWork) {
      auto solved = solve(*block, random);
      if (!solved) break;
      toSubmit = std::move(*solved);
    }
    auto [reason, submitted] = client->SubmitBlock(toSubmit);
    if (!submitted) {
      fail(errors::Sprintf("block %s rejected (%s): %s",
                           domain::consensus::utils::consensushashing::BlockHash(toSubmit).String(),
                           reason.String(), submitted.error().Message()));
    }
    mined++;
    std::printf("mined block %llu: %s\n", static_cast<unsigned long long>(mined),
                domain::consensus::utils::consensushashing::BlockHash(toSubmit).String().c_str());
    std::fflush(stdout);
  }
  (void)client->Close();
  exitWith(0);
}

}  // namespace
}  // namespace test::testminer

int main(int argc, char** argv) {
  try {
    test::testminer::run(argc, argv);
  } catch (const std::exception& e) {
    test::testminer::fail(e.what());
  }
}
