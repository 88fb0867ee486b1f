/*
 * Turns CIDR text and single addresses into IPNet values and answers whether an address lies in
 * one. Both parsers leave the stored address without host bits, and Contains depends on that: it
 * masks the probed address the same way and then compares the bytes for equality. Length alone
 * tells the families apart, 4 bytes against 16.
 */
#include "infrastructure/config/ipnet.h"

#include <arpa/inet.h>

#include <charconv>
#include <utility>

#include "util/network/network.h"
#include "util/network/tcpaddress.h"

namespace infrastructure::config {

namespace {

using util::errors::Error;
using util::errors::Result;

// The strict literal form (dotted decimal without leading zeros, standard
// IPv6 text) is the one these options document.
bool parseIP(std::string_view text, std::vector<std::uint8_t>& out) {
  auto ip = util::network::ParseIP(text);
  if (!ip) return false;
  out = std::move(*ip);
  return true;
}

void clearHostBits(std::vector<std::uint8_t>& ip, int bits) {
  for (size_t i = 0; i < ip.size(); ++i) {
    const int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      ip[i] = 0;
    } else {
      // With 20 bits, byte 2 has keep = 4: the mask is 0xff << 4, of which the low eight bits,
      // 0xf0, take effect.
      ip[i] = static_cast<std::uint8_t>(ip[i] & (0xff << (8 - keep)));
    }
  }
}

}  // namespace

std::string IPNet::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(IP.size() == 4 ? AF_INET : AF_INET6, IP.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(PrefixBits);
}

bool IPNet::Contains(const std::vector<std::uint8_t>& ip) const {
  std::vector<std::uint8_t> probe = ip;
  // Only an IPv4 network unwraps the probe; an IPv6 network compares a mapped address as its 16
  // bytes.
  if (probe.size() == 16 && IP.size() == 4 && util::network::IsIPv4Mapped(probe)) {
    probe.erase(probe.begin(), probe.begin() + 12);
  }
  if (probe.size() != IP.size()) return false;
  clearHostBits(probe, PrefixBits);
  return probe == IP;
}

Result<IPNet> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  const auto invalid = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  if (slash == std::string_view::npos) return invalid();
  IPNet net;
  if (!parseIP(text.substr(0, slash), net.IP)) return invalid();
  const std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars reads a minus sign, hence the test for negatives, and stops at the first non-digit,
  // so "24x" is caught by comparing end.
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      bits < 0 || bits > static_cast<int>(net.IP.size()) * 8) {
    return invalid();
  }
  net.PrefixBits = bits;
  clearHostBits(net.IP, bits);
  return net;
}

Result<IPNet> ParseWhitelist(std::string_view text) {
  if (auto net = ParseCIDR(text); net) return net;
  IPNet net;
  if (!parseIP(text, net.IP)) return Error::New("invalid IP address: " + std::string(text));
  if (util::network::IsIPv4Mapped(net.IP)) net.IP.erase(net.IP.begin(), net.IP.begin() + 12);
  net.PrefixBits = static_cast<int>(net.IP.size()) * 8;
  return net;
}

}  // namespace infrastructure::config
