// Block templates, each beside the least its job needs:
// - the fee-weighted selection over 10,000 and 100,000 candidates, beside
//   sorting the same candidates by fee rate and filling the block greedily;
// - GetBlockTemplate served from the cache, beside copying the cached
//   block's pointer under a mutex;
// - GetBlockTemplate for other coinbase data (a deep copy and a rewrite),
//   beside the deep copy of the block alone;
// - GetBlockTemplate after ClearBlockTemplate (a new selection and build),
//   beside the consensus building a template of the same candidates in
//   their given order.
// The consensus and mempool are the test fakes: what is measured is the
// builder and the cache, not block validation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"
#include "domain/miningmanager/blocktemplatebuilder/selection.h"
#include "domain/miningmanager/factory.h"
#include "domain/miningmanager/testsupport/fakes.h"

namespace {

namespace bt = domain::miningmanager::blocktemplatebuilder;
namespace mm = domain::miningmanager;
using namespace domain::miningmanager::testsupport;  // NOLINT: test-only helpers

constexpr std::uint64_t kMaxBlockMass = 500'000;

// Candidates with fees up to 100,000 and masses of 1,000 to 10,000, the
// IDs cached so no hashing is measured.
Transactions candidates(std::size_t count) {
  std::mt19937_64 rng(7);
  Transactions out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto tx = candidate(static_cast<std::uint32_t>(i), 1 + rng() % 100'000, 1000 + rng() % 9000);
    (void)idOf(*tx);
    out.push_back(std::move(tx));
  }
  return out;
}

void BM_SelectTransactions(benchmark::State& state) {
  const auto txs = candidates(static_cast<std::size_t>(state.range(0)));
  const auto generator = bt::NewFixedSeedGenerator();
  for (auto _ : state) {
    auto selected = bt::SelectTransactions(txs, kMaxBlockMass, generator);
    benchmark::DoNotOptimize(selected.totalMass);
  }
}
BENCHMARK(BM_SelectTransactions)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_SelectTransactions_SortByFeeRateBaseline(benchmark::State& state) {
  const auto txs = candidates(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<DomainTransaction*> sorted;
    sorted.reserve(txs.size());
    for (const auto& tx : txs) sorted.push_back(tx.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const DomainTransaction* a, const DomainTransaction* b) {
                return static_cast<double>(a->Fee) / static_cast<double>(a->Mass) >
                       static_cast<double>(b->Fee) / static_cast<double>(b->Mass);
              });
    std::vector<DomainTransaction*> block;
    std::uint64_t mass = 0;
    for (DomainTransaction* tx : sorted) {
      if (mass + tx->Mass > kMaxBlockMass) break;
      mass += tx->Mass;
      block.push_back(tx);
    }
    benchmark::DoNotOptimize(mass);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_SelectTransactions_SortByFeeRateBaseline)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

// A manager over the fakes with 1,000 candidates; the monotonic clock never
// moves, so the cache expires only when cleared.
struct managerFixture {
  managerFixture()
      : consensus(std::make_shared<TemplateConsensus>()),
        slot(consensus),
        mempool(std::make_shared<FakeMempool>()) {
    mempool->SetCandidates(candidates(1000));
    domain::consensusreference::ConsensusReference reference(&slot);
    manager = mm::NewMiningManagerFromParts(reference, mempool,
                                            bt::New(reference, mempool, kMaxBlockMass, 150),
                                            std::make_shared<ManualMonotonicClock>());
  }
  std::shared_ptr<TemplateConsensus> consensus;
  domain::consensusreference::ConsensusSlot slot;
  std::shared_ptr<FakeMempool> mempool;
  std::unique_ptr<mm::MiningManager> manager;
};

void BM_GetBlockTemplateCached(benchmark::State& state) {
  managerFixture f;
  const auto data = coinbaseData(0x11);
  if (!f.manager->GetBlockTemplate(data).has_value()) state.SkipWithError("build failed");
  for (auto _ : state) {
    auto got = f.manager->GetBlockTemplate(data);
    benchmark::DoNotOptimize(got->Block.get());
  }
}
BENCHMARK(BM_GetBlockTemplateCached);

void BM_GetBlockTemplateCached_PointerUnderMutexBaseline(benchmark::State& state) {
  managerFixture f;
  auto built = f.manager->GetBlockTemplate(coinbaseData(0x11));
  std::shared_ptr<const DomainBlock> cached = built->Block;
  std::mutex mu;
  for (auto _ : state) {
    std::shared_ptr<const DomainBlock> copy;
    {
      std::lock_guard<std::mutex> lock(mu);
      copy = cached;
    }
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_GetBlockTemplateCached_PointerUnderMutexBaseline);

void BM_GetBlockTemplateModified(benchmark::State& state) {
  managerFixture f;
  if (!f.manager->GetBlockTemplate(coinbaseData(0x11)).has_value()) {
    state.SkipWithError("build failed");
  }
  const auto other = coinbaseData(0x22);
  for (auto _ : state) {
    auto got = f.manager->GetBlockTemplate(other);
    benchmark::DoNotOptimize(got->Block.get());
  }
}
BENCHMARK(BM_GetBlockTemplateModified)->Unit(benchmark::kMicrosecond);

void BM_GetBlockTemplateModified_CloneBaseline(benchmark::State& state) {
  managerFixture f;
  auto built = f.manager->GetBlockTemplate(coinbaseData(0x11));
  for (auto _ : state) {
    DomainBlock copy = built->Block->Clone();
    benchmark::DoNotOptimize(copy.Transactions.data());
  }
}
BENCHMARK(BM_GetBlockTemplateModified_CloneBaseline)->Unit(benchmark::kMicrosecond);

void BM_GetBlockTemplateRebuilt(benchmark::State& state) {
  managerFixture f;
  const auto data = coinbaseData(0x11);
  for (auto _ : state) {
    f.manager->ClearBlockTemplate();
    auto got = f.manager->GetBlockTemplate(data);
    benchmark::DoNotOptimize(got->Block.get());
  }
}
BENCHMARK(BM_GetBlockTemplateRebuilt)->Unit(benchmark::kMicrosecond);

void BM_GetBlockTemplateRebuilt_ConsensusOnlyBaseline(benchmark::State& state) {
  managerFixture f;
  const auto data = coinbaseData(0x11);
  // The transactions the build hands over, taken as the mempool gives them.
  for (auto _ : state) {
    auto txs = f.mempool->BlockCandidateTransactions();
    std::uint64_t mass = 0;
    std::size_t n = 0;
    while (n < txs.size() && mass + txs[n]->Mass <= kMaxBlockMass) mass += txs[n++]->Mass;
    txs.resize(n);
    auto got = f.consensus->BuildBlockTemplate(data, txs);
    benchmark::DoNotOptimize(got->Block.get());
  }
}
BENCHMARK(BM_GetBlockTemplateRebuilt_ConsensusOnlyBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
