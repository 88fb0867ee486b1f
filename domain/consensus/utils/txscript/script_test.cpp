/*
 * Checks the script parser and the static tests built on it with hand-made byte strings; no script
 * is executed here. The parse table fixes the error text, the error code and how many opcodes
 * survive a failure. The counting table then relies on that surviving prefix, and the last test
 * covers the exact shape of pay-to-script-hash and the unspendable rule.
 */
#include "domain/consensus/utils/txscript/script.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/txscript/error.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT

TEST(ScriptTest, Parse) {
  struct row {
    std::string hex;
    std::string err;  // empty: parses
    // For 51ac0201 two one-byte opcodes are kept before the cut OP_DATA_2. The last row is 0x4b =
    // 75 followed by 150 hex digits, exactly the 75 bytes it asks for.
    size_t count;     // opcodes parsed (before the error, if any)
  } rows[] = {
      {"", "", 0},
      {"4c", "opcode OP_PUSHDATA1 requires 1 bytes, but script only has 0 remaining", 0},
      {"4c0501", "opcode OP_PUSHDATA1 pushes 5 bytes, but script only has 1 remaining", 0},
      {"0201", "opcode OP_DATA_2 requires 3 bytes, but script only has 2 remaining", 0},
      {"4d00", "opcode OP_PUSHDATA2 requires 2 bytes, but script only has 1 remaining", 0},
      {"4e000000", "opcode OP_PUSHDATA4 requires 4 bytes, but script only has 3 remaining", 0},
      {"4effffffff00",
       "opcode OP_PUSHDATA4 pushes 4294967295 bytes, but script only has 1 remaining", 0},
      {"51ac0201", "opcode OP_DATA_2 requires 3 bytes, but script only has 2 remaining", 2},
      {"4d0000", "", 1},
      {"ffa6fa00", "", 4},
      {"4b" + std::string(150, 'a'), "", 1},
  };
  for (const auto& r : rows) {
    // Held in a variable because the parsed opcodes view these bytes.
    const auto bytes = util::hex::Decode(r.hex).value();
    std::vector<parsedOpcode> pops;
    auto res = parseScriptTemplate(bytes, opcodeArray(), pops);
    if (r.err.empty()) {
      EXPECT_TRUE(res.has_value()) << r.hex;
    } else {
      ASSERT_FALSE(res.has_value()) << r.hex;
      EXPECT_EQ(res.error().Message(), r.err);
      EXPECT_TRUE(IsErrorCode(res.error(), ErrMalformedPush));
    }
    EXPECT_EQ(pops.size(), r.count) << r.hex;
  }
  // The decoded bytes are a temporary, gone after this statement. What is read below is the table
  // entry and the size of an empty view.
  auto pops = parseScript(util::hex::Decode("4d0000").value()).value();
  EXPECT_EQ(pops[0].op->value, OpPushData2);
  EXPECT_TRUE(pops[0].data.empty());
}

// A push of 33 bytes: the opcode and 32 equal key bytes.
ByteString key32(std::uint8_t b) { return Cat({{OpData32}, Repeat(b, 32)}); }
// The first Op2 is the number of signatures, the second the number of keys. Counting reads the
// second, directly before the check.
const ByteString kMultiSig = Cat({{Op2}, key32(1), key32(2), {Op2, OpCheckMultiSig}});

// The hash matches no particular redeem script, which is enough because counting never compares
// hashes.
model::externalapi::ScriptPublicKey p2sh() {
  return {Cat({{OpBlake3, OpData32}, Repeat(9, 32), {OpEqual}}), 0};
}

TEST(ScriptTest, SigOpCounts) {
  // kMultiSig is 1 + 33 + 33 + 2 = 69 bytes, so a direct push would do. The longer OpPushData1
  // form shows that parsing accepts pushes that are not minimal.
  const ByteString redeemPush =
      Cat({{OpPushData1, static_cast<std::uint8_t>(kMultiSig.size())}, kMultiSig});
  struct row {
    const char* name;
    ByteString sig;
    model::externalapi::ScriptPublicKey pk;
    bool isP2SH;
    // For every sig op the sum is three single checks plus 16 from Op16, so 19. The cut script
    // still counts the two checks before its truncated push, and branches or an earlier OpReturn
    // change nothing.
    int want;
  } rows[] = {
      {"2-of-2", {}, {kMultiSig, 0}, true, 2},
      {"OP_0 before multisig", {}, {Cat({{Op0}, {OpCheckMultiSig}}), 0}, true, 20},
      {"multisig first", {}, {{OpCheckMultiSigVerify}}, true, 20},
      {"every sig op",
       {},
       {{OpCheckSig, OpCheckSigVerify, OpCheckSigECDSA, Op16, OpCheckMultiSigECDSA}},
       false,
       19},
      {"in branches and after return", {}, {{OpReturn, OpIf, OpCheckSig, OpEndIf}}, false, 1},
      {"cut inside a push", {}, {{OpCheckSig, OpCheckSig, OpData5, 1}}, false, 2},
      {"p2sh redeem", Cat({{Op0}, redeemPush}), p2sh(), true, 2},
      {"p2sh not asked", Cat({{Op0}, redeemPush}), p2sh(), false, 0},
      {"p2sh empty sig script", {}, p2sh(), true, 0},
      {"p2sh sig script not push only", Cat({{OpNop}, redeemPush}), p2sh(), true, 0},
      {"p2sh sig script malformed", {OpData2, 1}, p2sh(), true, 0},
      {"p2sh empty redeem", {Op0}, p2sh(), true, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(GetPreciseSigOpCount(r.sig, r.pk, r.isP2SH), r.want) << r.name;
  }
  // Without precise the preceding Op2 is ignored, so the script that counted 2 above now counts
  // 20.
  auto pops = parseScript(kMultiSig).value();
  EXPECT_EQ(getSigOpCount(pops, false), 20);
}

TEST(ScriptTest, PayToScriptHashAndUnspendable) {
  EXPECT_TRUE(IsPayToScriptHash(p2sh()));
  auto versioned = p2sh();
  versioned.Version = 5;
  EXPECT_TRUE(IsPayToScriptHash(versioned));
  auto longer = p2sh();
  longer.Script.push_back(OpNop);
  EXPECT_FALSE(IsPayToScriptHash(longer));
  // The same 32 bytes pushed through OpPushData1 still make three opcodes, but the middle one is
  // not OpData32.
  auto viaPushData = model::externalapi::ScriptPublicKey{
      Cat({{OpBlake3, OpPushData1, 32}, Repeat(9, 32), {OpEqual}}), 0};
  EXPECT_FALSE(IsPayToScriptHash(viaPushData));

  EXPECT_FALSE(IsUnspendable({}));
  EXPECT_TRUE(IsUnspendable(ByteString{OpReturn, Op1, Op2}));
  // OpData2 has only one byte after it, so this is unspendable through the parse failure and not
  // through OpReturn.
  EXPECT_TRUE(IsUnspendable(ByteString{Op1, OpData2, 1}));
  EXPECT_FALSE(IsUnspendable(ByteString{Op1, OpReturn}));
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
