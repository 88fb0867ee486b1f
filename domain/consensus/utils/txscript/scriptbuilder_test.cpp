#include "domain/consensus/utils/txscript/scriptbuilder.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT

TEST(ScriptBuilderTest, CanonicalPushes) {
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
  b.AddOp(OpNop);
  EXPECT_EQ(b.Script().value().size(), 10000u);
  b.AddOp(OpNop);
  auto err = b.Script();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "adding an opcode would exceed the maximum allowed canonical script length of 10000");
  ASSERT_NE(err.error().As<ErrScriptNotCanonical>(), nullptr);
  EXPECT_EQ(b.PartialScript().size(), 10000u);

  ScriptBuilder big;
  big.AddData(Repeat(1, 521)).AddOp(OpNop).AddData(ByteString{1});
  EXPECT_EQ(big.Script().error().Message(),
            "adding a data element of 521 bytes would exceed the maximum allowed script element "
            "size of 520");
  EXPECT_TRUE(big.PartialScript().empty());

  ScriptBuilder full;
  for (int i = 0; i < 9990; ++i) full.AddOp(OpNop);
  full.AddData(Repeat(1, 10));
  EXPECT_EQ(full.Script().error().Message(),
            "adding 11 bytes of data would exceed the maximum allowed canonical script length of "
            "10000");
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
