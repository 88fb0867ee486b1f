#pragma once

// Account keys of mnemonics and the network's extended key versions.
// Stateless.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"
#include "domain/dagconfig/params.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::libqelwallet {

// The system's coin type: the second, hardened step of both account paths.
// Every key of every wallet hangs below it, so it never changes.
inline constexpr std::uint32_t CoinType = 31846;

// The private version of the network's extended keys, picked by the name of
// its parameters. Error: "unknown network %s".
util::errors::Result<bip32::VersionBytes> versionFromParams(
    const domain::dagconfig::Params& params);

// "m/44'/31846'/0'", or "m/45'/31846'/0'" for a multisig wallet.
std::string defaultPath(bool isMultisig);

// The account's private extended key of a mnemonic (its seed with an empty
// password).
util::errors::Result<bip32::ExtendedKey> extendedKeyFromMnemonic(
    const domain::dagconfig::Params& params, std::string_view mnemonic, bool isMultisig);

// The base58 text of the account's extended public key.
util::errors::Result<std::string> MasterPublicKeyFromMnemonic(
    const domain::dagconfig::Params& params, std::string_view mnemonic, bool isMultisig);

// The 32-byte x-only Schnorr public key of a raw private key. Errors:
// "Failed to deserialize private key: ...", "Failed to generate public key:
// ...", "Failed to serialize public key: ...".
util::errors::Result<std::array<std::uint8_t, 32>> PublicKeyFromPrivateKey(
    std::span<const std::uint8_t> privateKeyBytes);

}  // namespace cmd::qelwallet::libqelwallet
