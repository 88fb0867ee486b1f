// Initial block download between two veltad processes on loopback, beside
// inserting the same blocks into a fresh in-process consensus, in turns:
//   - node A, a veltad --utxoindex, holds 3,000 blocks mined by the test
//     miner program, spends among them. Per measurement a fresh node B (a
//     fresh folder, so a fresh database) starts, is asked over RPC to dial
//     A, and the time runs from that request until B's DAG info (headers,
//     tips, virtual parents, pruning point) is A's.
//   - Beside: the same blocks, read from A over RPC and checked against
//     their hashes, inserted one by one, with the virtual, into a fresh
//     consensus with A's parameters on a fresh database folder.
// Two networks: simnet, where the pruning point stays at the genesis and B
// downloads every header and body (/0); and a devnet of short pruning depth,
// where B starts from A's pruning point proof and downloads the bodies
// above A's pruning point only (/1). Counters: A's blocks per second both
// ways. A and every B are ended by their own PIDs and their folders
// removed, so nothing is left behind.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "bench/in_turns.h"
#include "bench/must.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/config/override_dag_params.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/functional/mined_dag.h"
#include "test/functional/node.h"
#include "test/spender/spender.h"
#include "util/mstime/mstime.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace th = domain::consensus::testharness;
namespace fn = test::functional;
using infrastructure::network::rpcclient::RPCClient;
using namespace std::chrono_literals;

using bench::Must;

std::shared_ptr<RPCClient> clientOf(const fn::Node& node) {
  auto client = Must(RPCClient::NewRPCClient(node.RPCAddress()));
  client->SetTimeout(30s);
  return client;
}

// What B must answer alike once the download is over. (Not the block
// count: B, downloading from a proof, holds no bodies below the pruning
// point.)
struct dagInfo {
  std::uint64_t headers = 0;
  std::vector<std::string> tips;
  std::vector<std::string> virtualParents;
  std::string pruningPoint;
  bool operator==(const dagInfo&) const = default;
};

std::optional<dagInfo> dagInfoOf(RPCClient& client) {
  auto info = client.GetBlockDAGInfo();
  if (!info) return std::nullopt;
  dagInfo got{(*info)->HeaderCount, (*info)->TipHashes, (*info)->VirtualParentHashes,
              (*info)->PruningPointHash};
  std::sort(got.tips.begin(), got.tips.end());
  std::sort(got.virtualParents.begin(), got.virtualParents.end());
  return got;
}

// Every block of `client`'s node above the genesis, parents first, each
// checked against the hash the node gives for it.
std::vector<ext::DomainBlock> blocksOf(RPCClient& client, const std::string& selectedTip) {
  std::vector<ext::DomainBlock> blocks;
  std::string low;
  for (;;) {
    auto page = Must(client.GetBlocks(low, true, true));
    if (page->BlockHashes.size() != page->Blocks.size()) {
      throw std::runtime_error("GetBlocks answered hashes and blocks that do not pair");
    }
    // Each page after the first starts with the last block of the one before.
    for (std::size_t i = 1; i < page->Blocks.size(); i++) {
      auto block = Must(app::appmessage::RPCBlockToDomainBlock(page->Blocks[i]));
      if (block.Transactions.empty()) {
        throw std::runtime_error("node A holds no body of block " + page->BlockHashes[i]);
      }
      const std::string hash =
          domain::consensus::utils::consensushashing::BlockHash(block).String();
      if (hash != page->BlockHashes[i]) {
        throw std::runtime_error("block " + page->BlockHashes[i] + " read back as " + hash);
      }
      blocks.push_back(std::move(block));
    }
    if (page->BlockHashes.empty() || page->BlockHashes.back() == selectedTip) break;
    if (page->BlockHashes.back() == low) throw std::runtime_error("GetBlocks did not move on");
    low = page->BlockHashes.back();
  }
  return blocks;
}

// A network of the benchmark: veltad's network and the options of its
// parameters, and the same parameters in this process.
struct network {
  std::string name;
  std::vector<std::string> overrides;
  domain::dagconfig::Params params;
  bool prunes = false;
};

network networkOf(std::int64_t arg, const util::testutil::TempDir& dir) {
  if (arg == 0) return {"simnet", {}, domain::dagconfig::SimnetParams(), false};
  const std::string file = (dir.Dir() / "dag-params.json").string();
  std::ofstream(file) << fn::kShortPruningDevnetParams;
  network devnet{
      "devnet", {"--override-dag-params-file", file}, domain::dagconfig::DevnetParams(), true};
  std::istringstream text(fn::kShortPruningDevnetParams);
  Must(infrastructure::config::applyOverrideDAGParams(
      Must(infrastructure::config::decodeOverrideDAGParams(text)), devnet.params));
  return devnet;
}

void BM_IBDBetweenTwoProcesses(benchmark::State& state) {
  fn::MiningPlan plan;
  try {
    const util::testutil::TempDir dir("ibd-bench");
    const network net = networkOf(state.range(0), dir);
    const test::spender::Spender wallet(51, net.params);
    const test::spender::Spender payee(52, net.params);
    plan.network = {"--" + net.name};
    plan.network.insert(plan.network.end(), net.overrides.begin(), net.overrides.end());
    const auto nodeOptions = [&](std::vector<std::string> args) {
      args.insert(args.begin(), net.overrides.begin(), net.overrides.end());
      return fn::NodeOptions().WithNetwork(net.name).WithArgs(std::move(args));
    };
    auto a = Must(fn::Node::Start(nodeOptions({"--utxoindex"})));
    Must(fn::MineWithSpends(*a, wallet, payee, plan));
    auto clientA = clientOf(*a);
    const dagInfo infoA = dagInfoOf(*clientA).value();
    if (infoA.headers != static_cast<std::uint64_t>(plan.Blocks()) + 1 || infoA.tips.size() != 1 ||
        (infoA.pruningPoint != net.params.GenesisHash.String()) != net.prunes) {
      throw std::runtime_error("node A does not hold the mined chain");
    }
    const std::vector<ext::DomainBlock> blocks = blocksOf(*clientA, infoA.tips.front());
    if (blocks.size() != static_cast<std::size_t>(plan.Blocks())) {
      throw std::runtime_error("node A's blocks were not all read");
    }

    auto downloaded = [&]() -> double {
      auto b = Must(fn::Node::Start(nodeOptions({})));
      auto clientB = clientOf(*b);
      const double seconds = benchutil::SecondsOf([&] {
        Must(clientB->AddPeer(a->P2PAddress(), false));
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (dagInfoOf(*clientB) != infoA) {
          if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the download did not finish:\n" + b->Log());
          }
          std::this_thread::sleep_for(5ms);
        }
      });
      (void)clientB->Close();
      auto exit = Must(b->Stop(SIGINT, 30s));
      if (exit.code != 0) throw std::runtime_error("node B did not stop cleanly:\n" + b->Log());
      return seconds;
    };
    auto inProcess = [&]() -> double {
      th::HarnessOptions options;
      options.params = net.params;
      options.backing = th::Backing::kTempFolder;
      th::Harness h(options);
      h.Clock().Set(util::mstime::Now().UnixMilliseconds());
      const double seconds = benchutil::SecondsOf([&] {
        for (const auto& block : blocks) {
          Must(h.Consensus().ValidateAndInsertBlock(std::make_shared<const ext::DomainBlock>(block),
                                                    true));
        }
      });
      if (Must(h.Consensus().GetVirtualSelectedParent()).String() != infoA.tips.front()) {
        throw std::runtime_error("the in-process consensus did not reach node A's tip");
      }
      return seconds;
    };
    benchutil::RunInTurns(state, downloaded, inProcess);
    (void)clientA->Close();
    Must(a->Stop(SIGINT, 30s));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["ibd_blocks_per_s"] =
      static_cast<double>(plan.Blocks()) / (state.counters["store_ms"] / 1e3);
  state.counters["in_process_blocks_per_s"] =
      static_cast<double>(plan.Blocks()) / (state.counters["raw_ms"] / 1e3);
}
BENCHMARK(BM_IBDBetweenTwoProcesses)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
