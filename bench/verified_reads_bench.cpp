// The cost of verified reads: random Get and a prefix scan through the
// node's database (every read checks block checksums) beside raw LevelDB
// reading the same bytes with and without verify_checksums. The argument is
// the block cache in MiB: with none, every read verifies a block read from
// the file; with the node's 256 MiB, blocks are verified once, when they
// enter the cache. Each measurement writes a fresh database in a temporary
// folder and removes it.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace kv = infrastructure::db::database;
using Bytes = std::vector<std::uint8_t>;

constexpr size_t kKeys = 20000;
constexpr size_t kValueSize = 100;

using tempFolder = util::testutil::TempDir;

const kv::BucketPtr& bucket() {
  static const kv::BucketPtr b = kv::MakeBucket(Bytes{0x00})->SubBucket(kv::AsBytes("utxo"));
  return b;
}

// Keys shaped like stored outpoints: 36 bytes under the bucket.
kv::Key keyOf(size_t i) {
  Bytes suffix(36, 0x5a);
  for (size_t j = 0; j < 8; ++j) suffix[j] = static_cast<std::uint8_t>(i >> (8 * (7 - j)));
  return bucket()->Key(suffix);
}

Bytes valueOf(size_t i) { return Bytes(kValueSize, static_cast<std::uint8_t>(i)); }

// A fixed random order of reads, the same for every measurement.
const std::vector<size_t>& readOrder() {
  static const std::vector<size_t> order = [] {
    std::vector<size_t> o(kKeys);
    for (size_t i = 0; i < kKeys; ++i) o[i] = i;
    std::shuffle(o.begin(), o.end(), std::mt19937_64(42));
    return o;
  }();
  return order;
}

std::unique_ptr<kv::Database> filledNodeDatabase(const std::string& path, int cacheMiB) {
  auto db = std::move(kv::ldb::NewLevelDB(path, cacheMiB, [](const std::string&) {})).value();
  for (size_t i = 0; i < kKeys; ++i) (void)db->Put(keyOf(i), valueOf(i));
  // Into table files, where checksums are read.
  if (!db->Compact().has_value()) std::abort();
  return db;
}

struct rawDatabase {
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<leveldb::DB> db;
};

rawDatabase filledRawDatabase(const std::string& path, int cacheMiB) {
  rawDatabase raw;
  raw.cache.reset(leveldb::NewLRUCache(static_cast<size_t>(cacheMiB) << 20));
  leveldb::Options options;
  options.create_if_missing = true;
  options.compression = leveldb::kNoCompression;
  options.block_cache = raw.cache.get();
  options.write_buffer_size = (static_cast<size_t>(cacheMiB) << 20) / 2;
  leveldb::DB* handle = nullptr;
  if (!leveldb::DB::Open(options, path, &handle).ok()) std::abort();
  raw.db.reset(handle);
  for (size_t i = 0; i < kKeys; ++i) {
    const Bytes key = keyOf(i).Bytes();
    const Bytes value = valueOf(i);
    (void)raw.db->Put(leveldb::WriteOptions(),
                      leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                      leveldb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  raw.db->CompactRange(nullptr, nullptr);
  return raw;
}

void BM_NodeDatabaseRandomGet(benchmark::State& state) {
  tempFolder dir;
  auto db = filledNodeDatabase(dir.Path() + "/db", static_cast<int>(state.range(0)));
  std::vector<kv::Key> keys;
  for (size_t i : readOrder()) keys.push_back(keyOf(i));
  size_t next = 0;
  for (auto _ : state) {
    auto value = db->Get(keys[next]);
    if (!value.has_value()) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(value);
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
  (void)db->Close();
}

// Argument pair: block cache MiB, verify_checksums.
void BM_RawLevelDBRandomGet(benchmark::State& state) {
  tempFolder dir;
  rawDatabase raw = filledRawDatabase(dir.Path() + "/db", static_cast<int>(state.range(0)));
  leveldb::ReadOptions read;
  read.verify_checksums = state.range(1) != 0;
  std::vector<std::string> keys;
  for (size_t i : readOrder()) {
    const Bytes key = keyOf(i).Bytes();
    keys.emplace_back(key.begin(), key.end());
  }
  size_t next = 0;
  std::string value;
  for (auto _ : state) {
    if (!raw.db->Get(read, keys[next], &value).ok()) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(value);
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
  raw.db.reset();
}

void BM_NodeDatabasePrefixScan(benchmark::State& state) {
  tempFolder dir;
  auto db = filledNodeDatabase(dir.Path() + "/db", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cursor = std::move(db->Cursor(*bucket())).value();
    size_t n = 0;
    while (cursor->Next()) {
      auto value = cursor->Value();
      benchmark::DoNotOptimize(value);
      ++n;
    }
    if (!cursor->Close().has_value() || n != kKeys) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kKeys));
  (void)db->Close();
}

// Argument pair: block cache MiB, verify_checksums.
void BM_RawLevelDBPrefixScan(benchmark::State& state) {
  tempFolder dir;
  rawDatabase raw = filledRawDatabase(dir.Path() + "/db", static_cast<int>(state.range(0)));
  leveldb::ReadOptions read;
  read.verify_checksums = state.range(1) != 0;
  const Bytes path(bucket()->Path().begin(), bucket()->Path().end());
  const leveldb::Slice prefix(reinterpret_cast<const char*>(path.data()), path.size());
  for (auto _ : state) {
    std::unique_ptr<leveldb::Iterator> it(raw.db->NewIterator(read));
    size_t n = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      std::string value = it->value().ToString();
      benchmark::DoNotOptimize(value);
      ++n;
    }
    if (!it->status().ok() || n != kKeys) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kKeys));
  raw.db.reset();
}

BENCHMARK(BM_NodeDatabaseRandomGet)->Arg(0)->Arg(256);
BENCHMARK(BM_RawLevelDBRandomGet)->ArgsProduct({{0, 256}, {0, 1}});
BENCHMARK(BM_NodeDatabasePrefixScan)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLevelDBPrefixScan)->ArgsProduct({{0, 256}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
