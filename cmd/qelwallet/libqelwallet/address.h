#pragma once

// The addresses of a wallet: one extended public key pays to its derived
// public key (Schnorr x-only, or compressed ECDSA), several to the script
// hash of a multisig redeem script over all of them.
//
// Key order: extended public key texts sorted byte-wise ascending (a prefix
// first). Redeem scripts, signature pairs and cosigner indexes all use it.
// The operations that take a mutable list sort it in place: callers sharing
// the list between tasks must not run them, or a reader, at the same time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dagconfig/params.h"
#include "util/address.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::libqelwallet {

// Sorts in key order, in place.
void sortPublicKeys(std::vector<std::string>& extendedPublicKeys);

// The address of `path` (relative to the account keys). Sorts the list.
// Errors: "The minimum amount of signatures (%d) is greater than the amount
// of provided public keys (%d)", those of reading and deriving the keys and
// of the redeem script.
util::errors::Result<std::shared_ptr<const util::Address>> Address(
    const domain::dagconfig::Params& params, std::vector<std::string>& extendedPublicKeys,
    std::uint32_t minimumSignatures, std::string_view path, bool ecdsa);

// The multisig redeem script: the minimum, each key derived at `path` in
// the list's order (32-byte x-only or 33-byte compressed), the key count and
// OP_CHECKMULTISIG (OP_CHECKMULTISIGECDSA with `ecdsa`). Errors: those of
// reading and deriving the keys and of the script builder.
util::errors::Result<std::vector<std::uint8_t>> multiSigRedeemScript(
    const std::vector<std::string>& extendedPublicKeys, std::uint32_t minimumSignatures,
    std::string_view path, bool ecdsa);

// The smallest position of one of `signerExtendedPublicKeys` in the sorted
// `allExtendedPublicKeys`; 4294967295 when there is no signer key. Error:
// "couldn't find extended public key %s".
util::errors::Result<std::uint32_t> MinimumCosignerIndex(
    const std::vector<std::string>& signerExtendedPublicKeys,
    const std::vector<std::string>& allExtendedPublicKeys);

}  // namespace cmd::qelwallet::libqelwallet
