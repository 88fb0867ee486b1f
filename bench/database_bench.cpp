// Committing staged changes: a staged store of 1, 100 and 10,000 values by
// block hash committed through the consensus's database path, the same puts
// through a key-value transaction, and the same keys and bytes as one raw
// LevelDB write batch on a database opened with the node's options, so that
// the adapters' cost shows as a ratio. Each figure runs a fixed number of
// commits on a database of its own, removed when it ends. The staged commit
// of 100 puts is measured once more in turns with the raw batch, each
// measurement on a fresh database, so that the ratio holds on a noisy
// machine.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/in_turns.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/staging/staging.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace kv = infrastructure::db::database;
namespace model = domain::consensus::model;
namespace storeutil = domain::consensus::datastructures::storeutil;
using domain::consensus::model::externalapi::DomainHash;
using Bytes = std::vector<std::uint8_t>;
using Value = std::shared_ptr<const Bytes>;

constexpr size_t kValueSize = 100;
constexpr int kCacheMiB = 256;
constexpr int kCommits = 20000;

std::vector<DomainHash> hashes(size_t n) {
  std::vector<DomainHash> out;
  for (size_t i = 0; i < n; ++i) {
    domain::consensus::model::externalapi::HashArray bytes{};
    for (size_t j = 0; j < 8; ++j) bytes[j] = static_cast<std::uint8_t>(i >> (8 * j));
    bytes[31] = 0x5a;
    out.emplace_back(bytes);
  }
  return out;
}

const std::shared_ptr<const model::DBBucket>& storeBucket() {
  static const auto bucket =
      domain::consensus::database::MakeBucket(Bytes{0x00})->Bucket(kv::AsBytes("blocks"));
  return bucket;
}

// A store's codec, with the bucket-and-suffix writes where the store
// pattern offers them.
template <typename C>
auto withBucketWrites(C codec, int) -> decltype(codec.bucket = storeBucket(), C()) {
  codec.bucket = storeBucket();
  codec.suffix = [](const DomainHash& hash) -> std::span<const std::uint8_t> {
    return hash.Bytes();
  };
  return codec;
}
template <typename C>
C withBucketWrites(C codec, long) {
  return codec;
}

storeutil::StoreCodec<DomainHash, Value> codec() {
  storeutil::StoreCodec<DomainHash, Value> c{
      [](const DomainHash& hash) { return storeutil::HashAsKey(*storeBucket(), hash); },
      [](const Value& value) -> util::errors::Result<Bytes> { return *value; },
      [](std::span<const std::uint8_t> bytes) -> util::errors::Result<Value> {
        return std::make_shared<const Bytes>(bytes.begin(), bytes.end());
      }};
  // Encoded into the commit's reused buffer, as a message store's values are.
  c.serializeInto = [](const Value& value, Bytes& out) -> util::errors::Result<void> {
    out.assign(value->begin(), value->end());
    return util::errors::Ok();
  };
  return withBucketWrites(std::move(c), 0);
}

std::unique_ptr<leveldb::DB> openRaw(const std::string& path, leveldb::Cache* cache) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.block_cache = cache;
  options.paranoid_checks = true;
  options.write_buffer_size = static_cast<size_t>(kCacheMiB) * 1024 * 1024 / 2;
  options.compression = leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, path, &raw).ok()) std::abort();
  return std::unique_ptr<leveldb::DB>(raw);
}

void BM_StagedStoreCommit(benchmark::State& state) {
  util::testutil::TempDir dir("qel-bench");
  std::shared_ptr<kv::Database> db = std::move(kv::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value();
  auto manager = domain::consensus::database::New(db);
  storeutil::StagedStore<DomainHash, Value> store(codec(), 10000, true);
  const auto keys = hashes(static_cast<size_t>(state.range(0)));
  const auto value = std::make_shared<const Bytes>(kValueSize, 0xab);
  for (auto _ : state) {
    state.PauseTiming();
    auto area = model::NewStagingArea();
    for (const auto& h : keys) store.Stage(*area, h, value);
    state.ResumeTiming();
    if (!util::staging::CommitAllChanges(*manager, *area).has_value()) {
      state.SkipWithError("commit failed");
    }
    state.PauseTiming();
    // The staged area goes outside the measurement, as the raw batch's does.
    area.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)db->Close();
}

void BM_KeyValueTransaction(benchmark::State& state) {
  util::testutil::TempDir dir("qel-bench");
  auto db = std::move(kv::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value();
  const kv::BucketPtr bucket = kv::MakeBucket(Bytes{0x00})->SubBucket(kv::AsBytes("blocks"));
  const auto keys = hashes(static_cast<size_t>(state.range(0)));
  const Bytes value(kValueSize, 0xab);
  for (auto _ : state) {
    auto tx = std::move(db->Begin()).value();
    for (const auto& h : keys) (void)tx->Put(bucket->Key(h.Bytes()), value);
    if (!tx->Commit().has_value()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)db->Close();
}

// The stored keys the staged store writes for `keys`.
std::vector<std::string> rawKeysOf(const std::vector<DomainHash>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& h : keys) {
    std::string key = std::string("\x00/blocks/", 9);
    key.append(reinterpret_cast<const char*>(h.Bytes().data()), h.Bytes().size());
    out.push_back(std::move(key));
  }
  return out;
}

void BM_RawLevelDBWriteBatch(benchmark::State& state) {
  util::testutil::TempDir dir("qel-bench");
  std::unique_ptr<leveldb::Cache> cache(
      leveldb::NewLRUCache(static_cast<size_t>(kCacheMiB) * 1024 * 1024));
  auto db = openRaw(dir.Path(), cache.get());
  const auto keys = rawKeysOf(hashes(static_cast<size_t>(state.range(0))));
  const std::string value(kValueSize, '\xab');
  for (auto _ : state) {
    leveldb::WriteBatch batch;
    for (const auto& key : keys) batch.Put(key, value);
    if (!db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  db.reset();
}

BENCHMARK(BM_StagedStoreCommit)->Arg(1)->Arg(100)->Iterations(kCommits);
BENCHMARK(BM_StagedStoreCommit)->Arg(10000)->Iterations(kCommits / 20);
BENCHMARK(BM_KeyValueTransaction)->Arg(1)->Arg(100)->Iterations(kCommits);
BENCHMARK(BM_KeyValueTransaction)->Arg(10000)->Iterations(kCommits / 20);
BENCHMARK(BM_RawLevelDBWriteBatch)->Arg(1)->Arg(100)->Iterations(kCommits);
BENCHMARK(BM_RawLevelDBWriteBatch)->Arg(10000)->Iterations(kCommits / 20);

// Commits per measurement in turns: enough that a fresh database's first
// write (the log file's first block, the memory table's first arena) does
// not set the figure.
constexpr int kCommitsPerTurn = 20;

// kCommitsPerTurn staged areas of `keys`, staged before the clock starts,
// committed through the consensus's database path on a fresh database.
double stagedCommitsOnFreshDatabase(benchmark::State& state, const std::vector<DomainHash>& keys,
                                    const Value& value) {
  util::testutil::TempDir dir("qel-bench");
  std::shared_ptr<kv::Database> db = std::move(kv::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value();
  auto manager = domain::consensus::database::New(db);
  storeutil::StagedStore<DomainHash, Value> store(codec(), 10000, true);
  std::vector<std::unique_ptr<model::StagingArea>> areas;
  for (int i = 0; i < kCommitsPerTurn; ++i) {
    areas.push_back(model::NewStagingArea());
    for (const auto& h : keys) store.Stage(*areas.back(), h, value);
  }
  const double seconds = benchutil::SecondsOf([&] {
    for (auto& area : areas) {
      if (!util::staging::CommitAllChanges(*manager, *area).has_value()) {
        state.SkipWithError("commit failed");
      }
    }
  });
  // The staged areas go outside the measurement, as the raw batches' do.
  areas.clear();
  (void)db->Close();
  return seconds;
}

// The same keys and bytes as kCommitsPerTurn raw batches on a fresh
// database.
double rawBatchesOnFreshDatabase(benchmark::State& state, const std::vector<std::string>& keys,
                                 const std::string& value) {
  util::testutil::TempDir dir("qel-bench");
  std::unique_ptr<leveldb::Cache> cache(
      leveldb::NewLRUCache(static_cast<size_t>(kCacheMiB) * 1024 * 1024));
  auto db = openRaw(dir.Path(), cache.get());
  const double seconds = benchutil::SecondsOf([&] {
    for (int i = 0; i < kCommitsPerTurn; ++i) {
      leveldb::WriteBatch batch;
      for (const auto& key : keys) batch.Put(key, value);
      if (!db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
    }
  });
  db.reset();
  return seconds;
}

// BM_StagedStoreCommit against BM_RawLevelDBWriteBatch, in turns.
void BM_StagedStoreCommitInTurns(benchmark::State& state) {
  const auto hashKeys = hashes(static_cast<size_t>(state.range(0)));
  const auto value = std::make_shared<const Bytes>(kValueSize, 0xab);
  const auto rawKeys = rawKeysOf(hashKeys);
  const std::string rawValue(kValueSize, '\xab');
  benchutil::RunInTurns(
      state, [&] { return stagedCommitsOnFreshDatabase(state, hashKeys, value); },
      [&] { return rawBatchesOnFreshDatabase(state, rawKeys, rawValue); }, benchmark::kMicrosecond);
  state.SetItemsProcessed(state.iterations() * kCommitsPerTurn * state.range(0));
}

BENCHMARK(BM_StagedStoreCommitInTurns)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(300);

}  // namespace
