// Initial block download between two in-process nodes over real gRPC on
// loopback, beside inserting the same blocks into a fresh consensus, in
// turns:
//   - 3,000 blocks (a spend every few blocks) held by node A; a fresh node B
//     dials A, and the time runs until B's virtual selected parent and
//     block count are A's. The parameters are the test consensus's with a
//     longer finality, so that 3,000 blocks stay above the genesis pruning
//     point and the download goes by headers.
//   - Beside: the same blocks inserted one by one, with the virtual, into
//     a fresh consensus.
// Counters: blocks per second both ways. Every measurement builds fresh
// nodes over fresh in-memory databases, so nothing is left behind.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/protocol/testsupport/testsupport.h"
#include "bench/in_turns.h"
#include "bench/must.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/domain_test_support.h"
#include "infrastructure/logger/logger.h"
#include "util/mstime/mstime.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace th = domain::consensus::testharness;
namespace ts = app::protocol::testsupport;
using namespace std::chrono_literals;

constexpr std::size_t kBlocks = 3000;

using bench::Must;

domain::dagconfig::Params ibdParams() {
  auto params = th::FastParams();
  params.FinalityDuration = 1000 * params.TargetTimePerBlock;
  return params;
}

const std::vector<ext::DomainBlock>& ibdBlocks() {
  static const std::vector<ext::DomainBlock> built = [] {
    th::HarnessOptions options;
    options.params = ibdParams();
    th::Harness h(options);
    if (h.Params().PruningDepth() <= kBlocks) throw std::runtime_error("pruning depth too short");
    // One target time per block, ending in the past of the nodes' clocks.
    const auto step =
        std::chrono::duration_cast<std::chrono::milliseconds>(h.Params().TargetTimePerBlock);
    h.Clock().Set(util::mstime::Now().UnixMilliseconds() -
                  static_cast<std::int64_t>(kBlocks + 60) * step.count());
    std::vector<ext::DomainBlock> blocks;
    for (std::size_t i = 0; i < kBlocks; i++) {
      std::vector<std::shared_ptr<ext::DomainTransaction>> txs;
      if (i % 5 == 4) {
        auto pool = Must(h.Spendable());
        if (!pool.empty()) {
          txs.push_back(std::make_shared<ext::DomainTransaction>(h.Spend({pool[0]}, 2, 2000)));
        }
      }
      blocks.push_back(th::AsReceived(Must(h.MineAndInsert(txs))));
    }
    return blocks;
  }();
  return built;
}

std::shared_ptr<const ext::DomainBlock> shared(const ext::DomainBlock& b) {
  return std::make_shared<const ext::DomainBlock>(b);
}

ts::NodeOptions benchOptions() {
  ts::NodeOptions options;
  options.Timing = app::protocol::common::ProductionTiming();
  options.Params = ibdParams();
  return options;
}

bool caughtUp(ts::Node& a, ts::Node& b) {
  auto ca = a.Domain().Consensus();
  auto cb = b.Domain().Consensus();
  auto ta = ca->GetVirtualSelectedParent();
  auto tb = cb->GetVirtualSelectedParent();
  auto ia = ca->GetSyncInfo();
  auto ib = cb->GetSyncInfo();
  return ta.has_value() && tb.has_value() && *ta == *tb && ia.has_value() && ib.has_value() &&
         ia->BlockCount == ib->BlockCount;
}

void BM_IBD(benchmark::State& state) {
  const auto& blocks = ibdBlocks();
  app::protocol::common::Log().SetLevel(infrastructure::logger::LevelWarn);
  auto downloaded = [&]() -> double {
    ts::Node a(benchOptions());
    for (const auto& b : blocks)
      Must(a.Domain().Consensus()->ValidateAndInsertBlock(shared(b), true));
    ts::Node b(benchOptions());
    const double seconds = benchutil::SecondsOf([&] {
      Must(b.Connect(a.Address()));
      const auto deadline = std::chrono::steady_clock::now() + 600s;
      while (!caughtUp(a, b)) {
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error("the download did not finish");
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    auto sa = Must(domain::testsupport::stateOf(*a.Domain().Consensus()));
    auto sb = Must(domain::testsupport::stateOf(*b.Domain().Consensus()));
    if (!(sa == sb)) throw std::runtime_error("the nodes' states differ after the download");
    return seconds;
  };
  auto inProcess = [&]() -> double {
    th::HarnessOptions options;
    options.params = ibdParams();
    th::Harness h(options);
    h.Clock().Set(util::mstime::Now().UnixMilliseconds());
    return benchutil::SecondsOf([&] {
      for (const auto& b : blocks) Must(h.Consensus().ValidateAndInsertBlock(shared(b), true));
    });
  };
  benchutil::RunInTurns(state, downloaded, inProcess);
  state.counters["ibd_blocks_per_s"] =
      static_cast<double>(kBlocks) / (state.counters["store_ms"] / 1e3);
  state.counters["in_process_blocks_per_s"] =
      static_cast<double>(kBlocks) / (state.counters["raw_ms"] / 1e3);
}
BENCHMARK(BM_IBD)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
