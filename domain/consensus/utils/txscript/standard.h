#pragma once

// The standard forms of a script public key: pay to a Schnorr public key, to
// an ECDSA public key, or to a script hash; the script that pays an address
// and the address a script pays. All of them are script version 0.
//
//   pubkey       OP_DATA_32 <32-byte x-only key> OP_CHECKSIG          34 bytes
//   pubkeyecdsa  OP_DATA_33 <33-byte compressed key> OP_CHECKSIGECDSA 35 bytes
//   scripthash   OP_BLAKE3 OP_DATA_32 <32-byte BLAKE3 hash> OP_EQUAL  35 bytes
//
// Stateless; callable from any task.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/dagconfig/params.h"
#include "util/address.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// The numbers are fixed: the mempool and the RPC service report them.
enum ScriptClass : std::uint8_t {
  NonStandardTy = 0,
  PubKeyTy = 1,
  PubKeyECDSATy = 2,
  ScriptHashTy = 3,
};

// "nonstandard", "pubkey", "pubkeyecdsa", "scripthash", or "Invalid" for any
// other value.
std::string String(ScriptClass scriptClass);

// The class of a script public key's bytes; a script that does not parse is
// NonStandardTy. The script version is not looked at.
ScriptClass GetScriptClass(std::span<const std::uint8_t> script);

// The version-0 script public key that pays `address` (its network plays no
// part). A null address fails with ErrUnsupportedAddress "unable to generate
// payment script for nil address"; an address of any other kind with
// "unable to generate payment script for unsupported address type %T".
util::errors::Result<model::externalapi::ScriptPublicKey> PayToAddrScript(
    const util::Address* address);

struct ExtractedAddress {
  ScriptClass Class = NonStandardTy;
  // Absent for non-standard scripts.
  std::shared_ptr<const util::Address> Address;
};

// The class of a script public key and, for the three standard forms, the
// address it pays on `params`' network. A version other than 0 is
// NonStandardTy without error; a version-0 script that does not parse fails
// with the parser's ErrMalformedPush.
util::errors::Result<ExtractedAddress> ExtractScriptPubKeyAddress(
    const model::externalapi::ScriptPublicKey& scriptPubKey, const dagconfig::Params& params);

}  // namespace domain::consensus::utils::txscript
