#pragma once

// Script parsing and the tests other subsystems run on scripts without
// executing them: pay-to-script-hash, signature-operation counts and
// unspendable outputs.

#include <cstdint>
#include <span>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// Parses script into out (cleared first), opcode by opcode. On ErrMalformedPush
// (a truncated push, the only way parsing fails) out keeps the opcodes
// parsed before it. The parsed opcodes view script's bytes.
util::errors::Result<void> parseScriptTemplate(std::span<const std::uint8_t> script,
                                               const opcodeTable& table,
                                               std::vector<parsedOpcode>& out);
util::errors::Result<std::vector<parsedOpcode>> parseScript(std::span<const std::uint8_t> script);

// Every opcode is at most OP_16.
bool isPushOnly(const std::vector<parsedOpcode>& pops);
// Exactly OP_BLAKE3 OP_DATA_32 OP_EQUAL.
bool isScriptHash(const std::vector<parsedOpcode>& pops);
// The script parses and is exactly OP_BLAKE3 OP_DATA_32 <32 bytes> OP_EQUAL.
// The version is not examined.
bool IsPayToScriptHash(const model::externalapi::ScriptPublicKey& scriptPubKey);

// Signature operations: 1 per single check; per multi-signature check the key
// count when a small integer opcode precedes it (precise), else 20.
int getSigOpCount(const std::vector<parsedOpcode>& pops, bool precise);
// The precise count of the script public key or, when isP2SH and it has the
// pay-to-script-hash form, of the redeem script that scriptSig pushes last.
// Parse errors are folded into the count, never reported.
int GetPreciseSigOpCount(std::span<const std::uint8_t> scriptSig,
                         const model::externalapi::ScriptPublicKey& scriptPubKey, bool isP2SH);

// True when the script fails to parse or begins with OP_RETURN.
bool IsUnspendable(std::span<const std::uint8_t> script);

}  // namespace domain::consensus::utils::txscript
