/*
 * Sorts IP addresses by the special ranges they fall in, and builds the keys and hashes that
 * identify an address. An address is first widened to 16 bytes by ipv6Of, so a single masked
 * prefix comparison serves IPv4 and IPv6, while hasIPv4Form keeps the two families apart. The
 * range predicates feed IsLocal and IsRoutable, and reachabilityFrom builds on those to rank a
 * local address against a remote one. The only shared state is the range table, built on first use
 * and only read afterwards.
 */
#include "infrastructure/network/addressmanager/address_classes.h"

#include <string_view>

#include "util/errors/errors.h"
#include "util/network/network.h"
#include "util/network/tcpaddress.h"

namespace infrastructure::network::addressmanager {

namespace {

using IP = std::vector<std::uint8_t>;

// A special range, held in the 16-byte form: an IPv4 range as its
// IPv4-mapped network with 96 more prefix bits.
struct ipRange {
  ipv6 network{};
  int prefixBits = 0;
  bool v4 = false;

  bool contains(const IP& ip) const {
    if (ip.size() != 4 && ip.size() != 16) return false;
    if (hasIPv4Form(ip) != v4) return false;
    const ipv6 full = ipv6Of(ip);
    for (int bit = 0; bit < prefixBits; bit += 8) {
      const int keep = prefixBits - bit;
      // The cast drops the bits shifted past the low byte: for fc00::/7 keep is 7, 0xff << 1 is
      // 0x1fe, and the mask becomes 0xfe.
      const auto mask = static_cast<std::uint8_t>(keep >= 8 ? 0xff : 0xff << (8 - keep));
      const auto i = static_cast<size_t>(bit / 8);
      if ((full[i] & mask) != (network[i] & mask)) return false;
    }
    return true;
  }
};

// `text` is a literal of this file, so a bad one is a programming error.
ipRange makeRange(std::string_view text, int prefixBits, bool v4) {
  auto ip = util::network::ParseIP(text);
  // The parsed length must agree with `v4`, because that flag decides both the prefix shift below
  // and which family the range accepts.
  if (!ip || (ip->size() == 4) != v4) util::errors::Fatal("bad special range");
  return ipRange{ipv6Of(*ip), v4 ? prefixBits + 96 : prefixBits, v4};
}

struct specialRanges {
  ipRange rfc1918Nets[3] = {makeRange("10.0.0.0", 8, true), makeRange("172.16.0.0", 12, true),
                            makeRange("192.168.0.0", 16, true)};
  ipRange rfc2544Net = makeRange("198.18.0.0", 15, true);
  ipRange rfc3849Net = makeRange("2001:db8::", 32, false);
  ipRange rfc3927Net = makeRange("169.254.0.0", 16, true);
  ipRange rfc3964Net = makeRange("2002::", 16, false);
  ipRange rfc4193Net = makeRange("fc00::", 7, false);
  ipRange rfc4380Net = makeRange("2001::", 32, false);
  // The /28 ends inside the second group, so it spans 2001:10:: to 2001:1f:: and does not overlap
  // the 2001::/32 above, whose second group is zero.
  ipRange rfc4843Net = makeRange("2001:10::", 28, false);
  // With a /64 the third and fourth groups must be zero too, so fe80:0:0:1::1 lies outside.
  ipRange rfc4862Net = makeRange("fe80::", 64, false);
  ipRange rfc5737Net[3] = {makeRange("192.0.2.0", 24, true), makeRange("198.51.100.0", 24, true),
                           makeRange("203.0.113.0", 24, true)};
  ipRange rfc6052Net = makeRange("64:ff9b::", 96, false);
  // Here the 0xffff sits in bytes 8 and 9; the IPv4-mapped form has it in bytes 10 and 11.
  ipRange rfc6145Net = makeRange("::ffff:0:0:0", 96, false);
  ipRange rfc6598Net = makeRange("100.64.0.0", 10, true);
  ipRange zero4Net = makeRange("0.0.0.0", 8, true);
};

// A function-local static is initialised once, even when several threads make the first call, and
// does not depend on the order in which globals are constructed.
const specialRanges& ranges() {
  static const specialRanges r;
  return r;
}

bool anyContains(const ipRange (&list)[3], const IP& ip) {
  for (const auto& r : list) {
    if (r.contains(ip)) return true;
  }
  return false;
}

bool isIPv4Form(const IP& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if (!hasIPv4Form(ip)) return false;
  // The IPv4 bytes are the whole of a 4-byte address and the last four of a mapped one.
  const size_t o = ip.size() == 4 ? 0 : 12;
  return ip[o] == a && ip[o + 1] == b && ip[o + 2] == c && ip[o + 3] == d;
}

// True for an empty vector as well, so the caller checks the length first.
bool isAllZero(const IP& ip) {
  for (auto b : ip) {
    if (b != 0) return false;
  }
  return true;
}

bool isUnspecified(const IP& ip) {
  return isIPv4Form(ip, 0, 0, 0, 0) || (ip.size() == 16 && isAllZero(ip));
}

bool isLoopback(const IP& ip) {
  if (hasIPv4Form(ip)) return ip[ip.size() == 4 ? 0 : 12] == 127;
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace

ipv6 ipv6Of(const IP& ip) {
  ipv6 out{};
  if (ip.size() == 16) {
    for (size_t i = 0; i < 16; ++i) out[i] = ip[i];
  } else if (ip.size() == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
    for (size_t i = 0; i < 4; ++i) out[12 + i] = ip[i];
  }
  return out;
}

// Only the port and the IP enter the key. Addresses of a bad length all widen to zeros, so with
// equal ports they share the key of ::.
addressKey netAddressKey(const NetAddress& address) {
  return addressKey{address.Port, ipv6Of(address.IP)};
}

namespace {

// FNV-1a: the book holds at most a few thousand keys, so a peer that picks
// colliding addresses slows lookups by no more than that.
std::size_t fnv(const std::uint8_t* bytes, size_t n, std::uint64_t h = 14695981039346656037ull) {
  // The xor comes before the multiplication, as FNV-1a requires. Passing an earlier result as `h`
  // continues that hash over more bytes.
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

std::size_t addressKeyHash::operator()(const addressKey& key) const {
  // Splitting the port by shifts, low byte first, gives the same input on hosts of either byte
  // order: 17111 (0x42d7) becomes 0xd7, 0x42.
  const std::uint8_t port[2] = {static_cast<std::uint8_t>(key.port),
                                static_cast<std::uint8_t>(key.port >> 8)};
  return fnv(key.address.data(), key.address.size(), fnv(port, 2));
}

std::size_t ipv6Hash::operator()(const ipv6& ip) const { return fnv(ip.data(), ip.size()); }

bool hasIPv4Form(const IP& ip) { return ip.size() == 4 || util::network::IsIPv4Mapped(ip); }

bool isRFC1918(const IP& ip) { return anyContains(ranges().rfc1918Nets, ip); }
bool isRFC2544(const IP& ip) { return ranges().rfc2544Net.contains(ip); }
bool isRFC3849(const IP& ip) { return ranges().rfc3849Net.contains(ip); }
bool isRFC3927(const IP& ip) { return ranges().rfc3927Net.contains(ip); }
bool isRFC3964(const IP& ip) { return ranges().rfc3964Net.contains(ip); }
bool isRFC4193(const IP& ip) { return ranges().rfc4193Net.contains(ip); }
bool isRFC4380(const IP& ip) { return ranges().rfc4380Net.contains(ip); }
bool isRFC4843(const IP& ip) { return ranges().rfc4843Net.contains(ip); }
bool isRFC4862(const IP& ip) { return ranges().rfc4862Net.contains(ip); }
bool isRFC5737(const IP& ip) { return anyContains(ranges().rfc5737Net, ip); }
bool isRFC6052(const IP& ip) { return ranges().rfc6052Net.contains(ip); }
bool isRFC6145(const IP& ip) { return ranges().rfc6145Net.contains(ip); }
bool isRFC6598(const IP& ip) { return ranges().rfc6598Net.contains(ip); }
bool isZero4(const IP& ip) { return ranges().zero4Net.contains(ip); }

bool IsValid(const NetAddress& address) {
  const IP& ip = address.IP;
  // The length has to be checked here, since both tests below answer false for a bad length and
  // would let it through as valid.
  if (ip.size() != 4 && ip.size() != 16) return false;
  return !isUnspecified(ip) && !isIPv4Form(ip, 255, 255, 255, 255);
}

bool IsLocal(const NetAddress& address) { return isLoopback(address.IP) || isZero4(address.IP); }

bool IsRoutable(const NetAddress& address, bool acceptUnroutable) {
  const IP& ip = address.IP;
  if (ip.size() != 4 && ip.size() != 16) return false;
  if (acceptUnroutable) return !IsLocal(address);
  if (!IsValid(address)) return false;
  // 6to4, Teredo, IPv4-embedded and IPv4-translated addresses are not in this list and stay
  // routable; reachabilityFrom ranks them lower instead.
  return !(isRFC1918(ip) || isRFC2544(ip) || isRFC3927(ip) || isRFC4862(ip) || isRFC3849(ip) ||
           isRFC4843(ip) || isRFC5737(ip) || isRFC6598(ip) || IsLocal(address) || isRFC4193(ip));
}

// The remote's kind picks the branch, then the local address picks the rank. An unroutable local
// address gives kDefault towards an IPv6 remote but kUnreachable towards an IPv4 one.
int reachabilityFrom(const NetAddress& local, const NetAddress& remote, bool acceptUnroutable) {
  if (!IsRoutable(remote, acceptUnroutable)) return kUnreachable;
  const bool localRoutable = IsRoutable(local, acceptUnroutable);
  if (isRFC4380(remote.IP)) {
    if (!localRoutable) return kDefault;
    if (isRFC4380(local.IP)) return kTeredo;
    if (hasIPv4Form(local.IP)) return kIPv4;
    return kIPv6Weak;
  }
  if (hasIPv4Form(remote.IP)) {
    return localRoutable && hasIPv4Form(local.IP) ? kIPv4 : kUnreachable;
  }
  if (!localRoutable) return kDefault;
  if (isRFC4380(local.IP)) return kTeredo;
  if (hasIPv4Form(local.IP)) return kIPv4;
  // Reached only by a routable, non-Teredo IPv6 local address; the tunnelled and translated kinds
  // must be filtered out here, or they would rank as native IPv6. For example, 2002::1 towards
  // 2600::5 yields 3, not 5.
  if (isRFC3964(local.IP) || isRFC6052(local.IP) || isRFC6145(local.IP)) return kIPv6Weak;
  return kIPv6Strong;
}

}  // namespace infrastructure::network::addressmanager
