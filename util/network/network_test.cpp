/*
 * Checks address splitting, completion with a default port, removal of repeats and the reading of
 * IP literals. Error texts are compared in full where the kind of failure matters, since different
 * faults can end in the same early return path. The list tests also look at the caller's vector,
 * because normalising rewrites it in place.
 */
#include "util/network/network.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace util::network {
namespace {

TEST(NormalizeAddressTest, Table) {
  struct Case {
    const char* addr;
    const char* want;  // nullptr: an error
  };
  // An empty address completes to ":16111", which has an empty host. "[::1" contains colons, so it
  // is wrapped into "[[::1]:16111" and fails on the second opening bracket.
  const Case cases[] = {
      {"", ":16111"},
      {"127.0.0.1", "127.0.0.1:16111"},
      {"127.0.0.1:8333", "127.0.0.1:8333"},
      {"localhost", "localhost:16111"},
      {"::1", "[::1]:16111"},
      {"[::1]:8333", "[::1]:8333"},
      {":8333", ":8333"},
      {"[::1]", nullptr},
      {"[::1", nullptr},
      {"a]b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAddress(c.addr, "16111");
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.addr;
    } else {
      ASSERT_TRUE(got) << c.addr << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The message shows the doubled brackets because the failing text is the completed one. Its
  // first ']' is followed by another ']' instead of the port's colon, hence the missing port.
  EXPECT_EQ(NormalizeAddress("[::1]", "16111").error().Message(),
            "address [[::1]]:16111: missing port in address");
}

TEST(SplitHostPortTest, Errors) {
  struct Case {
    const char* hostport;
    const char* want;
  };
  const Case cases[] = {
      {"host", "address host: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:1", "address [::1]x:1: missing port in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"ab]:1", "address ab]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.hostport);
    ASSERT_FALSE(got) << c.hostport;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto ok = SplitHostPort("[fe80::1]:16111");
  ASSERT_TRUE(ok);
  // The host comes back without its brackets, so joining it with a port again needs them added.
  EXPECT_EQ(ok->host, "fe80::1");
  EXPECT_EQ(ok->port, "16111");
}

TEST(NormalizeAddressesTest, CompletesAndDropsRepeats) {
  // The first two entries differ as given and become equal only once the port is added, so
  // removing repeats before completion would keep both.
  std::vector<std::string> addrs{"10.0.0.1", "10.0.0.1:16111", "10.0.0.2"};
  auto got = NormalizeAddresses(addrs, "16111");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.1:16111", "10.0.0.2:16111"}));
}

TEST(NormalizeAddressesTest, StopsAtTheFirstError) {
  std::vector<std::string> addrs{"10.0.0.1", "[::1]", "10.0.0.2"};
  auto got = NormalizeAddresses(addrs, "16111");
  ASSERT_FALSE(got);
  // The first entry stays rewritten, the failing one keeps its text, and the one after it is not
  // reached.
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1:16111", "[::1]", "10.0.0.2"}));
}

TEST(ParseIPTest, Table) {
  using IP = std::vector<std::uint8_t>;
  // The mapped form keeps all 16 bytes: ten zeros, two of 0xff, then the four IPv4 bytes.
  const IP mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  IP loopback6(16, 0);
  loopback6[15] = 1;
  struct Case {
    std::string text;
    std::optional<IP> want;
  };
  const Case cases[] = {
      {"1.2.3.4", IP{1, 2, 3, 4}}, {"255.255.255.255", IP{255, 255, 255, 255}},
      {"::ffff:1.2.3.4", mapped},  {"::1", loopback6},
      {"::", IP(16, 0)},           {"", std::nullopt},
      {"1.2.3", std::nullopt},     {"01.2.3.4", std::nullopt},
      {"1.2.3.256", std::nullopt}, {" 1.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},     {"fe80::1%eth0", std::nullopt},
      {"localhost", std::nullopt}, {std::string("1.2.3.4\0junk", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIP(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace util::network
