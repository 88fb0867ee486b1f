// Header-only insertion on the simulation network's parameters, where
// difficulty adjustment is off, once the DAA window (2,641 blocks) is full:
// each measurement builds a fresh in-memory instance, inserts the first
// headers untimed and times the next 500, in turns with the raw hashing of
// the same 500 headers. Proof of work is skipped, as the harness builds its
// blocks without mining.

#include <benchmark/benchmark.h>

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

th::HarnessOptions simnetOptions() {
  th::HarnessOptions options;
  options.params = domain::dagconfig::SimnetParams();
  options.params.SkipProofOfWork = true;
  options.withEvents = false;
  return options;
}

void must(domain::consensus::Result<void> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().Message());
}

struct builtHeaders {
  std::int64_t endTime = 0;
  std::vector<DomainBlock> prefix;  // fills the window
  std::vector<DomainBlock> timed;
};

const builtHeaders& headers() {
  static const builtHeaders built = [] {
    builtHeaders b;
    th::Harness h(simnetOptions());
    const auto prefix = static_cast<std::size_t>(h.Params().DifficultyAdjustmentWindowSize) + 50;
    for (std::size_t i = 0; i < prefix + kTimed; ++i) {
      auto block = h.MineAndInsert();
      if (!block.has_value()) throw std::runtime_error(block.error().Message());
      DomainBlock header;
      header.Header = block->Header;
      (i < prefix ? b.prefix : b.timed).push_back(header);
    }
    b.endTime = h.Clock().Now().UnixMilliseconds();
    return b;
  }();
  return built;
}

void BM_SimnetHeadersWithAFullWindow(benchmark::State& state) {
  const auto& b = headers();
  benchutil::RunInTurns(
      state,
      [&] {
        auto h = std::make_unique<th::Harness>(simnetOptions());
        h->Clock().Set(b.endTime);
        for (const auto& header : b.prefix) {
          must(h->Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(header), false));
        }
        const double seconds = benchutil::SecondsOf([&] {
          for (const auto& header : b.timed) {
            must(h->Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(header),
                                                       false));
          }
        });
        h.reset();
        return seconds;
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (const auto& header : b.timed) {
            benchmark::DoNotOptimize(ch::HeaderHash(*header.Header));
          }
        });
      },
      benchmark::kMillisecond);
  const double storeMs = state.counters["store_ms"];
  state.counters["headers/s"] = storeMs > 0 ? static_cast<double>(kTimed) * 1000.0 / storeMs : 0;
}

BENCHMARK(BM_SimnetHeadersWithAFullWindow)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
