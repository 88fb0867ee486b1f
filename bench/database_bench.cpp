// Committing staged changes through the consensus's database path, beside the
// same puts written as one raw LevelDB write batch, so the adapters' cost
// shows as a ratio. The raw baseline is the one place outside the store's
// wrapper that talks to LevelDB directly.

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/utils/lrucache/lrucache.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/staging/staging.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace kv = infrastructure::db::database;
namespace model = domain::consensus::model;
using domain::consensus::model::externalapi::DomainHash;
using Bytes = std::vector<std::uint8_t>;

constexpr size_t kValueSize = 100;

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

// Shaped like a consensus store: a shard of staged values by block hash,
// written under the store's bucket, with the cache update queued on the
// transaction.
struct benchStore {
  model::StagingShardID shardID = util::staging::GenerateShardingID();
  std::shared_ptr<const model::DBBucket> bucket =
      domain::consensus::database::MakeBucket(Bytes{0x00})->Bucket(kv::AsBytes("blocks"));
  domain::consensus::utils::lrucache::LRUCache<std::shared_ptr<const Bytes>> cache =
      domain::consensus::utils::lrucache::New<std::shared_ptr<const Bytes>>(10000, true, 1);
};

struct benchShard : model::StagingShard {
  benchShard(benchStore* s, const std::map<DomainHash, std::shared_ptr<const Bytes>>* staged)
      : store(s), toAdd(staged) {}
  util::errors::Result<void> Commit(model::DBTransaction& dbTx) override {
    for (const auto& [hash, value] : *toAdd) {
      QEL_RETURN_IF_ERROR(dbTx.Put(*store->bucket->Key(hash.Bytes()), *value));
      dbTx.OnCommitted([c = &store->cache, h = hash, v = value] { c->Add(h, v); });
    }
    return util::errors::Ok();
  }
  benchStore* store;
  const std::map<DomainHash, std::shared_ptr<const Bytes>>* toAdd;
};

void BM_CommitAllChanges(benchmark::State& state) {
  util::testutil::TempDir dir("qel-bench");
  std::shared_ptr<kv::Database> db =
      std::move(infrastructure::db::database::ldb::NewLevelDB(dir.Path(), 256)).value();
  auto manager = domain::consensus::database::New(db);
  benchStore store;
  std::map<DomainHash, std::shared_ptr<const Bytes>> staged;
  auto value = std::make_shared<const Bytes>(kValueSize, 0xab);
  for (const auto& h : hashes(static_cast<size_t>(state.range(0)))) staged[h] = value;

  for (auto _ : state) {
    auto area = model::NewStagingArea();
    area->GetOrCreateShard(store.shardID,
                           [&] { return std::make_unique<benchShard>(&store, &staged); });
    if (!util::staging::CommitAllChanges(*manager, *area).has_value()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)db->Close();
}

void BM_KeyValueTransaction(benchmark::State& state) {
  util::testutil::TempDir dir("qel-bench");
  auto db = std::move(infrastructure::db::database::ldb::NewLevelDB(dir.Path(), 256)).value();
  const kv::BucketPtr bucket = kv::MakeBucket(Bytes{0x00})->SubBucket(kv::AsBytes("blocks"));
  const auto keys = hashes(static_cast<size_t>(state.range(0)));
  const Bytes value(kValueSize, 0xab);

  for (auto _ : state) {
    auto tx = std::move(db->Begin()).value();
    for (const auto& h : keys) (void)tx->Put(bucket->Key(h.Bytes()), value);
    if (!tx->Commit().has_value()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)db->Close();
}

void BM_RawLevelDBWriteBatch(benchmark::State& state) {
  util::testutil::TempDir dir("qel-bench");
  leveldb::Options options;
  options.create_if_missing = true;
  options.compression = leveldb::kNoCompression;
  options.write_buffer_size = 128 << 20;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, dir.Path(), &raw).ok()) std::abort();
  std::unique_ptr<leveldb::DB> db(raw);
  std::vector<std::string> keys;
  for (const auto& h : hashes(static_cast<size_t>(state.range(0)))) {
    std::string key = std::string("\x00/blocks/", 9);
    key.append(reinterpret_cast<const char*>(h.Bytes().data()), h.Bytes().size());
    keys.push_back(std::move(key));
  }
  const std::string value(kValueSize, '\xab');

  for (auto _ : state) {
    leveldb::WriteBatch batch;
    for (const auto& key : keys) batch.Put(key, value);
    if (!db->Write(leveldb::WriteOptions(), &batch).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CommitAllChanges)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_KeyValueTransaction)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_RawLevelDBWriteBatch)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
