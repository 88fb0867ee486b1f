/*
 * Checks BigInt against known numbers and checks the limb-level byte export against BytesBE. The
 * values are chosen around the places where results change shape: zero, negative numbers, leading
 * zero bytes and the 64-bit limb boundary.
 */
#include "util/bigint/bigint.h"

#include <gtest/gtest.h>

#include "util/errors/errors.h"

namespace util::bigint {
namespace {

TEST(BigIntTest, BytesRoundTrip) {
  EXPECT_TRUE(BigInt(0).BytesBE().empty());
  EXPECT_EQ(BigInt(256).BytesBE(), (std::vector<std::uint8_t>{0x01, 0x00}));
  // The leading zero bytes do not change the number, and the export below gives it back without
  // them.
  std::vector<std::uint8_t> be{0x00, 0x00, 0x12, 0x34};
  EXPECT_EQ(BigInt::FromBytesBE(be), BigInt(0x1234));
  EXPECT_EQ(BigInt::FromBytesBE(be).BytesBE(), (std::vector<std::uint8_t>{0x12, 0x34}));
  std::vector<std::uint8_t> le{0x34, 0x12, 0x00};
  EXPECT_EQ(BigInt::FromBytesLE(le), BigInt(0x1234));
  std::array<std::uint8_t, 4> out{};
  BigInt(0x1234).FillBytesLE(out);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x34, 0x12, 0, 0}));
}

// The limb-level copy gives exactly the library's export, at every length
// around the limb boundaries, and for negative values their magnitude.
TEST(BigIntTest, CopyBytesBEMatchesBytesBE) {
  std::vector<BigInt> values = {BigInt(0),
                                BigInt(1),
                                BigInt(0xff),
                                BigInt(0x100),
                                BigInt(~std::uint64_t{0}),
                                BigInt::FromInt64(-0x1234)};
  // Each width gives a lone top bit, a run of ones just below it, and a mixed pattern. At 64 the
  // first needs nine bytes in two limbs, and the second fills exactly eight bytes in one.
  for (std::uint64_t bits : {63u, 64u, 65u, 127u, 128u, 129u, 200u, 255u, 256u, 1000u}) {
    values.push_back(BigInt(1) << bits);
    values.push_back((BigInt(1) << bits) - BigInt(1));
    values.push_back((BigInt(0xa5) << bits) + BigInt(0x5a5a));
  }
  for (const auto& v : values) {
    SCOPED_TRACE(v.ToString(16));
    const auto want = v.BytesBE();
    EXPECT_EQ(v.ByteLenBE(), want.size());
    // The spare 0xee bytes show that the number goes to the front of the buffer and that the byte
    // after it is left alone.
    std::vector<std::uint8_t> out(want.size() + 3, 0xee);
    ASSERT_EQ(v.CopyBytesBE(out), want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(want.size())),
              want);
    EXPECT_EQ(out[want.size()], 0xee);
  }
}

TEST(BigIntTest, ArithmeticAndOrder) {
  // 2^256 has its only set bit at index 256, hence 257 bits and a 1 followed by 64 hex zeros.
  BigInt two256 = BigInt(1) << 256;
  EXPECT_EQ(two256.BitLen(), 257u);
  EXPECT_EQ(two256.ToString(16), "1" + std::string(64, '0'));
  EXPECT_EQ((two256 - BigInt(1)).BitLen(), 256u);
  EXPECT_EQ(two256 / (two256 >> 1), BigInt(2));
  EXPECT_EQ(BigInt(7) % BigInt(3), BigInt(1));
  EXPECT_LT(BigInt::FromInt64(-5), BigInt(0));
  // -2.5 rounds down to -3; truncating division would give -2.
  EXPECT_EQ((BigInt::FromInt64(-5) >> 1), BigInt::FromInt64(-3));
  EXPECT_EQ(BigInt::FromInt64(-5).Sign(), -1);
  EXPECT_TRUE(BigInt(~0ULL).FitsUint64());
  EXPECT_FALSE((BigInt(~0ULL) + BigInt(1)).FitsUint64());
  EXPECT_EQ(BigInt(~0ULL).Uint64(), ~0ULL);
  // The result is cast to void because only the exception matters, which the zero check raises
  // before GMP is called.
  EXPECT_THROW((void)(BigInt(1) / BigInt(0)), util::errors::FatalError);
}

TEST(BigIntTest, Strings) {
  auto v = BigInt::FromString(
      "115792089237316195423570985008687907853269984665640564039457584007913129639936");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, BigInt(1) << 256);
  EXPECT_EQ(BigInt::FromString("-12")->ToString(), "-12");
  EXPECT_FALSE(BigInt::FromString("").has_value());
  EXPECT_FALSE(BigInt::FromString("12a").has_value());
  // mpz_set_str would accept the space, so this tests the separate white space check.
  EXPECT_FALSE(BigInt::FromString(" 12").has_value());
  EXPECT_EQ(BigInt(0).ToString(), "0");
}

TEST(BigIntTest, CopiesAreIndependent) {
  BigInt a(5);
  BigInt b = a;
  // If the copy shared limbs with a, this addition would change a as well.
  b += BigInt(1);
  EXPECT_EQ(a, BigInt(5));
  BigInt c = std::move(b);
  EXPECT_EQ(c, BigInt(6));
  a = c;
  EXPECT_EQ(a, BigInt(6));
}

TEST(BigIntTest, InPlaceForms) {
  // Starting below zero shows that SetUint64 replaces the sign along with the value.
  BigInt v = BigInt::FromInt64(-7);
  v.SetUint64(0x80);
  EXPECT_EQ(v, BigInt(0x80));
  v <<= 200;
  // 0x80 is 2^7, and 7 + 200 is 207.
  EXPECT_EQ(v, BigInt(1) << 207);
  v >>= 207;
  EXPECT_EQ(v, BigInt(1));
  v.Negate();
  EXPECT_EQ(v, BigInt::FromInt64(-1));
  v >>= 3;  // floor, like operator>>
  EXPECT_EQ(v, BigInt::FromInt64(-1));
  BigInt zero;
  // Zero has no negative form, so its sign must stay 0.
  zero.Negate();
  EXPECT_EQ(zero.Sign(), 0);
}

}  // namespace
}  // namespace util::bigint
