#pragma once

// What the address book is built from: its part of the node's configuration,
// and the outside effects it uses (clock, generator seed, interface list,
// resolver), injected so that tests control them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/config/config.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"

namespace infrastructure::network::addressmanager {

// The address book's configuration.
struct Config {
  // The active network's parameter: every address that is not local counts
  // as routable.
  bool AcceptUnroutable = false;
  // The active network's P2P port, as decimal text.
  std::string DefaultPort;
  // Configured external IPs: a host, or a host, a colon and a port.
  std::vector<std::string> ExternalIPs;
  // P2P listen addresses, host, colon and port; empty with --nolisten.
  std::vector<std::string> Listeners;
  // A host name to all its IP addresses as texts.
  config::LookupFunc Lookup;
};

// The address book's part of the node's configuration.
Config NewConfig(const config::Config& cfg);

// The machine's interface addresses, each "ip/prefix-length".
using InterfaceAddrsFunc = std::function<util::errors::Result<std::vector<std::string>>()>;

// Every member left empty takes the real one.
struct Environment {
  // Times of new records and local addresses, and the age of bans.
  std::shared_ptr<util::mstime::Clock> Clock;
  // The seed of the generator of the weighted draw; the wall-clock time in
  // nanoseconds when absent.
  std::optional<std::uint64_t> Seed;
  // The machine's interface addresses (getifaddrs).
  InterfaceAddrsFunc InterfaceAddrs;
  // The system resolver for listen hosts that are not IP literals.
  config::LookupFunc Resolve;
};

// `env` with every empty member set to the real one.
Environment completeEnvironment(Environment env);

// The machine's interface addresses through getifaddrs, "ip/prefix-length"
// with the prefix length counted from the netmask.
util::errors::Result<std::vector<std::string>> SystemInterfaceAddrs();

}  // namespace infrastructure::network::addressmanager
