// The DAA window and required difficulty of one block, and its past median
// time, at the main network's sizes (windows of 2641 and 263 blocks) on a
// DAG about three blocks wide. Each figure is measured twice: with the
// selected parent's window slice in the cache (the incremental path every
// new block takes), and with the slice cache disabled (a walk down the
// chain). Beside them, the raw baseline: reading the same window's headers
// and reducing them (summing targets, taking the median) without the window
// machinery. Every benchmark builds its DAG in a fresh in-memory database
// and leaves nothing behind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/processes/difficultymanager/difficultymanager.h"
#include "domain/consensus/processes/pastmediantimemanager/pastmediantimemanager.h"
#include "domain/consensus/processes/testfixtures/testdag.h"
#include "util/difficulty/difficulty.h"

namespace {

namespace model = domain::consensus::model;
namespace testfixtures = domain::consensus::processes::testfixtures;
namespace difficultymanager = domain::consensus::processes::difficultymanager;
namespace pastmediantimemanager = domain::consensus::processes::pastmediantimemanager;
using model::DomainHash;

constexpr int kDAAWindowSize = 2641;
constexpr int kTimestampDeviationTolerance = 132;
constexpr int kMedianWindowSize = 2 * kTimestampDeviationTolerance - 1;
constexpr int kBlocks = 3200;
constexpr int kWarmed = 200;  // the blocks below the measured one whose slices are cached

struct windowDAG {
  std::unique_ptr<testfixtures::TestDAG> dag;
  std::unique_ptr<model::DifficultyManager> difficulty;
  std::unique_ptr<model::PastMedianTimeManager> median;
  DomainHash measured;

  explicit windowDAG(bool sliceCache) {
    dag = std::make_unique<testfixtures::TestDAG>(18, testfixtures::HashOf(0x01), kDAAWindowSize,
                                                  sliceCache ? 2000 : 0);
    std::mt19937_64 rng(2641);
    testfixtures::GrowRandomDAG(*dag, rng, kBlocks, 3, 3);
    dag->Commit();
    std::shared_ptr<model::DBReader> db(&dag->DB(), [](auto*) {});
    const std::vector<std::uint8_t> bucket{0x09};
    std::shared_ptr<model::DAABlocksStore> daaBlocks =
        domain::consensus::datastructures::daablocksstore::New(
            *domain::consensus::database::MakeBucket(bucket), 0, 0, false);
    difficulty = difficultymanager::New(
        db, dag->ghostdag, dag->ghostdagStore, dag->headers, daaBlocks, dag->topology,
        dag->traversal, util::difficulty::CompactToBig(0x207fffff), kDAAWindowSize, false,
        std::chrono::seconds(1), dag->Genesis(), 0x207fffff, 185798);
    median = pastmediantimemanager::New(kTimestampDeviationTolerance, db, dag->traversal,
                                        dag->headers, dag->ghostdagStore, dag->Genesis());
    measured = dag->order.back();
    if (sliceCache) {
      // The windows of the blocks below, committed into the slice cache as
      // block insertion leaves them; never the measured block's own.
      const size_t from = dag->order.size() - 1 - kWarmed;
      for (size_t i = from; i + 1 < dag->order.size(); ++i) {
        (void)dag->traversal->BlockWindow(*dag->area, dag->order[i], kDAAWindowSize);
        (void)dag->traversal->BlockWindow(*dag->area, dag->order[i], kMedianWindowSize);
      }
      dag->Commit();
    }
  }
};

void runRequiredDifficulty(benchmark::State& state, bool sliceCache) {
  windowDAG w(sliceCache);
  for (auto _ : state) {
    model::StagingArea area;
    auto bits = w.difficulty->RequiredDifficulty(area, w.measured);
    if (!bits.has_value()) state.SkipWithError(bits.error().Message().c_str());
    benchmark::DoNotOptimize(bits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DAAWindowAndRequiredDifficulty(benchmark::State& state) {
  runRequiredDifficulty(state, true);
}
BENCHMARK(BM_DAAWindowAndRequiredDifficulty);

void BM_DAAWindowAndRequiredDifficultyNoSliceCache(benchmark::State& state) {
  runRequiredDifficulty(state, false);
}
BENCHMARK(BM_DAAWindowAndRequiredDifficultyNoSliceCache);

// The same window's headers read and their targets summed, the window given.
void BM_RequiredDifficultyReadsBaseline(benchmark::State& state) {
  windowDAG w(false);
  auto window = w.dag->traversal->DAABlockWindow(*w.dag->area, w.measured);
  if (!window.has_value()) {
    state.SkipWithError("no window");
    return;
  }
  for (auto _ : state) {
    model::StagingArea area;
    auto headers = w.dag->headers->BlockHeaders(w.dag->DB(), area, *window);
    util::bigint::BigInt sum, target;
    for (const auto& header : *headers) {
      util::difficulty::CompactToBigWithDestination(header->Bits(), target);
      sum += target;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RequiredDifficultyReadsBaseline);

void runPastMedianTime(benchmark::State& state, bool sliceCache) {
  windowDAG w(sliceCache);
  for (auto _ : state) {
    model::StagingArea area;
    auto time = w.median->PastMedianTime(area, w.measured);
    if (!time.has_value()) state.SkipWithError(time.error().Message().c_str());
    benchmark::DoNotOptimize(time);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PastMedianTime(benchmark::State& state) { runPastMedianTime(state, true); }
BENCHMARK(BM_PastMedianTime);

void BM_PastMedianTimeNoSliceCache(benchmark::State& state) { runPastMedianTime(state, false); }
BENCHMARK(BM_PastMedianTimeNoSliceCache);

// The same 263 headers read and their median taken, the window given.
void BM_PastMedianTimeReadsBaseline(benchmark::State& state) {
  windowDAG w(false);
  auto window = w.dag->traversal->BlockWindow(*w.dag->area, w.measured, kMedianWindowSize);
  if (!window.has_value()) {
    state.SkipWithError("no window");
    return;
  }
  for (auto _ : state) {
    model::StagingArea area;
    auto headers = w.dag->headers->BlockHeaders(w.dag->DB(), area, *window);
    std::vector<std::int64_t> times;
    times.reserve(headers->size());
    for (const auto& header : *headers) times.push_back(header->TimeInMilliseconds());
    std::sort(times.begin(), times.end());
    benchmark::DoNotOptimize(times[times.size() / 2]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PastMedianTimeReadsBaseline);

}  // namespace
