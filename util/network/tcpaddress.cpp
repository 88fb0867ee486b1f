/*
 * Turns raw IP bytes, a port and a zone into text. The number of bytes picks the form, and 16-byte
 * addresses that wrap an IPv4 one take the dotted form. The address text reuses the IP text and
 * adds brackets only around colon-separated IPv6, where the port would otherwise be ambiguous.
 */
#include "util/network/tcpaddress.h"

#include <fmt/format.h>

#include <cstddef>

#include "util/hex/hex.h"

namespace util::network {

namespace {

std::string ipv4String(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Eight groups in lower-case hexadecimal; the longest run of two or more
// zero groups (the first of equal runs) is written as "::".
std::string ipv6String(const std::vector<std::uint8_t>& ip) {
  std::uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) {
    // The high byte comes first: 0x20, 0x01 gives 0x2001.
    groups[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  }
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

bool IsIPv4Mapped(const std::vector<std::uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string IPString(const std::vector<std::uint8_t>& ip) {
  if (ip.empty()) return "<nil>";
  if (ip.size() == 4) return ipv4String(ip.data());
  if (ip.size() == 16) {
    // The IPv4 bytes are the last four of the sixteen.
    if (IsIPv4Mapped(ip)) return ipv4String(ip.data() + 12);
    return ipv6String(ip);
  }
  return "?" + hex::Encode(ip);
}

std::string TCPAddress::String() const {
  std::string host = IPString(IP);
  if (IP.size() == 16 && !IsIPv4Mapped(IP)) {
    if (!Zone.empty()) host += "%" + Zone;
    return fmt::format("[{}]:{}", host, Port);
  }
  if (!Zone.empty()) host += "%" + Zone;
  return fmt::format("{}:{}", host, Port);
}

}  // namespace util::network
