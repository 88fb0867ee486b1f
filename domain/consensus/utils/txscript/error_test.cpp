/*
 * Pins the names of the error codes and the exact text of the script engine's failures. A table
 * pairs a code and a message with a small closure that provokes the failure, mostly by running a
 * signature script against a public key script, otherwise by calling the engine or a bare stack
 * directly. One loop at the end runs the rows and checks the message, the typed code and the
 * stored description, so a new case needs only a new row.
 */
#include "domain/consensus/utils/txscript/error.h"

#include <gtest/gtest.h>

#include <functional>

#include "domain/consensus/utils/txscript/script.h"
#include "domain/consensus/utils/txscript/testutil.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT

TEST(ErrorCodeTest, Names) {
  // Written out again rather than taken from the table under test, so swapping two names there, or
  // moving an enum value, fails here.
  const char* names[] = {"ErrInternal",
                         "ErrInvalidFlags",
                         "ErrInvalidIndex",
                         "ErrUnsupportedAddress",
                         "ErrNotMultisigScript",
                         "ErrTooManyRequiredSigs",
                         "ErrEarlyReturn",
                         "ErrEmptyStack",
                         "ErrEvalFalse",
                         "ErrScriptUnfinished",
                         "ErrInvalidProgramCounter",
                         "ErrScriptTooBig",
                         "ErrElementTooBig",
                         "ErrTooManyOperations",
                         "ErrStackOverflow",
                         "ErrInvalidPubKeyCount",
                         "ErrInvalidSignatureCount",
                         "ErrNumberTooBig",
                         "ErrVerify",
                         "ErrEqualVerify",
                         "ErrNumEqualVerify",
                         "ErrCheckSigVerify",
                         "ErrCheckMultiSigVerify",
                         "ErrDisabledOpcode",
                         "ErrReservedOpcode",
                         "ErrMalformedPush",
                         "ErrInvalidStackOperation",
                         "ErrUnbalancedConditional",
                         "ErrMinimalData",
                         "ErrInvalidSigHashType",
                         "ErrSigLength",
                         "ErrSigHighS",
                         "ErrNotPushOnly",
                         "ErrPubKeyFormat",
                         "ErrCleanStack",
                         "ErrNullFail",
                         "ErrNegativeLockTime",
                         "ErrUnsatisfiedLockTime",
                         "ErrMinimalIf"};
  ASSERT_EQ(std::size(names), static_cast<size_t>(numErrorCodes));
  // The literal count makes adding a code a deliberate change: this number, the list above and the
  // two out-of-range checks' inputs have to be looked at together.
  ASSERT_EQ(numErrorCodes, 39);
  for (int i = 0; i < numErrorCodes; ++i) EXPECT_EQ(String(static_cast<ErrorCode>(i)), names[i]);
  // 39 is numErrorCodes itself, the first value past the table, and -1 lies below it. Both casts
  // are well defined because the enum has int as its fixed underlying type.
  EXPECT_EQ(String(static_cast<ErrorCode>(39)), "Unknown ErrorCode (39)");
  EXPECT_EQ(String(static_cast<ErrorCode>(-1)), "Unknown ErrorCode (-1)");
}

const ByteString kKey = NewTestKey(7).schnorrPubKey;
// 0x20 is the direct push of 32 bytes, so the key has to be exactly 32 bytes long or the rest of
// the script is parsed out of step.
ByteString push32(const ByteString& key) { return Cat({{0x20}, key}); }

// Drops the value and keeps the error, so that calls returning an engine, a string or a bool fit
// the single closure type used by the rows.
template <typename T>
util::errors::Result<void> asVoid(const util::errors::Result<T>& r) {
  if (!r.has_value()) return r.error();
  return util::errors::Ok();
}

// Spends an output locked by `pk` through a signature script that just pushes 1. The lock time and
// sequence are set before the run because the lock time opcodes compare their operand with these
// transaction fields.
util::errors::Result<void> withLockTime(std::uint64_t txLockTime, std::uint64_t sequence,
                                        const ByteString& pk) {
  model::externalapi::ScriptPublicKey spk{pk, 0};
  auto tx = SpendingTx(spk);
  tx.LockTime = txLockTime;
  tx.Inputs[0].Sequence = sequence;
  tx.Inputs[0].SignatureScript = {OpTrue};
  return RunInput(tx, 0, spk);
}

// Calls a stack method on a fresh, empty stack. It reaches the checks for a count of 0, which the
// opcode handlers do not trigger since they pass fixed counts of 1 to 3.
util::errors::Result<void> stackOp(std::function<util::errors::Result<void>(stack&)> f) {
  stack s;
  return f(s);
}

// Every message the engine produces, each with its code, verbatim.
TEST(ErrorCodeTest, EveryMessageVerbatim) {
  // One expected failure: `run` must return an error carrying `code`, with `text` as its whole
  // message.
  struct row {
    ErrorCode code;
    std::string text;
    std::function<util::errors::Result<void>()> run;
  };
  // Both are 64 signature bytes followed by one hash type byte. Type 3 is rejected as such, while
  // type 1 is accepted, which lets the rows using sig65 get as far as the key check or the
  // signature check.
  const ByteString sig65bad = Cat({Repeat(0x11, 64), {0x03}});
  const ByteString sig65 = Cat({Repeat(0x11, 64), {0x01}});
  const row rows[] = {
      {ErrInvalidIndex, "transaction input index 1 is negative or >= 1",
       [] {
         model::externalapi::ScriptPublicKey spk{{OpTrue}, 0};
         auto tx = SpendingTx(spk);
         consensushashing::SighashReusedValues r;
         // The spending transaction has one input, so index 1 is the first one out of range and
         // the engine is not even created.
         return asVoid(NewEngine(spk, tx, 1, 0, nullptr, nullptr, r));
       }},
      {ErrInvalidIndex, "script index -1 < 0",
       [] {
         model::externalapi::ScriptPublicKey spk{{OpTrue}, 0};
         auto tx = SpendingTx(spk);
         consensushashing::SighashReusedValues r;
         return asVoid(NewEngine(spk, tx, 0, 0, nullptr, nullptr, r).value()->DisasmScript(-1));
       }},
      {ErrInvalidIndex, "script index 2 >= total scripts 2",
       [] {
         model::externalapi::ScriptPublicKey spk{{OpTrue}, 0};
         auto tx = SpendingTx(spk);
         consensushashing::SighashReusedValues r;
         // The engine holds two scripts, the signature script at index 0 and the public key script
         // at index 1, so 2 is the first bad index.
         return asVoid(NewEngine(spk, tx, 0, 0, nullptr, nullptr, r).value()->DisasmScript(2));
       }},
      {ErrEarlyReturn, "script returned early", [] { return RunScripts({OpTrue}, {OpReturn}); }},
      {ErrEmptyStack, "stack empty at end of script execution",
       [] { return RunScripts({OpTrue}, {OpDrop}); }},
      {ErrEvalFalse, "false stack entry at end of script execution",
       [] { return RunScripts({Op0}, {}); }},
      {ErrEvalFalse, "false stack entry at end of script execution",
       [] { return RunScripts({}, {}); }},
      {ErrScriptUnfinished, "error check when script unfinished",
       [] {
         model::externalapi::ScriptPublicKey spk{{OpTrue}, 0};
         auto tx = SpendingTx(spk);
         consensushashing::SighashReusedValues r;
         // No step has run yet, so asking for the final verdict must fail even though the script
         // would succeed.
         return NewEngine(spk, tx, 0, 0, nullptr, nullptr, r).value()->CheckErrorCondition(true);
       }},
      // The "%d:%04d" form needs an offset past a script that is not the
      // last one, which the engine never leaves itself in.
      {ErrInvalidProgramCounter, "past input scripts 2:0 2:xxxx",
       []() -> util::errors::Result<void> {
         model::externalapi::ScriptPublicKey spk{{OpTrue}, 0};
         auto tx = SpendingTx(spk);
         consensushashing::SighashReusedValues r;
         auto vm = std::move(NewEngine(spk, tx, 0, 0, nullptr, nullptr, r).value());
         // Runs to a successful end first; the extra Step below then starts past the last script.
         // Should Execute fail, its own error is returned and the text comparison exposes it.
         QEL_RETURN_IF_ERROR(vm->Execute());
         return asVoid(vm->Step());
       }},
      {ErrScriptTooBig, "script size 10001 is larger than max allowed size 10000",
       [] { return RunScripts(Repeat(OpTrue, 10001), {OpTrue}); }},
      {ErrElementTooBig, "element size 521 exceeds max allowed size 520",
       [] {
         // The length bytes are little-endian: 0x09, 0x02 is 0x0209 = 521, one more than the
         // limit.
         return RunScripts({OpTrue}, Cat({{OpPushData2, 0x09, 0x02}, Repeat(1, 521)}));
       }},
      {ErrTooManyOperations, "exceeded max operation limit of 201",
       [] { return RunScripts({OpTrue}, Repeat(OpNop, 202)); }},
      {ErrStackOverflow, "combined stack size 245 > max allowed 244",
       [] { return RunScripts(Repeat(OpTrue, 245), {OpTrue}); }},
      {ErrInvalidPubKeyCount, "number of pubkeys -1 is negative",
       [] {
         return RunScripts({}, {Op1Negate, OpCheckMultiSig});
       }},
      {ErrInvalidPubKeyCount, "too many pubkeys: 21 > 20",
       [] {
         // There is no single opcode for 21, as the small number opcodes stop at 16, so the count
         // is pushed as one data byte.
         return RunScripts({}, {OpData1, 21, OpCheckMultiSig});
       }},
      {ErrInvalidSignatureCount, "number of signatures -1 is negative",
       [] {
         // From the bottom up the stack holds the signature count -1, one placeholder key and the
         // key count 1. The count is rejected before the placeholder is ever judged as a key.
         return RunScripts({}, {Op1Negate, OpTrue, Op1, OpCheckMultiSig});
       }},
      {ErrInvalidSignatureCount, "more signatures than pubkeys: 2 > 1",
       [] {
         return RunScripts({}, {Op2, OpTrue, Op1, OpCheckMultiSig});
       }},
      {ErrNumberTooBig,
       "numeric value encoded as 0102030405 is 5 bytes which exceeds the max allowed of 4",
       [] {
         // Arithmetic operands may have 4 bytes, so 5 is the shortest length that fails. The two
         // lock time opcodes below read up to 8 bytes and therefore need 9 to fail.
         return RunScripts({}, {OpData5, 1, 2, 3, 4, 5, Op1Add});
       }},
      {ErrNumberTooBig, "lockTime value represented as 010203040506070809 is longer then 8 bytes",
       [] {
         return RunScripts({}, {OpData9, 1, 2, 3, 4, 5, 6, 7, 8, 9, OpCheckLockTimeVerify});
       }},
      {ErrNumberTooBig, "sequence value represented as 010203040506070809 is longer then 8 bytes",
       [] {
         return RunScripts({}, {OpData9, 1, 2, 3, 4, 5, 6, 7, 8, 9, OpCheckSequenceVerify});
       }},
      {ErrVerify, "OP_VERIFY failed", [] { return RunScripts({Op0}, {OpVerify}); }},
      {ErrEqualVerify, "OP_EQUALVERIFY failed",
       [] {
         return RunScripts({Op1, Op2}, {OpEqualVerify});
       }},
      {ErrNumEqualVerify, "OP_NUMEQUALVERIFY failed",
       [] {
         return RunScripts({Op1, Op2}, {OpNumEqualVerify});
       }},
      {ErrCheckSigVerify, "OP_CHECKSIGVERIFY failed",
       [] {
         // An empty signature makes the check yield false instead of an error, and it is the
         // VERIFY half that then fails. A non-empty bad signature would end in ErrNullFail, as a
         // later row shows.
         return RunScripts({Op0}, Cat({push32(kKey), {OpCheckSigVerify}}));
       }},
      {ErrCheckMultiSigVerify, "OP_CHECKMULTISIGVERIFY failed",
       [] {
         // Op0 is the one empty signature and Op1 the signature count; the second script adds one
         // key and the key count. The result is false, which the VERIFY half turns into the error.
         return RunScripts({Op0, Op1}, Cat({push32(kKey), {Op1, OpCheckMultiSigVerify}}));
       }},
      {ErrDisabledOpcode, "attempt to execute disabled opcode OP_CAT",
       [] {
         return RunScripts({Op1, Op1}, {OpCat});
       }},
      {ErrReservedOpcode, "attempt to execute reserved opcode OP_VER",
       [] { return RunScripts({Op1}, {OpVer}); }},
      {ErrReservedOpcode, "attempt to execute invalid opcode OP_UNKNOWN166",
       [] { return RunScripts({Op1}, {OpUnknown166}); }},
      {ErrMalformedPush, "opcode OP_PUSHDATA1 requires 1 bytes, but script only has 0 remaining",
       [] { return RunScripts({Op1}, {OpPushData1}); }},
      {ErrMalformedPush, "opcode OP_PUSHDATA1 pushes 5 bytes, but script only has 1 remaining",
       [] {
         // The length byte promises 5 bytes but a single one follows.
         return RunScripts({Op1}, {OpPushData1, 5, 1});
       }},
      {ErrMalformedPush, "opcode OP_DATA_2 requires 3 bytes, but script only has 2 remaining",
       [] {
         // For direct pushes the message counts the opcode byte too: OP_DATA_2 needs 1 + 2 = 3
         // bytes and the script has 2. The OP_PUSHDATA1 rows above count only what follows the
         // opcode.
         return RunScripts({OpData2, 1}, {OpTrue});
       }},
      {ErrInvalidStackOperation, "index 0 is invalid for stack size 0",
       [] { return RunScripts({}, {OpDrop}); }},
      {ErrInvalidStackOperation, "attempt to drop 0 items from stack",
       [] { return stackOp([](stack& s) { return s.DropN(0); }); }},
      {ErrInvalidStackOperation, "attempt to dup 0 stack items",
       [] { return stackOp([](stack& s) { return s.DupN(0); }); }},
      {ErrInvalidStackOperation, "attempt to rotate 0 stack items",
       [] { return stackOp([](stack& s) { return s.RotN(0); }); }},
      {ErrInvalidStackOperation, "attempt to swap 0 stack items",
       [] { return stackOp([](stack& s) { return s.SwapN(0); }); }},
      {ErrInvalidStackOperation, "attempt to perform over on 0 stack items",
       [] { return stackOp([](stack& s) { return s.OverN(0); }); }},
      {ErrUnbalancedConditional, "end of script reached in conditional execution",
       [] { return RunScripts({Op1}, {OpIf}); }},
      {ErrUnbalancedConditional,
       "encountered opcode OP_ELSE with no matching opcode to begin conditional execution",
       [] { return RunScripts({Op1}, {OpElse}); }},
      {ErrUnbalancedConditional,
       "encountered opcode OP_ENDIF with no matching opcode to begin conditional execution",
       [] { return RunScripts({Op1}, {OpEndIf}); }},
      {ErrMinimalData, "zero length data push is encoded with opcode OP_PUSHDATA1 instead of OP_0",
       [] {
         return RunScripts({Op1}, {OpPushData1, 0});
       }},
      {ErrMinimalData, "data push of the value 5 encoded with opcode OP_DATA_1 instead of OP_5",
       [] {
         return RunScripts({Op1}, {OpData1, 5});
       }},
      {ErrMinimalData,
       "data push of the value -1 encoded with opcode OP_DATA_1 instead of OP_1NEGATE",
       [] {
         // 0x81 is how a script number encodes -1: magnitude 1 with the sign bit set.
         return RunScripts({Op1}, {OpData1, 0x81});
       }},
      {ErrMinimalData, "data push of 2 bytes encoded with opcode OP_PUSHDATA1 instead of OP_DATA_2",
       [] {
         return RunScripts({Op1}, {OpPushData1, 2, 7, 7});
       }},
      {ErrMinimalData,
       "data push of 76 bytes encoded with opcode OP_PUSHDATA2 instead of OP_PUSHDATA1",
       [] {
         // 76 is the first length beyond the direct pushes, which end at 75, so OP_PUSHDATA1 is
         // the shortest form here.
         return RunScripts({Op1}, Cat({{OpPushData2, 76, 0}, Repeat(7, 76)}));
       }},
      {ErrMinimalData,
       "data push of 300 bytes encoded with opcode OP_PUSHDATA4 instead of OP_PUSHDATA2",
       [] {
         // 0x2c, 1, 0, 0 is little-endian for 0x12c = 300, which fits the two length bytes of
         // OP_PUSHDATA2.
         return RunScripts({Op1}, Cat({{OpPushData4, 0x2c, 1, 0, 0}, Repeat(7, 300)}));
       }},
      {ErrMinimalData, "numeric value encoded as 0100 is not minimally encoded",
       [] {
         // The push itself is the shortest for two bytes. What fails is reading it as a number,
         // since 0100 is the value 1 with a needless zero byte.
         return RunScripts({}, {OpData2, 1, 0, Op1Add});
       }},
      {ErrInvalidSigHashType, "invalid hash type 0x3",
       [&] {
         return RunScripts(Cat({{65}, sig65bad}), Cat({push32(kKey), {OpCheckSig}}));
       }},
      {ErrSigLength, "invalid signature length 63",
       [] {
         // 64 bytes are pushed, of which the last is the hash type, leaving the 63 that the
         // message reports.
         return RunScripts(Cat({{64}, Repeat(0x11, 63), {0x01}}),
                           Cat({push32(kKey), {OpCheckSig}}));
       }},
      {ErrNotPushOnly, "signature script is not push only",
       [] { return RunScripts({OpNop}, {OpTrue}); }},
      {ErrPubKeyFormat, "unsupported public key type",
       [&] {
         // The key is 33 bytes long, whereas OP_CHECKSIG accepts the 32-byte keys used in the
         // other rows.
         return RunScripts(Cat({{65}, sig65}), Cat({{33}, Repeat(2, 33), {OpCheckSig}}));
       }},
      {ErrCleanStack, "stack contains 1 unexpected items",
       [] {
         // One of the two items is the script's result; the other is the unexpected one.
         return RunScripts({Op1, Op1}, {});
       }},
      {ErrNullFail, "signature not empty on failed checksig",
       [&] {
         // The signature and the key are both well formed but do not match, and a failed check
         // tolerates only an empty signature.
         return RunScripts(Cat({{65}, sig65}), Cat({push32(kKey), {OpCheckSig}}));
       }},
      {ErrNullFail, "not all signatures empty on failed checkmultisig",
       [&] {
         return RunScripts(Cat({{65}, sig65}), Cat({{Op1}, push32(kKey), {Op1, OpCheckMultiSig}}));
       }},
      {ErrUnsatisfiedLockTime,
       "locktime requirement not satisfied -- locktime is greater than the transaction locktime: "
       "100 > 99",
       [] {
         return withLockTime(99, 0, {OpData1, 100, OpCheckLockTimeVerify});
       }},
      {ErrUnsatisfiedLockTime,
       "mismatched locktime types -- tx locktime 600000000000, stack locktime 100",
       [] {
         // The two values count as different kinds of lock time, so they are refused as
         // incomparable although 100 is the smaller.
         return withLockTime(600000000000, 0, {OpData1, 100, OpCheckLockTimeVerify});
       }},
      {ErrUnsatisfiedLockTime, "transaction input is finalized",
       [] {
         // The lock time of 100 meets the requirement exactly; only the maximum sequence number
         // makes the input fail.
         return withLockTime(100, ~0ULL, {OpData1, 100, OpCheckLockTimeVerify});
       }},
      {ErrUnsatisfiedLockTime,
       "transaction sequence has sequence locktime disabled bit set: 0x8000000000000005",
       [] {
         // The low part is 5, equal to the operand, so the failure comes from bit 63 alone.
         return withLockTime(0, 0x8000000000000005ULL, {Op5, OpCheckSequenceVerify});
       }},
      {ErrMinimalIf,
       "with OP_IF or OP_NOTIF top stack item MUST be an empty byte array or 0x01, and is "
       "instead: 02",
       [] {
         // 2 would count as true elsewhere, but a condition must be exactly empty or 0x01.
         return RunScripts({Op2}, {OpIf, Op1, OpEndIf});
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = r.run();
    // ASSERT rather than EXPECT, because error() below is meaningful only on failure. It also ends
    // the whole test, so later rows do not run; the trace names the row at fault.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), r.text);
    const auto* detail = got.error().As<Error>();
    ASSERT_NE(detail, nullptr);
    // Compares names instead of numbers so that a mismatch reads as, say, ErrVerify against
    // ErrEvalFalse.
    EXPECT_EQ(String(detail->ErrorCode), String(r.code));
    EXPECT_EQ(detail->Description, r.text);
  }
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
