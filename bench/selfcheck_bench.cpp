// The cost of the consensus's start-up check of its stored state, beside a
// raw LevelDB walk of the same buckets (the virtual and pruning point UTXO
// sets, the blocks, their statuses and relations) in the same run, in
// turns. The database is a chain of blocks with a virtual UTXO set grown to
// a number of outputs (its multiset kept in step, so that the check passes);
// it lives in a temporary folder that is gone when the benchmark ends. The
// check hashes every output into a MuHash multiset, which is what sets its
// cost apart from the walk: that decides whether it can run at every start.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace th = domain::consensus::testharness;
namespace model = domain::consensus::model;
namespace utxo = domain::consensus::utils::utxo;

th::HarnessOptions optionsIn(const std::string& folder) {
  th::HarnessOptions options;
  options.backing = th::Backing::kTempFolder;
  options.databaseFolder = folder;
  options.withEvents = false;
  return options;
}

// Grows the virtual UTXO set by `outputs` outputs and its multiset with it.
bool grow(th::Harness& h, std::uint32_t outputs) {
  model::StagingArea area;
  auto multiset = h.Parts().multisetStore->Get(h.DB(), area, model::VirtualBlockHash());
  if (!multiset.has_value()) return false;
  utxo::UTXOMap added;
  added.reserve(outputs);
  for (std::uint32_t i = 0; i < outputs; ++i) {
    model::externalapi::HashArray bytes{};
    for (size_t j = 0; j < 4; ++j) bytes[j] = static_cast<std::uint8_t>((i / 4) >> (8 * j));
    bytes[31] = 0xa5;
    const model::externalapi::DomainOutpoint outpoint{
        model::externalapi::DomainTransactionID(bytes), i % 4};
    auto entry = utxo::NewUTXOEntry(1000 + i, h.WalletScript(), false, 3);
    auto serialized = utxo::SerializeUTXO(*entry, outpoint);
    if (!serialized.has_value()) return false;
    (*multiset)->Add(*serialized);
    added.emplace(outpoint, std::move(entry));
  }
  auto diff = utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(added)),
                                               utxo::NewUTXOCollection());
  if (!diff.has_value()) return false;
  h.Parts().consensusStateStore->StageVirtualUTXODiff(area, *diff);
  h.Parts().multisetStore->Stage(area, model::VirtualBlockHash(), **multiset);
  return util::staging::CommitAllChanges(h.DB(), area).has_value();
}

// Reads every key and value of the buckets the check reads.
double rawWalk(const std::string& folder, std::uint64_t& entries) {
  leveldb::Options opts;
  std::unique_ptr<leveldb::Cache> cache(leveldb::NewLRUCache(8 << 20));
  opts.block_cache = cache.get();
  opts.compression = leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(opts, folder, &raw).ok()) return 0;
  std::unique_ptr<leveldb::DB> db(raw);
  const std::string prefix("\x00/", 2);
  const std::vector<std::string> buckets = {
      prefix + "virtual-utxo-set/", prefix + "pruning-point-utxo-set/", prefix + "blocks/",
      prefix + "block-statuses/", prefix + std::string("\x00/", 2) + "block-relations/"};
  entries = 0;
  std::uint64_t bytes = 0;
  const double seconds = benchutil::SecondsOf([&] {
    leveldb::ReadOptions reads;
    reads.verify_checksums = true;
    for (const auto& bucket : buckets) {
      std::unique_ptr<leveldb::Iterator> it(db->NewIterator(reads));
      for (it->Seek(bucket); it->Valid() && it->key().starts_with(bucket); it->Next()) {
        bytes += it->key().size() + it->value().size();
        ++entries;
      }
    }
  });
  benchmark::DoNotOptimize(bytes);
  return seconds;
}

void BM_StartUpCheckBesideRawWalk(benchmark::State& state) {
  const auto outputs = static_cast<std::uint32_t>(state.range(0));
  util::testutil::TempDir dir("qel-selfcheck-bench");
  const std::string folder = dir.Path() + "/db";
  {
    th::Harness h(optionsIn(folder));
    for (int i = 0; i < 50; ++i) {
      if (!h.MineAndInsert().has_value()) return state.SkipWithError("cannot mine");
    }
    if (!grow(h, outputs)) return state.SkipWithError("cannot grow the UTXO set");
    if (!h.Close().has_value()) return state.SkipWithError("cannot close");
  }
  std::uint64_t walked = 0;
  benchutil::RunInTurns(
      state,
      [&] {
        auto h = th::Harness::Open(optionsIn(folder));
        if (!h.has_value()) {
          state.SkipWithError(h.error().Message().c_str());
          return 0.0;
        }
        double seconds = benchutil::SecondsOf([&] {
          auto checked = (*h)->CheckStoredState();
          if (!checked.has_value()) state.SkipWithError(checked.error().Message().c_str());
        });
        (void)(*h)->Close();
        return seconds;
      },
      [&] { return rawWalk(folder, walked); });
  state.counters["entries"] = static_cast<double>(walked);
  state.counters["outputs"] = outputs;
}
BENCHMARK(BM_StartUpCheckBesideRawWalk)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
