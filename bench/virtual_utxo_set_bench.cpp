// The virtual UTXO set at the scale of a real node: one staged diff of
// 1,000,000 outputs committed through the consensus state store, then the
// committed set walked whole and paged 1000 at a time. Entries per second both
// ways.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/staging/staging.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace model = domain::consensus::model;
namespace utxo = domain::consensus::utils::utxo;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransactionID;

constexpr std::uint32_t kEntries = 1000000;

// Four outputs per transaction, as many transactions as that takes.
std::shared_ptr<const model::externalapi::UTXODiff> millionOutputs() {
  utxo::UTXOMap added;
  added.reserve(kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    model::externalapi::HashArray bytes{};
    const std::uint32_t tx = i / 4;
    for (size_t j = 0; j < 4; ++j) bytes[j] = static_cast<std::uint8_t>(tx >> (8 * j));
    bytes[31] = 0x5a;
    added.emplace(DomainOutpoint{DomainTransactionID(bytes), i % 4},
                  utxo::NewUTXOEntry(1000 + i, {std::vector<std::uint8_t>(34, 0x51), 0}, false, 7));
  }
  return utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(added)),
                                          utxo::NewUTXOCollection())
      .value();
}

const std::shared_ptr<const model::externalapi::UTXODiff>& sharedDiff() {
  static const auto diff = millionOutputs();
  return diff;
}

const std::shared_ptr<const model::DBBucket>& prefixBucket() {
  static const auto bucket =
      domain::consensus::database::MakeBucket(std::vector<std::uint8_t>{0x00});
  return bucket;
}

struct virtualSet {
  util::testutil::TempDir dir{"qel-bench"};
  std::shared_ptr<model::DBManager> manager = domain::consensus::database::New(
      std::move(infrastructure::db::database::ldb::NewLevelDB(dir.Path(), 256)).value());
  std::unique_ptr<model::ConsensusStateStore> store =
      domain::consensus::datastructures::consensusstatestore::New(*prefixBucket(), 10000, true);

  bool write() {
    model::StagingArea area;
    store->StageVirtualUTXODiff(area, sharedDiff());
    return util::staging::CommitAllChanges(*manager, area).has_value();
  }
};

void BM_VirtualUTXOSetWrite(benchmark::State& state) {
  sharedDiff();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<virtualSet>();
    state.ResumeTiming();
    if (!set->write()) {
      state.SkipWithError("commit failed");
      break;
    }
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

virtualSet& writtenSet() {
  static virtualSet* set = [] {
    auto* s = new virtualSet();
    if (!s->write()) std::abort();
    return s;
  }();
  return *set;
}

void BM_VirtualUTXOSetIterate(benchmark::State& state) {
  auto& set = writtenSet();
  for (auto _ : state) {
    model::StagingArea area;
    auto it = std::move(set.store->VirtualUTXOSetIterator(*set.manager, area)).value();
    std::uint64_t seen = 0;
    for (bool ok = it->First(); ok; ok = it->Next()) {
      auto pair = it->Get();
      benchmark::DoNotOptimize(pair);
      ++seen;
    }
    (void)it->Close();
    if (seen != kEntries) state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_VirtualUTXOSetPages(benchmark::State& state) {
  auto& set = writtenSet();
  for (auto _ : state) {
    std::optional<DomainOutpoint> from;
    std::uint64_t seen = 0;
    for (;;) {
      auto page = std::move(set.store->VirtualUTXOs(*set.manager, from, 1000)).value();
      if (page.empty()) break;
      seen += page.size();
      from = page.back().Outpoint;
    }
    if (seen != kEntries) state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_VirtualUTXOSetWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VirtualUTXOSetIterate)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VirtualUTXOSetPages)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
