/*
 * Checks the builder's bytes against written-out scripts, its limits at the exact edge, and its
 * numbers against the engine's own encoding. Some scripts are also run, so a push has to be
 * accepted by the engine as well as look right. The limit tests read Script for the first error
 * and PartialScript for what was written before it, which together show that a failed append adds
 * nothing and that later calls do not replace the error.
 */
#include "domain/consensus/utils/txscript/scriptbuilder.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptnum.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT

TEST(ScriptBuilderTest, CanonicalPushes) {
  // The rows sit on both sides of each change of form. 0x11 is 17, the first value past Op16, and
  // so needs a data byte. 75 bytes is the last direct push, 255 the last with a one-byte length,
  // and 520 the longest element allowed. Two zero bytes are ordinary data, unlike a single one.
  struct row {
    ByteString data;
    ByteString prefix;  // the script is prefix + data, or prefix alone for the special forms
    bool dataFollows;
  } rows[] = {
      {{}, {Op0}, false},
      {{0x00}, {Op0}, false},
      {{0x01}, {Op1}, false},
      {{0x10}, {Op16}, false},
      {{0x81}, {Op1Negate}, false},
      {{0x11}, {OpData1}, true},
      {{0x00, 0x00}, {OpData2}, true},
      {Repeat(7, 75), {OpData75}, true},
      {Repeat(7, 76), {OpPushData1, 76}, true},
      {Repeat(7, 255), {OpPushData1, 255}, true},
      {Repeat(7, 256), {OpPushData2, 0x00, 0x01}, true},
      {Repeat(7, 520), {OpPushData2, 0x08, 0x02}, true},
  };
  for (const auto& r : rows) {
    auto got = NewScriptBuilder().AddData(r.data).Script();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r.dataFollows ? Cat({r.prefix, r.data}) : r.prefix) << r.data.size();
    // What the builder writes always passes the engine's minimal-push rule.
    EXPECT_EQ(Describe(RunScripts(*got, {OpDrop, Op1})), "ok");
  }
}

TEST(ScriptBuilderTest, Limits) {
  ScriptBuilder b;
  for (int i = 0; i < 9999; ++i) b.AddOp(OpNop);
  // The 10000th byte is still allowed, as the limit is inclusive; the next opcode is the one
  // refused.
  b.AddOp(OpNop);
  EXPECT_EQ(b.Script().value().size(), 10000u);
  b.AddOp(OpNop);
  auto err = b.Script();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "adding an opcode would exceed the maximum allowed canonical script length of 10000");
  ASSERT_NE(err.error().As<ErrScriptNotCanonical>(), nullptr);
  // The refused opcode left no byte behind.
  EXPECT_EQ(b.PartialScript().size(), 10000u);

  ScriptBuilder big;
  // The push would take 524 bytes, well within the script limit, so the element limit is what
  // fails. The two later calls would succeed on a fresh builder but must now do nothing.
  big.AddData(Repeat(1, 521)).AddOp(OpNop).AddData(ByteString{1});
  EXPECT_EQ(big.Script().error().Message(),
            "adding a data element of 521 bytes would exceed the maximum allowed script element "
            "size of 520");
  EXPECT_TRUE(big.PartialScript().empty());

  ScriptBuilder full;
  for (int i = 0; i < 9990; ++i) full.AddOp(OpNop);
  // Ten bytes need an opcode too, so 9990 + 11 = 10001 is one over. The message therefore says 11,
  // not 10.
  full.AddData(Repeat(1, 10));
  EXPECT_EQ(full.Script().error().Message(),
            "adding 11 bytes of data would exceed the maximum allowed canonical script length of "
            "10000");
}

TEST(ScriptBuilderTest, AddInt64PushesMinimalNumbers) {
  // 127 fits in seven bits and stays one byte, while 128 sets the top bit and needs a zero byte
  // after it. For -256 the magnitude bytes are 00 01, and the free top bit of the last one takes
  // the sign, giving 00 81.
  const struct {
    std::int64_t value;
    ByteString script;
  } rows[] = {
      {0, {0x00}},
      {-1, {0x4f}},
      {1, {0x51}},
      {16, {0x60}},
      {17, {0x01, 0x11}},
      {127, {0x01, 0x7f}},
      {128, {0x02, 0x80, 0x00}},
      {-128, {0x02, 0x80, 0x80}},
      {-2, {0x01, 0x82}},
      {256, {0x02, 0x00, 0x01}},
      {-256, {0x02, 0x00, 0x81}},
      {INT64_MAX, {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {-INT64_MAX, {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      // The magnitude 2^63 uses the top bit of its eighth byte, so the sign
      // takes a ninth.
      {INT64_MIN, {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80}},
  };
  for (const auto& r : rows) {
    auto got = NewScriptBuilder().AddInt64(r.value).Script();
    ASSERT_TRUE(got.has_value()) << r.value;
    // Compared as hex so that a mismatch prints readable scripts.
    EXPECT_EQ(util::hex::Encode(*got), util::hex::Encode(r.script)) << r.value;
  }
}

TEST(ScriptBuilderTest, AddInt64AgreesWithTheEngineNumbers) {
  // Every push the engine can read back as a 4-byte number must read as the
  // value pushed: push it, push the engine's own encoding, compare.
  for (std::int64_t v = -70000; v <= 70000; v += 7) {
    // The loop runs over multiples of 7, which include 0, 7 and 14 from the short forms and cross
    // the steps from one to two and from two to three bytes on both sides of zero.
    auto pushed = NewScriptBuilder().AddInt64(v).Script();
    ASSERT_TRUE(pushed.has_value());
    const ByteString own = Bytes(v);
    auto expected = NewScriptBuilder().AddData(own).Script();
    ASSERT_TRUE(expected.has_value());
    // Values with an opcode of their own are left out of the byte comparison; the run below still
    // checks that they read as the same number.
    if (v < -1 || v > 16) {
      ASSERT_EQ(*pushed, *expected) << v;
    }
    // OpNumEqual compares the two pushes as numbers, so the result is ok only if both read alike.
    const ByteString script = Cat({*pushed, *expected, {OpNumEqual}});
    ASSERT_EQ(Describe(RunScripts({}, script)), "ok") << v;
  }
}

TEST(ScriptBuilderTest, AddInt64AtTheLengthLimitAndAfterAFailure) {
  ScriptBuilder full;
  for (int i = 0; i < 10000; ++i) full.AddOp(OpNop);
  // 5 needs a single byte, so the refusal comes from AddInt64's own check, as the words about an
  // integer in the message show.
  full.AddInt64(5);
  auto err = full.Script();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "adding an integer would exceed the maximum allow canonical script length of 10000");
  ASSERT_NE(err.error().As<ErrScriptNotCanonical>(), nullptr);
  EXPECT_EQ(full.PartialScript().size(), 10000u);

  // One byte below the limit the single-byte forms still fit.
  ScriptBuilder nearly;
  for (int i = 0; i < 9999; ++i) nearly.AddOp(OpNop);
  // 9999 + 1 reaches the limit exactly.
  nearly.AddInt64(3);
  ASSERT_TRUE(nearly.Script().has_value());
  EXPECT_EQ(nearly.PartialScript().back(), Op3);

  ScriptBuilder failed;
  failed.AddData(Repeat(1, 521));
  // 1 would take the short form and 1000 the path through AddData; after the earlier error neither
  // may write a byte or change the message.
  failed.AddInt64(1).AddInt64(1000);
  EXPECT_TRUE(failed.PartialScript().empty());
  EXPECT_EQ(failed.Script().error().Message(),
            "adding a data element of 521 bytes would exceed the maximum allowed script element "
            "size of 520");
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
