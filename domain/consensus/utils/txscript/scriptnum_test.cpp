/*
 * Checks the script number codec in both directions against fixed hex strings, then the decoder's
 * refusals and the 32-bit clamp. The expected hex sits between the two directions, so an encoder
 * and a decoder that share the same mistake still fail.
 */
#include "domain/consensus/utils/txscript/scriptnum.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/txscript/error.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {
namespace {

TEST(ScriptNumTest, EncodeAndDecode) {
  struct row {
    scriptNum n;
    const char* hex;
  } rows[] = {
      {0, ""},
      {1, "01"},
      {-1, "81"},
      {127, "7f"},
      {-127, "ff"},
      {128, "8000"},
      {-128, "8080"},
      {255, "ff00"},
      {256, "0001"},
      {-256, "0081"},
      {32767, "ff7f"},
      {32768, "008000"},
      {2147483647, "ffffff7f"},
      {-2147483647, "ffffffff"},
      {2147483648LL, "0000008000"},
      {-2147483648LL, "0000008080"},
      {4294967294LL, "feffffff00"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(util::hex::Encode(Bytes(r.n)), r.hex) << r.n;
    const auto bytes = util::hex::Decode(r.hex).value();
    auto back = makeScriptNum(bytes, 8);
    ASSERT_TRUE(back.has_value()) << r.hex;
    EXPECT_EQ(*back, r.n);
    // 2147483648 needs five bytes (0000008000) because its fourth byte uses bit 7, so such rows
    // decode only under the limit of 8.
    if (bytes.size() <= 4) {
      EXPECT_EQ(makeScriptNum(bytes, defaultScriptNumLen).value(), r.n);
    }
  }
  // The extremes of 64 bits encode without overflow.
  EXPECT_EQ(Bytes(INT64_MIN).size(), 9u);
  // The top byte 7f leaves bit 7 free for the sign, so eight bytes are enough. INT64_MIN has 80 as
  // its top magnitude byte and needs a ninth.
  EXPECT_EQ(util::hex::Encode(Bytes(INT64_MAX)), "ffffffffffffff7f");
}

TEST(ScriptNumTest, RejectsLongAndNonMinimal) {
  struct row {
    const char* hex;
    ErrorCode code;
  } rows[] = {
      {"00", ErrMinimalData},   {"80", ErrMinimalData},     {"0100", ErrMinimalData},
      {"7f80", ErrMinimalData}, {"000000", ErrMinimalData}, {"0102030405", ErrNumberTooBig},
  };
  // 7f80 fails because 7f leaves bit 7 free: -127 must be written ff. 0102030405 is minimal and
  // fails on length alone.
  for (const auto& r : rows) {
    auto got = makeScriptNum(util::hex::Decode(r.hex).value(), defaultScriptNumLen);
    ASSERT_FALSE(got.has_value()) << r.hex;
    EXPECT_TRUE(IsErrorCode(got.error(), r.code)) << r.hex << ": " << got.error().Message();
  }
  // ff80 is -255: ff already uses bit 7, so the extra sign byte is needed.
  for (const char* ok : {"ff00", "ff80", "8000", "", "01"}) {
    EXPECT_TRUE(checkMinimalDataEncoding(util::hex::Decode(ok).value()).has_value()) << ok;
  }
}

TEST(ScriptNumTest, Int32Clamps) {
  EXPECT_EQ(Int32(5), 5);
  // A plain cast to 32 bits would turn 4294967294 into -2.
  EXPECT_EQ(Int32(4294967294LL), maxInt32);
  EXPECT_EQ(Int32(-4294967294LL), minInt32);
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
