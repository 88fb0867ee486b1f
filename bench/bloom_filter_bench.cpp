// Point reads of a database whose keys sit in tables on disk (not in the
// write buffer), as a grown node's do: absent keys, which every block asks
// for (a header or status not yet known, a reachability entry not yet
// written), and present keys. The node's database, opened with its options,
// in turns with raw LevelDB opened with the same options but without a
// filter policy, each over the same keys and bytes in a fresh folder of its
// own, compacted before the timed part. The block cache is kept small beside
// the data so that, as on a node whose database outgrows its cache, a read
// that is not answered by a filter goes to the table's blocks on disk.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "infrastructure/db/database/keys.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace kv = infrastructure::db::database;

constexpr int kCacheMiB = 8;  // a 4 MiB write buffer: the keys end in tables
constexpr std::size_t kKeys = 300'000;
constexpr std::size_t kValueSize = 150;
constexpr std::size_t kReads = 100'000;

const kv::BucketPtr& bucket() {
  static const kv::BucketPtr b = kv::MakeBucket(kv::Bytes{0x00})->SubBucket(kv::AsBytes("blocks"));
  return b;
}

std::vector<kv::Bytes> suffixes(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<kv::Bytes> out(n, kv::Bytes(32));
  for (auto& s : out) {
    for (auto& byte : s) byte = static_cast<std::uint8_t>(rng());
  }
  return out;
}

const std::vector<kv::Bytes>& stored() {
  static const auto s = suffixes(1, kKeys);
  return s;
}

// Keys of the same bucket that were never written, spread over the whole
// key range, so that each falls inside some table's range.
const std::vector<kv::Bytes>& absent() {
  static const auto s = suffixes(2, kReads);
  return s;
}

std::vector<kv::Bytes> present() {
  std::vector<kv::Bytes> out;
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < kReads; ++i) out.push_back(stored()[rng() % stored().size()]);
  return out;
}

std::string rawKey(const kv::Bytes& suffix) {
  const kv::Key key = bucket()->Key(suffix);
  const auto bytes = key.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

const kv::Bytes& value() {
  static const kv::Bytes v(kValueSize, 0xab);
  return v;
}

struct nodeDB {
  util::testutil::TempDir dir{"qel-bench"};
  std::unique_ptr<kv::Database> db;

  nodeDB() {
    auto opened = kv::ldb::NewLevelDB(dir.Path(), kCacheMiB, [](const std::string&) {});
    if (!opened.has_value()) std::abort();
    db = std::move(opened).value();
    for (std::size_t i = 0; i < stored().size();) {
      auto tx = std::move(db->Begin()).value();
      for (std::size_t j = 0; j < 1000 && i < stored().size(); ++j, ++i) {
        if (!tx->Put(bucket()->Key(stored()[i]), value()).has_value()) std::abort();
      }
      if (!tx->Commit().has_value()) std::abort();
    }
    if (!db->Compact().has_value()) std::abort();
  }
  ~nodeDB() { (void)db->Close(); }

  std::size_t found(const std::vector<kv::Bytes>& keys) {
    std::size_t n = 0;
    for (const auto& suffix : keys) {
      auto has = db->Has(bucket()->Key(suffix));
      if (!has.has_value()) std::abort();
      n += *has ? 1 : 0;
    }
    return n;
  }
};

// The node's options without the filter policy.
struct rawDB {
  util::testutil::TempDir dir{"qel-bench"};
  std::unique_ptr<leveldb::Cache> cache{
      leveldb::NewLRUCache(static_cast<std::size_t>(kCacheMiB) * 1024 * 1024)};
  std::unique_ptr<leveldb::DB> db;

  rawDB() {
    leveldb::Options options;
    options.create_if_missing = true;
    options.block_cache = cache.get();
    options.paranoid_checks = true;
    options.write_buffer_size = static_cast<std::size_t>(kCacheMiB) * 1024 * 1024 / 2;
    options.compression = leveldb::kNoCompression;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, dir.Path(), &raw).ok()) std::abort();
    db.reset(raw);
    const std::string v(value().begin(), value().end());
    for (std::size_t i = 0; i < stored().size();) {
      leveldb::WriteBatch batch;
      for (std::size_t j = 0; j < 1000 && i < stored().size(); ++j, ++i) {
        batch.Put(rawKey(stored()[i]), v);
      }
      if (!db->Write(leveldb::WriteOptions(), &batch).ok()) std::abort();
    }
    db->CompactRange(nullptr, nullptr);
  }

  std::size_t found(const std::vector<std::string>& keys) {
    std::size_t n = 0;
    leveldb::ReadOptions options;
    options.verify_checksums = true;
    std::string got;
    for (const auto& key : keys) {
      auto status = db->Get(options, key, &got);
      if (!status.ok() && !status.IsNotFound()) std::abort();
      n += status.ok() ? 1 : 0;
    }
    return n;
  }
};

void runReads(benchmark::State& state, const std::vector<kv::Bytes>& keys, std::size_t expected) {
  std::vector<std::string> raw;
  for (const auto& suffix : keys) raw.push_back(rawKey(suffix));
  benchutil::RunInTurns(
      state,
      [&] {
        nodeDB node;
        std::size_t n = 0;
        const double seconds = benchutil::SecondsOf([&] { n = node.found(keys); });
        if (n != expected) state.SkipWithError("wrong number of keys found");
        return seconds;
      },
      [&] {
        rawDB r;
        std::size_t n = 0;
        const double seconds = benchutil::SecondsOf([&] { n = r.found(raw); });
        if (n != expected) state.SkipWithError("wrong number of keys found");
        return seconds;
      },
      benchmark::kMillisecond);
  const double storeMs = state.counters["store_ms"];
  const double rawMs = state.counters["raw_ms"];
  state.counters["node_reads/s"] = storeMs > 0 ? static_cast<double>(kReads) * 1e3 / storeMs : 0;
  state.counters["raw_reads/s"] = rawMs > 0 ? static_cast<double>(kReads) * 1e3 / rawMs : 0;
}

void BM_AbsentKeyReads(benchmark::State& state) { runReads(state, absent(), 0); }

void BM_PresentKeyReads(benchmark::State& state) {
  static const auto keys = present();
  runReads(state, keys, kReads);
}

BENCHMARK(BM_AbsentKeyReads)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentKeyReads)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
