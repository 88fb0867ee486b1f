/*
 * Keeps the address book's known and banned records in hash maps and mirrors each change into a
 * database bucket. A load walks both buckets through one shared cursor helper, decodes the fixed
 * layouts and rebuilds the maps together with a histogram of failure counts. Later changes update
 * the map and histogram first and issue one put or delete afterwards, so a write error leaves
 * memory ahead of the database. The histogram has to change in step with the known map, because
 * the highest failure count is read from it without a scan.
 */
#include "infrastructure/network/addressmanager/address_store.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "infrastructure/network/addressmanager/log.h"

namespace infrastructure::network::addressmanager {

namespace kv = db::database;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

namespace {

// Writes the low n bytes of v, lowest first, whatever the byte order of the host. Port 17111 is
// 0x42d7, so with n = 2 it becomes d7 42. Callers keep n at 8 or less, since a wider shift would
// be undefined.
void putLE(std::uint8_t* out, std::uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of putLE. Each byte is widened to 64 bits before the shift; an int would overflow from
// the fourth byte on.
std::uint64_t getLE(const std::uint8_t* in, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

// Walks the bucket, handing each entry's key suffix and value to `visit`.
// The cursor is closed on every path; a read error ends the walk and is
// returned (the first error wins).
template <typename Visit>
Result<void> walkBucket(kv::Database& database, const kv::Bucket& bucket, Visit&& visit) {
  QEL_ASSIGN_OR_RETURN(auto cursor, database.Cursor(bucket));
  std::optional<Error> failure;
  for (bool more = cursor->First(); more; more = cursor->Next()) {
    // An error here leaves the loop instead of returning, so that the cursor below is still
    // closed.
    auto views = cursor->EntryView();
    if (!views) {
      failure = views.error();
      break;
    }
    // The visitors copy the bytes they keep into keys and records; no span is held past this call.
    visit(views->first, views->second);
  }
  auto closed = cursor->Close();
  // Checked before the close result, so a failed close cannot hide the read error that came first.
  if (failure) return *failure;
  return closed;
}

void warnShortValue(const kv::Bucket& bucket, std::span<const std::uint8_t> suffix,
                    size_t valueSize) {
  Log().Warnf("Skipping the stored address under key %s: its value has %d bytes instead of %d",
              bucket.Key(suffix).String(), valueSize, kSerializedAddressSize);
}

}  // namespace

// Built on first use and shared afterwards. The name is part of the stored key, so another name
// would leave existing records unfound.
const kv::BucketPtr& notBannedAddressBucket() {
  static const kv::BucketPtr bucket = kv::MakeBucket(kv::AsBytes("not-banned-addresses"));
  return bucket;
}

const kv::BucketPtr& bannedAddressBucket() {
  static const kv::BucketPtr bucket = kv::MakeBucket(kv::AsBytes("banned-addresses"));
  return bucket;
}

std::array<std::uint8_t, kSerializedAddressSize> serializeAddress(const address& record) {
  std::array<std::uint8_t, kSerializedAddressSize> out{};
  const ipv6 ip = ipv6Of(record.netAddress.IP);
  for (size_t i = 0; i < 16; ++i) out[i] = ip[i];
  putLE(&out[16], record.netAddress.Port, 2);
  // The signed time is stored as its two's complement bits: -5 becomes fb followed by seven ff
  // bytes, and the cast in deserializeAddress turns it back into -5.
  putLE(&out[18], static_cast<std::uint64_t>(record.netAddress.Timestamp.UnixMilliseconds()), 8);
  putLE(&out[26], record.connectionFailedCount, 8);
  return out;
}

// Does no length check of its own; both restore functions test the size before calling it.
address deserializeAddress(std::span<const std::uint8_t> bytes) {
  address out;
  out.netAddress.IP.assign(bytes.begin(), bytes.begin() + 16);
  out.netAddress.Port = static_cast<std::uint16_t>(getLE(&bytes[16], 2));
  out.netAddress.Timestamp =
      util::mstime::UnixMilliseconds(static_cast<std::int64_t>(getLE(&bytes[18], 8)));
  out.connectionFailedCount = getLE(&bytes[26], 8);
  return out;
}

// Uses the same IP and port encoding as the first 18 bytes of a value. restoreNotBannedAddresses
// reads it back at the same offsets.
std::array<std::uint8_t, kNotBannedKeySize> notBannedKeySuffix(const addressKey& key) {
  std::array<std::uint8_t, kNotBannedKeySize> out{};
  for (size_t i = 0; i < 16; ++i) out[i] = key.address[i];
  putLE(&out[16], key.port, 2);
  return out;
}

Result<std::unique_ptr<addressStore>> addressStore::newAddressStore(
    std::shared_ptr<kv::Database> database) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<addressStore> store(new addressStore(std::move(database)));
  QEL_RETURN_IF_ERROR(store->restoreNotBannedAddresses());
  QEL_RETURN_IF_ERROR(store->restoreBannedAddresses());
  Log().Infof("Loaded %d addresses and %d banned addresses", store->notBanned_.size(),
              store->banned_.size());
  return store;
}

Result<void> addressStore::restoreNotBannedAddresses() {
  const kv::Bucket& bucket = *notBannedAddressBucket();
  return walkBucket(*database_, bucket,
                    [&](std::span<const std::uint8_t> suffix, std::span<const std::uint8_t> value) {
                      // Shorter keys lack part of the IP or port. Longer ones pass, and only their
                      // first 18 bytes are used.
                      if (suffix.size() < kNotBannedKeySize) {
                        Log().Warnf(
                            "Skipping the stored address under key %s: its key has %d bytes "
                            "after the bucket instead of %d",
                            bucket.Key(suffix).String(), suffix.size(), kNotBannedKeySize);
                        return;
                      }
                      if (value.size() < kSerializedAddressSize) {
                        warnShortValue(bucket, suffix, value.size());
                        return;
                      }
                      // The map key comes from the stored key, not from the IP and port inside the
                      // value.
                      addressKey key;
                      for (size_t i = 0; i < 16; ++i) key.address[i] = suffix[i];
                      key.port = static_cast<std::uint16_t>(getLE(&suffix[16], 2));
                      const address record = deserializeAddress(value);
                      // Two stored keys that share their first 18 bytes land on one map key, and
                      // the later one in cursor order wins. The replaced record's count has to
                      // leave the histogram first: with 3 replaced by 1, the histogram must end as
                      // {1: 1}, not {1: 1, 3: 1}.
                      if (auto it = notBanned_.find(key); it != notBanned_.end()) {
                        uncount(it->second.connectionFailedCount);
                        it->second = record;
                      } else {
                        notBanned_.emplace(key, record);
                      }
                      ++failureCounts_[record.connectionFailedCount];
                    });
}

Result<void> addressStore::restoreBannedAddresses() {
  const kv::Bucket& bucket = *bannedAddressBucket();
  return walkBucket(*database_, bucket,
                    [&](std::span<const std::uint8_t> suffix, std::span<const std::uint8_t> value) {
                      if (value.size() < kSerializedAddressSize) {
                        warnShortValue(bucket, suffix, value.size());
                        return;
                      }
                      ipv6 ip{};
                      // Suffixes of other lengths are accepted here: missing bytes stay zero,
                      // extra ones are ignored.
                      for (size_t i = 0; i < 16 && i < suffix.size(); ++i) ip[i] = suffix[i];
                      // Assignment rather than emplace, so the last of several suffixes that give
                      // the same IP is kept.
                      banned_[ip] = deserializeAddress(value);
                    });
}

// The early return covers both map and database, so a repeated add writes nothing and cannot reset
// a failure count.
Result<void> addressStore::add(const address& record, const addressKey& key) {
  if (notBanned_.contains(key)) return util::errors::Ok();
  notBanned_.emplace(key, record);
  ++failureCounts_[record.connectionFailedCount];
  const auto suffix = notBannedKeySuffix(key);
  const auto value = serializeAddress(record);
  return database_->Put(notBannedAddressBucket()->Key(suffix), value);
}

Result<void> addressStore::updateNotBanned(const address& record, const addressKey& key) {
  auto it = notBanned_.find(key);
  if (it == notBanned_.end()) {
    return Error::Newf(SourceLocation::current(), "address %s is not in the store",
                       record.netAddress.String());
  }
  // The old count must be read before the record is overwritten, otherwise the histogram would
  // lose the wrong entry.
  uncount(it->second.connectionFailedCount);
  it->second = record;
  ++failureCounts_[record.connectionFailedCount];
  const auto suffix = notBannedKeySuffix(key);
  const auto value = serializeAddress(record);
  return database_->Put(notBannedAddressBucket()->Key(suffix), value);
}

// The key is used again after the erase, so it must not refer to the key inside the map entry
// being erased. The delete is issued even when the map has no such key.
Result<void> addressStore::remove(const addressKey& key) {
  if (auto it = notBanned_.find(key); it != notBanned_.end()) {
    uncount(it->second.connectionFailedCount);
    notBanned_.erase(it);
  }
  const auto suffix = notBannedKeySuffix(key);
  return database_->Delete(notBannedAddressBucket()->Key(suffix));
}

// Bans are keyed by IP alone; the port survives only inside the stored record.
Result<void> addressStore::addBanned(const address& record, const addressKey& key) {
  if (banned_.contains(key.address)) return util::errors::Ok();
  banned_.emplace(key.address, record);
  const auto value = serializeAddress(record);
  return database_->Put(bannedAddressBucket()->Key(key.address), value);
}

Result<void> addressStore::removeBanned(const addressKey& key) {
  banned_.erase(key.address);
  return database_->Delete(bannedAddressBucket()->Key(key.address));
}

void addressStore::uncount(std::uint64_t failures) {
  auto it = failureCounts_.find(failures);
  // A count that drops to zero is erased, since highestFailureCount takes the mere presence of an
  // entry as proof that a record has it.
  if (it != failureCounts_.end() && --it->second == 0) failureCounts_.erase(it);
}

std::optional<std::uint64_t> addressStore::highestFailureCount() const {
  if (failureCounts_.empty()) return std::nullopt;
  // std::map is ordered by key, so the last entry is the maximum.
  return failureCounts_.rbegin()->first;
}

std::vector<address> addressStore::getAllNotBannedNetAddressesWithout(
    const std::vector<NetAddress>& ignore) const {
  std::unordered_set<addressKey, addressKeyHash> ignored;
  for (const auto& a : ignore) ignored.insert(netAddressKey(a));
  std::vector<address> out;
  out.reserve(notBanned_.size());
  for (const auto& [key, record] : notBanned_) {
    if (ignored.empty() || !ignored.contains(key)) out.push_back(record);
  }
  return out;
}

}  // namespace infrastructure::network::addressmanager
