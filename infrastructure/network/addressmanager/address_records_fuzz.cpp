// Loads the address book from database records made of untrusted bytes: the
// load must never crash, every record it keeps must encode back to the bytes
// it was read from, and the book built over them must answer.
//
// Input grammar, repeated until the bytes run out:
//   bucket (1: even known, odd banned) | suffix length (1) | suffix |
//   value length (1) | value

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "infrastructure/db/database/ldb/inmemory.h"
#include "infrastructure/network/addressmanager/addressmanager.h"

namespace am = infrastructure::network::addressmanager;
namespace kv = infrastructure::db::database;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto db = kv::ldb::NewInMemoryLevelDB(kv::ldb::NewInMemoryStorage(), "fuzz", 1);
  if (!db) std::abort();
  std::shared_ptr<kv::Database> database = std::move(*db);

  size_t at = 0;
  const auto take = [&](size_t n) {
    std::vector<std::uint8_t> out(data + at, data + at + std::min(n, size - at));
    at += out.size();
    return out;
  };
  std::vector<std::vector<std::uint8_t>> knownSuffixes;
  while (at < size) {
    const bool banned = (data[at++] & 1) != 0;
    if (at >= size) break;
    const auto suffix = take(data[at++]);
    if (at >= size) break;
    const auto value = take(data[at++]);
    if (!banned) knownSuffixes.push_back(suffix);
    const auto& bucket = banned ? am::bannedAddressBucket() : am::notBannedAddressBucket();
    if (!database->Put(bucket->Key(suffix), value)) std::abort();
  }

  auto store = am::addressStore::newAddressStore(database);
  if (!store) std::abort();  // the records are damaged, the database is not
  const auto check = [&](const kv::Bucket& bucket, const std::vector<std::uint8_t>& suffix,
                         const am::address& record) {
    auto stored = database->Get(bucket.Key(suffix));
    if (!stored || stored->size() < am::kSerializedAddressSize) std::abort();
    const auto again = am::serializeAddress(record);
    if (!std::equal(again.begin(), again.end(), stored->begin())) std::abort();
  };
  for (const auto& [key, record] : (*store)->notBannedAddresses()) {
    const auto suffix = am::notBannedKeySuffix(key);
    // A longer suffix loads under its first 18 bytes; only a record that no
    // other key can have given is looked up again under its exact key.
    const auto sharing =
        std::count_if(knownSuffixes.begin(), knownSuffixes.end(), [&](const auto& s) {
          return s.size() >= suffix.size() && std::equal(suffix.begin(), suffix.end(), s.begin());
        });
    if (sharing == 1 && database->Has(am::notBannedAddressBucket()->Key(suffix)).value()) {
      check(*am::notBannedAddressBucket(), {suffix.begin(), suffix.end()}, record);
    }
  }
  store->reset();

  am::Config cfg;
  cfg.DefaultPort = "17111";
  am::Environment env;
  env.Clock = std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  env.Seed = 1;
  auto book = am::New(cfg, database, env);
  if (!book) std::abort();
  for (const auto& a : (*book)->RandomAddresses(8, {})) {
    (void)(*book)->IsBanned(a);
    (void)(*book)->MarkConnectionFailure(a);
  }
  for (const auto& a : (*book)->BannedAddresses()) (void)(*book)->Unban(a);
  book->reset();
  (void)database->Close();
  return 0;
}
