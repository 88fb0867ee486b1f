// The reachability index while a 100,000-block DAG of chains with fans
// grows (every block committed on its own, reindexes and reindex-root moves
// included), and DAG ancestry on random pairs of that DAG. Each figure sits
// beside a baseline over the same blocks on a database of its own in memory:
// committing only the blocks' GHOSTDAG data, and reading only the two
// records a query looks at.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "util/staging/staging.h"

namespace {

namespace model = domain::consensus::model;
namespace ldb = infrastructure::db::database::ldb;
using model::DomainHash;
using model::externalapi::BlockGHOSTDAGDataPtr;

constexpr std::size_t kBlocks = 100000;
constexpr std::int64_t kCacheSize = 10000;

struct sketchedBlock {
  DomainHash hash;
  BlockGHOSTDAGDataPtr ghostdag;
};

DomainHash hashOf(std::size_t i) {
  model::externalapi::HashArray bytes{};
  for (std::size_t j = 0; j < 8; ++j) bytes[j] = static_cast<std::uint8_t>(i >> (8 * j));
  bytes[31] = 0x17;
  return DomainHash(bytes);
}

// Chains with fans: mostly a chain on the tip; now and then a fan of 2 to 16
// blocks under one block, merged again by the next block, whose selected
// parent is the fan's first block.
const std::vector<sketchedBlock>& dag() {
  static const std::vector<sketchedBlock> blocks = [] {
    std::vector<sketchedBlock> out;
    out.reserve(kBlocks);
    std::mt19937_64 rng(16);
    auto add = [&](const DomainHash& selectedParent, std::uint64_t parentScore,
                   std::vector<DomainHash> mergeSet) {
      const std::uint64_t score = parentScore + mergeSet.size();
      out.push_back(
          {hashOf(out.size()), model::externalapi::NewBlockGHOSTDAGData(
                                   score, score, selectedParent, std::move(mergeSet), {}, {})});
    };
    add(model::VirtualGenesisBlockHash(), 0, {model::VirtualGenesisBlockHash()});
    while (out.size() < kBlocks) {
      const sketchedBlock tip = out.back();
      if (rng() % 20 != 0 || out.size() + 20 > kBlocks) {
        add(tip.hash, tip.ghostdag->BlueScore(), {tip.hash});
        continue;
      }
      const std::size_t width = 2 + rng() % 15;
      std::vector<DomainHash> fan;
      for (std::size_t i = 0; i < width; ++i) {
        add(tip.hash, tip.ghostdag->BlueScore(), {tip.hash});
        fan.push_back(out.back().hash);
      }
      add(fan.front(), tip.ghostdag->BlueScore() + 1, fan);
    }
    return out;
  }();
  return blocks;
}

// A fresh consensus database and the two stores, in memory.
struct freshIndex {
  freshIndex() {
    auto opened = ldb::NewInMemoryLevelDB(ldb::NewInMemoryStorage(), "/bench", 64);
    if (!opened.has_value()) std::abort();
    kv = std::move(opened).value();
    db = domain::consensus::database::New(kv);
    auto prefix = domain::consensus::database::MakeBucket(std::vector<std::uint8_t>{0});
    ghostdag =
        domain::consensus::datastructures::ghostdagdatastore::New(*prefix, kCacheSize, false);
    reachability =
        domain::consensus::datastructures::reachabilitydatastore::New(*prefix, kCacheSize, false);
    manager = domain::consensus::processes::reachabilitymanager::New(db, ghostdag, reachability);
    model::StagingArea area;
    if (!manager->Init(area).has_value()) std::abort();
    commit(area);
  }
  ~freshIndex() { (void)kv->Close(); }
  void commit(model::StagingArea& area) {
    if (!util::staging::CommitAllChanges(*db, area).has_value()) std::abort();
  }
  // Every block of the DAG, one commit each; with the index when asked.
  void grow(bool withIndex) {
    std::uint64_t tipScore = 0;
    for (const auto& block : dag()) {
      model::StagingArea area;
      ghostdag->Stage(area, block.hash, block.ghostdag, false);
      if (withIndex) {
        if (!manager->AddBlock(area, block.hash).has_value()) std::abort();
        if (block.ghostdag->BlueScore() > tipScore) {
          tipScore = block.ghostdag->BlueScore();
          if (!manager->UpdateReindexRoot(area, block.hash).has_value()) std::abort();
        }
      }
      commit(area);
    }
  }

  std::shared_ptr<infrastructure::db::database::Database> kv;
  std::shared_ptr<model::DBManager> db;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdag;
  std::shared_ptr<model::ReachabilityDataStore> reachability;
  std::shared_ptr<model::ReachabilityManager> manager;
};

void BM_ReachabilityAddBlock(benchmark::State& state) {
  dag();
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<freshIndex>();
    state.ResumeTiming();
    index->grow(true);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlocks));
}
// One pass each: a pass is a whole DAG.
BENCHMARK(BM_ReachabilityAddBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: the same blocks' GHOSTDAG data staged and committed, no index.
void BM_ReachabilityAddBlockBaselineCommitOnly(benchmark::State& state) {
  dag();
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<freshIndex>();
    state.ResumeTiming();
    index->grow(false);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlocks));
}
BENCHMARK(BM_ReachabilityAddBlockBaselineCommitOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<std::pair<DomainHash, DomainHash>> randomPairs() {
  std::mt19937_64 rng(61);
  std::vector<std::pair<DomainHash, DomainHash>> pairs;
  for (int i = 0; i < 4096; ++i) {
    pairs.emplace_back(dag()[rng() % kBlocks].hash, dag()[rng() % kBlocks].hash);
  }
  return pairs;
}

void BM_ReachabilityIsDAGAncestorOf(benchmark::State& state) {
  freshIndex index;
  index.grow(true);
  const auto pairs = randomPairs();
  std::size_t i = 0;
  for (auto _ : state) {
    model::StagingArea area;
    const auto& [a, b] = pairs[i++ % pairs.size()];
    auto answer = index.manager->IsDAGAncestorOf(area, a, b);
    if (!answer.has_value()) std::abort();
    benchmark::DoNotOptimize(*answer);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// A fixed count, so that the DAG is grown once per figure.
constexpr benchmark::IterationCount kQueries = 50000;
BENCHMARK(BM_ReachabilityIsDAGAncestorOf)->Iterations(kQueries);

// Baseline: reading the two records a query starts from, nothing more.
void BM_ReachabilityIsDAGAncestorOfBaselineTwoReads(benchmark::State& state) {
  freshIndex index;
  index.grow(true);
  const auto pairs = randomPairs();
  std::size_t i = 0;
  for (auto _ : state) {
    model::StagingArea area;
    const auto& [a, b] = pairs[i++ % pairs.size()];
    auto ra = index.reachability->ReachabilityData(*index.db, area, a);
    auto rb = index.reachability->ReachabilityData(*index.db, area, b);
    if (!ra.has_value() || !rb.has_value()) std::abort();
    benchmark::DoNotOptimize((*ra)->Interval()->Start <= (*rb)->Interval()->Start);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReachabilityIsDAGAncestorOfBaselineTwoReads)->Iterations(kQueries);

}  // namespace
