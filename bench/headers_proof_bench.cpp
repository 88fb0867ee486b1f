// The pruning point UTXO set of a download from a pruning point proof,
// between two in-process nodes over real gRPC on loopback, beside appending
// the same pairs to a fresh consensus's imported set, in turns:
//   - Node A holds a DAG whose pruning point moved, with a pruning point
//     UTXO set of some 40,000 entries (fan-out spends below the pruning
//     point). A fresh node B dials A and rebuilds itself from A's proof; the
//     time is the span between B's request of the UTXO set and the end of
//     its receipt, read from the timestamps of B's log lines ("Fetching the
//     pruning point UTXO set", "Finished receiving the UTXO set"): the
//     chunks on the wire, their conversion and their appending.
//   - Beside: the same pairs, in the same chunks of 1,000, appended with
//     AppendImportedPruningPointUTXOs to a fresh consensus.
// Counters: UTXOs per second both ways, and the whole download's seconds.
// Every measurement builds fresh nodes over fresh in-memory databases, so
// nothing is left behind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/protocol/testsupport/testsupport.h"
#include "bench/in_turns.h"
#include "bench/must.h"
#include "domain/consensus/testharness/harness.h"
#include "infrastructure/logger/logger.h"
#include "util/mstime/mstime.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace th = domain::consensus::testharness;
namespace ts = app::protocol::testsupport;
using namespace std::chrono_literals;

constexpr int kBlocks = 400;
// Blocks with fan-out spends, all below the pruning point A ends with.
constexpr int kFanOutFrom = 12;
constexpr int kFanOutTo = 112;
constexpr std::size_t kFanOutOutputs = 400;
constexpr std::int64_t kChunk = 1000;

using bench::Must;

// The pruning point moves after a few hundred blocks (at blue score 218,
// then every 30).
domain::dagconfig::Params proofParams() {
  auto p = th::FastParams();
  p.K = 3;
  p.MergeSetSizeLimit = 10;
  p.FinalityDuration = 30 * p.TargetTimePerBlock;
  p.MergeDepth = 20;
  p.PruningProofM = 10;
  return p;
}

std::vector<std::vector<ext::OutpointAndUTXOEntryPair>> pruningPointChunks(
    ext::Consensus& consensus);

// A's blocks, and its pruning point UTXO set in chunks of kChunk.
struct source {
  std::vector<ext::DomainBlock> blocks;
  std::vector<std::vector<ext::OutpointAndUTXOEntryPair>> chunks;
};

const source& sourceDAG() {
  static const source built = [] {
    th::HarnessOptions options;
    options.params = proofParams();
    options.withEvents = false;
    th::Harness h(options);
    // One target time per block, ending in the past of the nodes' clocks.
    const auto step =
        std::chrono::duration_cast<std::chrono::milliseconds>(h.Params().TargetTimePerBlock);
    h.Clock().Set(util::mstime::Now().UnixMilliseconds() -
                  static_cast<std::int64_t>(kBlocks + 60) * step.count());
    std::vector<ext::DomainBlock> blocks;
    for (int i = 0; i < kBlocks; i++) {
      std::vector<std::shared_ptr<ext::DomainTransaction>> txs;
      if (i >= kFanOutFrom && i < kFanOutTo) {
        auto pool = Must(h.Spendable());
        // The largest coin: a coinbase, never an output of an earlier split.
        auto largest = std::max_element(pool.begin(), pool.end(), [](const auto& x, const auto& y) {
          return x.UTXOEntry->Amount() < y.UTXOEntry->Amount();
        });
        if (largest != pool.end()) {
          txs.push_back(
              std::make_shared<ext::DomainTransaction>(h.Spend({*largest}, kFanOutOutputs, 1'000)));
        }
      }
      blocks.push_back(th::AsReceived(Must(h.MineAndInsert(txs))));
    }
    return source{std::move(blocks), pruningPointChunks(h.Consensus())};
  }();
  return built;
}

ts::NodeOptions benchOptions() {
  ts::NodeOptions options;
  options.Timing = app::protocol::common::ProductionTiming();
  options.Params = proofParams();
  return options;
}

// The pruning point UTXO set of `consensus` in chunks of kChunk.
std::vector<std::vector<ext::OutpointAndUTXOEntryPair>> pruningPointChunks(
    ext::Consensus& consensus) {
  const ext::DomainHash pruningPoint = Must(consensus.PruningPoint());
  std::vector<std::vector<ext::OutpointAndUTXOEntryPair>> chunks;
  std::optional<ext::DomainOutpoint> from;
  for (;;) {
    auto page = Must(consensus.GetPruningPointUTXOs(pruningPoint, from, kChunk));
    if (page.empty()) break;
    from = page.back().Outpoint;
    const bool last = static_cast<std::int64_t>(page.size()) < kChunk;
    chunks.push_back(std::move(page));
    if (last) break;
  }
  return chunks;
}

// Milliseconds since midnight of a log line's "YYYY-MM-DD HH:MM:SS.mmm".
std::optional<std::int64_t> lineTime(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) {
    return std::nullopt;
  }
  return ((static_cast<std::int64_t>(h) * 60 + m) * 60 + s) * 1000 + ms;
}

// The span between the last lines containing `from` and `to`, in seconds.
double loggedSpan(const std::string& from, const std::string& to) {
  std::optional<std::int64_t> start, end;
  for (const auto& line : ts::LogLines()) {
    if (line.find(from) != std::string::npos) start = lineTime(line);
    if (line.find(to) != std::string::npos) end = lineTime(line);
  }
  if (!start || !end || *end < *start) throw std::runtime_error("no UTXO set stage in the log");
  return static_cast<double>(*end - *start) / 1e3;
}

void BM_PruningPointUTXOSetImport(benchmark::State& state) {
  const auto& blocks = sourceDAG().blocks;
  const auto& chunks = sourceDAG().chunks;
  ts::StartLogCapture();
  std::size_t utxos = 0;
  double wholeSeconds = 0;
  auto overLoopback = [&]() -> double {
    ts::Node a(benchOptions());
    for (const auto& b : blocks) {
      Must(a.Domain().Consensus()->ValidateAndInsertBlock(
          std::make_shared<const ext::DomainBlock>(b), true));
    }
    utxos = 0;
    for (const auto& chunk : pruningPointChunks(*a.Domain().Consensus())) utxos += chunk.size();
    std::size_t same = 0;
    for (const auto& chunk : chunks) same += chunk.size();
    if (same != utxos) throw std::runtime_error("the two sides hold different sets");
    ts::Node b(benchOptions());
    const ext::DomainHash target = Must(a.Domain().Consensus()->GetVirtualSelectedParent());
    wholeSeconds = benchutil::SecondsOf([&] {
      Must(b.Connect(a.Address()));
      const auto deadline = std::chrono::steady_clock::now() + 600s;
      for (;;) {
        auto tip = b.Domain().Consensus()->GetVirtualSelectedParent();
        if (tip.has_value() && *tip == target) break;
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error("the download did not finish");
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    if (Must(b.Domain().Consensus()->PruningPoint()) !=
        Must(a.Domain().Consensus()->PruningPoint())) {
      throw std::runtime_error("the download did not come from the pruning point proof");
    }
    return loggedSpan("Fetching the pruning point UTXO set", "Finished receiving the UTXO set");
  };
  auto inProcess = [&]() -> double {
    th::HarnessOptions options;
    options.params = proofParams();
    options.withEvents = false;
    options.skipAddingGenesis = true;
    th::Harness fresh(options);
    const double seconds = benchutil::SecondsOf([&] {
      for (const auto& chunk : chunks)
        Must(fresh.Consensus().AppendImportedPruningPointUTXOs(chunk));
    });
    Must(fresh.Consensus().ClearImportedPruningPointData());
    return seconds;
  };
  try {
    benchutil::RunInTurns(state, overLoopback, inProcess);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["utxos"] = static_cast<double>(utxos);
  state.counters["loopback_utxos_per_s"] =
      static_cast<double>(utxos) / (state.counters["store_ms"] / 1e3);
  state.counters["in_process_utxos_per_s"] =
      static_cast<double>(utxos) / (state.counters["raw_ms"] / 1e3);
  state.counters["whole_download_s"] = wholeSeconds;
}
BENCHMARK(BM_PruningPointUTXOSetImport)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
