/*
 * Declares the handlers that carry out the script opcodes, together with a few helpers that
 * several of them can share. Each handler takes the parsed opcode and the running engine, works on
 * the engine's state, and reports failure through its Result. The signature, lock-time and
 * sequence handlers pop their operands from the engine's data stack and read the transaction being
 * checked from the engine too. The verify forms of the signature checks run the plain handler
 * first and then abstractVerify, which pops the boolean just pushed.
 */
#pragma once

// The opcode handlers: internal to the script engine, which runs them only
// after its disabled, reserved, operation-count, element-size, branch and
// minimal-push rules.

#include "domain/consensus/utils/txscript/engine.h"

namespace domain::consensus::utils::txscript::internal {

using util::errors::Result;

// Holds no data of its own: whatever a handler needs to keep between opcodes has to live in the
// Engine it is given.
struct opcodeHandlers {
  // The table's entry for a disabled opcode: no handler at all.
  static constexpr opcodeFunc kDisabled = nullptr;
  static Result<void> opcodeReserved(const parsedOpcode& op, Engine& vm);
  // Shares its error code with reserved opcodes: the tests expect ErrReservedOpcode for OP_PUBKEY,
  // with the word "invalid" in the text.
  static Result<void> opcodeInvalid(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeFalse(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodePushData(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode1Negate(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeN(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNop(const parsedOpcode& op, Engine& vm);
  // In an untaken branch a nested OP_IF pops nothing, so with 1 and an empty item on the stack the
  // outer OP_IF takes the empty item and the 1 is still there at the end.
  static Result<void> opcodeIf(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNotIf(const parsedOpcode& op, Engine& vm);
  // Flips the branch each time it is met, so one OP_IF may have several OP_ELSEs. Without an open
  // OP_IF it fails.
  static Result<void> opcodeElse(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeEndif(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeVerify(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeReturn(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeToAltStack(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeFromAltStack(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode2Drop(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode2Dup(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode3Dup(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode2Over(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode2Rot(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode2Swap(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeIfDup(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeDepth(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeDrop(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeDup(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNip(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeOver(const parsedOpcode& op, Engine& vm);
  // Pops an index and copies the item at that depth, 0 being the top once the index is gone: 1 2 3
  // with index 2 gives 1 2 3 1.
  static Result<void> opcodePick(const parsedOpcode& op, Engine& vm);
  // Like opcodePick, but moves the item: 1 2 3 with index 2 gives 2 3 1.
  static Result<void> opcodeRoll(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeRot(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeSwap(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeTuck(const parsedOpcode& op, Engine& vm);
  // Pushes the length of the top item and leaves the item in place.
  static Result<void> opcodeSize(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeEqual(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeEqualVerify(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode1Add(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode1Sub(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNegate(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeAbs(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNot(const parsedOpcode& op, Engine& vm);
  static Result<void> opcode0NotEqual(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeAdd(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeSub(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeBoolAnd(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeBoolOr(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNumEqual(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNumEqualVerify(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeNumNotEqual(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeLessThan(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeGreaterThan(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeLessThanOrEqual(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeGreaterThanOrEqual(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeMin(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeMax(const parsedOpcode& op, Engine& vm);
  // The range is half open: 5 lies within [5,6) and 6 does not.
  static Result<void> opcodeWithin(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeSha256(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeBlake3(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckSig(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckSigVerify(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckSigECDSA(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckMultiSig(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckMultiSigVerify(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckMultiSigECDSA(const parsedOpcode& op, Engine& vm);
  // Consumes its operand and pushes nothing on success.
  static Result<void> opcodeCheckLockTimeVerify(const parsedOpcode& op, Engine& vm);
  static Result<void> opcodeCheckSequenceVerify(const parsedOpcode& op, Engine& vm);

  // Pops a boolean; false fails with `code` and "<opcode name> failed".
  static Result<void> abstractVerify(const parsedOpcode& op, Engine& vm, ErrorCode code);
  // Pops two numbers (a the top, b below it) and pushes f(b, a).
  template <typename F>
  static Result<void> binaryNumOp(Engine& vm, F&& f);
  // The one-operand counterpart of binaryNumOp. A result may be longer than an operand is allowed
  // to be: taking 1 from the smallest 4-byte number gives 5 bytes.
  template <typename F>
  static Result<void> unaryNumOp(Engine& vm, F&& f);
  // The condition of OP_IF / OP_NOTIF: an empty item or 0x01.
  static Result<bool> popIfBool(Engine& vm);
};

}  // namespace domain::consensus::utils::txscript::internal
