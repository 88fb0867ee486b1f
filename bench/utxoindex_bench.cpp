// The UTXO index beside raw LevelDB on the same bytes: an update of a
// 1,000-entry diff (one batch), a reset of 1,000,000 UTXOs (direct puts) and
// the UTXOs of a 10,000-entry script (a cursor walk). Both sides open their
// database with the node's options in a fresh folder per measurement,
// removed when it ends; the raw side writes and reads the very keys and
// values the index does.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/utxoindex/store.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace kv = infrastructure::db::database;
namespace externalapi = domain::consensus::model::externalapi;
namespace utxo = domain::consensus::utils::utxo;
namespace utxoindex = domain::utxoindex;

// Each index benchmark has a raw LevelDB partner, and recordOf gives that partner its records by
// calling the index's own key and value functions. The data is numbered rather than random,
// through outpointOf and entryOf, so both sides generate identical records. indexDB ties a
// database to a fake consensus for utxoindex::New, while rawDB opens LevelDB directly. Preparation
// stays out of the figures, either before the loop or between PauseTiming and ResumeTiming. Both
// kinds of database take their cache size from this constant, so a change here keeps them
// comparable.
constexpr int kCacheMiB = 256;

// A virtual with one parent whose UTXO set is paged from a sorted map.
class benchVirtual : public domain::consensusreference::testfixtures::FakeConsensus {
 public:
  // Has to be sorted by outpoint, because paging resumes from the last outpoint of the page
  // before.
  std::map<externalapi::DomainOutpoint, externalapi::UTXOEntryPtr> set;
  std::vector<externalapi::DomainHash> parents{externalapi::DomainHash()};

  Result<VirtualInfo> GetVirtualInfo() override {
    VirtualInfo info;
    info.ParentHashes = parents;
    return info;
  }
  Result<UTXOPairs> GetVirtualUTXOs(const Hashes&, const std::optional<DomainOutpoint>& from,
                                    std::int64_t limit) override {
    UTXOPairs page;
    // The start is exclusive: upper_bound steps past from, so no entry comes back twice. With
    // outpoints A, B and C and a limit of 2, the first call returns A and B, and a call from B
    // returns C. A call from C returns an empty page.
    auto it = from ? set.upper_bound(*from) : set.begin();
    for (; it != set.end() && static_cast<std::int64_t>(page.size()) < limit; ++it) {
      page.push_back({it->first, it->second});
    }
    return page;
  }
};

// The batch fills bytes 0 to 3 and n bytes 4 to 7, low byte first, so different pairs never
// collide. Batch 1 with n = 258 starts 01 00 00 00 02 01 00 00 and gets index 258 % 4 = 2.
externalapi::DomainOutpoint outpointOf(std::uint32_t batch, std::uint32_t n) {
  externalapi::HashArray bytes{};
  for (size_t j = 0; j < 4; ++j) bytes[j] = static_cast<std::uint8_t>(batch >> (8 * j));
  for (size_t j = 0; j < 4; ++j) bytes[4 + j] = static_cast<std::uint8_t>(n >> (8 * j));
  bytes[31] = 0x5a;
  return {externalapi::DomainTransactionID(bytes), n % 4};
}

// Pay-to-public-key scripts: 32 bytes of key and OP_CHECKSIG.
externalapi::ScriptPublicKey scriptOf(std::uint32_t n) {
  // The 34 bytes are the push opcode 0x20, 32 key bytes and the check opcode 0xac. Only the low
  // byte of n fills the key, so numbers 256 apart give the same script.
  std::vector<std::uint8_t> script(34, static_cast<std::uint8_t>(n));
  script[0] = 0x20;
  script[33] = 0xac;
  return {std::move(script), 0};
}

// The script number is separate from n, so many entries with different amounts can share one
// script.
externalapi::UTXOEntryPtr entryOf(std::uint32_t n, std::uint32_t script) {
  return utxo::NewUTXOEntry(1000 + n, scriptOf(script), false, 100 + n);
}

// The database borrows the cache and does not free it, so the caller must keep the cache alive
// until the returned database is gone.
std::unique_ptr<leveldb::DB> openRaw(const std::string& path, leveldb::Cache* cache) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.block_cache = cache;
  options.paranoid_checks = true;
  // Half the cache size: 256 MiB gives a write buffer of 128 MiB.
  options.write_buffer_size = static_cast<size_t>(kCacheMiB) * 1024 * 1024 / 2;
  options.compression = leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, path, &raw).ok()) std::abort();
  return std::unique_ptr<leveldb::DB>(raw);
}

struct rawRecord {
  std::string key;
  std::string value;
};

std::string asString(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The bucket comes from the entry's script, so all outputs of one script share a key prefix.
// BM_RawLevelDBScriptWalk depends on that.
rawRecord recordOf(const externalapi::DomainOutpoint& outpoint,
                   const externalapi::UTXOEntryPtr& entry) {
  const auto bucket = utxoindex::bucketForScriptPublicKey(entry->ScriptPublicKey());
  return {asString(utxoindex::convertOutpointToKey(*bucket, outpoint).Bytes()),
          asString(utxoindex::serializeUTXOEntry(*entry))};
}

// The member order matters: the folder and the cache must exist before the database opens on them.
struct rawDB {
  rawDB()
      : cache(leveldb::NewLRUCache(static_cast<size_t>(kCacheMiB) * 1024 * 1024)),
        db(openRaw(dir.Path(), cache.get())) {}
  // Closes the database while its cache and folder still exist.
  ~rawDB() { db.reset(); }
  util::testutil::TempDir dir{"qel-bench"};
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<leveldb::DB> db;
};

// Members are built in the order declared: the slot takes the fake, and the reference takes the
// slot's address. Keep that order, and do not copy or move the object.
struct indexDB {
  indexDB()
      : db(std::move(kv::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value()),
        fake(std::make_shared<benchVirtual>()),
        slot(fake),
        reference(&slot) {}
  // The database is closed before the members are destroyed, so the folder is removed last.
  ~indexDB() { (void)db->Close(); }
  util::testutil::TempDir dir{"qel-bench"};
  std::shared_ptr<kv::Database> db;
  std::shared_ptr<benchVirtual> fake;
  domain::consensusreference::ConsensusSlot slot;
  domain::consensusreference::ConsensusReference reference;
};

// Both the number of prepared updates and the registered iteration count. The two update loops
// take their data with next++ and no bounds check, so more iterations than this would read past
// the end.
constexpr int kUpdates = 200;
constexpr std::uint32_t kDiffSize = 1000;

// Each update adds 1,000 new outputs over 100 scripts: the supply is read
// and written every time.
void BM_UTXOIndexUpdate(benchmark::State& state) {
  indexDB env;
  // The fake's set is still empty, so the index starts without UTXOs and the loop measures updates
  // alone.
  auto index = std::move(utxoindex::New(env.reference, env.db)).value();
  std::vector<externalapi::VirtualChangeSet> sets;
  for (std::uint32_t u = 0; u < kUpdates; ++u) {
    utxo::UTXOMap toAdd;
    // Using u as the batch number makes every outpoint new to the index. The remainder spreads the
    // 1,000 outputs over 100 scripts, ten to each.
    for (std::uint32_t n = 0; n < kDiffSize; ++n) toAdd[outpointOf(u, n)] = entryOf(n, n % 100);
    externalapi::VirtualChangeSet set;
    set.VirtualUTXODiff =
        std::move(utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(std::move(toAdd)),
                                                   utxo::NewUTXOCollection()))
            .value();
    set.VirtualParents = env.fake->parents;
    sets.push_back(std::move(set));
  }
  size_t next = 0;
  for (auto _ : state) {
    if (!index->Update(sets[next++]).has_value()) state.SkipWithError("update failed");
  }
  // Items are UTXOs, not updates: 200 updates of 1,000 make 200,000.
  state.SetItemsProcessed(state.iterations() * kDiffSize);
}

void BM_RawLevelDBUpdateBatch(benchmark::State& state) {
  rawDB env;
  std::vector<std::vector<rawRecord>> batches;
  for (std::uint32_t u = 0; u < kUpdates; ++u) {
    std::vector<rawRecord> records;
    for (std::uint32_t n = 0; n < kDiffSize; ++n) {
      records.push_back(recordOf(outpointOf(u, n), entryOf(n, n % 100)));
    }
    batches.push_back(std::move(records));
  }
  const std::string parentsKey = asString(utxoindex::virtualParentsKey().Bytes());
  const std::string parents = asString(utxoindex::serializeHashes({externalapi::DomainHash()}));
  // The supply record is written once before the loop, so that the first timed read finds it.
  const std::string supplyKey = asString(utxoindex::circulatingSupplyKey().Bytes());
  (void)env.db->Put(leveldb::WriteOptions(), supplyKey, std::string(8, '\0'));
  size_t next = 0;
  for (auto _ : state) {
    // One Write applies the whole batch atomically: 1,000 records, the parents and the supply,
    // 1,002 puts in all.
    leveldb::WriteBatch batch;
    for (const auto& r : batches[next++]) batch.Put(r.key, r.value);
    batch.Put(parentsKey, parents);
    // The supply is read before it is written, as the index does.
    std::string supply;
    if (!env.db->Get(leveldb::ReadOptions(), supplyKey, &supply).ok()) {
      state.SkipWithError("read failed");
    }
    // Changing one byte stands in for a new sum: the value written differs from the one read but
    // keeps its eight bytes.
    supply[0] = static_cast<char>(supply[0] + 1);
    batch.Put(supplyKey, supply);
    if (!env.db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kDiffSize);
}

constexpr std::uint32_t kResetSize = 1'000'000;

// Entries go round the script numbers in turn: a count of 100,000 over 10 scripts gives each
// 10,000 entries.
void fillVirtual(benchVirtual& fake, std::uint32_t count, std::uint32_t scripts) {
  for (std::uint32_t n = 0; n < count; ++n) fake.set[outpointOf(0, n)] = entryOf(n, n % scripts);
}

// New on an empty database: the rebuild of the whole set, page by page.
void BM_UTXOIndexReset(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<indexDB>();
    fillVirtual(*env->fake, kResetSize, 10000);
    state.ResumeTiming();
    // The only timed step. The fake was filled first, because New reads the set through the
    // reference.
    auto index = utxoindex::New(env->reference, env->db);
    if (!index.has_value()) state.SkipWithError("reset failed");
    state.PauseTiming();
    // Assigning an error destroys the index while its database is still open; only then may env
    // go. Both happen with the clock stopped.
    index = util::errors::Error::New("dropped");
    env.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kResetSize);
}

void BM_RawLevelDBResetPuts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<rawDB>();
    benchVirtual fake;
    fillVirtual(fake, kResetSize, 10000);
    std::vector<rawRecord> records;
    records.reserve(kResetSize);
    // Records are serialised before timing, so the loop measures puts alone. Walking the sorted
    // map gives outpoint order, the same order in which the fake pages its set to the index.
    for (const auto& [outpoint, entry] : fake.set) records.push_back(recordOf(outpoint, entry));
    const std::string supplyKey = asString(utxoindex::circulatingSupplyKey().Bytes());
    state.ResumeTiming();
    // The index's writes: every record, and the supply after each page of
    // 1,000.
    for (size_t i = 0; i < records.size(); ++i) {
      if (!env->db->Put(leveldb::WriteOptions(), records[i].key, records[i].value).ok()) {
        state.SkipWithError("put failed");
      }
      // The test uses i + 1, the number of records written, so the supply follows records 1,000,
      // 2,000 and so on up to 1,000,000, adding 1,000 puts.
      if ((i + 1) % 1000 == 0 &&
          !env->db->Put(leveldb::WriteOptions(), supplyKey, std::string(8, '\1')).ok()) {
        state.SkipWithError("put failed");
      }
    }
    state.PauseTiming();
    env.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kResetSize);
}

constexpr std::uint32_t kScriptSize = 10000;

// 10,000 UTXOs of the script asked for among 90,000 of other scripts.
void BM_UTXOIndexUTXOs(benchmark::State& state) {
  indexDB env;
  // 100,000 entries over 10 scripts leave 10,000 for script 3, those with n = 3, 13, 23 and so on.
  // They must be in place before New builds the index from them.
  fillVirtual(*env.fake, 10 * kScriptSize, 10);
  auto index = std::move(utxoindex::New(env.reference, env.db)).value();
  const auto spk = scriptOf(3);
  for (auto _ : state) {
    auto pairs = index->UTXOs(spk);
    // The size check catches a lookup that returns too few entries or those of another script as
    // well.
    if (!pairs.has_value() || pairs->size() != kScriptSize) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(pairs);
  }
  state.SetItemsProcessed(state.iterations() * kScriptSize);
}

void BM_RawLevelDBScriptWalk(benchmark::State& state) {
  rawDB env;
  benchVirtual fake;
  fillVirtual(fake, 10 * kScriptSize, 10);
  for (const auto& [outpoint, entry] : fake.set) {
    const auto r = recordOf(outpoint, entry);
    (void)env.db->Put(leveldb::WriteOptions(), r.key, r.value);
  }
  // The same script 3 as in BM_UTXOIndexUTXOs, so both sides read the same 10,000 records.
  const std::string prefix = asString(utxoindex::bucketForScriptPublicKey(scriptOf(3))->Path());
  for (auto _ : state) {
    // Owned inside the iteration, because LevelDB needs every iterator deleted before its database
    // is closed.
    std::unique_ptr<leveldb::Iterator> it(env.db->NewIterator(leveldb::ReadOptions()));
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Keys are sorted, so one script's records form a single run: Seek lands on the first, and the
    // walk stops at the first key without the prefix.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      ++count;
      bytes += it->value().size();
    }
    if (count != kScriptSize) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kScriptSize);
}

BENCHMARK(BM_UTXOIndexUpdate)->Iterations(kUpdates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLevelDBUpdateBatch)->Iterations(kUpdates)->Unit(benchmark::kMicrosecond);
// A single iteration, since each one fills a fresh database with a million records.
BENCHMARK(BM_UTXOIndexReset)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLevelDBResetPuts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UTXOIndexUTXOs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLevelDBScriptWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
