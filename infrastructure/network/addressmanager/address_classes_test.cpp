/*
 * Checks the address classification with tables of literal addresses: validity, locality and
 * routability, membership of single ranges, reachability ranks, and the keys addresses are filed
 * under. Each table test walks its rows in one loop and adds the row's address to the failure
 * message, so one failing row does not hide the others. Many rows sit just inside or just outside
 * a range, or repeat an IPv4 address in its mapped form, because those are the places where a
 * wrong prefix length or family check would show.
 */
#include "infrastructure/network/addressmanager/address_classes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "infrastructure/network/addressmanager/test_support.h"

namespace infrastructure::network::addressmanager {
namespace {

using testsupport::ip;
using testsupport::na;

TEST(AddressClassesTest, ValidLocalRoutable) {
  struct Case {
    // Raw bytes rather than text, so that the table can also hold lengths no textual address
    // produces.
    std::vector<std::uint8_t> bytes;
    bool valid;
    bool local;
    bool routable;          // on a network that refuses unroutable addresses
    bool routableAccepted;  // with AcceptUnroutable
  };
  // A new special range that IsRoutable refuses needs a row with routable false and
  // routableAccepted true. Teredo, 6to4 and IPv4-translated rows pin the opposite choice: they
  // belong to a special range and still count as routable.
  const Case cases[] = {
      {ip("5.6.7.8"), true, false, true, true},
      {ip("::ffff:5.6.7.8"), true, false, true, true},
      {ip("203.0.113.7"), true, false, false, true},  // documentation
      {ip("10.0.0.1"), true, false, false, true},     // private
      {ip("172.31.255.255"), true, false, false, true},
      {ip("192.168.1.1"), true, false, false, true},
      {ip("198.18.0.1"), true, false, false, true},  // benchmarking
      {ip("169.254.1.1"), true, false, false, true},
      {ip("100.64.0.1"), true, false, false, true},  // shared address space
      {ip("127.0.0.1"), true, true, false, false},
      {ip("::ffff:127.0.0.1"), true, true, false, false},
      {ip("::1"), true, true, false, false},
      {ip("0.1.2.3"), true, true, false, false},   // this-network block
      {ip("0.0.0.0"), false, true, false, false},  // unspecified, and in 0.0.0.0/8
      {ip("::"), false, false, false, true},
      {ip("255.255.255.255"), false, false, false, true},
      {ip("::ffff:255.255.255.255"), false, false, false, true},
      {ip("fe80::1"), true, false, false, true},          // link-local, inside fe80::/64
      {ip("fe80:0:0:1::1"), true, false, true, true},     // outside fe80::/64
      {ip("fd00::1"), true, false, false, true},          // unique local
      {ip("2001:db8::1"), true, false, false, true},      // documentation
      {ip("2001:10::1"), true, false, false, true},       // ORCHID
      {ip("2001::1"), true, false, true, true},           // Teredo is routable
      {ip("2002::1"), true, false, true, true},           // 6to4 is routable
      {ip("::ffff:0:1.2.3.4"), true, false, true, true},  // IPv4-translated
      {ip("2600::1"), true, false, true, true},
      // Bytes no IP has: never valid, never routable, whatever the network.
      {{}, false, false, false, false},
      {{1, 2, 3, 4, 5, 6, 7}, false, false, false, false},
      {std::vector<std::uint8_t>(17, 1), false, false, false, false},
  };
  for (const auto& c : cases) {
    // The timestamp and port are fillers; the three predicates look only at the IP.
    const NetAddress a{util::mstime::UnixMilliseconds(0), c.bytes, 17111};
    const std::string name = util::network::IPString(c.bytes);
    EXPECT_EQ(IsValid(a), c.valid) << name;
    EXPECT_EQ(IsLocal(a), c.local) << name;
    EXPECT_EQ(IsRoutable(a, false), c.routable) << name;
    EXPECT_EQ(IsRoutable(a, true), c.routableAccepted) << name;
  }
}

// Tests each predicate on its own, which IsRoutable cannot do: it joins many ranges with a logical
// or, so a wrong prefix in one could be masked by another.
TEST(AddressClassesTest, RangeMembership) {
  using Member = std::function<bool(const std::vector<std::uint8_t>&)>;
  struct Case {
    const char* range;
    // Holds the predicate itself, so rows for different ranges can share one loop.
    Member member;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"rfc1918", isRFC1918, "172.16.0.0", true},
      {"rfc1918", isRFC1918, "172.32.0.0", false},
      {"rfc1918", isRFC1918, "::ffff:10.9.8.7", true},
      {"rfc2544", isRFC2544, "198.19.255.255", true},
      {"rfc2544", isRFC2544, "198.20.0.0", false},
      {"rfc3849", isRFC3849, "2001:db8:ffff::1", true},
      {"rfc3849", isRFC3849, "2001:db9::1", false},
      {"rfc3927", isRFC3927, "169.254.255.255", true},
      {"rfc3964", isRFC3964, "2002:ffff::1", true},
      {"rfc3964", isRFC3964, "2003::1", false},
      {"rfc4193", isRFC4193, "fc00::1", true},
      {"rfc4193", isRFC4193, "fdff::1", true},
      {"rfc4193", isRFC4193, "fe00::1", false},
      {"rfc4380", isRFC4380, "2001:0:ffff::1", true},
      {"rfc4380", isRFC4380, "2001:1::1", false},
      {"rfc4843", isRFC4843, "2001:1f::1", true},
      {"rfc4843", isRFC4843, "2001:20::1", false},
      {"rfc4862", isRFC4862, "fe80::ffff:ffff:ffff:ffff", true},
      {"rfc4862", isRFC4862, "fe80:0:0:1::1", false},
      {"rfc5737", isRFC5737, "192.0.2.255", true},
      {"rfc5737", isRFC5737, "198.51.100.1", true},
      {"rfc5737", isRFC5737, "203.0.114.1", false},
      {"rfc6052", isRFC6052, "64:ff9b::1.2.3.4", true},
      {"rfc6052", isRFC6052, "64:ff9b:1::1", false},
      {"rfc6145", isRFC6145, "::ffff:0:1.2.3.4", true},
      // An IPv6 range never holds an address with an IPv4 form.
      {"rfc6145", isRFC6145, "::ffff:1.2.3.4", false},
      {"rfc6145", isRFC6145, "1.2.3.4", false},
      {"rfc6598", isRFC6598, "100.127.255.255", true},
      {"rfc6598", isRFC6598, "100.128.0.0", false},
      {"zero4", isZero4, "0.255.255.255", true},
      {"zero4", isZero4, "::ffff:0.1.2.3", true},
      // An IPv4 range never holds a plain IPv6 address with the same bytes.
      {"zero4", isZero4, "::1", false},
      {"rfc1918", isRFC1918, "a00::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.member(ip(c.text)), c.want) << c.range << " " << c.text;
  }
}

// Covers the branches of reachabilityFrom in the order it takes them: unroutable remote, Teredo
// remote, IPv4 remote, then other IPv6 remotes.
TEST(AddressClassesTest, Reachability) {
  struct Case {
    const char* local;
    const char* remote;
    bool acceptUnroutable;
    int want;
  };
  const Case cases[] = {
      {"5.6.7.8", "10.0.0.1", false, kUnreachable},  // remote unroutable
      {"10.0.0.2", "10.0.0.1", true, kIPv4},         // unless the network accepts it
      {"10.0.0.2", "2001::1", false, kDefault},      // Teredo remote
      {"2001::2", "2001::1", false, kTeredo},
      {"5.6.7.8", "2001::1", false, kIPv4},
      {"2600::1", "2001::1", false, kIPv6Weak},
      {"5.6.7.8", "1.2.3.4", false, kIPv4},  // IPv4 remote
      {"5.6.7.8", "::ffff:1.2.3.4", false, kIPv4},
      {"2600::1", "1.2.3.4", false, kUnreachable},
      {"10.0.0.2", "1.2.3.4", false, kUnreachable},
      {"10.0.0.2", "2600::5", false, kDefault},  // IPv6 remote
      {"2001::2", "2600::5", false, kTeredo},
      {"5.6.7.8", "2600::5", false, kIPv4},
      {"2002::1", "2600::5", false, kIPv6Weak},
      {"64:ff9b::1", "2600::5", false, kIPv6Weak},
      {"::ffff:0:1.2.3.4", "2600::5", false, kIPv6Weak},
      {"2600::1", "2600::5", false, kIPv6Strong},
  };
  for (const auto& c : cases) {
    // The ports differ but have no influence on the rank.
    EXPECT_EQ(reachabilityFrom(na(c.local, 1), na(c.remote, 2), c.acceptUnroutable), c.want)
        << c.local << " from " << c.remote;
  }
}

// If the two forms of one IPv4 address had different keys, the same peer could be filed twice.
TEST(AddressClassesTest, KeyOfFourAndSixteenByteForms) {
  EXPECT_EQ(netAddressKey(na("1.2.3.4", 17111)), netAddressKey(na("::ffff:1.2.3.4", 17111)));
  // The port is part of the identity, so two nodes behind one IP stay apart.
  EXPECT_NE(netAddressKey(na("1.2.3.4", 17111)), netAddressKey(na("1.2.3.4", 17112)));
  // Spelled out byte by byte, so the layout is checked independently of the text parser.
  const ipv6 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(netAddressKey(na("1.2.3.4", 1)).address, mapped);
  // Lengths below 4, between 4 and 16, and above 16; each must give sixteen zero bytes with no
  // read past the input.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(7, 9),
                            std::vector<std::uint8_t>(20, 9)}) {
    EXPECT_EQ(ipv6Of(bytes), ipv6{}) << bytes.size();
  }
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
