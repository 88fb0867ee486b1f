#pragma once

// The node's own addresses: filled once, when the address book is built,
// from the configured external IPs or else from the addresses the listeners
// bind; the handshake takes from it the address to advertise to a peer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infrastructure/network/addressmanager/address_classes.h"
#include "infrastructure/network/addressmanager/environment.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace infrastructure::network::addressmanager {

using AddressPriority = int;
// A bound listen address or an interface address.
inline constexpr AddressPriority kInterfacePrio = 1;
// A configured external IP.
inline constexpr AddressPriority kManualPrio = 4;

struct localAddress {
  NetAddress netAddress;
  AddressPriority score = 0;
};

// A listen address with the network to open it on.
struct simpleAddr {
  std::string net;   // "tcp4" or "tcp6"
  std::string addr;  // the address text as configured, zone included

  const std::string& Network() const { return net; }
  const std::string& String() const { return addr; }
  friend bool operator==(const simpleAddr&, const simpleAddr&) = default;
};

// Splits each text into host and port (its error fails the call). An empty
// host gives a "tcp4" and a "tcp6" pair. Otherwise the host, without a zone
// after its last "%" (at a position past 0), is an IP literal or else is
// resolved with `resolve`, whose error fails the call; a first result that
// is not an IP literal (or none) fails with "Cannot resolve IP address for
// host '%s'". An IP with an IPv4 form gives "tcp4", any other "tcp6".
util::errors::Result<std::vector<simpleAddr>> parseListeners(const std::vector<std::string>& addrs,
                                                             const config::LookupFunc& resolve);

// `text` as an unsigned decimal port (at most 16 bits). Fails with
// "parsing \"%s\": invalid syntax" or "parsing \"%s\": value out of range".
util::errors::Result<std::uint16_t> parsePort(std::string_view text);

class localAddressManager {
 public:
  // The empty table; `env` must be complete (completeEnvironment).
  localAddressManager(Config cfg, Environment env);
  localAddressManager(const localAddressManager&) = delete;
  localAddressManager& operator=(const localAddressManager&) = delete;

  // Fills the table once: from the external IPs when there are any, else
  // from the addresses the listeners bind. Fails when the default port does
  // not parse while external IPs are given, when a listen address does not
  // split or its host does not resolve, or when closing a probe listener
  // fails; every other problem is a warning and the entry is skipped.
  util::errors::Result<void> initListeners() QEL_EXCLUDES(mutex_);

  // Adds `address` with `priority`; a known address with a lower score gets
  // priority + 1, one with a score at least the priority stays. Fails with
  // "address %s is not routable" (the IP).
  util::errors::Result<void> addLocalNetAddress(const NetAddress& address, AddressPriority priority)
      QEL_EXCLUDES(mutex_);

  // Adds a bound listen address "host:port" at the interface priority. An
  // unspecified host (0.0.0.0, ::) stands for every interface address of its
  // family. Fails when the text does not split or its port does not parse,
  // or when a named host does not resolve.
  util::errors::Result<void> addLocalAddress(std::string_view addressText) QEL_EXCLUDES(mutex_);

  // The local address best reachable from `remote` (highest reachability,
  // then highest score); with an empty table the unspecified address of
  // the remote's family with port 0. Never fails; safe from any task.
  NetAddress bestLocalAddress(const NetAddress& remote) const QEL_EXCLUDES(mutex_);

  // An IP literal unchanged, else the first address of the configured
  // lookup, as a NetAddress stamped now with `port`. Fails with the lookup's
  // error or "no addresses found for %s".
  util::errors::Result<NetAddress> hostToNetAddress(std::string_view host,
                                                    std::uint16_t port) const;

  // A copy of the table, in no particular order.
  std::vector<localAddress> localAddresses() const QEL_EXCLUDES(mutex_);

 private:
  util::errors::Result<void> addFromExternalIPs();
  util::errors::Result<void> addFromListeners();

  const Config cfg_;
  const Environment env_;
  // Guards the table; taken without the address book's own mutex.
  mutable util::sync::Mutex mutex_;
  std::unordered_map<addressKey, localAddress, addressKeyHash> localAddresses_
      QEL_GUARDED_BY(mutex_);
};

// The table filled by initListeners; its error fails the construction.
// `env` must be complete.
util::errors::Result<std::unique_ptr<localAddressManager>> newLocalAddressManager(Config cfg,
                                                                                  Environment env);

}  // namespace infrastructure::network::addressmanager
