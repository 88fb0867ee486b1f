#pragma once

// Host:port texts, completing them with a default port, and IP literals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace util::network {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[ipv6-host]:port" or ":port" (every interface) at the
// last ':'. Fails with "address %s: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in
// address" or "... unexpected ']' in address".
errors::Result<HostPort> SplitHostPort(std::string_view hostport);

// The address unchanged when it already has a port; otherwise with
// `defaultPort` appended (a bare IPv6 address put in brackets first). Fails
// with the split error when even the completed text has no valid port.
errors::Result<std::string> NormalizeAddress(std::string_view addr, std::string_view defaultPort);

// Normalises every element of `addrs` in place, in order, stopping at the
// first error (earlier elements stay replaced); then returns the list without
// repeated texts, in the order of their first occurrence.
errors::Result<std::vector<std::string>> NormalizeAddresses(std::vector<std::string>& addrs,
                                                            std::string_view defaultPort);

// The bytes of an IP literal: 4 for dotted-decimal IPv4, 16 for IPv6 text
// (an IPv4-mapped IPv6 text such as "::ffff:1.2.3.4" stays 16 bytes).
// Strict: no leading zeros in IPv4 parts, no zone, no brackets, no blanks;
// anything else gives nothing.
std::optional<std::vector<std::uint8_t>> ParseIP(std::string_view text);

}  // namespace util::network
