// The UTXO diff algebra at 1,000 to 1,000,000 entries: a large diff combined
// with a small change (the way block processing applies one block to an
// accumulated diff) by WithDiff and WithDiffInPlace, DiffFrom between two
// large diffs that differ by a small change, and the two 10,000-entry diffs
// combined whole.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "domain/consensus/utils/utxo/utxo.h"

namespace {

namespace utxo = domain::consensus::utils::utxo;
using domain::consensus::model::externalapi::DomainOutpoint;
using domain::consensus::model::externalapi::DomainTransactionID;
using domain::consensus::model::externalapi::UTXODiff;

DomainOutpoint outpoint(std::uint32_t n) {
  domain::consensus::model::externalapi::HashArray bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[31] = 0x5a;
  return {DomainTransactionID(bytes), n % 3};
}

std::shared_ptr<const UTXODiff> diffOf(utxo::UTXOMap add, utxo::UTXOMap remove = {}) {
  return utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(add)),
                                          utxo::NewUTXOCollection(std::move(remove)))
      .value();
}

// A diff adding `n` outputs, kept per size across benchmarks.
const std::shared_ptr<const UTXODiff>& largeDiff(std::uint32_t n) {
  static std::map<std::uint32_t, std::shared_ptr<const UTXODiff>> made;
  auto& diff = made[n];
  if (!diff) {
    utxo::UTXOMap add;
    add.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      add.emplace(outpoint(i), utxo::NewUTXOEntry(1000 + i, {{0x20, 0x51, 0xac}, 0}, false, 7));
    }
    diff = diffOf(std::move(add));
  }
  return diff;
}

// A block's change on top of the large diff: spends 5 of its outputs and
// makes 5 new ones.
std::shared_ptr<const UTXODiff> smallChange(std::uint32_t n) {
  utxo::UTXOMap add, remove;
  for (std::uint32_t i = 0; i < 5; ++i) {
    remove.emplace(outpoint(i * 7), largeDiff(n)->ToAdd().Get(outpoint(i * 7)));
    add.emplace(outpoint(n + i), utxo::NewUTXOEntry(i, {{0x51}, 0}, false, 8));
  }
  return diffOf(std::move(add), std::move(remove));
}

void BM_UTXODiffWithDiffSmallChange(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto& large = largeDiff(n);
  const auto change = smallChange(n);
  for (auto _ : state) {
    auto combined = large->WithDiff(*change);
    if (!combined.has_value()) state.SkipWithError("WithDiff failed");
    benchmark::DoNotOptimize(combined);
  }
  state.SetItemsProcessed(state.iterations());
}

// The large diff's copy is made outside the measurement.
void BM_UTXODiffWithDiffInPlaceSmallChange(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto change = smallChange(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto mutableDiff = largeDiff(n)->CloneMutable();
    state.ResumeTiming();
    if (!mutableDiff->WithDiffInPlace(*change).has_value()) state.SkipWithError("failed");
    state.PauseTiming();
    mutableDiff.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

// Two diffs from the same base, the second the first with the small change
// applied: DiffFrom gives back the change, walking both.
void BM_UTXODiffDiffFrom(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto& first = largeDiff(n);
  const auto second = first->WithDiff(*smallChange(n)).value();
  for (auto _ : state) {
    auto change = first->DiffFrom(*second);
    if (!change.has_value()) state.SkipWithError("DiffFrom failed");
    benchmark::DoNotOptimize(change);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Two diffs of 10,000 entries each: the first adds 10,000 outputs; the
// second spends half of them and creates 5,000 new ones.
void BM_UTXODiffWithDiff10k(benchmark::State& state) {
  constexpr std::uint32_t kEntries = 10000;
  utxo::UTXOMap firstAdd, secondAdd, secondRemove;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    auto e = utxo::NewUTXOEntry(1000 + i, {{0x20, 0x51, 0xac}, 0}, false, 7);
    firstAdd.emplace(outpoint(i), e);
    if (i % 2 == 0) secondRemove.emplace(outpoint(i), e);
  }
  for (std::uint32_t i = 0; i < kEntries / 2; ++i) {
    secondAdd.emplace(outpoint(kEntries + i), utxo::NewUTXOEntry(i, {{0x51}, 0}, false, 8));
  }
  auto first = diffOf(std::move(firstAdd));
  auto second = diffOf(std::move(secondAdd), std::move(secondRemove));
  for (auto _ : state) {
    auto combined = first->WithDiff(*second);
    benchmark::DoNotOptimize(combined);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UTXODiffWithDiffSmallChange)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UTXODiffWithDiffInPlaceSmallChange)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK(BM_UTXODiffDiffFrom)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UTXODiffWithDiff10k)->Unit(benchmark::kMicrosecond);

}  // namespace
