/*
 * Builds the table of 256 opcodes and implements the handlers for constants, flow control, stack
 * shuffling, arithmetic and hashing. A table row ties an opcode byte to its name, encoded length
 * and handler; a handler receives the parsed opcode and the engine, and works on the engine's main
 * stack, alternate stack and stack of open conditionals. Handlers report failure through their
 * Result, and errors from stack calls are passed on unchanged. The parsed opcode can also check
 * that its push used the shortest encoding and print itself for disassembly.
 */
#include "domain/consensus/utils/txscript/opcode.h"

#include <algorithm>

#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/hashes/sha256.h"
#include "domain/consensus/utils/txscript/opcode_handlers.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {

namespace {

using H = internal::opcodeHandlers;

// Reorders a row of the opcode list into the member order of `opcode`, with the length before the
// handler. The constant's name is not needed here and is dropped.
#define QEL_TXSCRIPT_OPCODE_ENTRY(value, constant, name, handler, length) \
  opcode{value, name, length, H::handler},
constexpr opcodeTable kOpcodeArray = {{QEL_TXSCRIPT_OPCODES(QEL_TXSCRIPT_OPCODE_ENTRY)}};
#undef QEL_TXSCRIPT_OPCODE_ENTRY

// True when each row sits at the index equal to its opcode byte. Run at compile time, it stops the
// build on a swapped or duplicated row, so a lookup can index the table by the script byte
// directly.
constexpr bool indexedByValue(const opcodeTable& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].value != i) return false;
  }
  return true;
}
static_assert(indexedByValue(kOpcodeArray), "the opcode rows must run 0x00 to 0xff in order");

}  // namespace

const opcodeTable& opcodeArray() { return kOpcodeArray; }

// Built on first use, which the language makes thread-safe, and kept until the program ends, so
// the reference stays valid. OP_FALSE and OP_TRUE are added as second names for bytes that already
// have one; emplace leaves an existing entry alone.
const std::unordered_map<std::string, std::uint8_t>& OpcodeByName() {
  static const auto byName = [] {
    std::unordered_map<std::string, std::uint8_t> m;
    for (const auto& op : opcodeArray()) m.emplace(op.name, op.value);
    m.emplace("OP_FALSE", OpFalse);
    m.emplace("OP_TRUE", OpTrue);
    return m;
  }();
  return byName;
}

bool parsedOpcode::isConditional() const {
  const auto v = op->value;
  return v == OpIf || v == OpNotIf || v == OpElse || v == OpEndIf;
}

// Requires the shortest opcode able to push this data, trying the forms from shortest to longest,
// so the order of the branches matters. Empty data is accepted for Op0 alone: calling this on an
// opcode that has no data, OP_5 included, gives an error, so the caller has to leave those out.
util::errors::Result<void> parsedOpcode::checkMinimalDataPush() const {
  const size_t len = data.size();
  const std::uint8_t v = op->value;
  if (len == 0) {
    if (v != Op0) {
      return scriptError(
          ErrMinimalData,
          util::errors::Sprintf("zero length data push is encoded with opcode %s instead of OP_0",
                                op->name));
    }
  } else if (len == 1 && data[0] >= 1 && data[0] <= 16) {
    // The opcodes for 1 to 16 are consecutive: the data byte 5 needs Op1 + 5 - 1, which is OP_5.
    if (v != Op1 + data[0] - 1) {
      return scriptError(
          ErrMinimalData,
          util::errors::Sprintf("data push of the value %d encoded with opcode %s instead of OP_%d",
                                data[0], op->name, data[0]));
    }
  } else if (len == 1 && data[0] == 0x81) {
    // 0x81 is the script number -1, which has an opcode of its own.
    if (v != Op1Negate) {
      return scriptError(
          ErrMinimalData,
          util::errors::Sprintf(
              "data push of the value -1 encoded with opcode %s instead of OP_1NEGATE", op->name));
    }
  } else if (len <= 75) {
    // A direct push opcode has the number of bytes as its value, so 20 bytes need the opcode 20. A
    // single zero byte also lands here and needs OP_DATA_1, since Op0 pushes an empty item
    // instead.
    if (v != len) {
      return scriptError(ErrMinimalData,
                         util::errors::Sprintf(
                             "data push of %d bytes encoded with opcode %s instead of OP_DATA_%d",
                             len, op->name, len));
    }
  } else if (len <= 255) {
    if (v != OpPushData1) {
      return scriptError(ErrMinimalData,
                         util::errors::Sprintf(
                             "data push of %d bytes encoded with opcode %s instead of OP_PUSHDATA1",
                             len, op->name));
    }
  } else if (len <= 65535) {
    // Longer data needs no branch, because only the form with a four-byte length can hold more
    // than 65535 bytes.
    if (v != OpPushData2) {
      return scriptError(ErrMinimalData,
                         util::errors::Sprintf(
                             "data push of %d bytes encoded with opcode %s instead of OP_PUSHDATA2",
                             len, op->name));
    }
  }
  return util::errors::Ok();
}

// A length of 1 means the opcode stands alone and only its name is printed. A negative length
// gives the size of the length prefix in bytes, and the count is padded to match: OP_PUSHDATA1
// with two bytes of 7 prints as "OP_PUSHDATA1 0x02 0x0707". Direct pushes omit the count, as their
// name already holds it.
std::string parsedOpcode::print() const {
  std::string out = op->name;
  if (op->length == 1) return out;
  if (op->length == -1) out += util::errors::Sprintf(" 0x%02x", data.size());
  if (op->length == -2) out += util::errors::Sprintf(" 0x%04x", data.size());
  if (op->length == -4) out += util::errors::Sprintf(" 0x%08x", data.size());
  return out + " 0x" + util::hex::Encode(data);
}

namespace internal {

namespace {
// Makes an owned copy, so that a pushed item does not depend on the parsed script or on the stack
// slot it was read from.
std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

Result<void> opcodeHandlers::opcodeReserved(const parsedOpcode& op, Engine&) {
  return scriptError(ErrReservedOpcode,
                     util::errors::Sprintf("attempt to execute reserved opcode %s", op.op->name));
}

// Shares its code with opcodeReserved; only the wording tells the two apart.
Result<void> opcodeHandlers::opcodeInvalid(const parsedOpcode& op, Engine&) {
  return scriptError(ErrReservedOpcode,
                     util::errors::Sprintf("attempt to execute invalid opcode %s", op.op->name));
}

Result<void> opcodeHandlers::opcodeFalse(const parsedOpcode&, Engine& vm) {
  vm.dstack_.PushByteArray({});
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodePushData(const parsedOpcode& op, Engine& vm) {
  vm.dstack_.PushByteArray(copyOf(op.data));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcode1Negate(const parsedOpcode&, Engine& vm) {
  vm.dstack_.PushInt(-1);
  return util::errors::Ok();
}

// Derives the number from the opcode byte, which works because the opcodes are consecutive: Op1
// gives 1 and Op16 gives 16.
Result<void> opcodeHandlers::opcodeN(const parsedOpcode& op, Engine& vm) {
  vm.dstack_.PushInt(op.op->value - (Op1 - 1));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeNop(const parsedOpcode&, Engine&) { return util::errors::Ok(); }

// Stricter than PopBool: only an empty item or the single byte 0x01 is a valid condition, so a
// value such as 2 is an error instead of true. The item is removed in either case.
Result<bool> opcodeHandlers::popIfBool(Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto item, vm.dstack_.PopByteArray());
  if (item.empty()) return false;
  if (item.size() == 1 && item[0] == 0x01) return true;
  return scriptError(
      ErrMinimalIf,
      util::errors::Sprintf("with OP_IF or OP_NOTIF top stack item MUST be an empty byte "
                            "array or 0x01, and is instead: %s",
                            util::hex::Encode(item)));
}

// Inside a branch that is not executing, nothing is popped and OpCondSkip is recorded. The entry
// is still needed, because the matching OP_ENDIF removes one; without it that OP_ENDIF would close
// the outer conditional.
Result<void> opcodeHandlers::opcodeIf(const parsedOpcode&, Engine& vm) {
  int condVal = OpCondSkip;
  if (vm.isBranchExecuting()) {
    QEL_ASSIGN_OR_RETURN(bool ok, popIfBool(vm));
    condVal = ok ? OpCondTrue : OpCondFalse;
  }
  vm.condStack_.push_back(condVal);
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeNotIf(const parsedOpcode&, Engine& vm) {
  int condVal = OpCondSkip;
  if (vm.isBranchExecuting()) {
    QEL_ASSIGN_OR_RETURN(bool ok, popIfBool(vm));
    // The reverse of opcodeIf: a true item turns the branch off.
    condVal = ok ? OpCondFalse : OpCondTrue;
  }
  vm.condStack_.push_back(condVal);
  return util::errors::Ok();
}

namespace {
util::errors::Error unbalanced(const parsedOpcode& op) {
  return scriptError(ErrUnbalancedConditional,
                     util::errors::Sprintf("encountered opcode %s with no matching opcode to begin "
                                           "conditional execution",
                                           op.op->name));
}
}  // namespace

// Flips the innermost entry in place. OpCondSkip stays as it is, so neither half of a conditional
// nested in an untaken branch can run.
Result<void> opcodeHandlers::opcodeElse(const parsedOpcode& op, Engine& vm) {
  if (vm.condStack_.empty()) return unbalanced(op);
  int& last = vm.condStack_.back();
  if (last == OpCondTrue) {
    last = OpCondFalse;
  } else if (last == OpCondFalse) {
    last = OpCondTrue;
  }
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeEndif(const parsedOpcode& op, Engine& vm) {
  // Without an open conditional there is nothing to close, and pop_back on an empty vector would
  // be undefined.
  if (vm.condStack_.empty()) return unbalanced(op);
  vm.condStack_.pop_back();
  return util::errors::Ok();
}

// The common tail of the VERIFY opcodes: consumes the top item and fails if it is false. The
// caller picks the code, while the text takes the name of the opcode actually run, as in
// "OP_EQUALVERIFY failed".
Result<void> opcodeHandlers::abstractVerify(const parsedOpcode& op, Engine& vm, ErrorCode code) {
  QEL_ASSIGN_OR_RETURN(bool ok, vm.dstack_.PopBool());
  if (!ok) return scriptError(code, util::errors::Sprintf("%s failed", op.op->name));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeVerify(const parsedOpcode& op, Engine& vm) {
  return abstractVerify(op, vm, ErrVerify);
}

Result<void> opcodeHandlers::opcodeReturn(const parsedOpcode&, Engine&) {
  return scriptError(ErrEarlyReturn, "script returned early");
}

Result<void> opcodeHandlers::opcodeToAltStack(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto item, vm.dstack_.PopByteArray());
  vm.astack_.PushByteArray(std::move(item));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeFromAltStack(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto item, vm.astack_.PopByteArray());
  vm.dstack_.PushByteArray(std::move(item));
  return util::errors::Ok();
}

// This and the other shuffling opcodes are one stack operation with a fixed count, where N is the
// size of the group handled: 2 here drops a pair, 1 in opcodeDrop a single item.
Result<void> opcodeHandlers::opcode2Drop(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.DropN(2);
}
Result<void> opcodeHandlers::opcode2Dup(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.DupN(2);
}
Result<void> opcodeHandlers::opcode3Dup(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.DupN(3);
}
Result<void> opcodeHandlers::opcode2Over(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.OverN(2);
}
Result<void> opcodeHandlers::opcode2Rot(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.RotN(2);
}
Result<void> opcodeHandlers::opcode2Swap(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.SwapN(2);
}

// Only peeks at the top, so a false item stays on the stack once and a true one ends up there
// twice.
Result<void> opcodeHandlers::opcodeIfDup(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto top, vm.dstack_.PeekByteArray(0));
  if (asBool(top)) vm.dstack_.PushByteArray(copyOf(top));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeDepth(const parsedOpcode&, Engine& vm) {
  // The depth is taken before the push, so the result does not count itself: three items give 3
  // and leave four.
  vm.dstack_.PushInt(vm.dstack_.Depth());
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeDrop(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.DropN(1);
}
Result<void> opcodeHandlers::opcodeDup(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.DupN(1);
}
Result<void> opcodeHandlers::opcodeNip(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.NipN(1);
}
Result<void> opcodeHandlers::opcodeOver(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.OverN(1);
}

// The index is popped first and so counts from the top of what remains. opcodeRoll reads its index
// the same way.
Result<void> opcodeHandlers::opcodePick(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(scriptNum n, vm.dstack_.PopInt());
  return vm.dstack_.PickN(Int32(n));
}

Result<void> opcodeHandlers::opcodeRoll(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(scriptNum n, vm.dstack_.PopInt());
  return vm.dstack_.RollN(Int32(n));
}

Result<void> opcodeHandlers::opcodeRot(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.RotN(1);
}
Result<void> opcodeHandlers::opcodeSwap(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.SwapN(1);
}
Result<void> opcodeHandlers::opcodeTuck(const parsedOpcode&, Engine& vm) {
  return vm.dstack_.Tuck();
}

Result<void> opcodeHandlers::opcodeSize(const parsedOpcode&, Engine& vm) {
  // Peeks, so the measured item stays below its size.
  QEL_ASSIGN_OR_RETURN(auto top, vm.dstack_.PeekByteArray(0));
  vm.dstack_.PushInt(static_cast<scriptNum>(top.size()));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeEqual(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto a, vm.dstack_.PopByteArray());
  QEL_ASSIGN_OR_RETURN(auto b, vm.dstack_.PopByteArray());
  // Compares raw bytes, not values: an empty item and a single zero byte differ although both are
  // false.
  vm.dstack_.PushBool(a == b);
  return util::errors::Ok();
}

// Runs the plain comparison and then consumes its result, so success leaves nothing behind and
// failure carries a code of its own.
Result<void> opcodeHandlers::opcodeEqualVerify(const parsedOpcode& op, Engine& vm) {
  QEL_RETURN_IF_ERROR(opcodeEqual(op, vm));
  return abstractVerify(op, vm, ErrEqualVerify);
}

// A missing or malformed operand returns its error before anything is pushed.
template <typename F>
Result<void> opcodeHandlers::unaryNumOp(Engine& vm, F&& f) {
  QEL_ASSIGN_OR_RETURN(scriptNum a, vm.dstack_.PopInt());
  vm.dstack_.PushInt(f(a));
  return util::errors::Ok();
}

// The top item is `a` and the one beneath it is `b`. Passing them as f(b, a) restores the order in
// which the script wrote them, so 7 3 OP_SUB gives 4.
template <typename F>
Result<void> opcodeHandlers::binaryNumOp(Engine& vm, F&& f) {
  QEL_ASSIGN_OR_RETURN(scriptNum a, vm.dstack_.PopInt());
  QEL_ASSIGN_OR_RETURN(scriptNum b, vm.dstack_.PopInt());
  vm.dstack_.PushInt(f(b, a));
  return util::errors::Ok();
}

// Operands are at most 4 bytes (|x| < 2^31), so no result below overflows
// 64 bits.
Result<void> opcodeHandlers::opcode1Add(const parsedOpcode&, Engine& vm) {
  // A result may outgrow the operand size: 2147483647 + 1 needs 5 bytes. It can be pushed, but
  // using it as an operand again fails with ErrNumberTooBig.
  return unaryNumOp(vm, [](scriptNum a) { return a + 1; });
}
Result<void> opcodeHandlers::opcode1Sub(const parsedOpcode&, Engine& vm) {
  return unaryNumOp(vm, [](scriptNum a) { return a - 1; });
}
Result<void> opcodeHandlers::opcodeNegate(const parsedOpcode&, Engine& vm) {
  return unaryNumOp(vm, [](scriptNum a) { return -a; });
}
Result<void> opcodeHandlers::opcodeAbs(const parsedOpcode&, Engine& vm) {
  return unaryNumOp(vm, [](scriptNum a) { return a < 0 ? -a : a; });
}
Result<void> opcodeHandlers::opcodeNot(const parsedOpcode&, Engine& vm) {
  // A logical not, not a bitwise one: 0 becomes 1 and any other number becomes 0.
  return unaryNumOp(vm, [](scriptNum a) -> scriptNum { return a == 0 ? 1 : 0; });
}
Result<void> opcodeHandlers::opcode0NotEqual(const parsedOpcode&, Engine& vm) {
  return unaryNumOp(vm, [](scriptNum a) -> scriptNum { return a != 0 ? 1 : 0; });
}
Result<void> opcodeHandlers::opcodeAdd(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) { return b + a; });
}
Result<void> opcodeHandlers::opcodeSub(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) { return b - a; });
}
Result<void> opcodeHandlers::opcodeBoolAnd(const parsedOpcode&, Engine& vm) {
  // Both operands are read as numbers before this runs, so an item too long to be a number is an
  // error here, not simply true.
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return a != 0 && b != 0; });
}
Result<void> opcodeHandlers::opcodeBoolOr(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return a != 0 || b != 0; });
}
Result<void> opcodeHandlers::opcodeNumEqual(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return b == a; });
}
Result<void> opcodeHandlers::opcodeNumEqualVerify(const parsedOpcode& op, Engine& vm) {
  QEL_RETURN_IF_ERROR(opcodeNumEqual(op, vm));
  return abstractVerify(op, vm, ErrNumEqualVerify);
}
Result<void> opcodeHandlers::opcodeNumNotEqual(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return b != a; });
}
Result<void> opcodeHandlers::opcodeLessThan(const parsedOpcode&, Engine& vm) {
  // The operator reads in script order: 2 3 OP_LESSTHAN compares 2 < 3 and pushes 1.
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return b < a; });
}
Result<void> opcodeHandlers::opcodeGreaterThan(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return b > a; });
}
Result<void> opcodeHandlers::opcodeLessThanOrEqual(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return b <= a; });
}
Result<void> opcodeHandlers::opcodeGreaterThanOrEqual(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) -> scriptNum { return b >= a; });
}
Result<void> opcodeHandlers::opcodeMin(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) { return std::min(a, b); });
}
Result<void> opcodeHandlers::opcodeMax(const parsedOpcode&, Engine& vm) {
  return binaryNumOp(vm, [](scriptNum b, scriptNum a) { return std::max(a, b); });
}

// The script pushes x, min, max, so they come off in reverse. The range includes min and excludes
// max: with 5 and 8 as bounds, 5 is inside and 8 is not.
Result<void> opcodeHandlers::opcodeWithin(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(scriptNum maxVal, vm.dstack_.PopInt());
  QEL_ASSIGN_OR_RETURN(scriptNum minVal, vm.dstack_.PopInt());
  QEL_ASSIGN_OR_RETURN(scriptNum x, vm.dstack_.PopInt());
  vm.dstack_.PushBool(minVal <= x && x < maxVal);
  return util::errors::Ok();
}

// Replaces the item by its 32-byte digest. An empty item is hashed like any other.
Result<void> opcodeHandlers::opcodeSha256(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto item, vm.dstack_.PopByteArray());
  const auto digest = hashes::Sha256(item);
  vm.dstack_.PushByteArray({digest.begin(), digest.end()});
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeBlake3(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto item, vm.dstack_.PopByteArray());
  const auto digest = hashes::Blake3(item);
  vm.dstack_.PushByteArray({digest.begin(), digest.end()});
  return util::errors::Ok();
}

}  // namespace internal

}  // namespace domain::consensus::utils::txscript
