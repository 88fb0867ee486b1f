/*
 * Checks the opcode table, the printed form of parsed opcodes and the behaviour of the opcodes as
 * a whole engine runs them. Most tests are tables of scripts handed to runCases, which runs a
 * signature script and a public key script and compares the outcome, as text, with the expected
 * one. The lock-time tests go through withTx instead, because they depend on fields of the
 * spending transaction. Error texts are compared in full, so rewording a message in the engine or
 * in a handler breaks the rows that quote it.
 */
#include "domain/consensus/utils/txscript/opcode.h"

#include <gtest/gtest.h>

#include <set>

#include "domain/consensus/utils/txscript/script.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT

// For literals known to be valid hex: the result is unwrapped without a look at the error.
ByteString hexBytes(const char* h) { return util::hex::Decode(h).value(); }

// Ties the three ways of naming an opcode together: its position in the table, its value field and
// its entry in the name map. The rows then pin names and lengths at the edges of each group, where
// a shifted entry would show.
TEST(OpcodeTest, TableNamesAndLengths) {
  const auto& table = opcodeArray();
  for (size_t i = 0; i < table.size(); ++i) {
    // The table is indexed directly by the opcode byte, as table[r.value] does below, so an entry
    // out of place would give a byte the wrong meaning.
    EXPECT_EQ(table[i].value, i);
    EXPECT_EQ(OpcodeByName().at(table[i].name), i) << table[i].name;
  }
  struct row {
    std::uint8_t value;
    const char* name;
    // A positive length counts the opcode byte and its data, so OP_DATA_75 has 76. A negative one
    // gives the size of the length field that follows: OP_PUSHDATA2 has -2 and reads two bytes.
    int length;
  } rows[] = {
      {0x00, "OP_0", 1},
      {0x01, "OP_DATA_1", 2},
      {0x4b, "OP_DATA_75", 76},
      {0x4c, "OP_PUSHDATA1", -1},
      {0x4d, "OP_PUSHDATA2", -2},
      {0x4e, "OP_PUSHDATA4", -4},
      {0x4f, "OP_1NEGATE", 1},
      {0x50, "OP_RESERVED", 1},
      {0x51, "OP_1", 1},
      {0x60, "OP_16", 1},
      {0x61, "OP_NOP", 1},
      {0x6a, "OP_RETURN", 1},
      {0x82, "OP_SIZE", 1},
      {0x89, "OP_RESERVED1", 1},
      {0xa5, "OP_WITHIN", 1},
      {0xa6, "OP_UNKNOWN166", 1},
      {0xa7, "OP_UNKNOWN167", 1},
      {0xa8, "OP_SHA256", 1},
      {0xa9, "OP_CHECKMULTISIGECDSA", 1},
      {0xaa, "OP_BLAKE3", 1},
      {0xab, "OP_CHECKSIGECDSA", 1},
      {0xac, "OP_CHECKSIG", 1},
      {0xad, "OP_CHECKSIGVERIFY", 1},
      {0xae, "OP_CHECKMULTISIG", 1},
      {0xaf, "OP_CHECKMULTISIGVERIFY", 1},
      {0xb0, "OP_CHECKLOCKTIMEVERIFY", 1},
      {0xb1, "OP_CHECKSEQUENCEVERIFY", 1},
      {0xb2, "OP_UNKNOWN178", 1},
      {0xf9, "OP_UNKNOWN249", 1},
      {0xfa, "OP_SMALLINTEGER", 1},
      {0xfb, "OP_PUBKEYS", 1},
      {0xfc, "OP_UNKNOWN252", 1},
      {0xfd, "OP_PUBKEYHASH", 1},
      {0xfe, "OP_PUBKEY", 1},
      {0xff, "OP_INVALIDOPCODE", 1},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(table[r.value].name, r.name);
    EXPECT_EQ(table[r.value].length, r.length) << r.name;
  }
  EXPECT_EQ(OpcodeByName().at("OP_FALSE"), 0x00);
  EXPECT_EQ(OpcodeByName().at("OP_TRUE"), 0x51);
  // One name for each of the 256 byte values, plus the two aliases OP_FALSE and OP_TRUE.
  EXPECT_EQ(OpcodeByName().size(), 258u);
}

// Exactly the fifteen disabled opcodes lack a handler; a row that lost its
// handler would otherwise fail as disabled instead of running.
TEST(OpcodeTest, OnlyTheDisabledOpcodesLackAHandler) {
  const std::set<std::uint8_t> disabled = {OpCat, OpSubstr, OpLeft, OpRight,  OpInvert,
                                           OpAnd, OpOr,     OpXor,  Op2Mul,   Op2Div,
                                           OpMul, OpDiv,    OpMod,  OpLShift, OpRShift};
  ASSERT_EQ(disabled.size(), 15u);
  for (const auto& op : opcodeArray()) {
    const parsedOpcode pop{&op, {}};
    // Compared in both directions: a disabled opcode that gained a handler fails here just as an
    // enabled one without a handler does.
    EXPECT_EQ(pop.isDisabled(), disabled.count(op.value) == 1) << op.name;
  }
}

// A plain opcode prints its name, and a push adds its data in hex. The PUSHDATA forms also print
// the length, as a number padded to the width of its field: the script bytes 02 00 appear as
// 0x0002. An empty push still prints a bare 0x for its data.
TEST(OpcodeTest, PrintForms) {
  struct row {
    const char* script;
    const char* text;
  } rows[] = {
      {"ac", "OP_CHECKSIG"},
      {"02abcd", "OP_DATA_2 0xabcd"},
      {"4c02abcd", "OP_PUSHDATA1 0x02 0xabcd"},
      {"4d0200abcd", "OP_PUSHDATA2 0x0002 0xabcd"},
      {"4e02000000abcd", "OP_PUSHDATA4 0x00000002 0xabcd"},
      {"4c00", "OP_PUSHDATA1 0x00 0x"},
  };
  for (const auto& r : rows) {
    const auto bytes = hexBytes(r.script);
    auto pops = parseScript(bytes).value();
    // Fatal on purpose in effect: without exactly one parsed opcode, pops[0] below could read past
    // the end.
    ASSERT_EQ(pops.size(), 1u);
    EXPECT_EQ(pops[0].print(), r.text);
  }
}

// Each row is a script public key run after an empty signature script (or
// the given one); "ok" or the failure's code and text.
struct scriptCase {
  const char* name;
  // Runs first, and what it leaves on the stack is the input of pk.
  ByteString sig;
  ByteString pk;
  // Either kOk or the name of the error code, a colon and the full message.
  std::string want;
};

// A failing row does not stop the ones after it, since the check is an EXPECT, and the trace adds
// the row's name to the report.
void runCases(const std::vector<scriptCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(RunScripts(c.sig, c.pk)), c.want);
  }
}

const std::string kOk = "ok";
// The outcome of a script that runs to its end without an error but leaves false on top. A row
// expecting this shows that the opcode itself did not fail.
const std::string kFalse = "ErrEvalFalse: false stack entry at end of script execution";

// OP_RETURN marks the places that must not run, since reaching it would fail the script. In "else
// flips each time" the 1 takes the first branch, the first OP_ELSE turns execution off over
// OP_RETURN and the second turns it on again for the final 1. In "untaken branch pops nothing" the
// inner OP_IF must leave the 1 alone, or no true item would remain.
TEST(OpcodeTest, Conditionals) {
  runCases({
      {"if 0x02",
       {Op2},
       {OpIf, Op1, OpEndIf},
       "ErrMinimalIf: with OP_IF or OP_NOTIF top stack item MUST be an empty byte array or 0x01, "
       "and is instead: 02"},
      {"notif 0x02",
       {Op2},
       {OpNotIf, Op1, OpEndIf},
       "ErrMinimalIf: with OP_IF or OP_NOTIF top stack item MUST be an empty byte array or 0x01, "
       "and is instead: 02"},
      {"if empty takes else", {Op0}, {OpIf, Op0, OpElse, Op1, OpEndIf}, kOk},
      {"if 0x01 takes if", {Op1}, {OpIf, Op1, OpElse, Op0, OpEndIf}, kOk},
      {"notif empty takes if", {Op0}, {OpNotIf, Op1, OpElse, Op0, OpEndIf}, kOk},
      {"nested in untaken branch",
       {Op0},
       {OpIf, OpIf, OpReturn, OpElse, OpReturn, OpEndIf, OpEndIf, Op1},
       kOk},
      {"notif nested in untaken branch",
       {Op0},
       {OpIf, OpNotIf, OpReturn, OpElse, OpReturn, OpEndIf, OpEndIf, Op1},
       kOk},
      {"else flips each time", {Op1}, {OpIf, OpElse, OpReturn, OpElse, Op1, OpEndIf}, kOk},
      {"untaken branch pops nothing", {Op1, Op0}, {OpIf, OpIf, OpEndIf, OpEndIf}, kOk},
      {"else alone",
       {Op1},
       {OpElse},
       "ErrUnbalancedConditional: encountered opcode OP_ELSE with no matching opcode to begin "
       "conditional execution"},
      {"if left open",
       {Op1},
       {OpIf},
       "ErrUnbalancedConditional: end of script reached in conditional execution"},
      {"verify false", {Op0}, {OpVerify}, "ErrVerify: OP_VERIFY failed"},
      {"verify true", {Op1, Op1}, {OpVerify}, kOk},
      {"return in untaken branch", {Op0}, {OpIf, OpReturn, OpEndIf, Op1}, kOk},
  });
}

// Separates rules that hold even in an untaken branch from those that need the opcode to run.
// OP_CAT, OP_VERIF, the operation limit and the element size fail untaken, while OP_VER and an
// unknown opcode are passed over. In the limit row OP_IF is the first operation, so the 201st
// OP_NOP is the 202nd. The push lengths are little-endian: 08 02 is 520 and 09 02 is 521.
TEST(OpcodeTest, DisabledReservedAndInvalid) {
  runCases({
      {"cat untaken",
       {Op0},
       {OpIf, OpCat, OpEndIf, Op1},
       "ErrDisabledOpcode: attempt to execute disabled opcode OP_CAT"},
      {"rshift untaken",
       {Op0},
       {OpIf, OpRShift, OpEndIf, Op1},
       "ErrDisabledOpcode: attempt to execute disabled opcode OP_RSHIFT"},
      {"2mul", {Op1}, {Op2Mul}, "ErrDisabledOpcode: attempt to execute disabled opcode OP_2MUL"},
      {"ver untaken", {Op0}, {OpIf, OpVer, OpEndIf, Op1}, kOk},
      {"unknown200 untaken", {Op0}, {OpIf, OpUnknown200, OpEndIf, Op1}, kOk},
      {"verif untaken",
       {Op0},
       {OpIf, OpVerIf, OpEndIf, Op1},
       "ErrReservedOpcode: attempt to execute reserved opcode OP_VERIF"},
      {"vernotif untaken",
       {Op0},
       {OpIf, OpVerNotIf, OpEndIf, Op1},
       "ErrReservedOpcode: attempt to execute reserved opcode OP_VERNOTIF"},
      {"reserved2",
       {Op1},
       {OpReserved2},
       "ErrReservedOpcode: attempt to execute reserved opcode OP_RESERVED2"},
      {"pubkey",
       {Op1},
       {OpPubKey},
       "ErrReservedOpcode: attempt to execute invalid opcode OP_PUBKEY"},
      {"201 ops", {Op1}, Repeat(OpNop, 201), kOk},
      {"202nd op untaken",
       {Op0},
       Cat({{OpIf}, Repeat(OpNop, 201), {OpEndIf, Op1}}),
       "ErrTooManyOperations: exceeded max operation limit of 201"},
      {"520-byte push", {Op1}, Cat({{OpPushData2, 0x08, 0x02}, Repeat(1, 520), {OpDrop}}), kOk},
      {"521-byte push untaken",
       {Op0},
       Cat({{OpIf, OpPushData2, 0x09, 0x02}, Repeat(1, 521), {OpEndIf, Op1}}),
       "ErrElementTooBig: element size 521 exceeds max allowed size 520"},
  });
}

// A push must use the shortest opcode for its data, in either script, but just when it is
// executed: the untaken row passes. A single zero byte pushed by OP_DATA_1 is allowed, because
// OP_0 pushes an empty item and not a zero byte; the row proves the difference by finding a size
// of 1. The length 2c 01 00 00 is 300, which fits the two-byte field of OP_PUSHDATA2.
TEST(OpcodeTest, MinimalPushes) {
  runCases({
      {"0x05 by OP_DATA_1",
       {Op1},
       {OpData1, 5},
       "ErrMinimalData: data push of the value 5 encoded with opcode OP_DATA_1 instead of OP_5"},
      {"0x05 untaken", {Op0}, {OpIf, OpData1, 5, OpEndIf, Op1}, kOk},
      {"0x00 by OP_DATA_1", {}, {OpData1, 0, OpSize, Op1, OpEqualVerify, OpDrop, Op1}, kOk},
      {"0x10 by OP_DATA_1",
       {Op1},
       {OpData1, 16},
       "ErrMinimalData: data push of the value 16 encoded with opcode OP_DATA_1 instead of OP_16"},
      {"empty by PUSHDATA2",
       {Op1},
       {OpPushData2, 0, 0},
       "ErrMinimalData: zero length data push is encoded with opcode OP_PUSHDATA2 instead of OP_0"},
      {"300 bytes by PUSHDATA4",
       {Op1},
       Cat({{OpPushData4, 0x2c, 1, 0, 0}, Repeat(7, 300)}),
       "ErrMinimalData: data push of 300 bytes encoded with opcode OP_PUSHDATA4 instead of "
       "OP_PUSHDATA2"},
      {"76 bytes by PUSHDATA1", {Op1}, Cat({{OpPushData1, 76}, Repeat(7, 76), {OpDrop}}), kOk},
      {"in the signature script",
       {OpData1, 1},
       {},
       "ErrMinimalData: data push of the value 1 encoded with opcode OP_DATA_1 instead of OP_1"},
  });
}

// The chains read the result from the top down. For "2rot", 1 2 3 4 5 6 becomes 3 4 5 6 1 2, so
// the checks expect 2, 1, 6, 5, 4 and last 3. Where a row ends in OP_DEPTH and OP_NOT, a depth of
// 0 becomes true and shows that nothing was left over. The size in the index errors is taken after
// the index is popped. For OP_FROMALTSTACK it is that of the alternative stack, as the main one
// holds an item.
TEST(OpcodeTest, StackOperations) {
  // Each script leaves its result and checks it with OP_EQUALVERIFY chains.
  runCases({
      {"2rot",
       {},
       {Op1, Op2, Op3, Op4, Op5, Op6, Op2Rot, Op2, OpEqualVerify, Op1, OpEqualVerify, Op6,
        OpEqualVerify, Op5, OpEqualVerify, Op4, OpEqualVerify, Op3, OpEqual},
       kOk},
      {"2swap",
       {},
       {Op1, Op2, Op3, Op4, Op2Swap, Op2, OpEqualVerify, Op1, OpEqualVerify, Op4, OpEqualVerify,
        Op3, OpEqual},
       kOk},
      {"2over",
       {},
       {Op1, Op2, Op3, Op4, Op2Over, Op2, OpEqualVerify, Op1, OpEqualVerify, Op4, OpEqualVerify,
        Op3, OpEqualVerify, Op2, OpEqualVerify, Op1, OpEqual},
       kOk},
      {"3dup",
       {},
       {Op1, Op2, Op3, Op3Dup, OpDepth, Op6, OpEqualVerify, Op3, OpEqualVerify, Op2, OpEqualVerify,
        Op1, OpEqualVerify, Op2Drop, Op1, OpEqual},
       kOk},
      {"rot",
       {},
       {Op1, Op2, Op3, OpRot, Op1, OpEqualVerify, Op3, OpEqualVerify, Op2, OpEqual},
       kOk},
      {"tuck", {}, {Op1, Op2, OpTuck, Op2, OpEqualVerify, Op1, OpEqualVerify, Op2, OpEqual}, kOk},
      {"nip", {}, {Op1, Op2, OpNip, Op2, OpEqualVerify, OpDepth, OpNot}, kOk},
      {"over", {}, {Op1, Op2, OpOver, Op1, OpEqualVerify, Op2, OpEqualVerify, Op1, OpEqual}, kOk},
      {"pick",
       {},
       {Op1, Op2, Op3, Op2, OpPick, Op1, OpEqualVerify, Op3, OpEqualVerify, Op2, OpEqualVerify, Op1,
        OpEqual},
       kOk},
      {"roll",
       {},
       {Op1, Op2, Op3, Op2, OpRoll, Op1, OpEqualVerify, Op3, OpEqualVerify, Op2, OpEqual},
       kOk},
      {"pick out of range",
       {},
       {Op1, Op5, OpPick},
       "ErrInvalidStackOperation: index 5 is invalid for stack size 1"},
      {"roll negative",
       {},
       {Op1, Op1Negate, OpRoll},
       "ErrInvalidStackOperation: index -1 is invalid for stack size 1"},
      {"ifdup true", {}, {Op1, OpIfDup, OpDepth, Op2, OpEqualVerify, OpDrop}, kOk},
      {"ifdup false", {}, {Op0, OpIfDup, OpDepth, Op1, OpEqualVerify, OpNot}, kOk},
      {"size keeps item",
       {},
       {OpData2, 7, 7, OpSize, Op2, OpEqualVerify, OpDepth, Op1, OpEqualVerify},
       kOk},
      {"altstack", {}, {Op1, Op2, OpToAltStack, OpDrop, OpFromAltStack, Op2, OpEqual}, kOk},
      {"fromaltstack empty",
       {Op1},
       {OpFromAltStack},
       "ErrInvalidStackOperation: index 0 is invalid for stack size 0"},
      {"swap one item",
       {Op1},
       {OpSwap},
       "ErrInvalidStackOperation: index 1 is invalid for stack size 1"},
  });
}

// Numbers are little-endian with the sign in the top bit of the last byte, so 0x85 is -5 and 0x80
// is a negative zero: refused as an operand, yet plainly false at the end of a script. Operands
// are taken in pushing order, so 1 2 OP_SUB is 1 - 2. The last row starts from -2147483647; one
// less needs a fifth byte, because the top bit of the fourth is taken by the value.
TEST(OpcodeTest, Arithmetic) {
  // 2147483647, the largest 4-byte operand. Twice that is 4294967294, encoded as fe ff ff ff 00:
  // the extra zero byte keeps the top bit of the last ff from being read as a sign. Such a sum may
  // be pushed and compared as bytes but not used as a number again.
  const ByteString max4 = {OpData4, 0xff, 0xff, 0xff, 0x7f};
  runCases({
      {"1 - 2 = -1", {}, {Op1, Op2, OpSub, Op1Negate, OpEqual}, kOk},
      {"2 < 1 is empty", {}, {Op2, Op1, OpLessThan, Op0, OpEqual}, kOk},
      {"5-byte sum",
       {},
       Cat({max4,
            max4,
            {OpAdd, OpSize, Op5, OpEqualVerify, OpData5, 0xfe, 0xff, 0xff, 0xff, 0x00, OpEqual}}),
       kOk},
      {"5-byte sum as operand",
       {},
       Cat({max4, max4, {OpAdd, Op1Add}}),
       "ErrNumberTooBig: numeric value encoded as feffffff00 is 5 bytes which exceeds the max "
       "allowed of 4"},
      {"within 5 [5,6)", {}, {Op5, Op5, Op6, OpWithin}, kOk},
      {"within 6 [5,6)", {}, {Op6, Op5, Op6, OpWithin}, kFalse},
      {"negate", {}, {Op5, OpNegate, OpData1, 0x85, OpEqual}, kOk},
      {"abs", {}, {OpData1, 0x85, OpAbs, Op5, OpEqual}, kOk},
      {"not", {}, {Op0, OpNot, Op1, OpEqual}, kOk},
      {"0notequal", {}, {Op5, Op0NotEqual, Op1, OpEqual}, kOk},
      {"1add 1sub", {}, {Op5, Op1Add, Op1Sub, Op5, OpNumEqual}, kOk},
      {"booland", {}, {Op1, Op0, OpBoolAnd, OpNot}, kOk},
      {"boolor", {}, {Op1, Op0, OpBoolOr}, kOk},
      {"numnotequal", {}, {Op1, Op2, OpNumNotEqual}, kOk},
      {"numequalverify",
       {},
       {Op1, Op2, OpNumEqualVerify},
       "ErrNumEqualVerify: OP_NUMEQUALVERIFY failed"},
      {"greaterthan", {}, {Op2, Op1, OpGreaterThan}, kOk},
      {"lessthanorequal", {}, {Op2, Op2, OpLessThanOrEqual}, kOk},
      {"greaterthanorequal", {}, {Op1, Op2, OpGreaterThanOrEqual}, kFalse},
      {"min", {}, {Op2, Op3, OpMin, Op2, OpEqual}, kOk},
      {"max", {}, {Op2, Op3, OpMax, Op3, OpEqual}, kOk},
      {"negative zero operand",
       {},
       {OpData1, 0x80, Op1Add},
       "ErrMinimalData: numeric value encoded as 80 is not minimally encoded"},
      {"negative zero is false", {OpData1, 0x80}, {}, kFalse},
      {"smallest operand",
       {},
       {OpData4, 0xff, 0xff, 0xff, 0xff, Op1Sub, OpSize, Op5, OpEqual, OpNip},
       kOk},
  });
}

// OP_0 supplies the empty input. Both digests are 32 bytes long, hence OP_DATA_32, and are
// compared as raw bytes.
TEST(OpcodeTest, Hashes) {
  const auto sha = hexBytes("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto b3 = hexBytes("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  runCases({
      {"sha256 of empty", {}, Cat({{Op0, OpSHA256, OpData32}, sha, {OpEqual}}), kOk},
      {"blake3 of empty", {}, Cat({{Op0, OpBlake3, OpData32}, b3, {OpEqual}}), kOk},
      {"equal differs", {}, {Op1, Op2, OpEqualVerify}, "ErrEqualVerify: OP_EQUALVERIFY failed"},
  });
}

// Covers the results that need no valid signature, and with them the order of the checks. A hash
// type of 0x83 is reported although the signature is too short as well. The limit of 20 keys
// applies before any key is popped, and the operation limit before the signature count is read. A
// two-byte key passes next to an empty signature and fails next to a filled one, because a key is
// checked when a signature is tried against it.
TEST(OpcodeTest, SignatureChecksWithoutValidSignatures) {
  const auto k = NewTestKey(9);
  // The push opcode is part of the constant, so it can be put straight into a script. The same
  // holds for key33 and sig65.
  const ByteString key32 = Cat({{OpData32}, k.schnorrPubKey});
  const ByteString key33 = Cat({{OpData33}, k.ecdsaPubKey});
  // 64 filler bytes and an accepted hash type: well formed enough to pass the checks on hash type
  // and length, so the rows that use it fail at the key or at the verification.
  const ByteString sig65 = Cat({{OpData65}, Repeat(0x11, 64), {0x01}});
  runCases({
      {"empty signature then not", {Op0}, Cat({key32, {OpCheckSig, OpNot}}), kOk},
      {"hash type 0x03", Cat({{OpData65}, Repeat(0x11, 64), {0x03}}), Cat({key32, {OpCheckSig}}),
       "ErrInvalidSigHashType: invalid hash type 0x3"},
      {"33-byte key for Schnorr", sig65, Cat({key33, {OpCheckSig}}),
       "ErrPubKeyFormat: unsupported public key type"},
      {"32-byte key for ECDSA", sig65, Cat({key32, {OpCheckSigECDSA}}),
       "ErrPubKeyFormat: unsupported public key type"},
      {"does not verify", sig65, Cat({key32, {OpCheckSig}}),
       "ErrNullFail: signature not empty on failed checksig"},
      {"ecdsa does not verify", sig65, Cat({key33, {OpCheckSigECDSA}}),
       "ErrNullFail: signature not empty on failed checksig"},
      {"multisig 0 of 0", {}, {Op0, Op0, OpCheckMultiSig}, kOk},
      {"multisig 21 keys",
       {},
       Cat({{Op0}, Repeat(Op1, 21), {OpData1, 21, OpCheckMultiSig}}),
       "ErrInvalidPubKeyCount: too many pubkeys: 21 > 20"},
      {"200 ops then 2-key multisig",
       {},
       Cat({Repeat(OpNop, 200), {Op0}, key32, key32, {Op2, OpCheckMultiSig}}),
       "ErrTooManyOperations: exceeded max operation limit of 201"},
      {"multisig checks a key only for a signature",
       {Op0, Op1},
       Cat({{OpData2, 1, 2}, {Op1, OpCheckMultiSig, OpNot}}),
       kOk},
      {"multisig bad key length", Cat({sig65, {Op1}}),
       Cat({{OpData2, 1, 2}, {Op1, OpCheckMultiSig}}),
       "ErrPubKeyFormat: unsupported public key type"},
      {"multisig bad signature length", Cat({{OpData2, 1, 1}, {Op1}}),
       Cat({key32, {Op1, OpCheckMultiSig}}), "ErrSigLength: invalid signature length 1"},
      {"multisig bad hash type", Cat({{OpData2, 1, 0x83}, {Op1}}),
       Cat({key32, {Op1, OpCheckMultiSig}}), "ErrInvalidSigHashType: invalid hash type 0x83"},
      {"multisigverify",
       {Op0, Op1},
       Cat({key32, {Op1, OpCheckMultiSigVerify}}),
       "ErrCheckMultiSigVerify: OP_CHECKMULTISIGVERIFY failed"},
  });
}

// Runs pk as the script of the output being spent by input 0, after setting the two fields the
// lock opcodes read. Both are set before the run, as the handlers take them from the transaction
// at that time.
util::errors::Result<void> withTx(std::uint64_t lockTime, std::uint64_t sequence,
                                  const ByteString& pk) {
  model::externalapi::ScriptPublicKey spk{pk, 0};
  auto tx = SpendingTx(spk);
  tx.LockTime = lockTime;
  tx.Inputs[0].Sequence = sequence;
  return RunInput(tx, 0, spk);
}

// Each failing call breaks a single rule. The finalized one uses equal lock times, 100 and 100, so
// that nothing but the sequence can be at fault, and the mismatch uses values on either side of
// 500000000000.
TEST(OpcodeTest, LockTimeAndSequence) {
  // OP_DEPTH finds 0 if the operand was popped, and OP_NOT turns that into the true item the
  // script needs. An operand left behind would make the result false.
  const ByteString cltv100 = {OpData1, 100, OpCheckLockTimeVerify, OpDepth, OpNot};
  EXPECT_EQ(Describe(withTx(100, 0, cltv100)), kOk);  // the operand is consumed
  EXPECT_EQ(Describe(withTx(99, 0, cltv100)),
            "ErrUnsatisfiedLockTime: locktime requirement not satisfied -- locktime is greater "
            "than the transaction locktime: 100 > 99");
  EXPECT_EQ(Describe(withTx(600000000000, 0, cltv100)),
            "ErrUnsatisfiedLockTime: mismatched locktime types -- tx locktime 600000000000, "
            "stack locktime 100");
  EXPECT_EQ(Describe(withTx(100, ~0ULL, cltv100)),
            "ErrUnsatisfiedLockTime: transaction input is finalized");
  // Unsigned and without the minimal rule: 0x80 is 128 here, not negative zero.
  EXPECT_EQ(Describe(withTx(128, 0, {OpData1, 0x80, OpCheckLockTimeVerify, Op1})), kOk);
  // The same 128 padded to the full 8 bytes, which the number rules for arithmetic operands would
  // refuse.
  EXPECT_EQ(
      Describe(withTx(128, 0, {OpData8, 0x80, 0, 0, 0, 0, 0, 0, 0, OpCheckLockTimeVerify, Op1})),
      kOk);
  EXPECT_EQ(Describe(withTx(600000000000, 0,
                            {OpData5, 0x00, 0x70, 0xc9, 0xb2, 0x8b, OpCheckLockTimeVerify, Op1})),
            kOk);  // 600000000000 itself, a time
  // The operand is little-endian, so bit 63 is the 0x80 in its last byte.
  const ByteString csvDisabled = {OpData8, 0, 0, 0, 0, 0, 0, 0, 0x80, OpCheckSequenceVerify, Op1};
  EXPECT_EQ(Describe(withTx(0, 0, csvDisabled)), kOk);
  // The operand's disabled bit is tested first, so an input with its own bit set passes too. With
  // the operand 5 that input would fail.
  EXPECT_EQ(Describe(withTx(0, ~0ULL, csvDisabled)), kOk);
  const ByteString csv5 = {Op5, OpCheckSequenceVerify, Op1};
  // Equal values meet the lock; the last check below shows that one less does not.
  EXPECT_EQ(Describe(withTx(0, 5, csv5)), kOk);
  // Only the low 32 bits count.
  EXPECT_EQ(Describe(withTx(0, 0x100000005ULL, csv5)), kOk);
  // The message speaks of lock times though sequences are compared, because both opcodes share
  // verifyLockTime.
  EXPECT_EQ(Describe(withTx(0, 4, csv5)),
            "ErrUnsatisfiedLockTime: locktime requirement not satisfied -- locktime is greater "
            "than the transaction locktime: 5 > 4");
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
