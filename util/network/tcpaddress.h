#pragma once

// The address of a TCP peer: raw IP bytes, a port and an optional IPv6 zone.
// Shared by the peer messages (which carry addresses) and the transport
// (which dials and accepts them).

#include <cstdint>
#include <string>
#include <vector>

namespace util::network {

struct TCPAddress {
  // 4 bytes for IPv4, 16 for IPv6. Other lengths can arrive from a peer and
  // are kept as they came.
  std::vector<std::uint8_t> IP;
  std::uint16_t Port = 0;
  // The IPv6 zone (interface name), empty when there is none.
  std::string Zone;

  // "host:port". IPv4 and IPv4-mapped IPv6 addresses print in dotted form,
  // other IPv6 addresses in brackets ("[::1]:16111", "[fe80::1%eth0]:1");
  // an IP of any other length prints as "?<hex>" so that a peer's unchecked
  // bytes can never break a log line.
  std::string String() const;

  friend bool operator==(const TCPAddress&, const TCPAddress&) = default;
};

// The text of the IP alone: dotted IPv4 (also for an IPv4-mapped IPv6
// address), compressed lower-case IPv6 ("2001:db8::1"), "<nil>" for no bytes
// and "?" followed by lower-case hexadecimal for any other length.
std::string IPString(const std::vector<std::uint8_t>& ip);

// True when the 16 bytes are an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool IsIPv4Mapped(const std::vector<std::uint8_t>& ip);

}  // namespace util::network
