// Whether a block costs more as the instance grows: header-only insertion
// of 500 headers on top of an instance of 10,000 blocks and on top of one
// of 60,000, on the main network's parameters, each instance in a fresh
// database folder of its own (removed when it ends). The headers come from
// one chain built once; the smaller instance is the baseline, so that
// "ratio" is the larger instance's cost per block over the smaller one's.
// Counted in the process's CPU time. Proof of work is skipped, as the
// harness builds its blocks without mining.

#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/in_turns.h"
#include "domain/consensus/testharness/harness.h"

namespace {

namespace th = domain::consensus::testharness;
using domain::consensus::DomainBlock;

constexpr std::size_t kSmall = 10'000;
constexpr std::size_t kLarge = 60'000;
constexpr std::size_t kTimed = 500;

th::HarnessOptions mainnetOptions() {
  th::HarnessOptions options;
  options.params = domain::dagconfig::MainnetParams();
  options.params.SkipProofOfWork = true;
  options.withEvents = false;
  options.backing = th::Backing::kTempFolder;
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

struct builtChain {
  std::int64_t endTime = 0;
  std::vector<DomainBlock> headers;  // bodies stripped
};

const builtChain& chain() {
  static const builtChain built = [] {
    builtChain b;
    auto options = mainnetOptions();
    options.backing = th::Backing::kInMemory;
    th::Harness h(options);
    for (std::size_t i = 0; i < kLarge + kTimed; ++i) {
      auto block = h.MineAndInsert();
      if (!block.has_value()) throw std::runtime_error(block.error().Message());
      DomainBlock header;
      header.Header = block->Header;
      b.headers.push_back(std::move(header));
    }
    b.endTime = h.Clock().Now().UnixMilliseconds();
    return b;
  }();
  return built;
}

// The CPU seconds of the `kTimed` headers above the first `size`.
double timedAbove(std::size_t size) {
  const auto& b = chain();
  auto h = std::make_unique<th::Harness>(mainnetOptions());
  h->Clock().Set(b.endTime);
  auto insert = [&](const DomainBlock& header) {
    must(h->Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(header), false));
  };
  for (std::size_t i = 0; i < size; ++i) insert(b.headers[i]);
  const double start = cpuSeconds();
  for (std::size_t i = size; i < size + kTimed; ++i) insert(b.headers[i]);
  const double seconds = cpuSeconds() - start;
  h.reset();
  return seconds;
}

void BM_HeadersAbove60000BlocksBeside10000(benchmark::State& state) {
  chain();
  benchutil::RunInTurns(
      state, [] { return timedAbove(kLarge); }, [] { return timedAbove(kSmall); },
      benchmark::kMillisecond);
  state.counters["large_us/block"] = state.counters["store_ms"] * 1e3 / kTimed;
  state.counters["small_us/block"] = state.counters["raw_ms"] * 1e3 / kTimed;
}

BENCHMARK(BM_HeadersAbove60000BlocksBeside10000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
