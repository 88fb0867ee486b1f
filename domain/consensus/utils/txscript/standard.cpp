/*
 * Translates between addresses and the scripts that pay them. Towards a script, the dynamic type
 * of the address picks a template, and the builder's bytes are wrapped with a version. Towards an
 * address, the script is parsed into opcodes, matched against the same templates, and the pushed
 * data becomes the address payload. Both directions must agree on the templates, or an address
 * taken from a script would pay to a different one.
 */
#include "domain/consensus/utils/txscript/standard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "domain/consensus/utils/txscript/error.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/script.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"

namespace domain::consensus::utils::txscript {

namespace {

// ExtractScriptPubKeyAddress accepts version 0 alone, so raising one of these would make the
// scripts built here come back as non-standard.
constexpr std::uint16_t addressPublicKeyScriptPublicKeyVersion = 0;
constexpr std::uint16_t addressPublicKeyECDSAScriptPublicKeyVersion = 0;
constexpr std::uint16_t addressScriptHashScriptPublicKeyVersion = 0;

bool isPayToPubkey(const std::vector<parsedOpcode>& pops) {
  // The size test comes first, which keeps the indexing in range for an empty script. Matching the
  // exact push opcode also fixes the key length at 32 bytes, on which the address constructor
  // later relies.
  return pops.size() == 2 && pops[0].op->value == OpData32 && pops[1].op->value == OpCheckSig;
}

bool isPayToPubkeyECDSA(const std::vector<parsedOpcode>& pops) {
  return pops.size() == 2 && pops[0].op->value == OpData33 && pops[1].op->value == OpCheckSigECDSA;
}

ScriptClass typeOfScript(const std::vector<parsedOpcode>& pops) {
  if (isPayToPubkey(pops)) return PubKeyTy;
  if (isPayToPubkeyECDSA(pops)) return PubKeyECDSATy;
  if (isScriptHash(pops)) return ScriptHashTy;
  return NonStandardTy;
}

util::errors::Result<std::vector<std::uint8_t>> payToPubKeyScript(
    std::span<const std::uint8_t> pubKey) {
  return NewScriptBuilder().AddData(pubKey).AddOp(OpCheckSig).Script();
}

util::errors::Result<std::vector<std::uint8_t>> payToPubKeyScriptECDSA(
    std::span<const std::uint8_t> pubKey) {
  return NewScriptBuilder().AddData(pubKey).AddOp(OpCheckSigECDSA).Script();
}

util::errors::Result<std::vector<std::uint8_t>> payToScriptHashScript(
    std::span<const std::uint8_t> scriptHash) {
  return NewScriptBuilder().AddOp(OpBlake3).AddData(scriptHash).AddOp(OpEqual).Script();
}

// The name of the value's own type, as the C++ toolchain spells it.
std::string typeName(const util::Address& address) {
  // typeid on a reference to a polymorphic object gives its dynamic type, not util::Address.
  const char* mangled = typeid(address).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the raw name is used. The string copies the characters, so the buffer can
  // be released next.
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  // __cxa_demangle allocates with malloc and leaves the buffer to the caller; freeing null does
  // nothing.
  std::free(demangled);
  return name;
}

model::externalapi::ScriptPublicKey withVersion(std::vector<std::uint8_t> script,
                                                std::uint16_t version) {
  model::externalapi::ScriptPublicKey spk;
  spk.Script = std::move(script);
  spk.Version = version;
  return spk;
}

}  // namespace

std::string String(ScriptClass scriptClass) {
  switch (scriptClass) {
    case NonStandardTy:
      return "nonstandard";
    case PubKeyTy:
      return "pubkey";
    case PubKeyECDSATy:
      return "pubkeyecdsa";
    case ScriptHashTy:
      return "scripthash";
  }
  // Reached only by a value outside the enumerators, such as 4 cast to ScriptClass.
  return "Invalid";
}

ScriptClass GetScriptClass(std::span<const std::uint8_t> script) {
  auto pops = parseScript(script);
  // The parse error is dropped here, while ExtractScriptPubKeyAddress passes it on to its caller.
  if (!pops) return NonStandardTy;
  return typeOfScript(*pops);
}

util::errors::Result<model::externalapi::ScriptPublicKey> PayToAddrScript(
    const util::Address* address) {
  if (address == nullptr) {
    return scriptError(ErrUnsupportedAddress, "unable to generate payment script for nil address");
  }
  // A pointer cast gives null on a mismatch instead of throwing, so an unmatched kind falls
  // through to the error at the end.
  if (const auto* a = dynamic_cast<const util::AddressPublicKey*>(address)) {
    QEL_ASSIGN_OR_RETURN(auto script, payToPubKeyScript(a->ScriptAddress()));
    return withVersion(std::move(script), addressPublicKeyScriptPublicKeyVersion);
  }
  if (const auto* a = dynamic_cast<const util::AddressPublicKeyECDSA*>(address)) {
    QEL_ASSIGN_OR_RETURN(auto script, payToPubKeyScriptECDSA(a->ScriptAddress()));
    return withVersion(std::move(script), addressPublicKeyECDSAScriptPublicKeyVersion);
  }
  if (const auto* a = dynamic_cast<const util::AddressScriptHash*>(address)) {
    QEL_ASSIGN_OR_RETURN(auto script, payToScriptHashScript(a->HashBlake3()));
    return withVersion(std::move(script), addressScriptHashScriptPublicKeyVersion);
  }
  return scriptError(
      ErrUnsupportedAddress,
      "unable to generate payment script for unsupported address type " + typeName(*address));
}

util::errors::Result<ExtractedAddress> ExtractScriptPubKeyAddress(
    const model::externalapi::ScriptPublicKey& scriptPubKey, const dagconfig::Params& params) {
  // Tested before parsing, so a malformed script of another version gives an empty result and no
  // error.
  if (scriptPubKey.Version != 0) return ExtractedAddress{};
  QEL_ASSIGN_OR_RETURN(auto pops, parseScript(scriptPubKey.Script));

  ExtractedAddress out;
  out.Class = typeOfScript(pops);
  switch (out.Class) {
    case PubKeyTy: {
      // The constructors check only the length, which the class guarantees;
      // should one still fail, the class goes back without an address.
      auto a = util::NewAddressPublicKey(pops[0].data, params.Prefix);
      if (a) out.Address = *a;
      break;
    }
    case PubKeyECDSATy: {
      auto a = util::NewAddressPublicKeyECDSA(pops[0].data, params.Prefix);
      if (a) out.Address = *a;
      break;
    }
    case ScriptHashTy: {
      // The hash is in the second opcode, after OpBlake3; the two key forms carry their data in
      // the first.
      auto a = util::NewAddressScriptHashFromHash(pops[1].data, params.Prefix);
      if (a) out.Address = *a;
      break;
    }
    // Address stays null, which callers must expect even though the result is a success.
    case NonStandardTy:
      break;
  }
  return out;
}

}  // namespace domain::consensus::utils::txscript
