#include "domain/consensus/processes/reachabilitymanager/interval.h"

#include <gtest/gtest.h>

#include <limits>

namespace domain::consensus::processes::reachabilitymanager {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Intervals = std::vector<ReachabilityInterval>;

void expectIntervals(const Intervals& got, const Intervals& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].Equal(want[i]))
        << i << ": " << got[i].String() << " != " << want[i].String();
  }
}

TEST(IntervalTest, SplitInHalf) {
  struct Case {
    ReachabilityInterval interval;
    ReachabilityInterval left, right;
  };
  const Case cases[] = {
      // The virtual genesis's allocation range: 2^64 - 3 numbers become 2^64
      // as a double, whose half is 2^63.
      {{1, kMax - 2}, {1, 9223372036854775808ULL}, {9223372036854775809ULL, kMax - 2}},
      // One number left: the child gets it; three: the child gets two.
      {{7, 7}, {7, 7}, {8, 7}},
      {{7, 9}, {7, 8}, {9, 9}},
      {{1, 100}, {1, 50}, {51, 100}},
  };
  for (const auto& c : cases) {
    auto split = intervalSplitInHalf(c.interval);
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_TRUE(split->first.Equal(c.left)) << split->first.String();
    EXPECT_TRUE(split->second.Equal(c.right)) << split->second.String();
  }
}

TEST(IntervalTest, SplitFractionErrorsAndRoundedSizes) {
  struct Case {
    ReachabilityInterval interval;
    double fraction;
    const char* error;
  };
  const Case cases[] = {
      {{1, 10}, -0.1, "fraction must be between 0 and 1"},
      {{1, 10}, 1.5, "fraction must be between 0 and 1"},
      {{5, 4}, 0.5, "cannot split an empty interval"},
      {{5, 4}, 2.0, "fraction must be between 0 and 1"},
  };
  for (const auto& c : cases) {
    auto split = intervalSplitFraction(c.interval, c.fraction);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().Message(), c.error);
  }
  // The whole of a range above 2^53 rounds up past its size as a double:
  // the left part is still the interval itself, the right part empty.
  auto whole = intervalSplitFraction({1, kMax - 2}, 1.0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->first.Equal({1, kMax - 2})) << whole->first.String();
  EXPECT_EQ(intervalSize(whole->second), 0u);
  auto none = intervalSplitFraction({1, 10}, 0.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(intervalSize(none->first), 0u);
  EXPECT_TRUE(none->second.Equal({1, 10}));
}

TEST(IntervalTest, SplitExact) {
  auto empty = intervalSplitExact({5, 4}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto parts = intervalSplitExact({1, 10}, {3, 0, 7});
  ASSERT_TRUE(parts.has_value());
  expectIntervals(*parts, {{1, 3}, {4, 3}, {4, 10}});

  for (const std::vector<std::uint64_t>& sizes :
       {std::vector<std::uint64_t>{3, 6}, {11}, {kMax, 11}}) {
    auto bad = intervalSplitExact({1, 10}, sizes);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "sum of sizes must be equal to the interval's size");
  }
}

TEST(IntervalTest, SplitWithExponentialBias) {
  struct Case {
    ReachabilityInterval interval;
    std::vector<std::uint64_t> sizes;
    Intervals want;
  };
  const Case cases[] = {
      {{1, 100}, {10, 10}, {{1, 50}, {51, 100}}},
      // 81 free numbers: 81 x 2/3 = 54 to the first, the other 27 to the
      // second.
      {{1, 100}, {10, 9}, {{1, 64}, {65, 100}}},
      {{1, 100}, {50, 50}, {{1, 50}, {51, 100}}},
      {{1, 10}, {10}, {{1, 10}}},
      // The virtual genesis's whole interval: the first part's bias is 2^64
      // as a double and converts as 2^64 - 1, then is capped by what is left.
      {{1, kMax - 1}, {60, 1}, {{1, kMax - 2}, {kMax - 1, kMax - 1}}},
  };
  for (const auto& c : cases) {
    auto parts = intervalSplitWithExponentialBias(c.interval, c.sizes);
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    expectIntervals(*parts, c.want);
  }
  auto bad = intervalSplitWithExponentialBias({1, 10}, {6, 5});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "sum of sizes must be less than or equal to the interval's size");
}

TEST(IntervalTest, ExponentialFractions) {
  EXPECT_TRUE(exponentialFractions({}).empty());
  auto f = exponentialFractions({3, 1, 3});
  ASSERT_EQ(f.size(), 3u);
  // 1, 1/4, 1 normalised by 2.25.
  EXPECT_DOUBLE_EQ(f[0], 1 / 2.25);
  EXPECT_DOUBLE_EQ(f[1], 0.25 / 2.25);
  EXPECT_DOUBLE_EQ(f[2], 1 / 2.25);
  // A part thousands below the largest gets nothing, not a division by an
  // infinite power.
  auto tiny = exponentialFractions({5000, 1});
  EXPECT_EQ(tiny[0], 1.0);
  EXPECT_EQ(tiny[1], 0.0);
}

}  // namespace
}  // namespace domain::consensus::processes::reachabilitymanager
