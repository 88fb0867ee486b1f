// GHOSTDAG at the main network's k = 18 on a DAG about 10 blocks wide, and
// the sorted merge set of a block merging 180 blocks. Each figure stands
// beside a raw baseline over the same committed DAG: the store reads the
// computation cannot avoid (GHOSTDAG), or reading the same data and sorting
// it with std::sort (sorted merge set). Every benchmark builds its DAG in a
// fresh in-memory database and leaves nothing behind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "domain/consensus/processes/testfixtures/testdag.h"

namespace {

namespace model = domain::consensus::model;
namespace testfixtures = domain::consensus::processes::testfixtures;
using model::DomainHash;

constexpr int kWidth = 10;
constexpr int kBlocks = 600;
constexpr int kMeasured = 100;  // the last blocks, recomputed in turn
constexpr int kMergeSetSize = 180;

std::unique_ptr<testfixtures::TestDAG> wideDAG() {
  auto dag = std::make_unique<testfixtures::TestDAG>(18);
  std::mt19937_64 rng(17);
  testfixtures::GrowRandomDAG(*dag, rng, kBlocks, kWidth, 4);
  dag->Commit();
  return dag;
}

void BM_GHOSTDAG(benchmark::State& state) {
  auto dag = wideDAG();
  size_t next = 0;
  for (auto _ : state) {
    const DomainHash& block = dag->order[dag->order.size() - kMeasured + next];
    next = (next + 1) % kMeasured;
    model::StagingArea area;
    auto done = dag->ghostdag->GHOSTDAG(area, block);
    if (!done.has_value()) state.SkipWithError(done.error().Message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GHOSTDAG);

// The reads of the same blocks: the parents' relations, then the relations,
// GHOSTDAG data and header of every member of the stored merge set.
void BM_GHOSTDAGStoreReadsBaseline(benchmark::State& state) {
  auto dag = wideDAG();
  size_t next = 0;
  for (auto _ : state) {
    const DomainHash& block = dag->order[dag->order.size() - kMeasured + next];
    next = (next + 1) % kMeasured;
    model::StagingArea area;
    auto data = dag->ghostdagStore->Get(dag->DB(), area, block, false);
    auto relations = dag->relations->BlockRelation(dag->DB(), area, block);
    benchmark::DoNotOptimize(relations);
    for (const auto* list : {&(*data)->MergeSetBlues(), &(*data)->MergeSetReds()}) {
      for (const auto& member : *list) {
        benchmark::DoNotOptimize(dag->relations->BlockRelation(dag->DB(), area, member));
        benchmark::DoNotOptimize(dag->ghostdagStore->Get(dag->DB(), area, member, false));
        benchmark::DoNotOptimize(dag->headers->BlockHeader(dag->DB(), area, member));
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GHOSTDAGStoreReadsBaseline);

// A block merging 180 blocks: 90 two-block chains under the genesis, whose
// lower blocks' work varies so that blue works differ, and one more child of
// the genesis. The selected parent's own lower block is in its past, so the
// merge set holds 1 + 89 * 2 + 1 = 180 blocks.
struct wideMerge {
  std::unique_ptr<testfixtures::TestDAG> dag = std::make_unique<testfixtures::TestDAG>(18);
  DomainHash merging;

  wideMerge() {
    static constexpr std::uint32_t kBits[] = {0x207fffff, 0x203fffff, 0x201fffff, 0x200fffff};
    std::mt19937_64 rng(180);
    std::vector<DomainHash> parents;
    for (int i = 0; i < kMergeSetSize / 2; ++i) {
      const DomainHash below = testfixtures::RandomHash(rng);
      dag->Add(below, {dag->Genesis()}, kBits[rng() % 4]);
      const DomainHash parent = testfixtures::RandomHash(rng);
      dag->Add(parent, {below});
      parents.push_back(parent);
    }
    parents.push_back(dag->Add(testfixtures::RandomHash(rng), {dag->Genesis()}));
    merging = testfixtures::RandomHash(rng);
    dag->Add(merging, parents);
    dag->Commit();
  }
};

void BM_GetSortedMergeSet(benchmark::State& state) {
  wideMerge merge;
  for (auto _ : state) {
    model::StagingArea area;
    auto sorted = merge.dag->ghostdag->GetSortedMergeSet(area, merge.merging);
    if (!sorted.has_value() || sorted->size() != kMergeSetSize) {
      state.SkipWithError("wrong merge set");
    }
    benchmark::DoNotOptimize(sorted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMergeSetSize);
}
BENCHMARK(BM_GetSortedMergeSet);

// Read every member's data once and sort with std::sort.
void BM_SortMergeSetBaseline(benchmark::State& state) {
  wideMerge merge;
  auto& dag = *merge.dag;
  for (auto _ : state) {
    model::StagingArea area;
    auto data = dag.ghostdagStore->Get(dag.DB(), area, merge.merging, false);
    std::vector<model::externalapi::BlockGHOSTDAGDataHashPair> pairs;
    for (const auto* list : {&(*data)->MergeSetBlues(), &(*data)->MergeSetReds()}) {
      for (const auto& member : *list) {
        pairs.push_back({member, *dag.ghostdagStore->Get(dag.DB(), area, member, false)});
      }
    }
    std::sort(pairs.begin() + 1, pairs.end(), [&](const auto& a, const auto& b) {
      return dag.ghostdag->Less(a.Hash, *a.GHOSTDAGData, b.Hash, *b.GHOSTDAGData);
    });
    benchmark::DoNotOptimize(pairs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMergeSetSize);
}
BENCHMARK(BM_SortMergeSetBaseline);

}  // namespace
