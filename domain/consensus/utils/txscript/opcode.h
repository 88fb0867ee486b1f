/*
 * Defines the script opcodes as one macro list and derives from it a named byte constant per
 * opcode, plus the types needed to look opcodes up and carry them through execution. A script byte
 * indexes the table from opcodeArray(), and the entry found there gives the length of the
 * encoding, the printable name and the handler. A parsedOpcode pairs that entry with a view of the
 * pushed bytes, and this pair, together with the Engine, is what a handler receives.
 * OpcodeByName() goes the other way, from text to byte. A parsedOpcode owns neither its entry nor
 * its bytes, so both must stay alive while it is in use.
 */
#pragma once

// The opcode set of the script language: one byte per opcode, 256 entries,
// every value parseable (undefined ones fail only when executed). The values
// are on the ledger: changing one changes what every script means.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// Only the handler signature below mentions Engine, and it does so by reference, so an incomplete
// type is enough and this header needs no include for it. Code that just stores or compares
// handler pointers can live with this declaration too. A source file that touches members of the
// Engine must see its full definition first.
class Engine;
// Declared ahead of its definition because the types refer to each other in a circle: opcodeFunc
// takes a parsedOpcode, opcode stores an opcodeFunc, and parsedOpcode points back to an opcode.
// Without this line the alias opcodeFunc would name an unknown type and fail to compile. The full
// definition stands at the end of the header, where opcode is already complete, as the inline
// isDisabled() needs in order to read opfunc.
struct parsedOpcode;

// The opcode set, one row per byte value in order:
//   X(value, constant, name, handler, length)
// `constant` is the package constant of the byte, `name` its text in scripts
// and traces, `handler` the member of the engine's handler table that runs it
// (kDisabled for the opcodes the engine refuses before any other rule), and
// `length` its encoding as in `opcode::length`. The one list feeds both the
// constants below and the table, so the two cannot drift apart.
#define QEL_TXSCRIPT_OPCODES(X)                                                          \
  X(0x00, Op0, "OP_0", opcodeFalse, 1)                                                   \
  X(0x01, OpData1, "OP_DATA_1", opcodePushData, 2)                                       \
  X(0x02, OpData2, "OP_DATA_2", opcodePushData, 3)                                       \
  X(0x03, OpData3, "OP_DATA_3", opcodePushData, 4)                                       \
  X(0x04, OpData4, "OP_DATA_4", opcodePushData, 5)                                       \
  X(0x05, OpData5, "OP_DATA_5", opcodePushData, 6)                                       \
  X(0x06, OpData6, "OP_DATA_6", opcodePushData, 7)                                       \
  X(0x07, OpData7, "OP_DATA_7", opcodePushData, 8)                                       \
  X(0x08, OpData8, "OP_DATA_8", opcodePushData, 9)                                       \
  X(0x09, OpData9, "OP_DATA_9", opcodePushData, 10)                                      \
  X(0x0a, OpData10, "OP_DATA_10", opcodePushData, 11)                                    \
  X(0x0b, OpData11, "OP_DATA_11", opcodePushData, 12)                                    \
  X(0x0c, OpData12, "OP_DATA_12", opcodePushData, 13)                                    \
  X(0x0d, OpData13, "OP_DATA_13", opcodePushData, 14)                                    \
  X(0x0e, OpData14, "OP_DATA_14", opcodePushData, 15)                                    \
  X(0x0f, OpData15, "OP_DATA_15", opcodePushData, 16)                                    \
  X(0x10, OpData16, "OP_DATA_16", opcodePushData, 17)                                    \
  X(0x11, OpData17, "OP_DATA_17", opcodePushData, 18)                                    \
  X(0x12, OpData18, "OP_DATA_18", opcodePushData, 19)                                    \
  X(0x13, OpData19, "OP_DATA_19", opcodePushData, 20)                                    \
  X(0x14, OpData20, "OP_DATA_20", opcodePushData, 21)                                    \
  X(0x15, OpData21, "OP_DATA_21", opcodePushData, 22)                                    \
  X(0x16, OpData22, "OP_DATA_22", opcodePushData, 23)                                    \
  X(0x17, OpData23, "OP_DATA_23", opcodePushData, 24)                                    \
  X(0x18, OpData24, "OP_DATA_24", opcodePushData, 25)                                    \
  X(0x19, OpData25, "OP_DATA_25", opcodePushData, 26)                                    \
  X(0x1a, OpData26, "OP_DATA_26", opcodePushData, 27)                                    \
  X(0x1b, OpData27, "OP_DATA_27", opcodePushData, 28)                                    \
  X(0x1c, OpData28, "OP_DATA_28", opcodePushData, 29)                                    \
  X(0x1d, OpData29, "OP_DATA_29", opcodePushData, 30)                                    \
  X(0x1e, OpData30, "OP_DATA_30", opcodePushData, 31)                                    \
  X(0x1f, OpData31, "OP_DATA_31", opcodePushData, 32)                                    \
  X(0x20, OpData32, "OP_DATA_32", opcodePushData, 33)                                    \
  X(0x21, OpData33, "OP_DATA_33", opcodePushData, 34)                                    \
  X(0x22, OpData34, "OP_DATA_34", opcodePushData, 35)                                    \
  X(0x23, OpData35, "OP_DATA_35", opcodePushData, 36)                                    \
  X(0x24, OpData36, "OP_DATA_36", opcodePushData, 37)                                    \
  X(0x25, OpData37, "OP_DATA_37", opcodePushData, 38)                                    \
  X(0x26, OpData38, "OP_DATA_38", opcodePushData, 39)                                    \
  X(0x27, OpData39, "OP_DATA_39", opcodePushData, 40)                                    \
  X(0x28, OpData40, "OP_DATA_40", opcodePushData, 41)                                    \
  X(0x29, OpData41, "OP_DATA_41", opcodePushData, 42)                                    \
  X(0x2a, OpData42, "OP_DATA_42", opcodePushData, 43)                                    \
  X(0x2b, OpData43, "OP_DATA_43", opcodePushData, 44)                                    \
  X(0x2c, OpData44, "OP_DATA_44", opcodePushData, 45)                                    \
  X(0x2d, OpData45, "OP_DATA_45", opcodePushData, 46)                                    \
  X(0x2e, OpData46, "OP_DATA_46", opcodePushData, 47)                                    \
  X(0x2f, OpData47, "OP_DATA_47", opcodePushData, 48)                                    \
  X(0x30, OpData48, "OP_DATA_48", opcodePushData, 49)                                    \
  X(0x31, OpData49, "OP_DATA_49", opcodePushData, 50)                                    \
  X(0x32, OpData50, "OP_DATA_50", opcodePushData, 51)                                    \
  X(0x33, OpData51, "OP_DATA_51", opcodePushData, 52)                                    \
  X(0x34, OpData52, "OP_DATA_52", opcodePushData, 53)                                    \
  X(0x35, OpData53, "OP_DATA_53", opcodePushData, 54)                                    \
  X(0x36, OpData54, "OP_DATA_54", opcodePushData, 55)                                    \
  X(0x37, OpData55, "OP_DATA_55", opcodePushData, 56)                                    \
  X(0x38, OpData56, "OP_DATA_56", opcodePushData, 57)                                    \
  X(0x39, OpData57, "OP_DATA_57", opcodePushData, 58)                                    \
  X(0x3a, OpData58, "OP_DATA_58", opcodePushData, 59)                                    \
  X(0x3b, OpData59, "OP_DATA_59", opcodePushData, 60)                                    \
  X(0x3c, OpData60, "OP_DATA_60", opcodePushData, 61)                                    \
  X(0x3d, OpData61, "OP_DATA_61", opcodePushData, 62)                                    \
  X(0x3e, OpData62, "OP_DATA_62", opcodePushData, 63)                                    \
  X(0x3f, OpData63, "OP_DATA_63", opcodePushData, 64)                                    \
  X(0x40, OpData64, "OP_DATA_64", opcodePushData, 65)                                    \
  X(0x41, OpData65, "OP_DATA_65", opcodePushData, 66)                                    \
  X(0x42, OpData66, "OP_DATA_66", opcodePushData, 67)                                    \
  X(0x43, OpData67, "OP_DATA_67", opcodePushData, 68)                                    \
  X(0x44, OpData68, "OP_DATA_68", opcodePushData, 69)                                    \
  X(0x45, OpData69, "OP_DATA_69", opcodePushData, 70)                                    \
  X(0x46, OpData70, "OP_DATA_70", opcodePushData, 71)                                    \
  X(0x47, OpData71, "OP_DATA_71", opcodePushData, 72)                                    \
  X(0x48, OpData72, "OP_DATA_72", opcodePushData, 73)                                    \
  X(0x49, OpData73, "OP_DATA_73", opcodePushData, 74)                                    \
  X(0x4a, OpData74, "OP_DATA_74", opcodePushData, 75)                                    \
  X(0x4b, OpData75, "OP_DATA_75", opcodePushData, 76)                                    \
  X(0x4c, OpPushData1, "OP_PUSHDATA1", opcodePushData, -1)                               \
  X(0x4d, OpPushData2, "OP_PUSHDATA2", opcodePushData, -2)                               \
  X(0x4e, OpPushData4, "OP_PUSHDATA4", opcodePushData, -4)                               \
  X(0x4f, Op1Negate, "OP_1NEGATE", opcode1Negate, 1)                                     \
  X(0x50, OpReserved, "OP_RESERVED", opcodeReserved, 1)                                  \
  X(0x51, Op1, "OP_1", opcodeN, 1)                                                       \
  X(0x52, Op2, "OP_2", opcodeN, 1)                                                       \
  X(0x53, Op3, "OP_3", opcodeN, 1)                                                       \
  X(0x54, Op4, "OP_4", opcodeN, 1)                                                       \
  X(0x55, Op5, "OP_5", opcodeN, 1)                                                       \
  X(0x56, Op6, "OP_6", opcodeN, 1)                                                       \
  X(0x57, Op7, "OP_7", opcodeN, 1)                                                       \
  X(0x58, Op8, "OP_8", opcodeN, 1)                                                       \
  X(0x59, Op9, "OP_9", opcodeN, 1)                                                       \
  X(0x5a, Op10, "OP_10", opcodeN, 1)                                                     \
  X(0x5b, Op11, "OP_11", opcodeN, 1)                                                     \
  X(0x5c, Op12, "OP_12", opcodeN, 1)                                                     \
  X(0x5d, Op13, "OP_13", opcodeN, 1)                                                     \
  X(0x5e, Op14, "OP_14", opcodeN, 1)                                                     \
  X(0x5f, Op15, "OP_15", opcodeN, 1)                                                     \
  X(0x60, Op16, "OP_16", opcodeN, 1)                                                     \
  X(0x61, OpNop, "OP_NOP", opcodeNop, 1)                                                 \
  X(0x62, OpVer, "OP_VER", opcodeReserved, 1)                                            \
  X(0x63, OpIf, "OP_IF", opcodeIf, 1)                                                    \
  X(0x64, OpNotIf, "OP_NOTIF", opcodeNotIf, 1)                                           \
  X(0x65, OpVerIf, "OP_VERIF", opcodeReserved, 1)                                        \
  X(0x66, OpVerNotIf, "OP_VERNOTIF", opcodeReserved, 1)                                  \
  X(0x67, OpElse, "OP_ELSE", opcodeElse, 1)                                              \
  X(0x68, OpEndIf, "OP_ENDIF", opcodeEndif, 1)                                           \
  X(0x69, OpVerify, "OP_VERIFY", opcodeVerify, 1)                                        \
  X(0x6a, OpReturn, "OP_RETURN", opcodeReturn, 1)                                        \
  X(0x6b, OpToAltStack, "OP_TOALTSTACK", opcodeToAltStack, 1)                            \
  X(0x6c, OpFromAltStack, "OP_FROMALTSTACK", opcodeFromAltStack, 1)                      \
  X(0x6d, Op2Drop, "OP_2DROP", opcode2Drop, 1)                                           \
  X(0x6e, Op2Dup, "OP_2DUP", opcode2Dup, 1)                                              \
  X(0x6f, Op3Dup, "OP_3DUP", opcode3Dup, 1)                                              \
  X(0x70, Op2Over, "OP_2OVER", opcode2Over, 1)                                           \
  X(0x71, Op2Rot, "OP_2ROT", opcode2Rot, 1)                                              \
  X(0x72, Op2Swap, "OP_2SWAP", opcode2Swap, 1)                                           \
  X(0x73, OpIfDup, "OP_IFDUP", opcodeIfDup, 1)                                           \
  X(0x74, OpDepth, "OP_DEPTH", opcodeDepth, 1)                                           \
  X(0x75, OpDrop, "OP_DROP", opcodeDrop, 1)                                              \
  X(0x76, OpDup, "OP_DUP", opcodeDup, 1)                                                 \
  X(0x77, OpNip, "OP_NIP", opcodeNip, 1)                                                 \
  X(0x78, OpOver, "OP_OVER", opcodeOver, 1)                                              \
  X(0x79, OpPick, "OP_PICK", opcodePick, 1)                                              \
  X(0x7a, OpRoll, "OP_ROLL", opcodeRoll, 1)                                              \
  X(0x7b, OpRot, "OP_ROT", opcodeRot, 1)                                                 \
  X(0x7c, OpSwap, "OP_SWAP", opcodeSwap, 1)                                              \
  X(0x7d, OpTuck, "OP_TUCK", opcodeTuck, 1)                                              \
  X(0x7e, OpCat, "OP_CAT", kDisabled, 1)                                                 \
  X(0x7f, OpSubstr, "OP_SUBSTR", kDisabled, 1)                                           \
  X(0x80, OpLeft, "OP_LEFT", kDisabled, 1)                                               \
  X(0x81, OpRight, "OP_RIGHT", kDisabled, 1)                                             \
  X(0x82, OpSize, "OP_SIZE", opcodeSize, 1)                                              \
  X(0x83, OpInvert, "OP_INVERT", kDisabled, 1)                                           \
  X(0x84, OpAnd, "OP_AND", kDisabled, 1)                                                 \
  X(0x85, OpOr, "OP_OR", kDisabled, 1)                                                   \
  X(0x86, OpXor, "OP_XOR", kDisabled, 1)                                                 \
  X(0x87, OpEqual, "OP_EQUAL", opcodeEqual, 1)                                           \
  X(0x88, OpEqualVerify, "OP_EQUALVERIFY", opcodeEqualVerify, 1)                         \
  X(0x89, OpReserved1, "OP_RESERVED1", opcodeReserved, 1)                                \
  X(0x8a, OpReserved2, "OP_RESERVED2", opcodeReserved, 1)                                \
  X(0x8b, Op1Add, "OP_1ADD", opcode1Add, 1)                                              \
  X(0x8c, Op1Sub, "OP_1SUB", opcode1Sub, 1)                                              \
  X(0x8d, Op2Mul, "OP_2MUL", kDisabled, 1)                                               \
  X(0x8e, Op2Div, "OP_2DIV", kDisabled, 1)                                               \
  X(0x8f, OpNegate, "OP_NEGATE", opcodeNegate, 1)                                        \
  X(0x90, OpAbs, "OP_ABS", opcodeAbs, 1)                                                 \
  X(0x91, OpNot, "OP_NOT", opcodeNot, 1)                                                 \
  X(0x92, Op0NotEqual, "OP_0NOTEQUAL", opcode0NotEqual, 1)                               \
  X(0x93, OpAdd, "OP_ADD", opcodeAdd, 1)                                                 \
  X(0x94, OpSub, "OP_SUB", opcodeSub, 1)                                                 \
  X(0x95, OpMul, "OP_MUL", kDisabled, 1)                                                 \
  X(0x96, OpDiv, "OP_DIV", kDisabled, 1)                                                 \
  X(0x97, OpMod, "OP_MOD", kDisabled, 1)                                                 \
  X(0x98, OpLShift, "OP_LSHIFT", kDisabled, 1)                                           \
  X(0x99, OpRShift, "OP_RSHIFT", kDisabled, 1)                                           \
  X(0x9a, OpBoolAnd, "OP_BOOLAND", opcodeBoolAnd, 1)                                     \
  X(0x9b, OpBoolOr, "OP_BOOLOR", opcodeBoolOr, 1)                                        \
  X(0x9c, OpNumEqual, "OP_NUMEQUAL", opcodeNumEqual, 1)                                  \
  X(0x9d, OpNumEqualVerify, "OP_NUMEQUALVERIFY", opcodeNumEqualVerify, 1)                \
  X(0x9e, OpNumNotEqual, "OP_NUMNOTEQUAL", opcodeNumNotEqual, 1)                         \
  X(0x9f, OpLessThan, "OP_LESSTHAN", opcodeLessThan, 1)                                  \
  X(0xa0, OpGreaterThan, "OP_GREATERTHAN", opcodeGreaterThan, 1)                         \
  X(0xa1, OpLessThanOrEqual, "OP_LESSTHANOREQUAL", opcodeLessThanOrEqual, 1)             \
  X(0xa2, OpGreaterThanOrEqual, "OP_GREATERTHANOREQUAL", opcodeGreaterThanOrEqual, 1)    \
  X(0xa3, OpMin, "OP_MIN", opcodeMin, 1)                                                 \
  X(0xa4, OpMax, "OP_MAX", opcodeMax, 1)                                                 \
  X(0xa5, OpWithin, "OP_WITHIN", opcodeWithin, 1)                                        \
  X(0xa6, OpUnknown166, "OP_UNKNOWN166", opcodeInvalid, 1)                               \
  X(0xa7, OpUnknown167, "OP_UNKNOWN167", opcodeInvalid, 1)                               \
  X(0xa8, OpSHA256, "OP_SHA256", opcodeSha256, 1)                                        \
  X(0xa9, OpCheckMultiSigECDSA, "OP_CHECKMULTISIGECDSA", opcodeCheckMultiSigECDSA, 1)    \
  X(0xaa, OpBlake3, "OP_BLAKE3", opcodeBlake3, 1)                                        \
  X(0xab, OpCheckSigECDSA, "OP_CHECKSIGECDSA", opcodeCheckSigECDSA, 1)                   \
  X(0xac, OpCheckSig, "OP_CHECKSIG", opcodeCheckSig, 1)                                  \
  X(0xad, OpCheckSigVerify, "OP_CHECKSIGVERIFY", opcodeCheckSigVerify, 1)                \
  X(0xae, OpCheckMultiSig, "OP_CHECKMULTISIG", opcodeCheckMultiSig, 1)                   \
  X(0xaf, OpCheckMultiSigVerify, "OP_CHECKMULTISIGVERIFY", opcodeCheckMultiSigVerify, 1) \
  X(0xb0, OpCheckLockTimeVerify, "OP_CHECKLOCKTIMEVERIFY", opcodeCheckLockTimeVerify, 1) \
  X(0xb1, OpCheckSequenceVerify, "OP_CHECKSEQUENCEVERIFY", opcodeCheckSequenceVerify, 1) \
  X(0xb2, OpUnknown178, "OP_UNKNOWN178", opcodeInvalid, 1)                               \
  X(0xb3, OpUnknown179, "OP_UNKNOWN179", opcodeInvalid, 1)                               \
  X(0xb4, OpUnknown180, "OP_UNKNOWN180", opcodeInvalid, 1)                               \
  X(0xb5, OpUnknown181, "OP_UNKNOWN181", opcodeInvalid, 1)                               \
  X(0xb6, OpUnknown182, "OP_UNKNOWN182", opcodeInvalid, 1)                               \
  X(0xb7, OpUnknown183, "OP_UNKNOWN183", opcodeInvalid, 1)                               \
  X(0xb8, OpUnknown184, "OP_UNKNOWN184", opcodeInvalid, 1)                               \
  X(0xb9, OpUnknown185, "OP_UNKNOWN185", opcodeInvalid, 1)                               \
  X(0xba, OpUnknown186, "OP_UNKNOWN186", opcodeInvalid, 1)                               \
  X(0xbb, OpUnknown187, "OP_UNKNOWN187", opcodeInvalid, 1)                               \
  X(0xbc, OpUnknown188, "OP_UNKNOWN188", opcodeInvalid, 1)                               \
  X(0xbd, OpUnknown189, "OP_UNKNOWN189", opcodeInvalid, 1)                               \
  X(0xbe, OpUnknown190, "OP_UNKNOWN190", opcodeInvalid, 1)                               \
  X(0xbf, OpUnknown191, "OP_UNKNOWN191", opcodeInvalid, 1)                               \
  X(0xc0, OpUnknown192, "OP_UNKNOWN192", opcodeInvalid, 1)                               \
  X(0xc1, OpUnknown193, "OP_UNKNOWN193", opcodeInvalid, 1)                               \
  X(0xc2, OpUnknown194, "OP_UNKNOWN194", opcodeInvalid, 1)                               \
  X(0xc3, OpUnknown195, "OP_UNKNOWN195", opcodeInvalid, 1)                               \
  X(0xc4, OpUnknown196, "OP_UNKNOWN196", opcodeInvalid, 1)                               \
  X(0xc5, OpUnknown197, "OP_UNKNOWN197", opcodeInvalid, 1)                               \
  X(0xc6, OpUnknown198, "OP_UNKNOWN198", opcodeInvalid, 1)                               \
  X(0xc7, OpUnknown199, "OP_UNKNOWN199", opcodeInvalid, 1)                               \
  X(0xc8, OpUnknown200, "OP_UNKNOWN200", opcodeInvalid, 1)                               \
  X(0xc9, OpUnknown201, "OP_UNKNOWN201", opcodeInvalid, 1)                               \
  X(0xca, OpUnknown202, "OP_UNKNOWN202", opcodeInvalid, 1)                               \
  X(0xcb, OpUnknown203, "OP_UNKNOWN203", opcodeInvalid, 1)                               \
  X(0xcc, OpUnknown204, "OP_UNKNOWN204", opcodeInvalid, 1)                               \
  X(0xcd, OpUnknown205, "OP_UNKNOWN205", opcodeInvalid, 1)                               \
  X(0xce, OpUnknown206, "OP_UNKNOWN206", opcodeInvalid, 1)                               \
  X(0xcf, OpUnknown207, "OP_UNKNOWN207", opcodeInvalid, 1)                               \
  X(0xd0, OpUnknown208, "OP_UNKNOWN208", opcodeInvalid, 1)                               \
  X(0xd1, OpUnknown209, "OP_UNKNOWN209", opcodeInvalid, 1)                               \
  X(0xd2, OpUnknown210, "OP_UNKNOWN210", opcodeInvalid, 1)                               \
  X(0xd3, OpUnknown211, "OP_UNKNOWN211", opcodeInvalid, 1)                               \
  X(0xd4, OpUnknown212, "OP_UNKNOWN212", opcodeInvalid, 1)                               \
  X(0xd5, OpUnknown213, "OP_UNKNOWN213", opcodeInvalid, 1)                               \
  X(0xd6, OpUnknown214, "OP_UNKNOWN214", opcodeInvalid, 1)                               \
  X(0xd7, OpUnknown215, "OP_UNKNOWN215", opcodeInvalid, 1)                               \
  X(0xd8, OpUnknown216, "OP_UNKNOWN216", opcodeInvalid, 1)                               \
  X(0xd9, OpUnknown217, "OP_UNKNOWN217", opcodeInvalid, 1)                               \
  X(0xda, OpUnknown218, "OP_UNKNOWN218", opcodeInvalid, 1)                               \
  X(0xdb, OpUnknown219, "OP_UNKNOWN219", opcodeInvalid, 1)                               \
  X(0xdc, OpUnknown220, "OP_UNKNOWN220", opcodeInvalid, 1)                               \
  X(0xdd, OpUnknown221, "OP_UNKNOWN221", opcodeInvalid, 1)                               \
  X(0xde, OpUnknown222, "OP_UNKNOWN222", opcodeInvalid, 1)                               \
  X(0xdf, OpUnknown223, "OP_UNKNOWN223", opcodeInvalid, 1)                               \
  X(0xe0, OpUnknown224, "OP_UNKNOWN224", opcodeInvalid, 1)                               \
  X(0xe1, OpUnknown225, "OP_UNKNOWN225", opcodeInvalid, 1)                               \
  X(0xe2, OpUnknown226, "OP_UNKNOWN226", opcodeInvalid, 1)                               \
  X(0xe3, OpUnknown227, "OP_UNKNOWN227", opcodeInvalid, 1)                               \
  X(0xe4, OpUnknown228, "OP_UNKNOWN228", opcodeInvalid, 1)                               \
  X(0xe5, OpUnknown229, "OP_UNKNOWN229", opcodeInvalid, 1)                               \
  X(0xe6, OpUnknown230, "OP_UNKNOWN230", opcodeInvalid, 1)                               \
  X(0xe7, OpUnknown231, "OP_UNKNOWN231", opcodeInvalid, 1)                               \
  X(0xe8, OpUnknown232, "OP_UNKNOWN232", opcodeInvalid, 1)                               \
  X(0xe9, OpUnknown233, "OP_UNKNOWN233", opcodeInvalid, 1)                               \
  X(0xea, OpUnknown234, "OP_UNKNOWN234", opcodeInvalid, 1)                               \
  X(0xeb, OpUnknown235, "OP_UNKNOWN235", opcodeInvalid, 1)                               \
  X(0xec, OpUnknown236, "OP_UNKNOWN236", opcodeInvalid, 1)                               \
  X(0xed, OpUnknown237, "OP_UNKNOWN237", opcodeInvalid, 1)                               \
  X(0xee, OpUnknown238, "OP_UNKNOWN238", opcodeInvalid, 1)                               \
  X(0xef, OpUnknown239, "OP_UNKNOWN239", opcodeInvalid, 1)                               \
  X(0xf0, OpUnknown240, "OP_UNKNOWN240", opcodeInvalid, 1)                               \
  X(0xf1, OpUnknown241, "OP_UNKNOWN241", opcodeInvalid, 1)                               \
  X(0xf2, OpUnknown242, "OP_UNKNOWN242", opcodeInvalid, 1)                               \
  X(0xf3, OpUnknown243, "OP_UNKNOWN243", opcodeInvalid, 1)                               \
  X(0xf4, OpUnknown244, "OP_UNKNOWN244", opcodeInvalid, 1)                               \
  X(0xf5, OpUnknown245, "OP_UNKNOWN245", opcodeInvalid, 1)                               \
  X(0xf6, OpUnknown246, "OP_UNKNOWN246", opcodeInvalid, 1)                               \
  X(0xf7, OpUnknown247, "OP_UNKNOWN247", opcodeInvalid, 1)                               \
  X(0xf8, OpUnknown248, "OP_UNKNOWN248", opcodeInvalid, 1)                               \
  X(0xf9, OpUnknown249, "OP_UNKNOWN249", opcodeInvalid, 1)                               \
  X(0xfa, OpSmallInteger, "OP_SMALLINTEGER", opcodeInvalid, 1)                           \
  X(0xfb, OpPubKeys, "OP_PUBKEYS", opcodeInvalid, 1)                                     \
  X(0xfc, OpUnknown252, "OP_UNKNOWN252", opcodeInvalid, 1)                               \
  X(0xfd, OpPubKeyHash, "OP_PUBKEYHASH", opcodeInvalid, 1)                               \
  X(0xfe, OpPubKey, "OP_PUBKEY", opcodeInvalid, 1)                                       \
  X(0xff, OpInvalidOpCode, "OP_INVALIDOPCODE", opcodeInvalid, 1)

// Turns one row into one constant and drops the name, handler and length. Dropped arguments never
// reach the compiler, which is why the rows can mention handlers and kDisabled although nothing
// here declares them. For example, the row of OP_1 becomes "inline constexpr std::uint8_t Op1 =
// 0x51;". The semicolon belongs to the macro because the list puts no separator between rows. A
// repeated constant name is a redefinition error, but a repeated value compiles here without
// complaint, and a value above 0xff would be reduced modulo 256, so the values in the list need
// care.
#define QEL_TXSCRIPT_OPCODE_CONSTANT(value, constant, name, handler, length) \
  inline constexpr std::uint8_t constant = value;
// Two runs of these constants allow arithmetic. From OpData1 to OpData75 the byte equals the
// number of bytes pushed: 0x14 pushes 20 bytes, so its length is 21. From Op1 to Op16 the number n
// is Op1 + n - 1: 16 gives 0x51 + 15 = 0x60. Zero does not fit that formula, which would yield
// 0x50, OpReserved, while Op0 is 0x00. Only the helper macro is undefined afterwards; the list
// itself stays available, so an including file can expand it again with another X. Such an
// expansion that fills an array by position depends on the rows being in byte order without gaps.
QEL_TXSCRIPT_OPCODES(QEL_TXSCRIPT_OPCODE_CONSTANT)
#undef QEL_TXSCRIPT_OPCODE_CONSTANT

inline constexpr std::uint8_t OpFalse = Op0;
// An alias is a second name for an existing byte and adds no row to the list. OpTrue is therefore
// 0x51, not 1: a raw byte 1 in a script is OpData1, which takes the following byte as data. Since
// the table knows this byte as "OP_1", the name "OP_TRUE" cannot be found by going through the
// table rows, and a name lookup has to add both aliases on its own. OpTrue and Op1 also cannot
// both be case labels of the same switch, because their values are equal; the same holds for
// OpFalse and Op0.
inline constexpr std::uint8_t OpTrue = Op1;

using opcodeFunc = util::errors::Result<void> (*)(const parsedOpcode&, Engine&);

// One entry of the opcode table.
struct opcode {
  // Equal to the position of the entry in the table, so a pointer to an entry is enough to recover
  // the byte, and parsedOpcode needs no byte field of its own. A std::uint8_t index covers exactly
  // 0 to 255, so looking up a script byte in the 256 entries needs no range check. The fields are
  // ordered value, name, length, opfunc, whereas a row of the list gives the handler before the
  // length; a macro that initialises entries by position has to swap those two.
  std::uint8_t value;
  // The names in the list are string literals, which live as long as the program, so an entry can
  // hold a bare pointer, be copied freely and has nothing to release. Compare names by content,
  // not by pointer, since equal literals need not share an address. The text is the one from the
  // row: byte 0x00 reads "OP_0" and byte 0x51 reads "OP_1", even when the code that wrote the
  // script used OpFalse or OpTrue.
  const char* name;
  // 1: the opcode byte alone; n >= 2: the byte and n - 1 data bytes;
  // -1, -2, -4: the byte, a little-endian length of 1, 2 or 4 bytes, the data.
  int length;
  // Null exactly for the disabled opcodes: the engine refuses those wherever
  // they stand, before it would run a handler.
  opcodeFunc opfunc;
};

using opcodeTable = std::array<opcode, 256>;

// The table, indexed by the opcode byte.
const opcodeTable& opcodeArray();

// Opcode names ("OP_CHECKSIG", and the aliases "OP_FALSE" and "OP_TRUE") to
// their bytes.
const std::unordered_map<std::string, std::uint8_t>& OpcodeByName();

// An opcode as read from a script. `data` views the script's bytes, so the
// script must outlive it.
struct parsedOpcode {
  // Points at a table entry and does not own it. There is no default initialiser, and isDisabled()
  // dereferences the pointer without a check, so it must be set before any such call. Take the
  // address through the reference that opcodeArray() returns: "auto table = opcodeArray()" copies
  // the whole array, and a pointer into that copy dangles once the copy is gone. For byte 0x7e,
  // OP_CAT, the entry has no handler and isDisabled() gives true. For 0xa6, OP_UNKNOWN166, the
  // handler is opcodeInvalid and it gives false, so being undefined and being disabled are
  // different states.
  const opcode* op;
  // Copying a parsedOpcode copies only this view, and growing a vector that holds the script can
  // move its bytes and leave the view dangling. An empty span does not identify the opcode: an
  // opcode of length 1 has no data bytes, and 0x4c 0x00 is a push whose length byte is zero, so
  // look at op to tell them apart. Three bytes can be encoded as 0x03 plus data, four bytes in
  // all, or as 0x4c 0x03 plus data, five in all; the longer form is the kind
  // checkMinimalDataPush() reports. With 0x4d the length bytes 0x00 0x01 mean 256, low byte first.
  std::span<const std::uint8_t> data;

  // One of the disabled opcodes (those without a handler).
  bool isDisabled() const { return op->opfunc == nullptr; }
  // OP_IF, OP_NOTIF, OP_ELSE, OP_ENDIF.
  bool isConditional() const;
  // ErrMinimalData when a shorter or special push would have pushed the
  // same data.
  util::errors::Result<void> checkMinimalDataPush() const;
  // The name, with the data for pushes (full form, as in trace lines).
  std::string print() const;
};

}  // namespace domain::consensus::utils::txscript
