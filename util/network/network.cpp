/*
 * Splits host and port texts, completes addresses that lack a port, and reads IP literals into
 * bytes. The splitter is the single judge of form: normalising first asks it whether the address
 * is already complete, and asks again after appending the default port. Lists are completed before
 * repeats are dropped, so two spellings of one address can meet as the same text. Hosts are not
 * resolved and ports are not checked to be numbers.
 */
#include "util/network/network.h"

#include <arpa/inet.h>

#include <array>
#include <unordered_set>

namespace util::network {

namespace {

errors::Error addrError(std::string_view addr, const char* why) {
  return errors::Error::Newf(errors::SourceLocation::current(), "address %s: %s", addr, why);
}

}  // namespace

errors::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";

  // The last colon is the separator. An empty text has none and returns below, so front() further
  // down has a character to read.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);

  HostPort out;
  // Positions before which no '[' or ']' may appear again.
  size_t j = 0;
  size_t k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // The closing bracket must stand directly before the last colon. "[::1]:1:2" has a colon after
    // the bracket but not the last one, hence too many colons; "[::1]x:1" has other text there,
    // hence a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, kTooManyColons);
      return addrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // The bracket pair just read is left out of the two scans below, so only a further bracket is
    // an error.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::optional<std::vector<std::uint8_t>> ParseIP(std::string_view text) {
  // inet_pton reads a C string: a text with a NUL inside would be cut short
  // there and read as the literal before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    // Only the first four bytes of the shared buffer belong to an IPv4 result.
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
    return std::vector<std::uint8_t>(buf.begin(), buf.end());
  }
  return std::nullopt;
}

errors::Result<std::string> NormalizeAddress(std::string_view addr, std::string_view defaultPort) {
  if (SplitHostPort(addr)) return std::string(addr);
  std::string completed;
  // A colon here means the split failed on something like "::1", which needs brackets to keep its
  // own colons apart from the port's.
  if (addr.find(':') != std::string_view::npos) {
    completed = "[" + std::string(addr) + "]:" + std::string(defaultPort);
  } else {
    completed = std::string(addr) + ":" + std::string(defaultPort);
  }
  // Appending a port does not mend every text: "a]b" becomes "a]b:16111" and fails here. The error
  // names the completed text, not the input.
  QEL_RETURN_IF_ERROR(SplitHostPort(completed));
  return completed;
}

errors::Result<std::vector<std::string>> NormalizeAddresses(std::vector<std::string>& addrs,
                                                            std::string_view defaultPort) {
  for (auto& addr : addrs) {
    QEL_ASSIGN_OR_RETURN(addr, NormalizeAddress(addr, defaultPort));
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& addr : addrs) {
    // insert reports true only for a text not seen before, which keeps the first occurrence and
    // the order.
    if (seen.insert(addr).second) unique.push_back(addr);
  }
  return unique;
}

}  // namespace util::network
