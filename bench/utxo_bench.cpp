#include <benchmark/benchmark.h>

#include <cstdint>

#include "domain/consensus/utils/utxo/utxo.h"

namespace {

namespace utxo = domain::consensus::utils::utxo;
using domain::consensus::model::externalapi::DomainOutpoint;
using domain::consensus::model::externalapi::DomainTransactionID;

DomainOutpoint outpoint(std::uint32_t n) {
  domain::consensus::model::externalapi::HashArray bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[31] = 0x5a;
  return {DomainTransactionID(bytes), n % 3};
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
  auto first = utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(firstAdd)),
                                                utxo::NewUTXOCollection())
                   .value();
  auto second = utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(secondAdd)),
                                                 utxo::NewUTXOCollection(std::move(secondRemove)))
                    .value();
  for (auto _ : state) {
    auto combined = first->WithDiff(*second);
    benchmark::DoNotOptimize(combined);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UTXODiffWithDiff10k)->Unit(benchmark::kMicrosecond);

}  // namespace
