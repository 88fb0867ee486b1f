// The virtual UTXO set at the scale of a real node, each figure beside raw
// LevelDB fed the same bytes in the same run: a staged diff of 1,000,000
// outputs committed through the consensus state store, a diff that also
// spends, the committed set walked whole, walked through a staged diff, and
// paged 1000 at a time, and point reads. The raw baseline gets the store's
// own keys and values, sorted, and a database opened with the store's
// options. Every write is measured on a fresh database, and every database
// lives in a temporary folder that is gone when its benchmark ends. The
// whole-set write and walk are measured once more in turns with their raw
// baselines (also walked after both databases were reopened), so that their
// ratios hold on a noisy machine.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/in_turns.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/staging/staging.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace model = domain::consensus::model;
namespace storeutil = domain::consensus::datastructures::storeutil;
namespace utxo = domain::consensus::utils::utxo;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransactionID;
using model::externalapi::UTXOEntryPtr;

constexpr std::uint32_t kEntries = 1000000;
constexpr int kCacheMiB = 256;
// The store's bucket of the virtual UTXO set under consensus prefix 0.
const std::string kSetPath = std::string("\x00/virtual-utxo-set/", 19);

DomainOutpoint outpointOf(std::uint32_t i) {
  model::externalapi::HashArray bytes{};
  const std::uint32_t tx = i / 4;
  for (size_t j = 0; j < 4; ++j) bytes[j] = static_cast<std::uint8_t>(tx >> (8 * j));
  bytes[31] = 0x5a;
  return {DomainTransactionID(bytes), i % 4};
}

UTXOEntryPtr entryOf(std::uint32_t i, std::uint64_t daaScore = 7) {
  return utxo::NewUTXOEntry(1000 + i, {std::vector<std::uint8_t>(34, 0x51), 0}, false, daaScore);
}

std::shared_ptr<const model::externalapi::UTXODiff> diffOf(utxo::UTXOMap toAdd,
                                                           utxo::UTXOMap toRemove = {}) {
  return utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(toAdd)),
                                          utxo::NewUTXOCollection(std::move(toRemove)))
      .value();
}

// Outputs [from, to).
utxo::UTXOMap outputs(std::uint32_t from, std::uint32_t to, std::uint64_t daaScore = 7) {
  utxo::UTXOMap out;
  out.reserve(to - from);
  for (std::uint32_t i = from; i < to; ++i) out.emplace(outpointOf(i), entryOf(i, daaScore));
  return out;
}

const std::shared_ptr<const model::externalapi::UTXODiff>& millionOutputs() {
  static const auto diff = diffOf(outputs(0, kEntries));
  return diff;
}

// The bytes the store writes for a collection, sorted by key.
using RawPairs = std::vector<std::pair<std::string, std::string>>;
RawPairs rawPairsOf(const utxo::UTXOMap& map) {
  RawPairs out;
  out.reserve(map.size());
  for (const auto& [o, e] : map) {
    auto key = storeutil::SerializeOutpoint(o);
    auto value = storeutil::SerializeUTXOEntry(*e);
    out.emplace_back(kSetPath + std::string(key.begin(), key.end()),
                     std::string(value.begin(), value.end()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

const RawPairs& millionRawPairs() {
  static const RawPairs pairs = rawPairsOf(outputs(0, kEntries));
  return pairs;
}

const std::shared_ptr<const model::DBBucket>& prefixBucket() {
  static const auto bucket =
      domain::consensus::database::MakeBucket(std::vector<std::uint8_t>{0x00});
  return bucket;
}

// The node's database and store in a fresh folder.
struct storeSet {
  util::testutil::TempDir dir{"qel-bench"};
  std::shared_ptr<infrastructure::db::database::Database> db =
      std::move(infrastructure::db::database::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value();
  std::shared_ptr<model::DBManager> manager = domain::consensus::database::New(db);
  std::unique_ptr<model::ConsensusStateStore> store = newStore();

  static std::unique_ptr<model::ConsensusStateStore> newStore() {
    return domain::consensus::datastructures::consensusstatestore::New(*prefixBucket(), 10000,
                                                                       true);
  }

  bool write(const std::shared_ptr<const model::externalapi::UTXODiff>& diff) {
    model::StagingArea area;
    store->StageVirtualUTXODiff(area, diff);
    return util::staging::CommitAllChanges(*manager, area).has_value();
  }
  // Closes the database and opens its folder again with a new store, as a
  // node does after a restart: LevelDB then reads from table files.
  void reopen() {
    store.reset();
    manager.reset();
    (void)db->Close();
    db = std::move(infrastructure::db::database::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value();
    manager = domain::consensus::database::New(db);
    store = newStore();
  }
  ~storeSet() { (void)db->Close(); }
};

// Raw LevelDB in a fresh folder, with the options the node's database uses.
struct rawSet {
  util::testutil::TempDir dir{"qel-bench"};
  std::unique_ptr<leveldb::Cache> cache{
      leveldb::NewLRUCache(static_cast<size_t>(kCacheMiB) * 1024 * 1024)};
  std::unique_ptr<leveldb::DB> db = open();

  std::unique_ptr<leveldb::DB> open() {
    leveldb::Options options;
    options.create_if_missing = true;
    options.block_cache = cache.get();
    options.paranoid_checks = true;
    options.write_buffer_size = static_cast<size_t>(kCacheMiB) * 1024 * 1024 / 2;
    options.compression = leveldb::kNoCompression;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, dir.Path(), &raw).ok()) std::abort();
    return std::unique_ptr<leveldb::DB>(raw);
  }
  // As storeSet::reopen, with a new block cache as a restarted node has.
  void reopen() {
    db.reset();
    cache.reset(leveldb::NewLRUCache(static_cast<size_t>(kCacheMiB) * 1024 * 1024));
    db = open();
  }

  bool write(const RawPairs& puts, const std::vector<std::string>& deletes = {}) {
    leveldb::WriteBatch batch;
    for (const auto& key : deletes) batch.Delete(key);
    for (const auto& [key, value] : puts) batch.Put(key, value);
    return db->Write(leveldb::WriteOptions(), &batch).ok();
  }
  ~rawSet() { db.reset(); }
};

leveldb::ReadOptions verifiedReads() {
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  return options;
}

// ---- writes ----

void BM_VirtualUTXOSetWrite(benchmark::State& state) {
  const auto& diff = millionOutputs();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<storeSet>();
    state.ResumeTiming();
    if (!set->write(diff)) state.SkipWithError("commit failed");
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_RawLevelDBUTXOSetWrite(benchmark::State& state) {
  const auto& pairs = millionRawPairs();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<rawSet>();
    state.ResumeTiming();
    if (!set->write(pairs)) state.SkipWithError("write failed");
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// A set of 200,000 outputs, then one diff that spends half of them and makes
// 100,000 new ones.
constexpr std::uint32_t kSpendBase = 200000;
struct spendCase {
  utxo::UTXOMap base = outputs(0, kSpendBase);
  std::shared_ptr<const model::externalapi::UTXODiff> baseDiff = diffOf(base);
  std::shared_ptr<const model::externalapi::UTXODiff> spend = [this] {
    utxo::UTXOMap removed;
    for (std::uint32_t i = 0; i < kSpendBase; i += 2)
      removed.emplace(outpointOf(i), base.at(outpointOf(i)));
    return diffOf(outputs(kSpendBase, kSpendBase + kSpendBase / 2, 8), std::move(removed));
  }();
  RawPairs rawBase = rawPairsOf(base);
  RawPairs rawAdded = rawPairsOf(outputs(kSpendBase, kSpendBase + kSpendBase / 2, 8));
  std::vector<std::string> rawRemoved = [] {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < kSpendBase; i += 2) {
      auto key = storeutil::SerializeOutpoint(outpointOf(i));
      out.push_back(kSetPath + std::string(key.begin(), key.end()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
};

const spendCase& spending() {
  static const spendCase c;
  return c;
}

void BM_VirtualUTXOSetWriteWithRemovals(benchmark::State& state) {
  const auto& c = spending();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<storeSet>();
    if (!set->write(c.baseDiff)) state.SkipWithError("base commit failed");
    state.ResumeTiming();
    if (!set->write(c.spend)) state.SkipWithError("commit failed");
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kSpendBase / 2 + kSpendBase / 2));
}

void BM_RawLevelDBUTXOSetWriteWithRemovals(benchmark::State& state) {
  const auto& c = spending();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<rawSet>();
    if (!set->write(c.rawBase)) state.SkipWithError("base write failed");
    state.ResumeTiming();
    if (!set->write(c.rawAdded, c.rawRemoved)) state.SkipWithError("write failed");
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kSpendBase / 2 + kSpendBase / 2));
}

// ---- walks ----

// The whole committed set through the store, every entry decoded; seen
// through `staged` when given.
void walkStore(benchmark::State& state, storeSet& set,
               const std::shared_ptr<const model::externalapi::UTXODiff>& staged = nullptr) {
  model::StagingArea area;
  if (staged) set.store->StageVirtualUTXODiff(area, staged);
  auto it = std::move(set.store->VirtualUTXOSetIterator(*set.manager, area)).value();
  std::uint64_t seen = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto pair = it->Get();
    benchmark::DoNotOptimize(pair);
    ++seen;
  }
  if (!it->Close().has_value() || seen != kEntries) state.SkipWithError("walk failed");
}

void BM_VirtualUTXOSetWalk(benchmark::State& state) {
  storeSet set;
  if (!set.write(millionOutputs())) std::abort();
  for (auto _ : state) walkStore(state, set);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

std::uint8_t touch(const leveldb::Slice& bytes) {
  std::uint8_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

// The whole set through a raw iterator, touching every key and value byte
// once, as a decoder must. With `stopAtDamage` it also reads the iterator's
// status after every move, as a walk must that ends at a damaged block:
// LevelDB's iterator steps over a block it cannot read and only its status
// tells.
void walkRaw(benchmark::State& state, rawSet& set, bool stopAtDamage = false) {
  std::unique_ptr<leveldb::Iterator> it(set.db->NewIterator(verifiedReads()));
  std::uint64_t seen = 0;
  std::uint8_t sum = 0;
  for (it->Seek(kSetPath); it->Valid() && it->key().starts_with(kSetPath); it->Next()) {
    if (stopAtDamage && !it->status().ok()) break;
    sum = static_cast<std::uint8_t>(sum + touch(it->key()) + touch(it->value()));
    ++seen;
  }
  benchmark::DoNotOptimize(sum);
  if (!it->status().ok() || seen != kEntries) state.SkipWithError("walk failed");
}

void BM_RawLevelDBUTXOSetWalk(benchmark::State& state) {
  rawSet set;
  if (!set.write(millionRawPairs())) std::abort();
  for (auto _ : state) walkRaw(state, set);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The stored set of 1,000,000 seen through a staged diff that spends 10,000
// outputs and makes 10,000 new ones.
void BM_VirtualUTXOSetWalkWithStagedDiff(benchmark::State& state) {
  storeSet set;
  if (!set.write(millionOutputs())) std::abort();
  utxo::UTXOMap removed;
  for (std::uint32_t i = 0; i < 10000; ++i) removed.emplace(outpointOf(i * 97), entryOf(i * 97));
  const auto staged = diffOf(outputs(kEntries, kEntries + 10000, 8), std::move(removed));
  for (auto _ : state) walkStore(state, set, staged);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

constexpr std::int64_t kPage = 1000;

void BM_VirtualUTXOSetPages(benchmark::State& state) {
  storeSet set;
  if (!set.write(millionOutputs())) std::abort();
  for (auto _ : state) {
    std::optional<DomainOutpoint> from;
    std::uint64_t seen = 0;
    for (;;) {
      auto page = std::move(set.store->VirtualUTXOs(*set.manager, from, kPage)).value();
      if (page.empty()) break;
      seen += page.size();
      from = page.back().Outpoint;
    }
    if (seen != kEntries) state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Each page a new iterator that seeks to the last key of the previous page
// and copies out up to 1000 entries after it.
void BM_RawLevelDBUTXOSetPages(benchmark::State& state) {
  rawSet set;
  if (!set.write(millionRawPairs())) std::abort();
  for (auto _ : state) {
    std::optional<std::string> from;
    std::uint64_t seen = 0;
    for (;;) {
      std::unique_ptr<leveldb::Iterator> it(set.db->NewIterator(verifiedReads()));
      std::vector<std::pair<std::string, std::string>> page;
      page.reserve(kPage);
      if (from) {
        it->Seek(*from);
        if (it->Valid()) it->Next();
      } else {
        it->Seek(kSetPath);
      }
      for (; it->Valid() && it->key().starts_with(kSetPath) &&
             static_cast<std::int64_t>(page.size()) < kPage;
           it->Next()) {
        page.emplace_back(it->key().ToString(), it->value().ToString());
      }
      if (page.empty()) break;
      seen += page.size();
      from = page.back().first;
    }
    if (seen != kEntries) state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// ---- in turns with raw LevelDB ----

// One write of `data` on a fresh set, timed without making the set or
// removing it.
template <typename Set, typename Data>
double freshWrite(benchmark::State& state, const Data& data) {
  auto set = std::make_unique<Set>();
  const double seconds = benchutil::SecondsOf([&] {
    if (!set->write(data)) state.SkipWithError("write failed");
  });
  set.reset();
  return seconds;
}

// BM_VirtualUTXOSetWrite against BM_RawLevelDBUTXOSetWrite, each
// measurement on a fresh database.
void BM_VirtualUTXOSetWriteInTurns(benchmark::State& state) {
  const auto& diff = millionOutputs();
  const auto& pairs = millionRawPairs();
  benchutil::RunInTurns(
      state, [&] { return freshWrite<storeSet>(state, diff); },
      [&] { return freshWrite<rawSet>(state, pairs); });
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// BM_VirtualUTXOSetWalk against BM_RawLevelDBUTXOSetWalk: both sets written
// once, then walked in turns; with `reopened`, both databases are closed and
// opened again after the write, and with `rawStopsAtDamage` the raw walk
// reads its status after every move as the store's does.
void walkInTurns(benchmark::State& state, bool reopened, bool rawStopsAtDamage = false) {
  storeSet store;
  rawSet raw;
  if (!store.write(millionOutputs()) || !raw.write(millionRawPairs())) std::abort();
  if (reopened) {
    store.reopen();
    raw.reopen();
  }
  benchutil::RunInTurns(
      state, [&] { return benchutil::SecondsOf([&] { walkStore(state, store); }); },
      [&] { return benchutil::SecondsOf([&] { walkRaw(state, raw, rawStopsAtDamage); }); });
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_VirtualUTXOSetWalkInTurns(benchmark::State& state) { walkInTurns(state, false); }

void BM_VirtualUTXOSetWalkReopenedInTurns(benchmark::State& state) { walkInTurns(state, true); }

// What the status check after every move costs: against a raw walk that pays
// it too.
void BM_VirtualUTXOSetWalkReopenedInTurnsStatusChecked(benchmark::State& state) {
  walkInTurns(state, true, true);
}

// ---- point reads ----

constexpr std::uint32_t kReadSet = 100000;

std::vector<std::uint32_t> readOrder() {
  std::vector<std::uint32_t> order(kReadSet);
  for (std::uint32_t i = 0; i < kReadSet; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(35));
  return order;
}

// Through the store with a cache too small to help: the database read and
// the entry's decoding.
void BM_VirtualUTXOSetPointRead(benchmark::State& state) {
  storeSet set;
  set.store = domain::consensus::datastructures::consensusstatestore::New(*prefixBucket(), 1, true);
  if (!set.write(diffOf(outputs(0, kReadSet)))) std::abort();
  const auto order = readOrder();
  size_t next = 0;
  model::StagingArea area;
  for (auto _ : state) {
    auto got = set.store->UTXOByOutpoint(*set.manager, area, outpointOf(order[next++ % kReadSet]));
    if (!got.has_value()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// Through the consensus's database view: the bytes only.
void BM_DatabaseViewPointRead(benchmark::State& state) {
  storeSet set;
  if (!set.write(diffOf(outputs(0, kReadSet)))) std::abort();
  const auto bucket =
      prefixBucket()->Bucket(infrastructure::db::database::AsBytes("virtual-utxo-set"));
  std::vector<std::shared_ptr<const model::DBKey>> keys;
  for (auto i : readOrder()) keys.push_back(storeutil::OutpointKey(*bucket, outpointOf(i)));
  size_t next = 0;
  for (auto _ : state) {
    auto got = set.manager->Get(*keys[next++ % kReadSet]);
    if (!got.has_value()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawLevelDBPointRead(benchmark::State& state) {
  rawSet set;
  const auto pairs = rawPairsOf(outputs(0, kReadSet));
  if (!set.write(pairs)) std::abort();
  std::vector<std::string> keys;
  for (auto i : readOrder()) {
    auto key = storeutil::SerializeOutpoint(outpointOf(i));
    keys.push_back(kSetPath + std::string(key.begin(), key.end()));
  }
  size_t next = 0;
  std::string value;
  for (auto _ : state) {
    if (!set.db->Get(verifiedReads(), keys[next++ % kReadSet], &value).ok()) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- codecs ----

const DomainOutpoint kOutpoint = outpointOf(4 * 1234 + 3);
const UTXOEntryPtr kEntry = entryOf(77);

void BM_OutpointEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(storeutil::SerializeOutpoint(kOutpoint));
  state.SetItemsProcessed(state.iterations());
}

void BM_OutpointDecode(benchmark::State& state) {
  const auto bytes = storeutil::SerializeOutpoint(kOutpoint);
  for (auto _ : state) benchmark::DoNotOptimize(storeutil::DeserializeOutpoint(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_UTXOEntryEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(storeutil::SerializeUTXOEntry(*kEntry));
  state.SetItemsProcessed(state.iterations());
}

void BM_UTXOEntryDecode(benchmark::State& state) {
  const auto bytes = storeutil::SerializeUTXOEntry(*kEntry);
  for (auto _ : state) benchmark::DoNotOptimize(storeutil::DeserializeUTXOEntry(bytes));
  state.SetItemsProcessed(state.iterations());
}

// Protobuf's own parse of the same entry bytes, message only.
void BM_ProtobufUTXOEntryParse(benchmark::State& state) {
  const auto bytes = storeutil::SerializeUTXOEntry(*kEntry);
  for (auto _ : state) {
    domain::consensus::database::serialization::pb::DbUtxoEntry message;
    benchmark::DoNotOptimize(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VirtualUTXOSetWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawLevelDBUTXOSetWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VirtualUTXOSetWriteWithRemovals)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawLevelDBUTXOSetWriteWithRemovals)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VirtualUTXOSetWalk)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RawLevelDBUTXOSetWalk)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_VirtualUTXOSetWalkWithStagedDiff)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_VirtualUTXOSetPages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawLevelDBUTXOSetPages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VirtualUTXOSetWriteInTurns)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);
BENCHMARK(BM_VirtualUTXOSetWalkInTurns)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(25);
BENCHMARK(BM_VirtualUTXOSetWalkReopenedInTurns)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(25);
BENCHMARK(BM_VirtualUTXOSetWalkReopenedInTurnsStatusChecked)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(25);
BENCHMARK(BM_VirtualUTXOSetPointRead);
BENCHMARK(BM_DatabaseViewPointRead);
BENCHMARK(BM_RawLevelDBPointRead);
BENCHMARK(BM_OutpointEncode);
BENCHMARK(BM_OutpointDecode);
BENCHMARK(BM_UTXOEntryEncode);
BENCHMARK(BM_UTXOEntryDecode);
BENCHMARK(BM_ProtobufUTXOEntryParse);

}  // namespace
