/*
 * Pins rounding, range limits and printed text of Teph amounts. The tables compare doubles and
 * strings exactly, without tolerance, so even a reordered multiplication or division in the
 * conversions can make a case fail. NewAmount and MulF64 share one rounding step, and both are
 * tested at its halves and its limits.
 */
#include "util/amount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace util {
namespace {

TEST(AmountTest, NewAmount) {
  struct Case {
    double coins;
    std::uint64_t teph;
  };
  // Negative zero passes because -0.0 < 0 is false. The last case gives 1.8e19, above the signed
  // 64-bit maximum but below 2^64 (about 1.845e19), so it needs an unsigned conversion.
  const Case cases[] = {
      {0, 0},
      {-0.0, 0},
      {0.00000001, 1},
      {0.000000025, 3},  // 2.5 rounds half away from zero
      {0.000000015, 1},  // the product is just below 1.5
      {1, 100000000},
      {21e6, 2100000000000000},
      {1.8e11, 18000000000000000000ull},
  };
  for (const auto& c : cases) {
    auto amount = NewAmount(c.coins);
    ASSERT_TRUE(amount) << c.coins;
    EXPECT_EQ(amount->Teph(), c.teph) << c.coins;
  }
}

TEST(AmountTest, NewAmountRejectsWhatHasNoCount) {
  // The largest double overflows to infinity when multiplied by 1e8, after the check for infinite
  // input, so the upper bound in the rounding step has to catch it.
  const double cases[] = {
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      -1,
      -0.00000001,
      1.9e11,  // 1.9e19 Teph does not fit 64 bits
      std::numeric_limits<double>::max(),
  };
  for (double coins : cases) {
    auto amount = NewAmount(coins);
    ASSERT_FALSE(amount) << coins;
    EXPECT_EQ(amount.error().Message(), "invalid velta amount") << coins;
  }
}

TEST(AmountTest, UnitNames) {
  EXPECT_EQ(AmountMegaQEL.String(), "MQEL");
  EXPECT_EQ(AmountKiloQEL.String(), "kQEL");
  EXPECT_EQ(AmountQEL.String(), "QEL");
  EXPECT_EQ(AmountMilliQEL.String(), "mQEL");
  EXPECT_EQ(AmountMicroQEL.String(), "\xce\xbcQEL");
  EXPECT_EQ(AmountTeph.String(), "Teph");
  EXPECT_EQ(AmountUnit(-2).String(), "1e-2 QEL");
  EXPECT_EQ(AmountUnit(9).String(), "1e9 QEL");
}

TEST(AmountTest, Format) {
  struct Case {
    std::uint64_t teph;
    AmountUnit unit;
    const char* want;
  };
  // The largest count prints one higher because the nearest double is 2^64. For exponent -9, 123
  // is divided by 10^-1 to give 1230, and being one digit finer than Teph adds one decimal:
  // "1230.0".
  const Case cases[] = {
      {150000000, AmountQEL, "1.5 QEL"},
      {100000000, AmountQEL, "1 QEL"},
      {1, AmountQEL, "0.00000001 QEL"},
      {0, AmountQEL, "0 QEL"},
      {5, AmountTeph, "5 Teph"},
      {123456789, AmountMilliQEL, "1234.56789 mQEL"},
      {100000000, AmountMegaQEL, "0.000001 MQEL"},
      {2100000000000000, AmountQEL, "21000000 QEL"},
      {18446744073709551615ull, AmountTeph, "18446744073709551616 Teph"},
      {123, AmountUnit(-9), "1230.0 1e-9 QEL"},
      {7, AmountUnit(-10), "700.00 1e-10 QEL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Amount(c.teph).Format(c.unit), c.want);
  EXPECT_EQ(Amount(150000000).String(), "1.5 QEL");
}

TEST(AmountTest, ToUnit) {
  EXPECT_EQ(Amount(150000000).ToQEL(), 1.5);
  EXPECT_EQ(Amount(5).ToUnit(AmountTeph), 5.0);
  // Exponent 3 lies 11 powers of ten above Teph, so this is 1500 / 1e11.
  EXPECT_EQ(Amount(1500).ToUnit(AmountKiloQEL), 1.5e-8);
}

TEST(AmountTest, MulF64) {
  EXPECT_EQ(Amount(100).MulF64(1.5)->Teph(), 150u);
  EXPECT_EQ(Amount(5).MulF64(0.5)->Teph(), 3u);  // 2.5 rounds up
  EXPECT_EQ(Amount(5).MulF64(0)->Teph(), 0u);
  // The products are -100, not a number, and 1e302, one for each way the rounding step refuses a
  // value.
  for (double factor : {-1.0, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    auto product = Amount(100).MulF64(factor);
    ASSERT_FALSE(product) << factor;
    EXPECT_EQ(product.error().Message(), "invalid velta amount");
  }
}

}  // namespace
}  // namespace util
