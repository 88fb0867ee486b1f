/*
 * Checks the printed form of peer addresses and the choice of which zero groups to shorten. The
 * inputs are raw bytes, so each IPv6 group takes two entries of a vector.
 */
#include "util/network/tcpaddress.h"

#include <gtest/gtest.h>

namespace util::network {
namespace {

TEST(TCPAddressTest, String) {
  std::vector<std::uint8_t> loopback6(16, 0);
  loopback6[15] = 1;
  std::vector<std::uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[15] = 7;
  std::vector<std::uint8_t> doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  std::vector<std::uint8_t> linkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<std::uint8_t> noZeros = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  struct Case {
    TCPAddress addr;
    const char* want;
  };
  // The 2001:db8 row has two zero runs of length two, and the first is shortened. The mapped row
  // prints without brackets although it holds 16 bytes.
  const Case cases[] = {
      {{{127, 0, 0, 1}, 16111, ""}, "127.0.0.1:16111"},
      {{loopback6, 80, ""}, "[::1]:80"},
      {{std::vector<std::uint8_t>(16, 0), 1, ""}, "[::]:1"},
      {{mapped, 9, ""}, "10.0.0.7:9"},
      {{doc, 65535, ""}, "[2001:db8::1:0:0:1]:65535"},
      {{linkLocal, 1, "eth0"}, "[fe80::1%eth0]:1"},
      {{noZeros, 2, ""}, "[1:2:3:4:5:6:7:8]:2"},
      // Lengths a peer may send but no IP has: printed, never trusted.
      {{{1, 2, 3}, 5, ""}, "?010203:5"},
      {{{}, 0, ""}, "<nil>:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.String(), c.want);
}

TEST(TCPAddressTest, IPv6ZeroRunChoice) {
  // The longest run wins; of equal runs the first; a single zero group is
  // never compressed.
  std::vector<std::uint8_t> twoRuns = {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(IPString(twoRuns), "1:0:0:2::3");
  // Both runs have two groups, so the second is written out as "0:0".
  std::vector<std::uint8_t> equalRuns = {0, 1, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4};
  EXPECT_EQ(IPString(equalRuns), "1::2:3:0:0:4");
  std::vector<std::uint8_t> single = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
  EXPECT_EQ(IPString(single), "1:0:2:3:4:5:6:7");
}

}  // namespace
}  // namespace util::network
