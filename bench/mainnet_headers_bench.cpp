// Header-only insertion on the main network's parameters once the DAA window
// (2,641 blocks) is full, with difficulty adjustment on: on a chain, and on a
// DAG ten blocks wide (each layer of ten blocks built on the same virtual,
// the next layer merging all ten). Each measurement builds a fresh in-memory
// instance, inserts the first headers untimed and times the next 500, in
// turns with the raw hashing of the same 500 headers. Both sides are counted
// in the process's CPU time, so that other work on a loaded machine falls
// outside the figures. Proof of work is skipped, as the harness builds its
// blocks without mining.

#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/in_turns.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace {

namespace th = domain::consensus::testharness;
namespace ch = domain::consensus::utils::consensushashing;
using domain::consensus::DomainBlock;

constexpr std::size_t kTimed = 500;

th::HarnessOptions mainnetOptions() {
  th::HarnessOptions options;
  options.params = domain::dagconfig::MainnetParams();
  options.params.SkipProofOfWork = true;
  options.withEvents = false;
  return options;
}

void must(domain::consensus::Result<void> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().Message());
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
double cpuSecondsOf(F&& work) {
  const double start = cpuSeconds();
  std::forward<F>(work)();
  return cpuSeconds() - start;
}

struct builtHeaders {
  std::int64_t endTime = 0;
  std::vector<DomainBlock> prefix;  // fills the window
  std::vector<DomainBlock> timed;
};

DomainBlock headerOf(const DomainBlock& block) {
  DomainBlock header;
  header.Header = block.Header;
  return header;
}

builtHeaders build(std::size_t width) {
  builtHeaders b;
  th::Harness h(mainnetOptions());
  const auto prefix = static_cast<std::size_t>(h.Params().DifficultyAdjustmentWindowSize) + 50;
  while (b.prefix.size() + b.timed.size() < prefix + kTimed) {
    auto layer = h.BuildWide(
        std::vector<std::vector<std::shared_ptr<domain::consensus::DomainTransaction>>>(width));
    if (!layer.has_value()) throw std::runtime_error(layer.error().Message());
    for (const auto& block : *layer) {
      must(h.Insert(block));
      if (b.prefix.size() < prefix) {
        b.prefix.push_back(headerOf(block));
      } else if (b.timed.size() < kTimed) {
        b.timed.push_back(headerOf(block));
      }
    }
  }
  b.endTime = h.Clock().Now().UnixMilliseconds();
  return b;
}

void runHeaders(benchmark::State& state, const builtHeaders& b) {
  benchutil::RunInTurns(
      state,
      [&] {
        auto h = std::make_unique<th::Harness>(mainnetOptions());
        h->Clock().Set(b.endTime);
        for (const auto& header : b.prefix) {
          must(h->Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(header), false));
        }
        const double seconds = cpuSecondsOf([&] {
          for (const auto& header : b.timed) {
            must(h->Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(header),
                                                       false));
          }
        });
        h.reset();
        return seconds;
      },
      [&] {
        return cpuSecondsOf([&] {
          for (const auto& header : b.timed) {
            benchmark::DoNotOptimize(ch::HeaderHash(*header.Header));
          }
        });
      },
      benchmark::kMillisecond);
  const double storeMs = state.counters["store_ms"];
  state.counters["headers/cpu_s"] =
      storeMs > 0 ? static_cast<double>(kTimed) * 1000.0 / storeMs : 0;
  const double rawMs = state.counters["raw_ms"];
  state.counters["raw_headers/cpu_s"] =
      rawMs > 0 ? static_cast<double>(kTimed) * 1000.0 / rawMs : 0;
}

void BM_MainnetHeadersChainWithAFullWindow(benchmark::State& state) {
  static const builtHeaders b = build(1);
  runHeaders(state, b);
}

void BM_MainnetHeadersWidth10WithAFullWindow(benchmark::State& state) {
  static const builtHeaders b = build(10);
  runHeaders(state, b);
}

BENCHMARK(BM_MainnetHeadersChainWithAFullWindow)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainnetHeadersWidth10WithAFullWindow)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
