// The domain: the active consensus loaded on 8 threads, through the domain
// and through a reference, beside a raw atomic load of a plain pointer; and
// the start-up migration of a 2,000-block DAG holding about 100,000 UTXOs,
// mined in the older layout, beside inserting the same blocks into a fresh
// consensus.
//
// The DAG is mined once, outside the measurements, into a temporary folder;
// each migration runs on a fresh copy of it, each insertion on a new
// in-memory database, and every folder is removed afterwards.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/must.h"
#include "domain/consensus/factory.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensusreference/consensusreference.h"
#include "domain/domain.h"
#include "domain/domain_impl.h"
#include "domain/miningmanager/mempool/config.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace th = domain::consensus::testharness;
namespace kv = infrastructure::db::database;

// Mining, migration and insertion all work on this one chain, so the two timed benchmarks process
// the same blocks.
constexpr int kBlocks = 2000;
// Each split uses up one output and makes 60, a net gain of 59, which is how a chain of 2,000
// blocks comes to hold a UTXO set of this size.
constexpr std::size_t kOutputsPerSplit = 60;

// Built anew on each call with the same values. The DAG is mined, migrated and re-inserted under
// these parameters, so a change here must reach all three, as it does while they share this
// function.
domain::consensus::Config benchConfig() {
  domain::consensus::Config config;
  config.Params = th::FastParams();
  config.Params.K = 3;
  config.Params.MergeSetSizeLimit = 6;
  config.Params.MergeDepth = 10;
  // Derived from the block time set by FastParams, so finality spans the time of 10 blocks
  // whatever that time is. It has to follow the assignment of Params.
  config.Params.FinalityDuration = 10 * config.Params.TargetTimePerBlock;
  return config;
}

// Each call makes its own factory, so no two domains share one. With preallocation off, the timed
// domain::New does not include filling caches up front.
domain::Options benchOptions() {
  domain::Options options;
  options.factory = domain::consensus::NewFactory();
  options.factory->preallocateCaches = false;
  return options;
}

using bench::Must;

// Takes its own share of the database. The caller keeps a copy of the pointer if it needs the
// database afterwards.
std::unique_ptr<domain::Domain> newDomain(std::shared_ptr<kv::Database> db) {
  return Must(domain::New(benchConfig(),
                          domain::miningmanager::mempool::DefaultConfig(benchConfig().Params),
                          std::move(db), benchOptions()));
}

// One domain for the load benchmarks, on an in-memory database.
struct loadFixture {
  loadFixture() : db(Must(kv::ldb::NewInMemoryLevelDB(kv::ldb::NewInMemoryStorage(), "/b", 8))) {
    d = newDomain(db);
    // Taken once the domain exists. The pointer owns nothing and stays valid because the fixture
    // holds the domain and no benchmark here replaces its active consensus.
    raw.store(d->Consensus().get());
  }
  // Declared before the domain, so it is destroyed after it: the domain never outlives the
  // fixture's hold on its database.
  std::shared_ptr<kv::Database> db;
  std::unique_ptr<domain::Domain> d;
  std::atomic<ext::Consensus*> raw{nullptr};
};

// The static is built on first use, and the language makes the other threads wait for it. Callers
// fetch it before their timed loop, so the construction is not measured.
loadFixture& load() {
  static loadFixture f;
  return f;
}

void BM_DomainConsensus(benchmark::State& state) {
  auto& d = *load().d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Consensus());
}
BENCHMARK(BM_DomainConsensus)->Threads(8);

void BM_ReferenceConsensus(benchmark::State& state) {
  // Each thread makes its own reference, but all of them point at the one slot inside the shared
  // domain. The cast throws std::bad_cast if domain::New ever returns another implementation.
  domain::consensusreference::ConsensusReference reference(
      dynamic_cast<domain::domainImpl&>(*load().d).slot());
  for (auto _ : state) benchmark::DoNotOptimize(reference.Consensus());
}
BENCHMARK(BM_ReferenceConsensus)->Threads(8);

void BM_RawAtomicPointerLoad(benchmark::State& state) {
  auto& raw = load().raw;
  // A sequentially consistent load that takes no ownership: the floor against which the two
  // benchmarks above are read.
  for (auto _ : state) benchmark::DoNotOptimize(raw.load());
}
BENCHMARK(BM_RawAtomicPointerLoad)->Threads(8);

struct olderDAG {
  // Kept after its database is closed, because each migration still copies the folder it names.
  std::unique_ptr<th::Harness> harness;
  std::vector<ext::DomainBlock> blocks;
  std::size_t utxos = 0;
  // Not empty when the DAG could not be started; the other fields then hold nothing to measure,
  // and both benchmarks skip with this text.
  std::string error;
};

// Mines on the first call, from whichever benchmark runs first, and returns the same object
// afterwards. Both callers ask for it before their loop, which keeps the mining out of the
// figures.
const olderDAG& dag() {
  static const olderDAG built = [] {
    olderDAG out;
    th::HarnessOptions options;
    options.params = benchConfig().Params;
    options.backing = th::Backing::kTempFolder;
    options.olderLayout = true;
    options.withEvents = false;
    out.harness = std::make_unique<th::Harness>(options);
    th::Harness& h = *out.harness;
    auto pp = h.Consensus().PruningPoint();
    if (!pp.has_value()) {
      out.error = pp.error().Message();
      return out;
    }
    for (int i = 0; i < kBlocks; ++i) {
      std::vector<std::shared_ptr<ext::DomainTransaction>> txs;
      // Read again for every block, since the block before it changed what can be spent.
      auto spendable = Must(h.Spendable());
      // Every block splits the largest spendable output.
      if (!spendable.empty()) {
        auto largest = spendable.front();
        for (const auto& s : spendable) {
          if (s.UTXOEntry->Amount() > largest.UTXOEntry->Amount()) largest = s;
        }
        // The bound is 60,000,000, so that each of the 60 parts is worth about 1,000,000 or more.
        // Below it, or with nothing spendable, the block is mined without a spend.
        if (largest.UTXOEntry->Amount() > 1'000'000 * kOutputsPerSplit) {
          txs.push_back(
              std::make_shared<ext::DomainTransaction>(h.Spend({largest}, kOutputsPerSplit, 1000)));
        }
      }
      // Kept in mining order, so parents come before children when the blocks are inserted again.
      out.blocks.push_back(Must(h.MineAndInsert(txs)));
    }
    out.utxos = Must(h.VirtualUTXOSet(100'000)).size();
    // The migration copies the files of this database, so it must be closed before anyone reads
    // the folder.
    Must(h.Close());
    return out;
  }();
  return built;
}

void BM_MigrateOlderLayout(benchmark::State& state) {
  const olderDAG& d = dag();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<util::testutil::TempDir>("qel-migrate-bench");
    const std::string folder = dir->Path() + "/db";
    // Migrating changes the folder, so each iteration needs its own copy; the mined original stays
    // in the older layout.
    std::filesystem::copy(d.harness->DatabasePath(), folder,
                          std::filesystem::copy_options::recursive);
    std::shared_ptr<kv::Database> db =
        Must(kv::ldb::NewLevelDB(folder, 8, [](const std::string&) {}));
    state.ResumeTiming();
    // Only this call is timed. Its result is checked by hand, so that a failure is reported as a
    // skipped benchmark.
    auto migrated = domain::New(benchConfig(),
                                domain::miningmanager::mempool::DefaultConfig(benchConfig().Params),
                                db, benchOptions());
    state.PauseTiming();
    if (!migrated.has_value()) {
      state.SkipWithError(migrated.error().Message().c_str());
      break;
    }
    // The order matters: the domain lets go of the database, the database is closed, and only then
    // is the folder under it removed.
    migrated->reset();
    (void)db->Close();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  // The rate multiplies the value by the iterations and divides by the time: 2,000 blocks migrated
  // in 4 s show as 500 blocks/s.
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(d.blocks.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(d.utxos),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MigrateOlderLayout)->Unit(benchmark::kMillisecond)->Iterations(1);

// The baseline: the same blocks inserted one by one, each resolving the
// virtual, into a fresh consensus.
void BM_InsertIntoFreshConsensus(benchmark::State& state) {
  const olderDAG& d = dag();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  std::vector<std::shared_ptr<const ext::DomainBlock>> blocks;
  // The blocks are copied into shared pointers here, so the loop does not pay for it.
  for (const auto& b : d.blocks) blocks.push_back(std::make_shared<const ext::DomainBlock>(b));
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<kv::Database> db =
        Must(kv::ldb::NewInMemoryLevelDB(kv::ldb::NewInMemoryStorage(), "/insert", 8));
    // Copied out of the temporary options, which are gone at the end of this statement.
    auto factory = *benchOptions().factory;
    auto made = Must(domain::consensus::NewConsensus(factory, benchConfig(), db, 0, nullptr));
    state.ResumeTiming();
    // The timer covers the insertions alone; creating the consensus is left out, whereas the
    // migration's time includes all of domain::New.
    for (const auto& b : blocks) Must(made.Consensus->ValidateAndInsertBlock(b, true));
    state.PauseTiming();
    // The consensus is released before the database it writes to is closed.
    made.Consensus.reset();
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(d.blocks.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(d.utxos),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InsertIntoFreshConsensus)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
