/*
 * Maintains the set of peer addresses a node may dial, on top of a persistent store. Additions are
 * filtered by routability and bans and kept within a size limit by evicting the address with the
 * most failures. Connection results raise or reset an address's count, and too many failures
 * remove it. A ban drops the known addresses of its IP and lapses lazily, when an add or a ban
 * query next touches that IP. One mutex guards the store, and the NoLock helpers expect their
 * caller to hold it.
 */
#include "infrastructure/network/addressmanager/addressmanager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "infrastructure/network/addressmanager/log.h"

namespace infrastructure::network::addressmanager {

using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

// Unban and IsBanned wrap this single instance, which lets callers recognise the condition apart
// from the message text.
const Error& ErrAddressNotFound() {
  static const Error err = Error::New("address not found");
  return err;
}

namespace {

// A fresh error that does not wrap ErrAddressNotFound, so failures of the two Mark methods cannot
// be recognised through that value.
Error notRegistered(const NetAddress& netAddress) {
  return Error::Newf(SourceLocation::current(),
                     "address %s is not registered with the address manager", netAddress.String());
}

}  // namespace

// Only takes over finished parts. Steps that can fail are done in New, where an error can be
// returned.
AddressManager::AddressManager(Config cfg, Environment env, std::unique_ptr<addressStore> store,
                               std::unique_ptr<localAddressManager> localAddresses,
                               std::unique_ptr<addressRandomizer> random)
    : cfg_(std::move(cfg)),
      env_(std::move(env)),
      store_(std::move(store)),
      localAddresses_(std::move(localAddresses)),
      random_(std::move(random)) {}

Result<void> AddressManager::AddAddresses(const std::vector<NetAddress>& addresses) {
  util::sync::MutexLock lock(&mutex_);
  for (const auto& netAddress : addresses) {
    // The first failure ends the batch: addresses before it stay added, those after it are not
    // tried.
    QEL_RETURN_IF_ERROR(addAddressNoLock(netAddress));
  }
  return util::errors::Ok();
}

Result<void> AddressManager::addAddressNoLock(const NetAddress& netAddress) {
  // Unroutable addresses are dropped silently and count as success, as banned ones are below.
  if (!IsRoutable(netAddress, cfg_.AcceptUnroutable)) return util::errors::Ok();
  const addressKey key = netAddressKey(netAddress);
  // A banned peer must not come back through the address exchange to be
  // dialled again; a lapsed ban no longer keeps it out.
  QEL_RETURN_IF_ERROR(unbanIfOldEnough(key));
  if (store_->bannedAddresses().contains(key.address)) return util::errors::Ok();

  QEL_RETURN_IF_ERROR(store_->add(address{netAddress, 1}, key));
  // One eviction per add keeps the limit; a loop, because an add whose
  // write failed returned before evicting and left one address too many.
  while (store_->notBannedAddresses().size() > kMaxAddresses) {
    // The first record with the highest count, as a full scan would find
    // it; knowing that count ends the scan there.
    const std::uint64_t target = store_->highestFailureCount().value_or(0);
    // Points into the map, so it is valid only until the entry is erased.
    const addressKey* evict = nullptr;
    std::uint64_t highest = 0;
    for (const auto& [k, record] : store_->notBannedAddresses()) {
      // The null test takes the first record even when its count is 0, so a victim is found when
      // no address has failed. With counts 1, 3, 2, 3 the scan picks the second record and stops
      // there. The address just added, with count 1, can be the victim itself.
      if (evict == nullptr || record.connectionFailedCount > highest) {
        evict = &k;
        highest = record.connectionFailedCount;
        if (highest == target) break;
      }
    }
    // Copied because remove uses the key again after erasing the entry that evict points into.
    const addressKey victim = *evict;
    QEL_RETURN_IF_ERROR(removeAddressNoLock(victim));
  }
  return util::errors::Ok();
}

// Requires mutex_ to be held.
Result<void> AddressManager::removeAddressNoLock(const addressKey& key) {
  return store_->remove(key);
}

// A new address starts at count 1, so with a limit of 4 it would be removed on its third failure
// in a row. The limit itself is not stored: the count that reaches it leads to removal instead.
Result<void> AddressManager::MarkConnectionFailure(const NetAddress& netAddress) {
  std::optional<std::uint64_t> removedAt;
  Result<void> result = util::errors::Ok();
  {
    util::sync::MutexLock lock(&mutex_);
    const addressKey key = netAddressKey(netAddress);
    const auto& known = store_->notBannedAddresses();
    auto it = known.find(key);
    if (it == known.end()) return notRegistered(netAddress);
    // Works on a copy, because updateNotBanned needs the old count still in the map to correct its
    // histogram.
    address record = it->second;
    // Saturating: a count read from a damaged record may already be huge.
    if (record.connectionFailedCount < UINT64_MAX) ++record.connectionFailedCount;
    if (record.connectionFailedCount < kMaxFailedCount) {
      result = store_->updateNotBanned(record, key);
    } else {
      // Kept for the log line, since the record no longer exists by then.
      removedAt = record.connectionFailedCount;
      result = removeAddressNoLock(key);
    }
  }
  // Logged after the lock is released: nothing else is taken under it.
  if (removedAt) {
    Log().Debugf("Address %s has failed %d connection attempts - removing from address manager",
                 netAddress.String(), *removedAt);
  }
  return result;
}

// Clears the count entirely, so only failures since the last success count towards removal. The
// record's time stamp is left as it was.
Result<void> AddressManager::MarkConnectionSuccess(const NetAddress& netAddress) {
  util::sync::MutexLock lock(&mutex_);
  const addressKey key = netAddressKey(netAddress);
  const auto& known = store_->notBannedAddresses();
  auto it = known.find(key);
  if (it == known.end()) return notRegistered(netAddress);
  address record = it->second;
  record.connectionFailedCount = 0;
  return store_->updateNotBanned(record, key);
}

std::vector<NetAddress> AddressManager::Addresses() const {
  util::sync::MutexLock lock(&mutex_);
  std::vector<NetAddress> out;
  out.reserve(store_->notBannedAddresses().size());
  for (const auto& [key, record] : store_->notBannedAddresses()) out.push_back(record.netAddress);
  return out;
}

// Lists what is in the store, which includes bans that have lapsed but have not been lifted yet.
std::vector<NetAddress> AddressManager::BannedAddresses() const {
  util::sync::MutexLock lock(&mutex_);
  std::vector<NetAddress> out;
  out.reserve(store_->bannedAddresses().size());
  for (const auto& [ip, record] : store_->bannedAddresses()) out.push_back(record.netAddress);
  return out;
}

std::vector<NetAddress> AddressManager::RandomAddresses(std::size_t count,
                                                        const std::vector<NetAddress>& exceptions) {
  std::vector<address> snapshot;
  {
    // The lock covers only the copy; the choice is then made from the snapshot, which later
    // changes to the store cannot touch.
    util::sync::MutexLock lock(&mutex_);
    snapshot = store_->getAllNotBannedNetAddressesWithout(exceptions);
  }
  return random_->RandomAddresses(snapshot, count);
}

NetAddress AddressManager::BestLocalAddress(const NetAddress& remote) const {
  // Takes no lock, as neither the store nor anything else guarded by mutex_ is read here.
  return localAddresses_->bestLocalAddress(remote);
}

Result<void> AddressManager::Ban(const NetAddress& netAddress) {
  util::sync::MutexLock lock(&mutex_);
  const addressKey key = netAddressKey(netAddress);
  // Keys are collected first, because erasing during the loop would invalidate the iterator, and
  // remove needs a key that outlives its map entry.
  std::vector<addressKey> sameIP;
  for (const auto& [k, record] : store_->notBannedAddresses()) {
    if (k.address == key.address) sameIP.push_back(k);
  }
  for (const auto& k : sameIP) QEL_RETURN_IF_ERROR(removeAddressNoLock(k));
  return store_->addBanned(address{netAddress, 0}, key);
}

Result<void> AddressManager::Unban(const NetAddress& netAddress) {
  util::sync::MutexLock lock(&mutex_);
  const addressKey key = netAddressKey(netAddress);
  // Checked here because the store treats removing an unknown ban as success.
  if (!store_->bannedAddresses().contains(key.address)) {
    return ErrAddressNotFound().Wrapf(
        SourceLocation::current(),
        "address %s is not registered with the address manager as banned", netAddress.String());
  }
  return store_->removeBanned(key);
}

// Can write to the database, since it lifts a lapsed ban before answering. As Ban removed the
// known entries, such an address then gives the not found error rather than false, unless it has
// been added again.
Result<bool> AddressManager::IsBanned(const NetAddress& netAddress) {
  util::sync::MutexLock lock(&mutex_);
  const addressKey key = netAddressKey(netAddress);
  QEL_RETURN_IF_ERROR(unbanIfOldEnough(key));
  if (store_->bannedAddresses().contains(key.address)) return true;
  if (store_->notBannedAddresses().contains(key)) return false;
  return ErrAddressNotFound().Wrapf(SourceLocation::current(),
                                    "address %s is not registered with the address manager",
                                    netAddress.String());
}

Result<void> AddressManager::unbanIfOldEnough(const addressKey& key) {
  const auto& banned = store_->bannedAddresses();
  auto it = banned.find(key.address);
  if (it == banned.end()) return util::errors::Ok();
  // Milliseconds on both sides; a ban time from a damaged record far in the
  // past or future must not overflow the difference.
  const std::int64_t now = env_.Clock->Now().UnixMilliseconds();
  const std::int64_t bannedAt = it->second.netAddress.Timestamp.UnixMilliseconds();
  std::int64_t age = 0;
  // When the difference does not fit, it is clamped to the end it ran past. A ban time of
  // INT64_MIN with a present-day clock gives INT64_MAX, so that ban is lifted.
  if (__builtin_sub_overflow(now, bannedAt, &age)) age = now > bannedAt ? INT64_MAX : INT64_MIN;
  // A ban whose age equals the duration still holds, and so does one dated in the future, whose
  // age is negative.
  if (age <= kBanDurationMilliseconds) return util::errors::Ok();
  return store_->removeBanned(key);
}

Result<std::unique_ptr<AddressManager>> New(Config cfg,
                                            std::shared_ptr<db::database::Database> database,
                                            Environment env) {
  // Has to come first: the local address manager uses the environment and the seed is dereferenced
  // below.
  env = completeEnvironment(std::move(env));
  QEL_ASSIGN_OR_RETURN(auto store, addressStore::newAddressStore(std::move(database)));
  QEL_ASSIGN_OR_RETURN(auto local, newLocalAddressManager(cfg, env));
  // Reads env.Seed before env is moved into the manager on the next statement.
  auto random = NewAddressRandomize(kMaxFailedCount, *env.Seed);
  return std::make_unique<AddressManager>(std::move(cfg), std::move(env), std::move(store),
                                          std::move(local), std::move(random));
}

}  // namespace infrastructure::network::addressmanager
