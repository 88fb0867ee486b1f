#pragma once

// The node's book of peer addresses: the routable addresses it has heard of
// (at most 4096, each with its count of failed connection attempts), the
// banned IPs (each ban lapsing after 24 hours) and the node's own local
// addresses. The connection manager draws the addresses it dials from it,
// the handshake and the address exchange feed it, and the RPC handlers list
// it. Every change is written to the node database at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "infrastructure/db/database/database.h"
#include "infrastructure/network/addressmanager/address_classes.h"
#include "infrastructure/network/addressmanager/address_randomize.h"
#include "infrastructure/network/addressmanager/address_store.h"
#include "infrastructure/network/addressmanager/environment.h"
#include "infrastructure/network/addressmanager/local_addresses.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace infrastructure::network::addressmanager {

// "address not found": wrapped by the errors of IsBanned and Unban for an
// address the book does not hold; callers test for it with Is.
const util::errors::Error& ErrAddressNotFound();

inline constexpr std::size_t kMaxAddresses = 4096;
inline constexpr std::uint64_t kMaxFailedCount = 4;
// A ban lapses when more than this has passed since it was made.
inline constexpr std::int64_t kBanDurationMilliseconds = 24 * 60 * 60 * 1000;

class AddressManager {
 public:
  AddressManager(Config cfg, Environment env, std::unique_ptr<addressStore> store,
                 std::unique_ptr<localAddressManager> localAddresses,
                 std::unique_ptr<addressRandomizer> random);
  AddressManager(const AddressManager&) = delete;
  AddressManager& operator=(const AddressManager&) = delete;

  // Adds each routable address in order with a failure count of 1; a known
  // address keeps its record, an unroutable one or one of a banned IP is
  // skipped. Over 4096 known addresses, the one with the highest count goes
  // (possibly the one just added). The first store error is returned and
  // the rest are not added.
  util::errors::Result<void> AddAddresses(const std::vector<NetAddress>& addresses)
      QEL_EXCLUDES(mutex_);

  // One more failure; at 4 the address is forgotten. Fails with "address %s
  // is not registered with the address manager" for an unknown address, or
  // with the store's error.
  util::errors::Result<void> MarkConnectionFailure(const NetAddress& netAddress)
      QEL_EXCLUDES(mutex_);
  // The failure count back to 0; the same errors.
  util::errors::Result<void> MarkConnectionSuccess(const NetAddress& netAddress)
      QEL_EXCLUDES(mutex_);

  // Every known address, in no particular order.
  std::vector<NetAddress> Addresses() const QEL_EXCLUDES(mutex_);
  // Every ban as recorded (IP, port, time of the ban), in no particular
  // order; a lapsed ban stays until IsBanned is asked about its IP.
  std::vector<NetAddress> BannedAddresses() const QEL_EXCLUDES(mutex_);

  // Up to `count` known addresses, none with the key (IP and port) of an
  // exception, drawn by weight without repeats.
  std::vector<NetAddress> RandomAddresses(std::size_t count,
                                          const std::vector<NetAddress>& exceptions)
      QEL_EXCLUDES(mutex_);

  // The local address to advertise to `remote`; takes only the local
  // table's lock.
  NetAddress BestLocalAddress(const NetAddress& remote) const;

  // Forgets every known address of the IP (any port) and bans the IP with
  // the address's time stamp as the ban time; an IP already banned keeps its
  // first ban. The first store error is returned.
  util::errors::Result<void> Ban(const NetAddress& netAddress) QEL_EXCLUDES(mutex_);
  // Lifts the ban of the address's IP. Fails, wrapping ErrAddressNotFound,
  // with "address %s is not registered with the address manager as banned"
  // when the IP is not banned.
  util::errors::Result<void> Unban(const NetAddress& netAddress) QEL_EXCLUDES(mutex_);
  // Lifts a ban older than 24 hours first (its store error is returned);
  // then true for a banned IP, false for a known address, and otherwise an
  // error wrapping ErrAddressNotFound: "address %s is not registered with
  // the address manager".
  util::errors::Result<bool> IsBanned(const NetAddress& netAddress) QEL_EXCLUDES(mutex_);

  // The local address table, for inspection.
  const localAddressManager& LocalAddresses() const { return *localAddresses_; }

 private:
  util::errors::Result<void> addAddressNoLock(const NetAddress& netAddress) QEL_REQUIRES(mutex_);
  util::errors::Result<void> removeAddressNoLock(const addressKey& key) QEL_REQUIRES(mutex_);
  // Lifts the ban of `key`'s IP when it is older than 24 hours.
  util::errors::Result<void> unbanIfOldEnough(const addressKey& key) QEL_REQUIRES(mutex_);

  const Config cfg_;
  const Environment env_;
  // Guards the store: every operation on the known and banned records,
  // their database writes included. Nothing else is locked while it is held.
  mutable util::sync::Mutex mutex_;
  const std::unique_ptr<addressStore> store_ QEL_PT_GUARDED_BY(mutex_);
  const std::unique_ptr<localAddressManager> localAddresses_;
  const std::unique_ptr<addressRandomizer> random_;
};

// Loads the stored addresses and bans, fills the local address table and
// seeds the draw; the first error fails it. Members of `env` left empty
// take the real ones.
util::errors::Result<std::unique_ptr<AddressManager>> New(
    Config cfg, std::shared_ptr<db::database::Database> database, Environment env = {});

}  // namespace infrastructure::network::addressmanager
