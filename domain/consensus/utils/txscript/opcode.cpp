#include "domain/consensus/utils/txscript/opcode.h"

#include <algorithm>

#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/hashes/sha256.h"
#include "domain/consensus/utils/txscript/opcode_handlers.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {

namespace {

using H = internal::opcodeHandlers;

constexpr std::array<const char*, 256> kOpcodeNames = {
    "OP_0",
    "OP_DATA_1",
    "OP_DATA_2",
    "OP_DATA_3",
    "OP_DATA_4",
    "OP_DATA_5",
    "OP_DATA_6",
    "OP_DATA_7",
    "OP_DATA_8",
    "OP_DATA_9",
    "OP_DATA_10",
    "OP_DATA_11",
    "OP_DATA_12",
    "OP_DATA_13",
    "OP_DATA_14",
    "OP_DATA_15",
    "OP_DATA_16",
    "OP_DATA_17",
    "OP_DATA_18",
    "OP_DATA_19",
    "OP_DATA_20",
    "OP_DATA_21",
    "OP_DATA_22",
    "OP_DATA_23",
    "OP_DATA_24",
    "OP_DATA_25",
    "OP_DATA_26",
    "OP_DATA_27",
    "OP_DATA_28",
    "OP_DATA_29",
    "OP_DATA_30",
    "OP_DATA_31",
    "OP_DATA_32",
    "OP_DATA_33",
    "OP_DATA_34",
    "OP_DATA_35",
    "OP_DATA_36",
    "OP_DATA_37",
    "OP_DATA_38",
    "OP_DATA_39",
    "OP_DATA_40",
    "OP_DATA_41",
    "OP_DATA_42",
    "OP_DATA_43",
    "OP_DATA_44",
    "OP_DATA_45",
    "OP_DATA_46",
    "OP_DATA_47",
    "OP_DATA_48",
    "OP_DATA_49",
    "OP_DATA_50",
    "OP_DATA_51",
    "OP_DATA_52",
    "OP_DATA_53",
    "OP_DATA_54",
    "OP_DATA_55",
    "OP_DATA_56",
    "OP_DATA_57",
    "OP_DATA_58",
    "OP_DATA_59",
    "OP_DATA_60",
    "OP_DATA_61",
    "OP_DATA_62",
    "OP_DATA_63",
    "OP_DATA_64",
    "OP_DATA_65",
    "OP_DATA_66",
    "OP_DATA_67",
    "OP_DATA_68",
    "OP_DATA_69",
    "OP_DATA_70",
    "OP_DATA_71",
    "OP_DATA_72",
    "OP_DATA_73",
    "OP_DATA_74",
    "OP_DATA_75",
    "OP_PUSHDATA1",
    "OP_PUSHDATA2",
    "OP_PUSHDATA4",
    "OP_1NEGATE",
    "OP_RESERVED",
    "OP_1",
    "OP_2",
    "OP_3",
    "OP_4",
    "OP_5",
    "OP_6",
    "OP_7",
    "OP_8",
    "OP_9",
    "OP_10",
    "OP_11",
    "OP_12",
    "OP_13",
    "OP_14",
    "OP_15",
    "OP_16",
    "OP_NOP",
    "OP_VER",
    "OP_IF",
    "OP_NOTIF",
    "OP_VERIF",
    "OP_VERNOTIF",
    "OP_ELSE",
    "OP_ENDIF",
    "OP_VERIFY",
    "OP_RETURN",
    "OP_TOALTSTACK",
    "OP_FROMALTSTACK",
    "OP_2DROP",
    "OP_2DUP",
    "OP_3DUP",
    "OP_2OVER",
    "OP_2ROT",
    "OP_2SWAP",
    "OP_IFDUP",
    "OP_DEPTH",
    "OP_DROP",
    "OP_DUP",
    "OP_NIP",
    "OP_OVER",
    "OP_PICK",
    "OP_ROLL",
    "OP_ROT",
    "OP_SWAP",
    "OP_TUCK",
    "OP_CAT",
    "OP_SUBSTR",
    "OP_LEFT",
    "OP_RIGHT",
    "OP_SIZE",
    "OP_INVERT",
    "OP_AND",
    "OP_OR",
    "OP_XOR",
    "OP_EQUAL",
    "OP_EQUALVERIFY",
    "OP_RESERVED1",
    "OP_RESERVED2",
    "OP_1ADD",
    "OP_1SUB",
    "OP_2MUL",
    "OP_2DIV",
    "OP_NEGATE",
    "OP_ABS",
    "OP_NOT",
    "OP_0NOTEQUAL",
    "OP_ADD",
    "OP_SUB",
    "OP_MUL",
    "OP_DIV",
    "OP_MOD",
    "OP_LSHIFT",
    "OP_RSHIFT",
    "OP_BOOLAND",
    "OP_BOOLOR",
    "OP_NUMEQUAL",
    "OP_NUMEQUALVERIFY",
    "OP_NUMNOTEQUAL",
    "OP_LESSTHAN",
    "OP_GREATERTHAN",
    "OP_LESSTHANOREQUAL",
    "OP_GREATERTHANOREQUAL",
    "OP_MIN",
    "OP_MAX",
    "OP_WITHIN",
    "OP_UNKNOWN166",
    "OP_UNKNOWN167",
    "OP_SHA256",
    "OP_CHECKMULTISIGECDSA",
    "OP_BLAKE3",
    "OP_CHECKSIGECDSA",
    "OP_CHECKSIG",
    "OP_CHECKSIGVERIFY",
    "OP_CHECKMULTISIG",
    "OP_CHECKMULTISIGVERIFY",
    "OP_CHECKLOCKTIMEVERIFY",
    "OP_CHECKSEQUENCEVERIFY",
    "OP_UNKNOWN178",
    "OP_UNKNOWN179",
    "OP_UNKNOWN180",
    "OP_UNKNOWN181",
    "OP_UNKNOWN182",
    "OP_UNKNOWN183",
    "OP_UNKNOWN184",
    "OP_UNKNOWN185",
    "OP_UNKNOWN186",
    "OP_UNKNOWN187",
    "OP_UNKNOWN188",
    "OP_UNKNOWN189",
    "OP_UNKNOWN190",
    "OP_UNKNOWN191",
    "OP_UNKNOWN192",
    "OP_UNKNOWN193",
    "OP_UNKNOWN194",
    "OP_UNKNOWN195",
    "OP_UNKNOWN196",
    "OP_UNKNOWN197",
    "OP_UNKNOWN198",
    "OP_UNKNOWN199",
    "OP_UNKNOWN200",
    "OP_UNKNOWN201",
    "OP_UNKNOWN202",
    "OP_UNKNOWN203",
    "OP_UNKNOWN204",
    "OP_UNKNOWN205",
    "OP_UNKNOWN206",
    "OP_UNKNOWN207",
    "OP_UNKNOWN208",
    "OP_UNKNOWN209",
    "OP_UNKNOWN210",
    "OP_UNKNOWN211",
    "OP_UNKNOWN212",
    "OP_UNKNOWN213",
    "OP_UNKNOWN214",
    "OP_UNKNOWN215",
    "OP_UNKNOWN216",
    "OP_UNKNOWN217",
    "OP_UNKNOWN218",
    "OP_UNKNOWN219",
    "OP_UNKNOWN220",
    "OP_UNKNOWN221",
    "OP_UNKNOWN222",
    "OP_UNKNOWN223",
    "OP_UNKNOWN224",
    "OP_UNKNOWN225",
    "OP_UNKNOWN226",
    "OP_UNKNOWN227",
    "OP_UNKNOWN228",
    "OP_UNKNOWN229",
    "OP_UNKNOWN230",
    "OP_UNKNOWN231",
    "OP_UNKNOWN232",
    "OP_UNKNOWN233",
    "OP_UNKNOWN234",
    "OP_UNKNOWN235",
    "OP_UNKNOWN236",
    "OP_UNKNOWN237",
    "OP_UNKNOWN238",
    "OP_UNKNOWN239",
    "OP_UNKNOWN240",
    "OP_UNKNOWN241",
    "OP_UNKNOWN242",
    "OP_UNKNOWN243",
    "OP_UNKNOWN244",
    "OP_UNKNOWN245",
    "OP_UNKNOWN246",
    "OP_UNKNOWN247",
    "OP_UNKNOWN248",
    "OP_UNKNOWN249",
    "OP_SMALLINTEGER",
    "OP_PUBKEYS",
    "OP_UNKNOWN252",
    "OP_PUBKEYHASH",
    "OP_PUBKEY",
    "OP_INVALIDOPCODE",
};

opcodeFunc handlerOf(std::uint8_t v) {
  if (v == Op0) return &H::opcodeFalse;
  if (v <= OpPushData4) return &H::opcodePushData;
  if (v >= Op1 && v <= Op16) return &H::opcodeN;
  if (v >= OpUnknown178) return &H::opcodeInvalid;
  switch (v) {
    case Op1Negate:
      return &H::opcode1Negate;
    case OpReserved:
    case OpVer:
    case OpVerIf:
    case OpVerNotIf:
    case OpReserved1:
    case OpReserved2:
      return &H::opcodeReserved;
    case OpNop:
      return &H::opcodeNop;
    case OpIf:
      return &H::opcodeIf;
    case OpNotIf:
      return &H::opcodeNotIf;
    case OpElse:
      return &H::opcodeElse;
    case OpEndIf:
      return &H::opcodeEndif;
    case OpVerify:
      return &H::opcodeVerify;
    case OpReturn:
      return &H::opcodeReturn;
    case OpToAltStack:
      return &H::opcodeToAltStack;
    case OpFromAltStack:
      return &H::opcodeFromAltStack;
    case Op2Drop:
      return &H::opcode2Drop;
    case Op2Dup:
      return &H::opcode2Dup;
    case Op3Dup:
      return &H::opcode3Dup;
    case Op2Over:
      return &H::opcode2Over;
    case Op2Rot:
      return &H::opcode2Rot;
    case Op2Swap:
      return &H::opcode2Swap;
    case OpIfDup:
      return &H::opcodeIfDup;
    case OpDepth:
      return &H::opcodeDepth;
    case OpDrop:
      return &H::opcodeDrop;
    case OpDup:
      return &H::opcodeDup;
    case OpNip:
      return &H::opcodeNip;
    case OpOver:
      return &H::opcodeOver;
    case OpPick:
      return &H::opcodePick;
    case OpRoll:
      return &H::opcodeRoll;
    case OpRot:
      return &H::opcodeRot;
    case OpSwap:
      return &H::opcodeSwap;
    case OpTuck:
      return &H::opcodeTuck;
    case OpSize:
      return &H::opcodeSize;
    case OpEqual:
      return &H::opcodeEqual;
    case OpEqualVerify:
      return &H::opcodeEqualVerify;
    case Op1Add:
      return &H::opcode1Add;
    case Op1Sub:
      return &H::opcode1Sub;
    case OpNegate:
      return &H::opcodeNegate;
    case OpAbs:
      return &H::opcodeAbs;
    case OpNot:
      return &H::opcodeNot;
    case Op0NotEqual:
      return &H::opcode0NotEqual;
    case OpAdd:
      return &H::opcodeAdd;
    case OpSub:
      return &H::opcodeSub;
    case OpBoolAnd:
      return &H::opcodeBoolAnd;
    case OpBoolOr:
      return &H::opcodeBoolOr;
    case OpNumEqual:
      return &H::opcodeNumEqual;
    case OpNumEqualVerify:
      return &H::opcodeNumEqualVerify;
    case OpNumNotEqual:
      return &H::opcodeNumNotEqual;
    case OpLessThan:
      return &H::opcodeLessThan;
    case OpGreaterThan:
      return &H::opcodeGreaterThan;
    case OpLessThanOrEqual:
      return &H::opcodeLessThanOrEqual;
    case OpGreaterThanOrEqual:
      return &H::opcodeGreaterThanOrEqual;
    case OpMin:
      return &H::opcodeMin;
    case OpMax:
      return &H::opcodeMax;
    case OpWithin:
      return &H::opcodeWithin;
    case OpSHA256:
      return &H::opcodeSha256;
    case OpCheckMultiSigECDSA:
      return &H::opcodeCheckMultiSigECDSA;
    case OpBlake3:
      return &H::opcodeBlake3;
    case OpCheckSigECDSA:
      return &H::opcodeCheckSigECDSA;
    case OpCheckSig:
      return &H::opcodeCheckSig;
    case OpCheckSigVerify:
      return &H::opcodeCheckSigVerify;
    case OpCheckMultiSig:
      return &H::opcodeCheckMultiSig;
    case OpCheckMultiSigVerify:
      return &H::opcodeCheckMultiSigVerify;
    case OpCheckLockTimeVerify:
      return &H::opcodeCheckLockTimeVerify;
    case OpCheckSequenceVerify:
      return &H::opcodeCheckSequenceVerify;
    case OpCat:
    case OpSubstr:
    case OpLeft:
    case OpRight:
    case OpInvert:
    case OpAnd:
    case OpOr:
    case OpXor:
    case Op2Mul:
    case Op2Div:
    case OpMul:
    case OpDiv:
    case OpMod:
    case OpLShift:
    case OpRShift:
      return &H::opcodeDisabled;
    default:
      return &H::opcodeInvalid;
  }
}

int lengthOf(std::uint8_t v) {
  if (v >= OpData1 && v <= OpData75) return v + 1;
  if (v == OpPushData1) return -1;
  if (v == OpPushData2) return -2;
  if (v == OpPushData4) return -4;
  return 1;
}

opcodeTable buildOpcodeArray() {
  opcodeTable table{};
  for (size_t i = 0; i < table.size(); ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    table[i] = opcode{v, kOpcodeNames[i], lengthOf(v), handlerOf(v)};
  }
  return table;
}

}  // namespace

const opcodeTable& opcodeArray() {
  static const opcodeTable table = buildOpcodeArray();
  return table;
}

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

bool parsedOpcode::isDisabled() const {
  switch (op->value) {
    case OpCat:
    case OpSubstr:
    case OpLeft:
    case OpRight:
    case OpInvert:
    case OpAnd:
    case OpOr:
    case OpXor:
    case Op2Mul:
    case Op2Div:
    case OpMul:
    case OpDiv:
    case OpMod:
    case OpLShift:
    case OpRShift:
      return true;
    default:
      return false;
  }
}

bool parsedOpcode::isConditional() const {
  const auto v = op->value;
  return v == OpIf || v == OpNotIf || v == OpElse || v == OpEndIf;
}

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
    if (v != Op1 + data[0] - 1) {
      return scriptError(
          ErrMinimalData,
          util::errors::Sprintf("data push of the value %d encoded with opcode %s instead of OP_%d",
                                data[0], op->name, data[0]));
    }
  } else if (len == 1 && data[0] == 0x81) {
    if (v != Op1Negate) {
      return scriptError(
          ErrMinimalData,
          util::errors::Sprintf(
              "data push of the value -1 encoded with opcode %s instead of OP_1NEGATE", op->name));
    }
  } else if (len <= 75) {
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
    if (v != OpPushData2) {
      return scriptError(ErrMinimalData,
                         util::errors::Sprintf(
                             "data push of %d bytes encoded with opcode %s instead of OP_PUSHDATA2",
                             len, op->name));
    }
  }
  return util::errors::Ok();
}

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
std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

Result<void> opcodeHandlers::opcodeDisabled(const parsedOpcode& op, Engine&) {
  return scriptError(ErrDisabledOpcode,
                     util::errors::Sprintf("attempt to execute disabled opcode %s", op.op->name));
}

Result<void> opcodeHandlers::opcodeReserved(const parsedOpcode& op, Engine&) {
  return scriptError(ErrReservedOpcode,
                     util::errors::Sprintf("attempt to execute reserved opcode %s", op.op->name));
}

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

Result<void> opcodeHandlers::opcodeN(const parsedOpcode& op, Engine& vm) {
  vm.dstack_.PushInt(op.op->value - (Op1 - 1));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeNop(const parsedOpcode&, Engine&) { return util::errors::Ok(); }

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
  if (vm.condStack_.empty()) return unbalanced(op);
  vm.condStack_.pop_back();
  return util::errors::Ok();
}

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

Result<void> opcodeHandlers::opcodeIfDup(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto top, vm.dstack_.PeekByteArray(0));
  if (asBool(top)) vm.dstack_.PushByteArray(copyOf(top));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeDepth(const parsedOpcode&, Engine& vm) {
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
  QEL_ASSIGN_OR_RETURN(auto top, vm.dstack_.PeekByteArray(0));
  vm.dstack_.PushInt(static_cast<scriptNum>(top.size()));
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeEqual(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto a, vm.dstack_.PopByteArray());
  QEL_ASSIGN_OR_RETURN(auto b, vm.dstack_.PopByteArray());
  vm.dstack_.PushBool(a == b);
  return util::errors::Ok();
}

Result<void> opcodeHandlers::opcodeEqualVerify(const parsedOpcode& op, Engine& vm) {
  QEL_RETURN_IF_ERROR(opcodeEqual(op, vm));
  return abstractVerify(op, vm, ErrEqualVerify);
}

template <typename F>
Result<void> opcodeHandlers::unaryNumOp(Engine& vm, F&& f) {
  QEL_ASSIGN_OR_RETURN(scriptNum a, vm.dstack_.PopInt());
  vm.dstack_.PushInt(f(a));
  return util::errors::Ok();
}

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

Result<void> opcodeHandlers::opcodeWithin(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(scriptNum maxVal, vm.dstack_.PopInt());
  QEL_ASSIGN_OR_RETURN(scriptNum minVal, vm.dstack_.PopInt());
  QEL_ASSIGN_OR_RETURN(scriptNum x, vm.dstack_.PopInt());
  vm.dstack_.PushBool(minVal <= x && x < maxVal);
  return util::errors::Ok();
}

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
