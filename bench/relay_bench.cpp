// Relay between two in-process nodes over real gRPC on loopback, beside
// the same work done in process, in turns:
//   - 1,000 blocks: node A holds them and announces them one at a time;
//     B's relay flow asks for each, A serves it, B inserts it. Beside:
//     inserting the same blocks into a fresh consensus. Counters: blocks per
//     second both ways and the median latency of one block over the wire.
//   - 10,000 transactions submitted to A, announced by A, fetched and
//     pooled by B. Beside: inserting them into a fresh mempool holding the
//     same chain.
// Every measurement builds fresh nodes over fresh in-memory databases, so
// nothing is left behind.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/testsupport/testsupport.h"
#include "bench/in_turns.h"
#include "bench/must.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain_test_support.h"
#include "infrastructure/logger/logger.h"
#include "util/mstime/mstime.h"

namespace {

namespace am = app::appmessage;
namespace ext = domain::consensus::model::externalapi;
namespace th = domain::consensus::testharness;
namespace ch = domain::consensus::utils::consensushashing;
namespace ts = app::protocol::testsupport;
using namespace std::chrono_literals;

constexpr std::size_t kBlocks = 1000;
constexpr std::size_t kTransactions = 10000;
constexpr std::size_t kFanOut = 100;

using bench::Must;

std::shared_ptr<const ext::DomainBlock> shared(const ext::DomainBlock& b) {
  return std::make_shared<const ext::DomainBlock>(th::AsReceived(b));
}

// Blocks dated so that the last one is recent: the receiving node counts
// as nearly synced and takes transactions.
struct blockSet {
  std::vector<ext::DomainBlock> blocks;
};

const blockSet& relayBlocks() {
  static const blockSet built = [] {
    blockSet b;
    th::Harness h;
    h.Clock().Set(util::mstime::Now().UnixMilliseconds() -
                  static_cast<std::int64_t>(kBlocks) * 1000);
    for (std::size_t i = 0; i < kBlocks; i++) b.blocks.push_back(Must(h.MineAndInsert()));
    return b;
  }();
  return built;
}

// A chain whose tip is recent and whose wallet holds kTransactions mature
// outputs, and one spend of each.
struct transactionSet {
  std::vector<ext::DomainBlock> chain;
  std::vector<std::shared_ptr<ext::DomainTransaction>> spends;
};

// Built anew for each measurement: a node counts as nearly synced only
// while its tip is younger than its DAA window (30 s on these parameters).
transactionSet relayTransactions() {
  transactionSet t;
  th::Harness h;
  h.Clock().Set(util::mstime::Now().UnixMilliseconds() - 20'000);
  auto mine = [&](const std::vector<std::shared_ptr<ext::DomainTransaction>>& txs) {
    t.chain.push_back(Must(h.MineAndInsert(txs)));
  };
  const auto maturity = h.Params().BlockCoinbaseMaturity;
  std::vector<ext::OutpointAndUTXOEntryPair> pool;
  for (std::uint64_t i = 0; pool.empty() && i < 4 * maturity; i++) {
    mine({});
    pool = Must(h.Spendable());
  }
  if (pool.empty()) throw std::runtime_error("no mature coinbase output");
  // One coinbase output into kFanOut, then each of those into kFanOut.
  auto first = std::make_shared<ext::DomainTransaction>(h.Spend({pool[0]}, kFanOut, 100'000));
  mine({first});
  auto level = Must(h.Spendable());
  std::vector<ext::OutpointAndUTXOEntryPair> fromFirst;
  for (const auto& p : level) {
    if (p.Outpoint.TransactionID == ch::TransactionID(*first)) fromFirst.push_back(p);
  }
  std::vector<std::shared_ptr<ext::DomainTransaction>> batch;
  for (const auto& p : fromFirst) {
    batch.push_back(std::make_shared<ext::DomainTransaction>(h.Spend({p}, kFanOut, 100'000)));
    if (batch.size() == 10) {
      mine(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) mine(batch);
  for (const auto& p : Must(h.Spendable())) {
    if (t.spends.size() == kTransactions) break;
    if (p.UTXOEntry->IsCoinbase()) continue;
    t.spends.push_back(std::make_shared<ext::DomainTransaction>(h.Spend({p}, 1, 10'000)));
  }
  if (t.spends.size() < kTransactions) throw std::runtime_error("too few outputs for the spends");
  return t;
}

void quiet() { app::protocol::common::Log().SetLevel(infrastructure::logger::LevelWarn); }

ts::NodeOptions benchOptions() {
  ts::NodeOptions options;
  options.Timing = app::protocol::common::ProductionTiming();
  return options;
}

// Two nodes, B dialled to A, both ready; `before` runs before they meet.
struct pair {
  explicit pair(const std::function<void(ts::Node&, ts::Node&)>& before = {})
      : a(benchOptions()), b(benchOptions()) {
    quiet();
    if (before) before(a, b);
    Must(b.Connect(a.Address()));
    if (!ts::Eventually([&] {
          return a.ProtocolManager().Peers().size() == 1 && b.ProtocolManager().Peers().size() == 1;
        })) {
      throw std::runtime_error("the nodes did not connect");
    }
    // Each peer becomes ready before its flows start; let the one-time
    // announcement of the tip pass before the measurement begins.
    std::this_thread::sleep_for(500ms);
  }
  ts::Node a;
  ts::Node b;
};

bool bHas(ts::Node& b, const ext::DomainHash& hash) {
  auto info = b.Domain().Consensus()->GetBlockInfo(hash);
  return info.has_value() && info->HasBody();
}

void BM_RelayBlocks(benchmark::State& state) {
  const auto& blocks = relayBlocks().blocks;
  std::vector<double> latencies;
  auto relayed = [&]() -> double {
    // A announces its tip to a new peer: B must meet A before A has the
    // blocks, so that each one is announced by the measurement alone.
    pair nodes;
    for (const auto& b : blocks) {
      Must(nodes.a.Domain().Consensus()->ValidateAndInsertBlock(shared(b), true));
    }
    return benchutil::SecondsOf([&] {
      for (const auto& b : blocks) {
        const auto hash = ch::BlockHash(b);
        const auto start = std::chrono::steady_clock::now();
        Must(nodes.a.ProtocolManager().Context().Broadcast(am::NewMsgInvBlock(hash)));
        while (!bHas(nodes.b, hash)) std::this_thread::sleep_for(20us);
        latencies.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    });
  };
  auto inProcess = [&]() -> double {
    th::Harness h;
    h.Clock().Set(util::mstime::Now().UnixMilliseconds());
    return benchutil::SecondsOf([&] {
      for (const auto& b : blocks) Must(h.Consensus().ValidateAndInsertBlock(shared(b), true));
    });
  };
  benchutil::RunInTurns(state, relayed, inProcess);
  state.counters["relay_blocks_per_s"] =
      static_cast<double>(kBlocks) / (state.counters["store_ms"] / 1e3);
  state.counters["in_process_blocks_per_s"] =
      static_cast<double>(kBlocks) / (state.counters["raw_ms"] / 1e3);
  state.counters["block_latency_ms"] = benchutil::Median(latencies) * 1e3;
}
BENCHMARK(BM_RelayBlocks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RelayTransactions(benchmark::State& state) {
  auto relayed = [](const transactionSet& set) -> double {
    pair nodes([&](ts::Node& a, ts::Node& b) {
      for (auto* n : {&a, &b}) {
        for (const auto& block : set.chain) {
          Must(n->Domain().Consensus()->ValidateAndInsertBlock(shared(block), true));
        }
      }
    });
    auto& ctxA = nodes.a.ProtocolManager().Context();
    auto& poolB = nodes.b.Domain().MiningManager();
    return benchutil::SecondsOf([&] {
      for (const auto& tx : set.spends) {
        Must(ctxA.AddTransaction(std::make_shared<ext::DomainTransaction>(tx->Clone()), false));
      }
      // There is no timer: what waits in the queue goes with the next
      // queueing at least 500 ms after the last sending.
      while (poolB.TransactionCount(true, false) < kTransactions) {
        Must(ctxA.EnqueueTransactionIDsForPropagation({}));
        std::this_thread::sleep_for(1ms);
      }
    });
  };
  auto inProcess = [](const transactionSet& set) -> double {
    domain::testsupport::node n;
    Must(n.start());
    for (const auto& b : set.chain) Must(n.d->Consensus()->ValidateAndInsertBlock(shared(b), true));
    auto& mining = n.d->MiningManager();
    return benchutil::SecondsOf([&] {
      for (const auto& tx : set.spends) {
        Must(mining.ValidateAndInsertTransaction(
            std::make_shared<ext::DomainTransaction>(tx->Clone()), false, true));
      }
    });
  };
  // In turns, as benchutil::RunInTurns, over a set built for each turn.
  std::vector<double> relaySeconds;
  std::vector<double> inProcessSeconds;
  bool relayFirst = true;
  for (auto _ : state) {
    const transactionSet set = relayTransactions();
    double r = 0;
    double p = 0;
    if (relayFirst) {
      r = relayed(set);
      p = inProcess(set);
    } else {
      p = inProcess(set);
      r = relayed(set);
    }
    relayFirst = !relayFirst;
    relaySeconds.push_back(r);
    inProcessSeconds.push_back(p);
    state.SetIterationTime(r);
  }
  const double relayMedian = benchutil::Median(relaySeconds);
  const double inProcessMedian = benchutil::Median(inProcessSeconds);
  state.counters["relay_ms"] = relayMedian * 1e3;
  state.counters["in_process_ms"] = inProcessMedian * 1e3;
  state.counters["ratio"] = inProcessMedian > 0 ? relayMedian / inProcessMedian : 0;
  state.counters["relay_tx_per_s"] = relayMedian > 0 ? kTransactions / relayMedian : 0;
}
BENCHMARK(BM_RelayTransactions)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
