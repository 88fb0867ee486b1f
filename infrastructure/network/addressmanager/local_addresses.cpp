/*
 * Turns configured external IPs or listen addresses into a table of the node's own addresses and
 * picks from it the one to advertise to a given remote. Construction runs initListeners, which
 * takes exactly one of two paths. External entries go through hostToNetAddress; listen entries are
 * split into per-family pairs, opened briefly as probe sockets and fed back as bound text to
 * addLocalAddress. Both paths end in addLocalNetAddress, which filters out unroutable addresses
 * and settles duplicates. The table is the only mutable state, and the mutex is held just for
 * reading or changing it, so name lookups and socket calls happen outside the lock.
 */
#include "infrastructure/network/addressmanager/local_addresses.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "infrastructure/network/addressmanager/log.h"
#include "util/network/network.h"
#include "util/network/tcpaddress.h"

namespace infrastructure::network::addressmanager {

namespace {

using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

// Accepts the three forms an unspecified address can take: four zero bytes, an IPv4-mapped address
// whose last four bytes are zero, and sixteen zero bytes. Vector equality also compares sizes, so
// an address of another length gives false.
bool isUnspecifiedIP(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip == std::vector<std::uint8_t>(4, 0);
  if (util::network::IsIPv4Mapped(ip)) {
    return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  }
  return ip == std::vector<std::uint8_t>(16, 0);
}

// "ip/prefix-length" as an interface reports it; the IP as written (not
// masked), or nothing when the text is not of that form.
std::optional<std::vector<std::uint8_t>> parseInterfaceAddr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = util::network::ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view bitsText = text.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      bits > (ip->size() == 4 ? 32u : 128u)) {
    return std::nullopt;
  }
  return ip;
}

// A bound probe socket, closed by its owner.
struct probeSocket {
  int fd = -1;
  std::string boundText;
};

// `err` is passed in instead of read from errno here, because a cleanup call made before the
// message is built may overwrite errno.
Error listenError(const simpleAddr& pair, const char* step, int err) {
  return Error::Newf(SourceLocation::current(), "listen %s %s: %s: %s", pair.net, pair.addr, step,
                     std::strerror(err));
}

// Opens a TCP listener on the pair's network and address and reads back the
// address it bound ("host:port", an IPv6 host in brackets).
Result<probeSocket> openProbe(const simpleAddr& pair) {
  QEL_ASSIGN_OR_RETURN(auto hp, util::network::SplitHostPort(pair.addr));
  // An IPv4-mapped literal listens as the IPv4 address it maps.
  if (auto literal = util::network::ParseIP(hp.host); literal && hasIPv4Form(*literal)) {
    hp.host = util::network::IPString(*literal);
  }
  // The family comes from the pair, so a name with both IPv4 and IPv6 addresses yields only those
  // of the wanted family. With AI_PASSIVE a null host means the wildcard address, and
  // AI_NUMERICSERV refuses service names as ports.
  addrinfo hints{};
  hints.ai_family = pair.net == "tcp4" ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error::Newf(SourceLocation::current(), "listen %s %s: %s", pair.net, pair.addr,
                       gai_strerror(rc));
  }
  // Frees the list on every return below. Only its first entry is tried.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  const int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) return listenError(pair, "socket", errno);
  probeSocket probe{fd, ""};
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps the IPv6 probe off the IPv4 side of the port. Without it a "::" socket could be
  // dual-stack, and an IPv4 listener already on that port could make the bind fail.
  if (list->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const auto fail = [&](const char* step) {
    // errno is saved first, since close may change it.
    const int err = errno;
    ::close(fd);
    return listenError(pair, step, err);
  };
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0) return fail("bind");
  if (::listen(fd, 1) != 0) return fail("listen");
  // The address is read back from the socket because the configured port may be 0; the kernel has
  // then chosen the real one at bind time.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail("getsockname");
  }
  util::network::TCPAddress addr;
  if (bound.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
    addr.IP.assign(b, b + 4);
    addr.Port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
    addr.IP.assign(b, b + 16);
    addr.Port = ntohs(a->sin6_port);
    // A nonzero scope id marks an address tied to one interface. Its name becomes the zone, or the
    // decimal id when the name can't be found.
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(a->sin6_scope_id, name) != nullptr) {
        addr.Zone = name;
      } else {
        addr.Zone = std::to_string(a->sin6_scope_id);
      }
    }
  }
  probe.boundText = addr.String();
  return probe;
}

}  // namespace

Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reads on past an overflow to the last digit, so a too long run of digits counts as
  // out of range, while the same digits followed by a letter fall through to the syntax error
  // below.
  if (!text.empty() && ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return Error::Newf(SourceLocation::current(), "parsing \"%s\": value out of range", text);
  }
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error::Newf(SourceLocation::current(), "parsing \"%s\": invalid syntax", text);
  }
  // Catches values that fit unsigned long but not 16 bits, such as 65536; the cast below would
  // turn that into 0.
  if (value > 0xffff) {
    return Error::Newf(SourceLocation::current(), "parsing \"%s\": value out of range", text);
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::vector<simpleAddr>> parseListeners(const std::vector<std::string>& addrs,
                                               const config::LookupFunc& resolve) {
  std::vector<simpleAddr> out;
  for (const auto& addr : addrs) {
    QEL_ASSIGN_OR_RETURN(auto hp, util::network::SplitHostPort(addr));
    if (hp.host.empty()) {
      out.push_back({"tcp4", addr});
      out.push_back({"tcp6", addr});
      continue;
    }
    std::string host = hp.host;
    // The zone is cut only from this local copy, used to find the family. The pair keeps `addr`
    // whole, because openProbe needs the zone to bind a link-local address.
    if (const size_t zone = host.rfind('%'); zone != std::string::npos && zone > 0) {
      host.resize(zone);
    }
    auto ip = util::network::ParseIP(host);
    if (!ip) {
      QEL_ASSIGN_OR_RETURN(auto resolved, resolve(host));
      if (!resolved.empty()) ip = util::network::ParseIP(resolved.front());
      if (!ip) {
        return Error::Newf(SourceLocation::current(), "Cannot resolve IP address for host '%s'",
                           host);
      }
    }
    out.push_back({hasIPv4Form(*ip) ? "tcp4" : "tcp6", addr});
  }
  return out;
}

localAddressManager::localAddressManager(Config cfg, Environment env)
    : cfg_(std::move(cfg)), env_(std::move(env)) {}

Result<void> localAddressManager::initListeners() {
  // One external IP is enough to leave the listeners unopened, even if every external entry is
  // later skipped.
  if (!cfg_.ExternalIPs.empty()) return addFromExternalIPs();
  return addFromListeners();
}

Result<void> localAddressManager::addFromExternalIPs() {
  auto defaultPort = parsePort(cfg_.DefaultPort);
  if (!defaultPort) {
    Log().Errorf("Can not parse default port %s for active DAG: %s", cfg_.DefaultPort,
                 defaultPort.error());
    return defaultPort.error();
  }
  for (const auto& entry : cfg_.ExternalIPs) {
    std::string host = entry;
    std::uint16_t port = *defaultPort;
    // A failed split is no error here: the whole entry is then taken as the host with the default
    // port. Once the split succeeds, though, a bad port skips the entry and does not fall back to
    // the default.
    if (auto hp = util::network::SplitHostPort(entry); hp) {
      auto parsed = parsePort(hp->port);
      if (!parsed) {
        Log().Warnf("Can not parse port from %s for externalip: %s", entry, parsed.error());
        continue;
      }
      host = hp->host;
      port = *parsed;
    }
    auto address = hostToNetAddress(host, port);
    if (!address) {
      Log().Warnf("Not adding %s as externalip: %s", entry, address.error());
      continue;
    }
    if (auto added = addLocalNetAddress(*address, kManualPrio); !added) {
      Log().Warnf("Skipping specified external IP: %s", added.error());
    }
  }
  return util::errors::Ok();
}

Result<void> localAddressManager::addFromListeners() {
  // All listen addresses are parsed before the first socket is opened, so one bad entry fails the
  // call with no probe left open.
  QEL_ASSIGN_OR_RETURN(auto pairs, parseListeners(cfg_.Listeners, env_.Resolve));
  for (const auto& pair : pairs) {
    auto probe = openProbe(pair);
    if (!probe) {
      Log().Warnf("Can't listen on %s: %s", pair.addr, probe.error());
      continue;
    }
    // The probe has served its purpose once its bound text is known. It is closed before the next
    // pair is tried, which also frees the port for a later listener.
    if (::close(probe->fd) != 0) {
      return Error::Newf(SourceLocation::current(), "close %s %s: %s", pair.net, probe->boundText,
                         std::strerror(errno));
    }
    if (auto added = addLocalAddress(probe->boundText); !added) {
      Log().Warnf("Skipping bound address %s: %s", probe->boundText, added.error());
    }
  }
  return util::errors::Ok();
}

Result<void> localAddressManager::addLocalNetAddress(const NetAddress& address,
                                                     AddressPriority priority) {
  if (!IsRoutable(address, cfg_.AcceptUnroutable)) {
    return Error::Newf(SourceLocation::current(), "address %s is not routable",
                       util::network::IPString(address.IP));
  }
  // The lock is taken after the routability check, which needs only the argument and the constant
  // configuration.
  util::sync::MutexLock lock(&mutex_);
  const addressKey key = netAddressKey(address);
  auto it = localAddresses_.find(key);
  if (it == localAddresses_.end()) {
    localAddresses_.emplace(key, localAddress{address, priority});
  } else if (it->second.score < priority) {
    // Only the score changes; the stored address keeps its first timestamp. A first add at 1
    // followed by one at 4 gives 5, while two adds at 4 leave 4.
    it->second.score = priority + 1;
  }
  return util::errors::Ok();
}

Result<void> localAddressManager::addLocalAddress(std::string_view addressText) {
  QEL_ASSIGN_OR_RETURN(auto hp, util::network::SplitHostPort(addressText));
  QEL_ASSIGN_OR_RETURN(auto port, parsePort(hp.port));
  if (auto ip = util::network::ParseIP(hp.host); ip && isUnspecifiedIP(*ip)) {
    QEL_ASSIGN_OR_RETURN(auto interfaces, env_.InterfaceAddrs());
    const bool listenV4 = hasIPv4Form(*ip);
    for (const auto& text : interfaces) {
      auto ifaceIP = parseInterfaceAddr(text);
      if (!ifaceIP || hasIPv4Form(*ifaceIP) != listenV4) continue;
      // An interface address that is not routable is simply not one to
      // advertise.
      (void)addLocalNetAddress(
          app::appmessage::NewNetAddressTimestamp(env_.Clock->Now(), std::move(*ifaceIP), port),
          kInterfacePrio);
    }
    return util::errors::Ok();
  }
  QEL_ASSIGN_OR_RETURN(auto address, hostToNetAddress(hp.host, port));
  (void)addLocalNetAddress(address, kInterfacePrio);
  return util::errors::Ok();
}

Result<NetAddress> localAddressManager::hostToNetAddress(std::string_view host,
                                                         std::uint16_t port) const {
  auto ip = util::network::ParseIP(host);
  if (!ip) {
    // Calling an empty std::function would throw, so a missing lookup is reported as a name
    // without addresses.
    if (!cfg_.Lookup) {
      return Error::Newf(SourceLocation::current(), "no addresses found for %s", host);
    }
    QEL_ASSIGN_OR_RETURN(auto found, cfg_.Lookup(host));
    if (found.empty()) {
      return Error::Newf(SourceLocation::current(), "no addresses found for %s", host);
    }
    ip = util::network::ParseIP(found.front());
    if (!ip) {
      return Error::Newf(SourceLocation::current(), "Cannot resolve IP address for host '%s'",
                         host);
    }
  }
  return app::appmessage::NewNetAddressTimestamp(env_.Clock->Now(), std::move(*ip), port);
}

NetAddress localAddressManager::bestLocalAddress(const NetAddress& remote) const {
  util::sync::MutexLock lock(&mutex_);
  int bestReach = 0;
  AddressPriority bestScore = 0;
  const localAddress* best = nullptr;
  for (const auto& [key, local] : localAddresses_) {
    const int reach = reachabilityFrom(local.netAddress, remote, cfg_.AcceptUnroutable);
    // Reachability outranks score, which only breaks ties. As both start at 0, an entry with
    // reachability 0 can still win through a positive score. On a full tie the entry met first
    // stays, and the map's order is unspecified.
    if (reach > bestReach || (reach == bestReach && local.score > bestScore)) {
      bestReach = reach;
      bestScore = local.score;
      best = &local;
    }
  }
  // `best` points into the map, so the copy is made while the lock is still held.
  if (best != nullptr) return best->netAddress;
  std::vector<std::uint8_t> unspecified(hasIPv4Form(remote.IP) ? 4 : 16, 0);
  return app::appmessage::NewNetAddressTimestamp(env_.Clock->Now(), std::move(unspecified), 0);
}

std::vector<localAddress> localAddressManager::localAddresses() const {
  util::sync::MutexLock lock(&mutex_);
  std::vector<localAddress> out;
  out.reserve(localAddresses_.size());
  for (const auto& [key, local] : localAddresses_) out.push_back(local);
  return out;
}

Result<std::unique_ptr<localAddressManager>> newLocalAddressManager(Config cfg, Environment env) {
  // The table is handed out only after it has been filled; on an error the unique_ptr destroys it.
  auto table = std::make_unique<localAddressManager>(std::move(cfg), std::move(env));
  QEL_RETURN_IF_ERROR(table->initListeners());
  return table;
}

}  // namespace infrastructure::network::addressmanager
