/*
 * Runs text through ParseWhitelist and compares what String prints with the expected network, then
 * probes Contains with raw address bytes. The table covers host bits being cleared, single
 * addresses, and prefixes that are missing, signed or too long.
 */
#include "infrastructure/config/ipnet.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testutil/result_matchers.h"

namespace infrastructure::config {
namespace {

TEST(IPNetTest, Whitelist) {
  struct Case {
    const char* text;
    const char* net;  // nullptr: invalid, as an address or as a network
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.0/24", "192.168.1.0/24"},
           {"192.168.1.77/24", "192.168.1.0/24"},
           {"10.0.0.1", "10.0.0.1/32"},
           {"::1", "::1/128"},
           {"::ffff:1.2.3.4", "1.2.3.4/32"},
           {"fd00::1/16", "fd00::/16"},
           {"0.0.0.0/0", "0.0.0.0/0"},
           {"foo", nullptr},
           {"10.0.0.0/33", nullptr},
           {"::/129", nullptr},
           {"10.0.0.0/", nullptr},
           {"10.0.0.0/+8", nullptr},
           {"10.0.0.0/-1", nullptr},
           {"010.0.0.1", nullptr},
           {"", nullptr},
       }) {
    auto net = ParseWhitelist(c.text);
    // Rejected rows expect the address message even when they contain a slash, because
    // ParseWhitelist reports the error of its last attempt.
    if (c.net == nullptr) {
      EXPECT_THAT(net, util::testutil::ErrorText(std::string("invalid IP address: ") + c.text))
          << c.text;
      continue;
    }
    ASSERT_TRUE(net) << c.text;
    EXPECT_EQ(net->String(), c.net) << c.text;
  }
}

TEST(IPNetTest, Contains) {
  auto net = ParseWhitelist("192.168.1.0/24");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains({192, 168, 1, 200}));
  EXPECT_FALSE(net->Contains({192, 168, 2, 1}));
  EXPECT_TRUE(net->Contains({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9}));
}

}  // namespace
}  // namespace infrastructure::config
