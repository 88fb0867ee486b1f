// Mining and UTXO lookups through the node's RPC service, each figure
// beside a raw baseline in turns: the test miner program mining a chain on
// an in-process simnet node over RPC beside the in-process build and
// insertion of a chain of as many blocks; and GetUTXOsByAddresses of an
// address with 10000 UTXOs beside the raw lookup of the same script in the
// node's UTXO index.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/rpc/testsupport/testsupport.h"
#include "bench/in_turns.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "util/address.h"
#include "util/testutil/process.h"

namespace {

namespace externalapi = domain::consensus::model::externalapi;
using namespace std::chrono_literals;

constexpr int kMinedBlocks = 100;
constexpr int kFanOutTransactions = 50;
constexpr int kOutputsPerFanOut = 200;
constexpr int kFanOutsPerBlock = 5;
constexpr int kLookups = 5;

// A fresh node per measurement, so each chain starts on the genesis.
void BM_TestMinerBlocksBesideInProcessInsertion(benchmark::State& state) {
  auto payee = util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 1),
                                         domain::dagconfig::SimnetParams().Prefix);
  if (!payee) return state.SkipWithError(payee.error().Message().c_str());
  const std::string pay = (*payee)->String();
  benchutil::RunInTurns(
      state,
      [&] {
        app::rpc::testsupport::Node node;
        double seconds = 0;
        seconds = benchutil::SecondsOf([&] {
          auto miner = util::testutil::Process::Start(
              QEL_TESTMINER, {{"--simnet", "-s", node.RPCAddress(), "--pay", pay, "--blocks",
                               std::to_string(kMinedBlocks)},
                              {},
                              "",
                              std::nullopt});
          if (!miner) return state.SkipWithError(miner.error().Message().c_str());
          auto status = (*miner)->WaitExit(300s);
          if (!status || status->code != 0) state.SkipWithError("the miner failed");
        });
        return seconds;
      },
      [&] {
        domain::consensus::testharness::HarnessOptions options;
        options.params =
            domain::consensus::testharness::FastParams(domain::dagconfig::SimnetParams());
        domain::consensus::testharness::Harness h(options);
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kMinedBlocks; i++) {
            auto mined = h.MineAndInsert();
            if (!mined) state.SkipWithError(mined.error().Message().c_str());
          }
        });
      });
  state.SetItemsProcessed(state.iterations() * kMinedBlocks);
}
BENCHMARK(BM_TestMinerBlocksBesideInProcessInsertion)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A node with its UTXO index holding kFanOutTransactions x kOutputsPerFanOut
// UTXOs (and the coinbase outputs that paid for them) of the harness's
// wallet: the chain is built by a harness on the same network and inserted
// into the node's consensus, whose events keep the index.
void BM_GetUTXOsByAddressesBesideRawIndexLookup(benchmark::State& state) {
  auto params = domain::consensus::testharness::FastParams(domain::dagconfig::SimnetParams());
  app::rpc::testsupport::Node node(
      app::rpc::testsupport::NodeOptions{.UTXOIndex = true, .Params = params});
  domain::consensus::testharness::HarnessOptions options;
  options.params = params;
  domain::consensus::testharness::Harness h(options);
  auto insert = [&](const externalapi::DomainBlock& block) -> util::errors::Result<void> {
    return node.Domain().Consensus()->ValidateAndInsertBlock(
        std::make_shared<const externalapi::DomainBlock>(block), true);
  };
  while (true) {
    auto spendable = h.Spendable();
    if (!spendable) return state.SkipWithError(spendable.error().Message().c_str());
    if (static_cast<int>(spendable->size()) >= kFanOutTransactions) break;
    auto mined = h.MineAndInsert();
    if (!mined || !insert(*mined)) return state.SkipWithError("cannot mine the coins");
  }
  auto coins = std::move(h.Spendable()).value();
  for (int first = 0; first < kFanOutTransactions; first += kFanOutsPerBlock) {
    std::vector<std::shared_ptr<externalapi::DomainTransaction>> fanOuts;
    for (int i = first; i < first + kFanOutsPerBlock; i++) {
      fanOuts.push_back(std::make_shared<externalapi::DomainTransaction>(
          h.Spend({coins[static_cast<std::size_t>(i)]}, kOutputsPerFanOut, 100000)));
    }
    auto mined = h.MineAndInsert(fanOuts);
    if (!mined || !insert(*mined)) return state.SkipWithError("cannot mine the fan-outs");
  }
  // One more block, so that the last fan-outs are accepted by the virtual.
  auto last = h.MineAndInsert();
  if (!last || !insert(*last)) return state.SkipWithError("cannot mine the last block");

  auto extracted =
      domain::consensus::utils::txscript::ExtractScriptPubKeyAddress(h.WalletScript(), params);
  if (!extracted || !extracted->Address) return state.SkipWithError("no wallet address");
  const std::string address = extracted->Address->String();
  auto client = infrastructure::network::rpcclient::RPCClient::NewRPCClient(node.RPCAddress());
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  (*client)->SetTimeout(60s);
  // The events task may still be indexing the last blocks.
  std::size_t expected = 0;
  for (int i = 0; i < 2000; i++) {
    auto raw = node.UTXOIndex()->UTXOs(h.WalletScript());
    if (raw && raw->size() >= static_cast<std::size_t>(kFanOutTransactions * kOutputsPerFanOut)) {
      expected = raw->size();
      std::this_thread::sleep_for(50ms);
      auto again = node.UTXOIndex()->UTXOs(h.WalletScript());
      if (again && again->size() == expected) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (expected == 0) return state.SkipWithError("the index did not catch up");

  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kLookups; i++) {
            auto utxos = (*client)->GetUTXOsByAddresses({address});
            if (!utxos || (*utxos)->Entries.size() != expected) {
              state.SkipWithError("GetUTXOsByAddresses failed");
            }
            benchmark::DoNotOptimize(utxos);
          }
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kLookups; i++) {
            auto utxos = node.UTXOIndex()->UTXOs(h.WalletScript());
            if (!utxos || utxos->size() != expected) state.SkipWithError("UTXOs failed");
            benchmark::DoNotOptimize(utxos);
          }
        });
      });
  state.counters["utxos"] = static_cast<double>(expected);
  state.SetItemsProcessed(state.iterations() * kLookups);
  (void)(*client)->Close();
}
BENCHMARK(BM_GetUTXOsByAddressesBesideRawIndexLookup)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
