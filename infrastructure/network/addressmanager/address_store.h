#pragma once

// The address book's records in memory, mirrored at once into two buckets
// of the node database so that they survive a restart. Used only under the
// address book's mutex; it has no lock of its own.
//
// Persisted format (changing it breaks existing databases):
//   bucket "not-banned-addresses", key suffix (18 bytes):
//     ip16 (16) | port (2, little-endian)
//   bucket "banned-addresses", key suffix (16 bytes):
//     ip16 (16)
//   value in both (34 bytes):
//     ip16 (16) | port (2, LE) | unix milliseconds (8, signed LE) |
//     failed connection count (8, unsigned LE)
// where ip16 is the IP in its 16-byte form (IPv4-mapped for IPv4).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "infrastructure/db/database/database.h"
#include "infrastructure/network/addressmanager/address_classes.h"
#include "util/errors/errors.h"

namespace infrastructure::network::addressmanager {

// One record: a known address with its consecutive failed connection
// attempts, or a ban (count 0) whose time stamp is the time of the ban.
struct address {
  NetAddress netAddress;
  std::uint64_t connectionFailedCount = 0;
};

inline constexpr size_t kSerializedAddressSize = 34;
inline constexpr size_t kNotBannedKeySize = 18;
inline constexpr size_t kBannedKeySize = 16;

std::array<std::uint8_t, kSerializedAddressSize> serializeAddress(const address& record);
// REQUIRES: at least 34 bytes; more are ignored. The IP comes back in its
// 16-byte form.
address deserializeAddress(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, kNotBannedKeySize> notBannedKeySuffix(const addressKey& key);

const db::database::BucketPtr& notBannedAddressBucket();
const db::database::BucketPtr& bannedAddressBucket();

class addressStore {
 public:
  using notBannedMap = std::unordered_map<addressKey, address, addressKeyHash>;
  using bannedMap = std::unordered_map<ipv6, address, ipv6Hash>;

  // Loads both buckets; a read error fails it. A record too short to hold
  // its fields is skipped with a warning naming its key. Logs "Loaded %d
  // addresses and %d banned addresses".
  static util::errors::Result<std::unique_ptr<addressStore>> newAddressStore(
      std::shared_ptr<db::database::Database> database);

  // Every change below goes to the map first and then, as one direct put or
  // delete, to the database; a failed write is returned with the map
  // already changed.

  // A known key keeps its record (count and time stamp); a new one is
  // stored.
  util::errors::Result<void> add(const address& record, const addressKey& key);
  // Fails with "address %s is not in the store" for an unknown key.
  util::errors::Result<void> updateNotBanned(const address& record, const addressKey& key);
  // Removing an unknown key is no error.
  util::errors::Result<void> remove(const addressKey& key);
  // An IP already banned keeps its first ban and ban time.
  util::errors::Result<void> addBanned(const address& record, const addressKey& key);
  util::errors::Result<void> removeBanned(const addressKey& key);

  // Copies of the known records whose key is not that of any address in
  // `ignore`, in no particular order.
  std::vector<address> getAllNotBannedNetAddressesWithout(
      const std::vector<NetAddress>& ignore) const;

  const notBannedMap& notBannedAddresses() const { return notBanned_; }
  // The highest failure count of the known records; nothing when there are
  // none. Lets the eviction stop its scan at the first record that has it.
  std::optional<std::uint64_t> highestFailureCount() const;
  const bannedMap& bannedAddresses() const { return banned_; }

 private:
  explicit addressStore(std::shared_ptr<db::database::Database> database)
      : database_(std::move(database)) {}
  util::errors::Result<void> restoreNotBannedAddresses();
  util::errors::Result<void> restoreBannedAddresses();
  // One record of `failures` fewer.
  void uncount(std::uint64_t failures);

  std::shared_ptr<db::database::Database> database_;
  notBannedMap notBanned_;
  bannedMap banned_;
  // How many known records have each failure count.
  std::map<std::uint64_t, std::size_t> failureCounts_;
};

}  // namespace infrastructure::network::addressmanager
