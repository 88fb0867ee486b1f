#pragma once

// What the address book knows about an IP address: the key it is filed
// under, and whether it is valid, local or routable on the public internet,
// and how well one address can be reached from another. All of it rests on a
// fixed table of special ranges; nothing here takes a lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/appmessage/p2p_records.h"

namespace infrastructure::network::addressmanager {

using app::appmessage::NetAddress;

// An IP in its 16-byte form.
using ipv6 = std::array<std::uint8_t, 16>;

// The 16-byte form of `ip`: a 4-byte IPv4 address in its IPv4-mapped form
// (ten zero bytes, 0xFF, 0xFF, the four bytes), 16 bytes unchanged, and
// sixteen zero bytes for any other length (a peer's bytes are never trusted
// to be an IP).
ipv6 ipv6Of(const std::vector<std::uint8_t>& ip);

// The identity of an address with its port: 1.2.3.4 held in 4 bytes and
// ::ffff:1.2.3.4 held in 16 are one key.
struct addressKey {
  std::uint16_t port = 0;
  ipv6 address{};

  friend bool operator==(const addressKey&, const addressKey&) = default;
};

addressKey netAddressKey(const NetAddress& address);

struct addressKeyHash {
  std::size_t operator()(const addressKey& key) const;
};
struct ipv6Hash {
  std::size_t operator()(const ipv6& ip) const;
};

// The special ranges. An IPv4 range holds the addresses with an IPv4 form
// (4 bytes, or 16 in the IPv4-mapped form); an IPv6 range only those
// without one, so ::ffff:0:0:0/96 never holds an IPv4-mapped address.
bool isRFC1918(const std::vector<std::uint8_t>& ip);  // private
bool isRFC2544(const std::vector<std::uint8_t>& ip);  // benchmarking
bool isRFC3849(const std::vector<std::uint8_t>& ip);  // IPv6 documentation
bool isRFC3927(const std::vector<std::uint8_t>& ip);  // IPv4 link-local
bool isRFC3964(const std::vector<std::uint8_t>& ip);  // 6to4
bool isRFC4193(const std::vector<std::uint8_t>& ip);  // unique local
bool isRFC4380(const std::vector<std::uint8_t>& ip);  // Teredo
bool isRFC4843(const std::vector<std::uint8_t>& ip);  // ORCHID
bool isRFC4862(const std::vector<std::uint8_t>& ip);  // IPv6 link-local, fe80::/64
bool isRFC5737(const std::vector<std::uint8_t>& ip);  // IPv4 documentation
bool isRFC6052(const std::vector<std::uint8_t>& ip);  // IPv4-embedded IPv6
bool isRFC6145(const std::vector<std::uint8_t>& ip);  // IPv4-translated
bool isRFC6598(const std::vector<std::uint8_t>& ip);  // shared address space
bool isZero4(const std::vector<std::uint8_t>& ip);    // 0.0.0.0/8

// True for 4 bytes, or 16 in the IPv4-mapped form.
bool hasIPv4Form(const std::vector<std::uint8_t>& ip);

// An IP of 4 or 16 bytes that is neither unspecified (0.0.0.0, ::) nor the
// IPv4 broadcast address.
bool IsValid(const NetAddress& address);

// A loopback address (127.0.0.0/8, ::1) or one in 0.0.0.0/8.
bool IsLocal(const NetAddress& address);

// Whether the address can be dialled over the public internet. With
// `acceptUnroutable` (a test network) every address that is not local
// counts. An IP of neither 4 nor 16 bytes is never routable, whatever the
// flag: such bytes cannot be dialled and must never enter the book.
bool IsRoutable(const NetAddress& address, bool acceptUnroutable);

// How well the node's `local` address can be reached from `remote`, higher
// is better.
enum reachability : int {
  kUnreachable = 0,
  kDefault = 1,   // only through a default route
  kTeredo = 2,    // Teredo to Teredo
  kIPv6Weak = 3,  // tunnelled, or IPv6 towards a Teredo peer
  kIPv4 = 4,
  kIPv6Strong = 5,  // native IPv6
};
int reachabilityFrom(const NetAddress& local, const NetAddress& remote, bool acceptUnroutable);

}  // namespace infrastructure::network::addressmanager
