#pragma once

// IP networks as written in --whitelist: address/prefix-length, or a single
// address.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace infrastructure::config {

struct IPNet {
  std::vector<std::uint8_t> IP;  // 4 bytes for IPv4, 16 for IPv6; host bits cleared
  int PrefixBits = 0;

  // "192.168.1.0/24", "::1/128".
  std::string String() const;
  // True when `ip` (4 or 16 bytes) lies in the network.
  bool Contains(const std::vector<std::uint8_t>& ip) const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// Reads "address/prefix-length". A v4-mapped IPv6 address counts as IPv4
// only when written without a prefix (ParseWhitelist).
util::errors::Result<IPNet> ParseCIDR(std::string_view text);

// A network in address/prefix-length form, or else a single address as a
// network of that one address (32 bits for IPv4, also in its v4-mapped IPv6
// form; 128 for IPv6).
util::errors::Result<IPNet> ParseWhitelist(std::string_view text);

}  // namespace infrastructure::config
