/*
 * Derives the wallet's account keys from a mnemonic. The network's name picks the extended key
 * version, the mnemonic gives a seed, and the seed is derived straight to the account path; the
 * public text is then taken from that private key. Converting a raw private key to its public key
 * is a separate route that shares none of these steps. The functions keep nothing between calls,
 * and failures come back as error results.
 */
#include "cmd/qelwallet/libqelwallet/keys.h"

#include <string.h>

#include "cmd/qelwallet/libqelwallet/bip39.h"
#include "domain/consensus/utils/txscript/sign.h"

namespace cmd::qelwallet::libqelwallet {

using util::errors::Error;
using util::errors::Result;

// Parameters are matched by their name, so a copy of a network's parameters works as well as the
// original object.
Result<bip32::VersionBytes> versionFromParams(const domain::dagconfig::Params& params) {
  if (params.Name == domain::dagconfig::MainnetParams().Name) return bip32::OlvexMainnetPrivate;
  if (params.Name == domain::dagconfig::TestnetParams().Name) return bip32::OlvexTestnetPrivate;
  if (params.Name == domain::dagconfig::DevnetParams().Name) return bip32::OxapadevnetPrivate;
  if (params.Name == domain::dagconfig::SimnetParams().Name) return bip32::OlvexSimnetPrivate;
  return Error::Newf("unknown network %s", params.Name);
}

std::string defaultPath(bool isMultisig) {
  return util::errors::Sprintf("m/%d'/%d'/0'", isMultisig ? 45 : 44, CoinType);
}

Result<bip32::ExtendedKey> extendedKeyFromMnemonic(const domain::dagconfig::Params& params,
                                                   std::string_view mnemonic, bool isMultisig) {
  // An unknown network fails here, before any seed exists that would need wiping.
  QEL_ASSIGN_OR_RETURN(const auto version, versionFromParams(params));
  QEL_ASSIGN_OR_RETURN(auto seed, NewSeedWithPassword(mnemonic, ""));
  // The result is held rather than unwrapped, so the wipe below runs whether derivation succeeded
  // or failed.
  auto key = bip32::NewMasterWithPath(seed, defaultPath(isMultisig), version);
  // An ordinary memset on a buffer that is not read again may be optimized away; explicit_bzero is
  // not.
  explicit_bzero(seed.data(), seed.size());
  return key;
}

Result<std::string> MasterPublicKeyFromMnemonic(const domain::dagconfig::Params& params,
                                                std::string_view mnemonic, bool isMultisig) {
  QEL_ASSIGN_OR_RETURN(const auto key, extendedKeyFromMnemonic(params, mnemonic, isMultisig));
  QEL_ASSIGN_OR_RETURN(const auto pub, key.Public());
  return pub.String();
}

Result<std::array<std::uint8_t, 32>> PublicKeyFromPrivateKey(
    std::span<const std::uint8_t> privateKeyBytes) {
  // The fixed-size span below takes the length 32 on trust, so a shorter input has to be refused
  // first or bytes past its end would be read.
  if (privateKeyBytes.size() != 32) {
    return Error::Newf("Failed to deserialize private key: private key must be 32 bytes, got %d",
                       privateKeyBytes.size());
  }
  auto keyPair = domain::consensus::utils::txscript::NewSchnorrKeyPair(
      std::span<const std::uint8_t, 32>(privateKeyBytes.data(), 32));
  if (!keyPair) return keyPair.error().Wrap("Failed to deserialize private key");
  // The key pair holds its public half already: neither generating nor
  // serializing it can fail past this point.
  return keyPair->XOnlyPublicKey();
}

}  // namespace cmd::qelwallet::libqelwallet
