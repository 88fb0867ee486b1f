#include "util/difficulty/difficulty.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace util::difficulty {
namespace {

using namespace std::chrono_literals;

BigInt hex(const char* text) {
  bool negative = text[0] == '-';
  BigInt v = *BigInt::FromString(text + (negative ? 1 : 0), 16);
  return negative ? -v : v;
}

// The target whose estimated hash rate with one-second blocks is `rate`.
BigInt targetForRate(const BigInt& rate) { return (BigInt(1) << 256) / rate; }

TEST(DifficultyTest, Vectors) {
  struct Decode {
    std::uint32_t compact;
    BigInt value;
    std::uint32_t reencoded;
  };
  const Decode decodes[] = {
      {0x1d00ffff, BigInt(0xffff) << 208, 0x1d00ffff},
      {0x207fffff, BigInt(0x7fffff) << 232, 0x207fffff},
      {0x01123456, BigInt(0x12), 0x01120000},
      {0x02123456, BigInt(0x1234), 0x02123400},
      {0x01003456, BigInt(0), 0},
      {0x04923456, hex("-12345600"), 0x04923456},
      // A set sign bit over a zero mantissa is plain zero.
      {0x01803456, BigInt(0), 0},
      {0x04800000, BigInt(0), 0},
      {0x00000000, BigInt(0), 0},
  };
  BigInt reused = BigInt::FromInt64(-99);
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(CompactToBig(c.compact), c.value);
    CompactToBigWithDestination(c.compact, reused);
    EXPECT_EQ(reused, c.value);
    EXPECT_EQ(BigToCompact(c.value), c.reencoded);
  }

  struct Encode {
    BigInt value;
    std::uint32_t compact;
  };
  const Encode encodes[] = {
      {BigInt(0x80), 0x02008000}, {BigInt(0x800000), 0x04008000}, {BigInt(0x12345), 0x03012345},
      {BigInt(1), 0x01010000},    {hex("-80"), 0x02808000},       {(BigInt(1) << 255), 0x21008000},
  };
  for (const auto& c : encodes) {
    SCOPED_TRACE(c.value.ToString(16));
    BigInt before = c.value;
    EXPECT_EQ(BigToCompact(c.value), c.compact);
    EXPECT_EQ(c.value, before);  // the argument is not changed
  }

  struct Work {
    std::uint32_t bits;
    BigInt work;
  };
  const Work works[] = {
      {0x207fffff, BigInt(2)}, {0x1d00ffff, (BigInt(1) << 32) + (BigInt(1) << 16) + BigInt(1)},
      {0x01003456, BigInt(0)},  // decodes to zero
      {0x04923456, BigInt(0)},  // negative
      {0x01803456, BigInt(0)},  // negative zero
  };
  for (const auto& c : works) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(CalcWork(c.bits), c.work);
  }

  struct Rate {
    BigInt target;
    std::chrono::nanoseconds targetTime;
    std::string text;
  };
  const Rate rates[] = {
      {CompactToBig(0x1d00ffff), 1s, "4.29 GH/s"},
      {CompactToBig(0x207fffff), 1s, "2 H/s"},
      {targetForRate(BigInt(12345)), 1s, "12.34 KH/s"},  // cut, not rounded
      {targetForRate(BigInt(999)), 1s, "999 H/s"},
      {targetForRate(BigInt(1000)), 1s, "1.00 KH/s"},
      {targetForRate(*BigInt::FromString("999999999999999999999")), 1s, "999.99 EH/s"},
      {targetForRate(*BigInt::FromString("1000000000000000000000")), 1s,
       "1000000000000000000000 H/s"},
      // Milliseconds are truncated: 1.9 ms counts as 1 ms.
      {CompactToBig(0x207fffff), 1900us, "2.00 KH/s"},
  };
  for (const auto& c : rates) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetHashrateString(c.target, c.targetTime), c.text);
  }
}

// The fixed-limb sum agrees with big integers on every target it takes,
// including the largest shifts and carries across every limb, and refuses
// the negative ones and those above an exponent of 32.
TEST(DifficultyTest, TargetSumAgreesWithBigIntegers) {
  std::vector<std::uint32_t> bits = {
      0x207fffff, 0x1d00ffff, 0x01123456, 0x02123456, 0x03123456, 0x01003456, 0x00000000,
      0x01803456, 0x04800000, 0x037fffff, 0x047fffff, 0x0b7fffff, 0x0c7fffff, 0x137fffff,
      0x147fffff, 0x1b7fffff, 0x1c7fffff, 0x1f7fffff, 0x207fffff, 0x20000001, 0x04000001,
  };
  std::mt19937_64 rng(256);
  for (int i = 0; i < 2000; ++i) {
    const auto exponent = static_cast<std::uint32_t>(rng() % 33);
    bits.push_back((exponent << 24) | static_cast<std::uint32_t>(rng() & 0x007fffff));
  }
  TargetSum sum;
  BigInt expected;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t b : bits) {
      ASSERT_TRUE(sum.Add(b)) << std::hex << b;
      expected += CompactToBig(b);
    }
    ASSERT_EQ(sum.Value(), expected);
  }
  // Many of the largest targets carry through every limb.
  TargetSum big;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(big.Add(0x207fffff));
  EXPECT_EQ(big.Value(), CompactToBig(0x207fffff) * BigInt(5000));

  const std::uint32_t refused[] = {0x04923456, 0x20ffffff, 0x21000001, 0x22123456, 0xff7fffff};
  for (std::uint32_t b : refused) {
    TargetSum t;
    ASSERT_TRUE(t.Add(0x1d00ffff));
    EXPECT_FALSE(t.Add(b)) << std::hex << b;
    EXPECT_EQ(t.Value(), CompactToBig(0x1d00ffff)) << std::hex << b;
  }
  // A sign bit over a mantissa that shifts out to zero is plain zero.
  TargetSum zero;
  EXPECT_TRUE(zero.Add(0x01803456));
  EXPECT_TRUE(zero.Value().IsZero());
}

TEST(DifficultyTest, HashrateWithoutDivisorSaturates) {
  const std::string maxRate = (BigInt(1) << 256).ToString() + " H/s";
  // target * ms / 1000 == 0: a target below 1000 with 1 ms blocks, a block
  // time under one millisecond, a zero target.
  EXPECT_EQ(GetHashrateString(BigInt(999), 1ms), maxRate);
  EXPECT_EQ(GetHashrateString(CompactToBig(0x1d00ffff), 500us), maxRate);
  EXPECT_EQ(GetHashrateString(BigInt(0), 1s), maxRate);
  EXPECT_EQ(GetHashrateString(CompactToBig(0x04923456), 1s), maxRate);
  // Just enough to divide by.
  EXPECT_EQ(GetHashrateString(BigInt(1000), 1ms), maxRate);
  EXPECT_EQ(GetHashrateString(BigInt(2000), 1ms), (BigInt(1) << 255).ToString() + " H/s");
}

}  // namespace
}  // namespace util::difficulty
