#include "util/network/network.h"

#include <gtest/gtest.h>

namespace util::network {
namespace {

TEST(NormalizeAddressTest, Table) {
  struct Case {
    const char* addr;
    const char* want;  // nullptr: an error
  };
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
  EXPECT_EQ(ok->host, "fe80::1");
  EXPECT_EQ(ok->port, "16111");
}

TEST(NormalizeAddressesTest, CompletesAndDropsRepeats) {
  std::vector<std::string> addrs{"10.0.0.1", "10.0.0.1:16111", "10.0.0.2"};
  auto got = NormalizeAddresses(addrs, "16111");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.1:16111", "10.0.0.2:16111"}));
}

TEST(NormalizeAddressesTest, StopsAtTheFirstError) {
  std::vector<std::string> addrs{"10.0.0.1", "[::1]", "10.0.0.2"};
  auto got = NormalizeAddresses(addrs, "16111");
  ASSERT_FALSE(got);
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1:16111", "[::1]", "10.0.0.2"}));
}

}  // namespace
}  // namespace util::network
