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

class Engine;
struct parsedOpcode;

inline constexpr std::uint8_t Op0 = 0x00;
inline constexpr std::uint8_t OpData1 = 0x01;
inline constexpr std::uint8_t OpData2 = 0x02;
inline constexpr std::uint8_t OpData3 = 0x03;
inline constexpr std::uint8_t OpData4 = 0x04;
inline constexpr std::uint8_t OpData5 = 0x05;
inline constexpr std::uint8_t OpData6 = 0x06;
inline constexpr std::uint8_t OpData7 = 0x07;
inline constexpr std::uint8_t OpData8 = 0x08;
inline constexpr std::uint8_t OpData9 = 0x09;
inline constexpr std::uint8_t OpData10 = 0x0a;
inline constexpr std::uint8_t OpData11 = 0x0b;
inline constexpr std::uint8_t OpData12 = 0x0c;
inline constexpr std::uint8_t OpData13 = 0x0d;
inline constexpr std::uint8_t OpData14 = 0x0e;
inline constexpr std::uint8_t OpData15 = 0x0f;
inline constexpr std::uint8_t OpData16 = 0x10;
inline constexpr std::uint8_t OpData17 = 0x11;
inline constexpr std::uint8_t OpData18 = 0x12;
inline constexpr std::uint8_t OpData19 = 0x13;
inline constexpr std::uint8_t OpData20 = 0x14;
inline constexpr std::uint8_t OpData21 = 0x15;
inline constexpr std::uint8_t OpData22 = 0x16;
inline constexpr std::uint8_t OpData23 = 0x17;
inline constexpr std::uint8_t OpData24 = 0x18;
inline constexpr std::uint8_t OpData25 = 0x19;
inline constexpr std::uint8_t OpData26 = 0x1a;
inline constexpr std::uint8_t OpData27 = 0x1b;
inline constexpr std::uint8_t OpData28 = 0x1c;
inline constexpr std::uint8_t OpData29 = 0x1d;
inline constexpr std::uint8_t OpData30 = 0x1e;
inline constexpr std::uint8_t OpData31 = 0x1f;
inline constexpr std::uint8_t OpData32 = 0x20;
inline constexpr std::uint8_t OpData33 = 0x21;
inline constexpr std::uint8_t OpData34 = 0x22;
inline constexpr std::uint8_t OpData35 = 0x23;
inline constexpr std::uint8_t OpData36 = 0x24;
inline constexpr std::uint8_t OpData37 = 0x25;
inline constexpr std::uint8_t OpData38 = 0x26;
inline constexpr std::uint8_t OpData39 = 0x27;
inline constexpr std::uint8_t OpData40 = 0x28;
inline constexpr std::uint8_t OpData41 = 0x29;
inline constexpr std::uint8_t OpData42 = 0x2a;
inline constexpr std::uint8_t OpData43 = 0x2b;
inline constexpr std::uint8_t OpData44 = 0x2c;
inline constexpr std::uint8_t OpData45 = 0x2d;
inline constexpr std::uint8_t OpData46 = 0x2e;
inline constexpr std::uint8_t OpData47 = 0x2f;
inline constexpr std::uint8_t OpData48 = 0x30;
inline constexpr std::uint8_t OpData49 = 0x31;
inline constexpr std::uint8_t OpData50 = 0x32;
inline constexpr std::uint8_t OpData51 = 0x33;
inline constexpr std::uint8_t OpData52 = 0x34;
inline constexpr std::uint8_t OpData53 = 0x35;
inline constexpr std::uint8_t OpData54 = 0x36;
inline constexpr std::uint8_t OpData55 = 0x37;
inline constexpr std::uint8_t OpData56 = 0x38;
inline constexpr std::uint8_t OpData57 = 0x39;
inline constexpr std::uint8_t OpData58 = 0x3a;
inline constexpr std::uint8_t OpData59 = 0x3b;
inline constexpr std::uint8_t OpData60 = 0x3c;
inline constexpr std::uint8_t OpData61 = 0x3d;
inline constexpr std::uint8_t OpData62 = 0x3e;
inline constexpr std::uint8_t OpData63 = 0x3f;
inline constexpr std::uint8_t OpData64 = 0x40;
inline constexpr std::uint8_t OpData65 = 0x41;
inline constexpr std::uint8_t OpData66 = 0x42;
inline constexpr std::uint8_t OpData67 = 0x43;
inline constexpr std::uint8_t OpData68 = 0x44;
inline constexpr std::uint8_t OpData69 = 0x45;
inline constexpr std::uint8_t OpData70 = 0x46;
inline constexpr std::uint8_t OpData71 = 0x47;
inline constexpr std::uint8_t OpData72 = 0x48;
inline constexpr std::uint8_t OpData73 = 0x49;
inline constexpr std::uint8_t OpData74 = 0x4a;
inline constexpr std::uint8_t OpData75 = 0x4b;
inline constexpr std::uint8_t OpPushData1 = 0x4c;
inline constexpr std::uint8_t OpPushData2 = 0x4d;
inline constexpr std::uint8_t OpPushData4 = 0x4e;
inline constexpr std::uint8_t Op1Negate = 0x4f;
inline constexpr std::uint8_t OpReserved = 0x50;
inline constexpr std::uint8_t Op1 = 0x51;
inline constexpr std::uint8_t Op2 = 0x52;
inline constexpr std::uint8_t Op3 = 0x53;
inline constexpr std::uint8_t Op4 = 0x54;
inline constexpr std::uint8_t Op5 = 0x55;
inline constexpr std::uint8_t Op6 = 0x56;
inline constexpr std::uint8_t Op7 = 0x57;
inline constexpr std::uint8_t Op8 = 0x58;
inline constexpr std::uint8_t Op9 = 0x59;
inline constexpr std::uint8_t Op10 = 0x5a;
inline constexpr std::uint8_t Op11 = 0x5b;
inline constexpr std::uint8_t Op12 = 0x5c;
inline constexpr std::uint8_t Op13 = 0x5d;
inline constexpr std::uint8_t Op14 = 0x5e;
inline constexpr std::uint8_t Op15 = 0x5f;
inline constexpr std::uint8_t Op16 = 0x60;
inline constexpr std::uint8_t OpNop = 0x61;
inline constexpr std::uint8_t OpVer = 0x62;
inline constexpr std::uint8_t OpIf = 0x63;
inline constexpr std::uint8_t OpNotIf = 0x64;
inline constexpr std::uint8_t OpVerIf = 0x65;
inline constexpr std::uint8_t OpVerNotIf = 0x66;
inline constexpr std::uint8_t OpElse = 0x67;
inline constexpr std::uint8_t OpEndIf = 0x68;
inline constexpr std::uint8_t OpVerify = 0x69;
inline constexpr std::uint8_t OpReturn = 0x6a;
inline constexpr std::uint8_t OpToAltStack = 0x6b;
inline constexpr std::uint8_t OpFromAltStack = 0x6c;
inline constexpr std::uint8_t Op2Drop = 0x6d;
inline constexpr std::uint8_t Op2Dup = 0x6e;
inline constexpr std::uint8_t Op3Dup = 0x6f;
inline constexpr std::uint8_t Op2Over = 0x70;
inline constexpr std::uint8_t Op2Rot = 0x71;
inline constexpr std::uint8_t Op2Swap = 0x72;
inline constexpr std::uint8_t OpIfDup = 0x73;
inline constexpr std::uint8_t OpDepth = 0x74;
inline constexpr std::uint8_t OpDrop = 0x75;
inline constexpr std::uint8_t OpDup = 0x76;
inline constexpr std::uint8_t OpNip = 0x77;
inline constexpr std::uint8_t OpOver = 0x78;
inline constexpr std::uint8_t OpPick = 0x79;
inline constexpr std::uint8_t OpRoll = 0x7a;
inline constexpr std::uint8_t OpRot = 0x7b;
inline constexpr std::uint8_t OpSwap = 0x7c;
inline constexpr std::uint8_t OpTuck = 0x7d;
inline constexpr std::uint8_t OpCat = 0x7e;
inline constexpr std::uint8_t OpSubstr = 0x7f;
inline constexpr std::uint8_t OpLeft = 0x80;
inline constexpr std::uint8_t OpRight = 0x81;
inline constexpr std::uint8_t OpSize = 0x82;
inline constexpr std::uint8_t OpInvert = 0x83;
inline constexpr std::uint8_t OpAnd = 0x84;
inline constexpr std::uint8_t OpOr = 0x85;
inline constexpr std::uint8_t OpXor = 0x86;
inline constexpr std::uint8_t OpEqual = 0x87;
inline constexpr std::uint8_t OpEqualVerify = 0x88;
inline constexpr std::uint8_t OpReserved1 = 0x89;
inline constexpr std::uint8_t OpReserved2 = 0x8a;
inline constexpr std::uint8_t Op1Add = 0x8b;
inline constexpr std::uint8_t Op1Sub = 0x8c;
inline constexpr std::uint8_t Op2Mul = 0x8d;
inline constexpr std::uint8_t Op2Div = 0x8e;
inline constexpr std::uint8_t OpNegate = 0x8f;
inline constexpr std::uint8_t OpAbs = 0x90;
inline constexpr std::uint8_t OpNot = 0x91;
inline constexpr std::uint8_t Op0NotEqual = 0x92;
inline constexpr std::uint8_t OpAdd = 0x93;
inline constexpr std::uint8_t OpSub = 0x94;
inline constexpr std::uint8_t OpMul = 0x95;
inline constexpr std::uint8_t OpDiv = 0x96;
inline constexpr std::uint8_t OpMod = 0x97;
inline constexpr std::uint8_t OpLShift = 0x98;
inline constexpr std::uint8_t OpRShift = 0x99;
inline constexpr std::uint8_t OpBoolAnd = 0x9a;
inline constexpr std::uint8_t OpBoolOr = 0x9b;
inline constexpr std::uint8_t OpNumEqual = 0x9c;
inline constexpr std::uint8_t OpNumEqualVerify = 0x9d;
inline constexpr std::uint8_t OpNumNotEqual = 0x9e;
inline constexpr std::uint8_t OpLessThan = 0x9f;
inline constexpr std::uint8_t OpGreaterThan = 0xa0;
inline constexpr std::uint8_t OpLessThanOrEqual = 0xa1;
inline constexpr std::uint8_t OpGreaterThanOrEqual = 0xa2;
inline constexpr std::uint8_t OpMin = 0xa3;
inline constexpr std::uint8_t OpMax = 0xa4;
inline constexpr std::uint8_t OpWithin = 0xa5;
inline constexpr std::uint8_t OpUnknown166 = 0xa6;
inline constexpr std::uint8_t OpUnknown167 = 0xa7;
inline constexpr std::uint8_t OpSHA256 = 0xa8;
inline constexpr std::uint8_t OpCheckMultiSigECDSA = 0xa9;
inline constexpr std::uint8_t OpBlake3 = 0xaa;
inline constexpr std::uint8_t OpCheckSigECDSA = 0xab;
inline constexpr std::uint8_t OpCheckSig = 0xac;
inline constexpr std::uint8_t OpCheckSigVerify = 0xad;
inline constexpr std::uint8_t OpCheckMultiSig = 0xae;
inline constexpr std::uint8_t OpCheckMultiSigVerify = 0xaf;
inline constexpr std::uint8_t OpCheckLockTimeVerify = 0xb0;
inline constexpr std::uint8_t OpCheckSequenceVerify = 0xb1;
inline constexpr std::uint8_t OpUnknown178 = 0xb2;
inline constexpr std::uint8_t OpUnknown179 = 0xb3;
inline constexpr std::uint8_t OpUnknown180 = 0xb4;
inline constexpr std::uint8_t OpUnknown181 = 0xb5;
inline constexpr std::uint8_t OpUnknown182 = 0xb6;
inline constexpr std::uint8_t OpUnknown183 = 0xb7;
inline constexpr std::uint8_t OpUnknown184 = 0xb8;
inline constexpr std::uint8_t OpUnknown185 = 0xb9;
inline constexpr std::uint8_t OpUnknown186 = 0xba;
inline constexpr std::uint8_t OpUnknown187 = 0xbb;
inline constexpr std::uint8_t OpUnknown188 = 0xbc;
inline constexpr std::uint8_t OpUnknown189 = 0xbd;
inline constexpr std::uint8_t OpUnknown190 = 0xbe;
inline constexpr std::uint8_t OpUnknown191 = 0xbf;
inline constexpr std::uint8_t OpUnknown192 = 0xc0;
inline constexpr std::uint8_t OpUnknown193 = 0xc1;
inline constexpr std::uint8_t OpUnknown194 = 0xc2;
inline constexpr std::uint8_t OpUnknown195 = 0xc3;
inline constexpr std::uint8_t OpUnknown196 = 0xc4;
inline constexpr std::uint8_t OpUnknown197 = 0xc5;
inline constexpr std::uint8_t OpUnknown198 = 0xc6;
inline constexpr std::uint8_t OpUnknown199 = 0xc7;
inline constexpr std::uint8_t OpUnknown200 = 0xc8;
inline constexpr std::uint8_t OpUnknown201 = 0xc9;
inline constexpr std::uint8_t OpUnknown202 = 0xca;
inline constexpr std::uint8_t OpUnknown203 = 0xcb;
inline constexpr std::uint8_t OpUnknown204 = 0xcc;
inline constexpr std::uint8_t OpUnknown205 = 0xcd;
inline constexpr std::uint8_t OpUnknown206 = 0xce;
inline constexpr std::uint8_t OpUnknown207 = 0xcf;
inline constexpr std::uint8_t OpUnknown208 = 0xd0;
inline constexpr std::uint8_t OpUnknown209 = 0xd1;
inline constexpr std::uint8_t OpUnknown210 = 0xd2;
inline constexpr std::uint8_t OpUnknown211 = 0xd3;
inline constexpr std::uint8_t OpUnknown212 = 0xd4;
inline constexpr std::uint8_t OpUnknown213 = 0xd5;
inline constexpr std::uint8_t OpUnknown214 = 0xd6;
inline constexpr std::uint8_t OpUnknown215 = 0xd7;
inline constexpr std::uint8_t OpUnknown216 = 0xd8;
inline constexpr std::uint8_t OpUnknown217 = 0xd9;
inline constexpr std::uint8_t OpUnknown218 = 0xda;
inline constexpr std::uint8_t OpUnknown219 = 0xdb;
inline constexpr std::uint8_t OpUnknown220 = 0xdc;
inline constexpr std::uint8_t OpUnknown221 = 0xdd;
inline constexpr std::uint8_t OpUnknown222 = 0xde;
inline constexpr std::uint8_t OpUnknown223 = 0xdf;
inline constexpr std::uint8_t OpUnknown224 = 0xe0;
inline constexpr std::uint8_t OpUnknown225 = 0xe1;
inline constexpr std::uint8_t OpUnknown226 = 0xe2;
inline constexpr std::uint8_t OpUnknown227 = 0xe3;
inline constexpr std::uint8_t OpUnknown228 = 0xe4;
inline constexpr std::uint8_t OpUnknown229 = 0xe5;
inline constexpr std::uint8_t OpUnknown230 = 0xe6;
inline constexpr std::uint8_t OpUnknown231 = 0xe7;
inline constexpr std::uint8_t OpUnknown232 = 0xe8;
inline constexpr std::uint8_t OpUnknown233 = 0xe9;
inline constexpr std::uint8_t OpUnknown234 = 0xea;
inline constexpr std::uint8_t OpUnknown235 = 0xeb;
inline constexpr std::uint8_t OpUnknown236 = 0xec;
inline constexpr std::uint8_t OpUnknown237 = 0xed;
inline constexpr std::uint8_t OpUnknown238 = 0xee;
inline constexpr std::uint8_t OpUnknown239 = 0xef;
inline constexpr std::uint8_t OpUnknown240 = 0xf0;
inline constexpr std::uint8_t OpUnknown241 = 0xf1;
inline constexpr std::uint8_t OpUnknown242 = 0xf2;
inline constexpr std::uint8_t OpUnknown243 = 0xf3;
inline constexpr std::uint8_t OpUnknown244 = 0xf4;
inline constexpr std::uint8_t OpUnknown245 = 0xf5;
inline constexpr std::uint8_t OpUnknown246 = 0xf6;
inline constexpr std::uint8_t OpUnknown247 = 0xf7;
inline constexpr std::uint8_t OpUnknown248 = 0xf8;
inline constexpr std::uint8_t OpUnknown249 = 0xf9;
inline constexpr std::uint8_t OpSmallInteger = 0xfa;
inline constexpr std::uint8_t OpPubKeys = 0xfb;
inline constexpr std::uint8_t OpUnknown252 = 0xfc;
inline constexpr std::uint8_t OpPubKeyHash = 0xfd;
inline constexpr std::uint8_t OpPubKey = 0xfe;
inline constexpr std::uint8_t OpInvalidOpCode = 0xff;
inline constexpr std::uint8_t OpFalse = Op0;
inline constexpr std::uint8_t OpTrue = Op1;

using opcodeFunc = util::errors::Result<void> (*)(const parsedOpcode&, Engine&);

// One entry of the opcode table.
struct opcode {
  std::uint8_t value;
  const char* name;
  // 1: the opcode byte alone; n >= 2: the byte and n - 1 data bytes;
  // -1, -2, -4: the byte, a little-endian length of 1, 2 or 4 bytes, the data.
  int length;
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
  const opcode* op;
  std::span<const std::uint8_t> data;

  bool isDisabled() const;
  // OP_IF, OP_NOTIF, OP_ELSE, OP_ENDIF.
  bool isConditional() const;
  // ErrMinimalData when a shorter or special push would have pushed the
  // same data.
  util::errors::Result<void> checkMinimalDataPush() const;
  // The name, with the data for pushes (full form, as in trace lines).
  std::string print() const;
};

}  // namespace domain::consensus::utils::txscript
