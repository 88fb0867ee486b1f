#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "domain/consensus/utils/multiset/multiset.h"

namespace {

using domain::consensus::utils::multiset::New;

// A UTXO element of typical size (a 34-byte script).
std::vector<std::uint8_t> element(std::uint64_t n) {
  std::vector<std::uint8_t> e(63 + 34, 0x42);
  for (size_t i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return e;
}

void BM_MultisetAddElement(benchmark::State& state) {
  auto ms = New();
  std::uint64_t n = 0;
  auto e = element(0);
  for (auto _ : state) {
    e[0] = static_cast<std::uint8_t>(n);
    e[1] = static_cast<std::uint8_t>(n >> 8);
    ++n;
    ms->Add(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultisetAddElement);

// Finalising: each round removes one element first, so that every Hash has a
// denominator to invert, as after a block that spends outputs. Subtract
// BM_MultisetAddElement for the hash alone.
void BM_MultisetHash(benchmark::State& state) {
  auto ms = New();
  for (std::uint64_t i = 0; i < 100; ++i) ms->Add(element(i));
  auto e = element(0);
  std::uint64_t n = 0;
  for (auto _ : state) {
    e[0] = static_cast<std::uint8_t>(n);
    e[1] = static_cast<std::uint8_t>(n >> 8);
    ++n;
    ms->Remove(e);
    benchmark::DoNotOptimize(ms->Hash());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultisetHash);

}  // namespace
