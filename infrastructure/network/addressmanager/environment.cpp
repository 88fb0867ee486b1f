/*
 * Provides what the address manager needs from outside: the settings picked from the node
 * configuration, and a real clock, seed, interface list and name lookup wherever the caller left
 * one empty. Members already set are kept, which is how a test puts in its own. The default
 * interface list asks the system and returns texts of the form address/prefix length.
 */
#include "infrastructure/network/addressmanager/environment.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "infrastructure/config/dial.h"

namespace infrastructure::network::addressmanager {

// cfg.Flags must be set. Routability and the default port follow the active network, the rest the
// node's own settings.
Config NewConfig(const config::Config& cfg) {
  Config out;
  out.AcceptUnroutable = cfg.NetParams().AcceptUnroutable;
  out.DefaultPort = cfg.NetParams().DefaultPort;
  out.ExternalIPs = cfg.Flags->ExternalIPs;
  out.Listeners = cfg.Flags->Listeners;
  out.Lookup = cfg.Lookup;
  return out;
}

Environment completeEnvironment(Environment env) {
  if (!env.Clock) env.Clock = util::mstime::SystemClock();
  if (!env.Seed) {
    // Taken from the system clock even when env.Clock is a manual one, so a fixed clock alone does
    // not make the draws repeat.
    env.Seed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  }
  if (!env.InterfaceAddrs) env.InterfaceAddrs = &SystemInterfaceAddrs;
  if (!env.Resolve) env.Resolve = &config::Lookup;
  return env;
}

namespace {

int prefixLength(const std::uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(mask[i]);
  return bits;
}

}  // namespace

util::errors::Result<std::vector<std::string>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return util::errors::Error::New(std::string("getifaddrs: ") + std::strerror(errno));
  }
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) continue;
      // Without a netmask the address stands for a single host: /32 here, /128 for IPv6.
      bits = 32;
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
        bits = prefixLength(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) continue;
      bits = 128;
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        bits = prefixLength(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16);
      }
    } else {
      continue;
    }
    out.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  // The texts are copies, so the system's list can go. The loop skips entries but never returns,
  // so this line is always reached.
  freeifaddrs(list);
  return out;
}

}  // namespace infrastructure::network::addressmanager
