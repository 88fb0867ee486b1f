/*
 * Checks the weighted draw: no record comes out twice in one call, the frequencies follow the
 * 64-fold weights, and an index of weight 0 is not chosen. The generators get fixed seeds, so a
 * run repeats the same draws and the statistical bounds do not fail at random.
 */
#include "infrastructure/network/addressmanager/address_randomize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "infrastructure/network/addressmanager/test_support.h"

namespace infrastructure::network::addressmanager {
namespace {

using testsupport::na;

// The records share one IP and differ by port, i + 1, which lets a test tell from a drawn address
// which record it came from.
std::vector<address> recordsWithCounts(const std::vector<std::uint64_t>& counts) {
  std::vector<address> out;
  for (size_t i = 0; i < counts.size(); ++i) {
    out.push_back({na("5.6.7.8", static_cast<std::uint16_t>(i + 1)), counts[i]});
  }
  return out;
}

TEST(AddressRandomizeTest, EachRecordAtMostOnce) {
  AddressRandomize random(4, 7);
  struct Case {
    std::vector<std::uint64_t> counts;
    size_t count;
    size_t want;
  };
  // Asking for more than there is returns all the records; an empty list or a count of 0 returns
  // nothing.
  const Case cases[] = {
      {{1, 1, 1}, 8, 3}, {{0, 3, 2}, 3, 3}, {{0, 0, 0, 0}, 2, 2},
      {{}, 8, 0},        {{1, 2}, 0, 0},    {{9, 0, 4}, 3, 3},  // counts past the limit
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 50; ++round) {
      auto drawn = random.RandomAddresses(recordsWithCounts(c.counts), c.count);
      ASSERT_EQ(drawn.size(), c.want);
      std::map<std::uint16_t, int> seen;
      for (const auto& a : drawn) ++seen[a.Port];
      for (const auto& [port, times] : seen) EXPECT_EQ(times, 1) << "port " << port;
    }
  }
}

// With a limit of 4, failures 0, 1 and 2 weigh 64^4, 64^3 and 64^2, which reduces to 4096 : 64 :
// 1.
TEST(AddressRandomizeTest, ADrawIsWeightedBy64PerFailure) {
  AddressRandomize random(4, 12345);
  const auto records = recordsWithCounts({0, 1, 2});
  // 4096 : 64 : 1 over 4161 parts.
  constexpr int kDraws = 4161 * 200;
  std::map<std::uint16_t, int> hits;
  // One address per call, because a second draw in the same call would run with the first record's
  // weight set to 0.
  for (int i = 0; i < kDraws; ++i) ++hits[random.RandomAddresses(records, 1).at(0).Port];
  // The relative tolerance widens as the expected count shrinks, since rare hits scatter more:
  // 8192 around 819200, 1280 around 12800 and 60 around 200.
  EXPECT_NEAR(hits[1], 4096 * 200, 4096 * 200 * 0.01);
  EXPECT_NEAR(hits[2], 64 * 200, 64 * 200 * 0.1);
  EXPECT_NEAR(hits[3], 200, 200 * 0.3);
}

TEST(AddressRandomizeTest, AZeroWeightIsNeverDrawn) {
  AddressRandomize random(4, 1);
  struct Case {
    std::vector<float> weights;
    std::vector<size_t> allowed;
  };
  const Case cases[] = {
      {{0, 0, 5}, {2}},
      {{0, 1, 0}, {1}},
      {{7, 0, 0}, {0}},
      // Thirds that sum short of 1 in 32-bit floats: a draw above their sum
      // ends the walk, and the last index of weight 0 must not be it.
      {{16777216, 16777216, 16777216, 0}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // Each call takes a fresh random value, so many rounds are needed to cover the range of r.
    for (int i = 0; i < 2000; ++i) {
      ASSERT_THAT(c.allowed, testing::Contains(random.weightedRand(c.weights)));
    }
  }
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
