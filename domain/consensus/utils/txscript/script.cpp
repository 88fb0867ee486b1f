/*
 * Decodes script bytes into opcodes and answers questions about the decoded list without running
 * it. Both parseScript and parsePrefix go through parseScriptTemplate and differ in what a
 * truncated push does: the first returns only the error, the second keeps the opcodes read so far.
 * The pay-to-script-hash and unspendable tests need a complete parse, while signature counting of
 * a public key or redeem script works on the prefix. Decoded opcodes only view the script, so its
 * bytes must outlive them.
 */
#include "domain/consensus/utils/txscript/script.h"

#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/error.h"

namespace domain::consensus::utils::txscript {

util::errors::Result<void> parseScriptTemplate(std::span<const std::uint8_t> script,
                                               const opcodeTable& table,
                                               std::vector<parsedOpcode>& out) {
  out.clear();
  // Each opcode takes at least one byte, so the byte count bounds the number of entries.
  out.reserve(script.size());
  size_t i = 0;
  while (i < script.size()) {
    const opcode& op = table[script[i]];
    const size_t remaining = script.size() - i;
    if (op.length == 1) {
      out.push_back(parsedOpcode{&op, {}});
      i += 1;
    } else if (op.length > 1) {
      // A positive length includes the opcode byte itself: OP_DATA_2 has length 3 and carries 2
      // data bytes.
      const size_t n = static_cast<size_t>(op.length);
      if (remaining < n) {
        return scriptError(
            ErrMalformedPush,
            util::errors::Sprintf("opcode %s requires %d bytes, but script only has %d remaining",
                                  op.name, op.length, remaining));
      }
      out.push_back(parsedOpcode{&op, script.subspan(i + 1, n - 1)});
      i += n;
    } else {
      // A negative length gives the width of the length field that follows the opcode: -2 means
      // two length bytes, then the data.
      const size_t lenBytes = static_cast<size_t>(-op.length);
      const size_t afterOpcode = remaining - 1;
      if (afterOpcode < lenBytes) {
        return scriptError(
            ErrMalformedPush,
            util::errors::Sprintf("opcode %s requires %d bytes, but script only has %d remaining",
                                  op.name, lenBytes, afterOpcode));
      }
      std::uint64_t dataLen = 0;
      for (size_t b = 0; b < lenBytes; ++b) {
        // The length is little-endian: bytes 00 01 give 0 | 1 << 8 = 256. Widening before the
        // shift keeps a fourth byte of 0x80 or more out of an int's sign bit.
        dataLen |= static_cast<std::uint64_t>(script[i + 1 + b]) << (8 * b);
      }
      const size_t afterLength = afterOpcode - lenBytes;
      // Comparing with the bytes left, instead of adding dataLen to an offset, cannot overflow,
      // and it makes the narrowing to size_t below lossless.
      if (dataLen > afterLength) {
        return scriptError(
            ErrMalformedPush,
            util::errors::Sprintf("opcode %s pushes %d bytes, but script only has %d remaining",
                                  op.name, dataLen, afterLength));
      }
      const size_t start = i + 1 + lenBytes;
      out.push_back(parsedOpcode{&op, script.subspan(start, static_cast<size_t>(dataLen))});
      i = start + static_cast<size_t>(dataLen);
    }
  }
  return util::errors::Ok();
}

util::errors::Result<std::vector<parsedOpcode>> parseScript(std::span<const std::uint8_t> script) {
  std::vector<parsedOpcode> pops;
  QEL_RETURN_IF_ERROR(parseScriptTemplate(script, opcodeArray(), pops));
  return pops;
}

bool isPushOnly(const std::vector<parsedOpcode>& pops) {
  for (const auto& pop : pops) {
    // The test is on the opcode number alone. An empty list passes, so a caller that needs a last
    // push checks for emptiness itself.
    if (pop.op->value > Op16) return false;
  }
  return true;
}

bool isScriptHash(const std::vector<parsedOpcode>& pops) {
  // The size test comes first because the indexing depends on it. The 32 hash bytes belong to the
  // OpData32 entry, hence three entries.
  return pops.size() == 3 && pops[0].op->value == OpBlake3 && pops[1].op->value == OpData32 &&
         pops[2].op->value == OpEqual;
}

bool IsPayToScriptHash(const model::externalapi::ScriptPublicKey& scriptPubKey) {
  auto pops = parseScript(scriptPubKey.Script);
  return pops.has_value() && isScriptHash(*pops);
}

int getSigOpCount(const std::vector<parsedOpcode>& pops, bool precise) {
  int count = 0;
  for (size_t i = 0; i < pops.size(); ++i) {
    switch (pops[i].op->value) {
      case OpCheckSig:
      case OpCheckSigVerify:
      case OpCheckSigECDSA:
        count++;
        break;
      case OpCheckMultiSig:
      case OpCheckMultiSigVerify:
      case OpCheckMultiSigECDSA:
        if (precise && i > 0 && pops[i - 1].op->value >= Op1 && pops[i - 1].op->value <= Op16) {
          // Op1 to Op16 are consecutive, so Op2 gives 2 and Op16 gives 16. Op0 lies below the
          // range and takes the maximum instead.
          count += pops[i - 1].op->value - (Op1 - 1);
        } else {
          count += MaxPubKeysPerMultiSig;
        }
        break;
      default:
        break;
    }
  }
  return count;
}

namespace {

// The opcodes before a parse error, if any.
std::vector<parsedOpcode> parsePrefix(std::span<const std::uint8_t> script) {
  std::vector<parsedOpcode> pops;
  (void)parseScriptTemplate(script, opcodeArray(), pops);
  return pops;
}

}  // namespace

int GetPreciseSigOpCount(std::span<const std::uint8_t> scriptSig,
                         const model::externalapi::ScriptPublicKey& scriptPubKey, bool isP2SH) {
  const auto pops = parsePrefix(scriptPubKey.Script);
  // Outside the pay-to-script-hash case scriptSig is not looked at.
  if (!isP2SH || !isScriptHash(pops)) return getSigOpCount(pops, true);

  std::vector<parsedOpcode> sigPops;
  // Unlike the public key, a malformed signature script counts as 0 with no prefix kept, since its
  // last push would be unknown.
  if (!parseScriptTemplate(scriptSig, opcodeArray(), sigPops).has_value()) return 0;
  if (sigPops.empty() || !isPushOnly(sigPops)) return 0;
  // The last push is itself parsed as a script. If it is Op0 its data is empty and the count is 0.
  return getSigOpCount(parsePrefix(sigPops.back().data), true);
}

bool IsUnspendable(std::span<const std::uint8_t> script) {
  auto pops = parseScript(script);
  if (!pops.has_value()) return true;
  // An empty script parses to no opcodes and is not unspendable; the emptiness test also guards
  // the index. Only a leading OpReturn counts.
  return !pops->empty() && (*pops)[0].op->value == OpReturn;
}

}  // namespace domain::consensus::utils::txscript
