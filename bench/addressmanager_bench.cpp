// The address book: the weighted draw of 8 addresses to dial out of 4096
// known ones, and an address exchange's 1,000 new addresses beside raw
// LevelDB puts of the same 34-byte records under the same keys, and the
// same 1,000 into a full book, where every add evicts. Each measurement of
// the adds opens a fresh database with the node's options in a folder of
// its own, removed when it ends.

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace kv = infrastructure::db::database;
namespace am = infrastructure::network::addressmanager;

constexpr int kCacheMiB = 256;
constexpr int kAdds = 1000;

// No listeners and no external IPs: the local table stays empty, and no
// socket is opened.
am::Config benchConfig() {
  am::Config cfg;
  cfg.DefaultPort = "17111";
  return cfg;
}

am::Environment benchEnvironment() {
  am::Environment env;
  env.Clock = std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  env.Seed = 1;
  return env;
}

// A distinct public IPv4 address per number.
app::appmessage::NetAddress addressOf(int n) {
  return app::appmessage::NewNetAddressTimestamp(
      util::mstime::UnixMilliseconds(1'700'000'000'000),
      {20, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
       static_cast<std::uint8_t>(n)},
      17111);
}

std::vector<app::appmessage::NetAddress> addresses(int from, int count) {
  std::vector<app::appmessage::NetAddress> out;
  for (int i = from; i < from + count; ++i) out.push_back(addressOf(i));
  return out;
}

struct bookOnFreshDatabase {
  bookOnFreshDatabase() : db(std::move(kv::ldb::NewLevelDB(dir.Path(), kCacheMiB)).value()) {
    book = std::move(am::New(benchConfig(), db, benchEnvironment())).value();
  }
  ~bookOnFreshDatabase() {
    book.reset();
    (void)db->Close();
  }
  util::testutil::TempDir dir{"qel-bench"};
  std::shared_ptr<kv::Database> db;
  std::unique_ptr<am::AddressManager> book;
};

// Failure counts 0 to 3 spread over the book, so that the weights differ as
// they do in a running node.
void BM_AddressManagerRandomAddresses(benchmark::State& state) {
  bookOnFreshDatabase env;
  const auto known = addresses(0, static_cast<int>(am::kMaxAddresses));
  if (!env.book->AddAddresses(known)) state.SkipWithError("add failed");
  for (size_t i = 0; i < known.size(); ++i) {
    const int failures = static_cast<int>(i % 4);
    if (failures == 0) (void)env.book->MarkConnectionSuccess(known[i]);
    for (int f = 1; f < failures; ++f) (void)env.book->MarkConnectionFailure(known[i]);
  }
  for (auto _ : state) {
    auto drawn = env.book->RandomAddresses(8, {});
    benchmark::DoNotOptimize(drawn);
  }
  state.SetItemsProcessed(state.iterations() * 8);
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

struct rawRecord {
  std::string key;
  std::string value;
};

// The keys and values the book writes for `list`, each a new address with
// one failure.
std::vector<rawRecord> rawRecordsOf(const std::vector<app::appmessage::NetAddress>& list) {
  std::vector<rawRecord> out;
  for (const auto& a : list) {
    const auto key =
        am::notBannedAddressBucket()->Key(am::notBannedKeySuffix(am::netAddressKey(a))).Bytes();
    const auto value = am::serializeAddress({a, 1});
    out.push_back({std::string(key.begin(), key.end()), std::string(value.begin(), value.end())});
  }
  return out;
}

void BM_AddressManagerAddAddressesInTurns(benchmark::State& state) {
  const auto batch = addresses(0, kAdds);
  const auto raw = rawRecordsOf(batch);
  benchutil::RunInTurns(
      state,
      [&] {
        bookOnFreshDatabase env;
        return benchutil::SecondsOf([&] {
          if (!env.book->AddAddresses(batch)) state.SkipWithError("add failed");
        });
      },
      [&] {
        util::testutil::TempDir dir("qel-bench");
        std::unique_ptr<leveldb::Cache> cache(
            leveldb::NewLRUCache(static_cast<size_t>(kCacheMiB) * 1024 * 1024));
        auto db = openRaw(dir.Path(), cache.get());
        const double seconds = benchutil::SecondsOf([&] {
          for (const auto& r : raw) {
            if (!db->Put(leveldb::WriteOptions(), r.key, r.value).ok()) {
              state.SkipWithError("put failed");
            }
          }
        });
        db.reset();
        return seconds;
      },
      benchmark::kMicrosecond);
  state.SetItemsProcessed(state.iterations() * kAdds);
}

// 1,000 new addresses into a full book: every add evicts, after a scan of
// the known addresses for the highest failure count.
void BM_AddressManagerAddAddressesToAFullBook(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<bookOnFreshDatabase>();
    if (!env->book->AddAddresses(addresses(0, static_cast<int>(am::kMaxAddresses)))) {
      state.SkipWithError("add failed");
    }
    const auto batch = addresses(static_cast<int>(am::kMaxAddresses), kAdds);
    state.ResumeTiming();
    if (!env->book->AddAddresses(batch)) state.SkipWithError("add failed");
    state.PauseTiming();
    env.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

BENCHMARK(BM_AddressManagerRandomAddresses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressManagerAddAddressesInTurns)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(60);
BENCHMARK(BM_AddressManagerAddAddressesToAFullBook)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
