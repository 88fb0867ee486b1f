/*
 * Turns a wallet's extended public keys into an address at a derivation path, and finds a signer's
 * place among the cosigners. A single key gives an address of the derived key itself, several give
 * the hash of a multisig script built from all of them. Both the address and the cosigner index
 * rest on one shared sort order of the key texts, so wallets listing the same keys differently
 * still agree. Changing that order would change multisig addresses and stored indexes alike.
 */
#include "cmd/qelwallet/libqelwallet/address.h"

#include <algorithm>
#include <limits>

#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"

namespace cmd::qelwallet::libqelwallet {

using util::errors::Error;
using util::errors::Result;
namespace txscript = domain::consensus::utils::txscript;

namespace {

Result<std::array<std::uint8_t, 33>> derivedPublicKey(const std::string& extendedPublicKey,
                                                      std::string_view path) {
  QEL_ASSIGN_OR_RETURN(const auto key, bip32::DeserializeExtendedKey(extendedPublicKey));
  QEL_ASSIGN_OR_RETURN(const auto derived, key.DeriveFromPath(path));
  return derived.PublicKey();
}

}  // namespace

void sortPublicKeys(std::vector<std::string>& extendedPublicKeys) {
  // std::string compares its chars as unsigned bytes.
  std::sort(extendedPublicKeys.begin(), extendedPublicKeys.end());
}

// Lays out the minimum, the keys, their count and the check opcode: for 2 of 3 that is 2, key,
// key, key, 3, opcode. Keys go in as given, so the caller must have sorted them, or the script and
// its hash would differ between cosigners.
Result<std::vector<std::uint8_t>> multiSigRedeemScript(
    const std::vector<std::string>& extendedPublicKeys, std::uint32_t minimumSignatures,
    std::string_view path, bool ecdsa) {
  auto builder = txscript::NewScriptBuilder();
  builder.AddInt64(minimumSignatures);
  for (const auto& text : extendedPublicKeys) {
    QEL_ASSIGN_OR_RETURN(const auto pub, derivedPublicKey(text, path));
    if (ecdsa) {
      builder.AddData(pub);
    } else {
      // The x-only key is the x coordinate of the compressed form.
      builder.AddData(std::span<const std::uint8_t>(pub.data() + 1, 32));
    }
  }
  builder.AddInt64(static_cast<std::int64_t>(extendedPublicKeys.size()));
  builder.AddOp(ecdsa ? txscript::OpCheckMultiSigECDSA : txscript::OpCheckMultiSig);
  return builder.Script();
}

Result<std::shared_ptr<const util::Address>> Address(const domain::dagconfig::Params& params,
                                                     std::vector<std::string>& extendedPublicKeys,
                                                     std::uint32_t minimumSignatures,
                                                     std::string_view path, bool ecdsa) {
  // Sorts the caller's own vector, which stays in that order after the call.
  sortPublicKeys(extendedPublicKeys);
  if (extendedPublicKeys.size() < minimumSignatures) {
    return Error::Newf(
        "The minimum amount of signatures (%d) is greater than the amount of provided public keys "
        "(%d)",
        // Widened: printf-style %d reads a 32-bit value as signed.
        std::uint64_t{minimumSignatures}, extendedPublicKeys.size());
  }
  // One key needs no script. ECDSA takes all 33 bytes of the compressed key, the other kind only
  // the 32 after the leading byte.
  if (extendedPublicKeys.size() == 1) {
    QEL_ASSIGN_OR_RETURN(const auto pub, derivedPublicKey(extendedPublicKeys[0], path));
    if (ecdsa) {
      QEL_ASSIGN_OR_RETURN(auto a, util::NewAddressPublicKeyECDSA(pub, params.Prefix));
      return std::shared_ptr<const util::Address>(std::move(a));
    }
    QEL_ASSIGN_OR_RETURN(
        auto a, util::NewAddressPublicKey(std::span<const std::uint8_t>(pub.data() + 1, 32),
                                          params.Prefix));
    return std::shared_ptr<const util::Address>(std::move(a));
  }
  QEL_ASSIGN_OR_RETURN(const auto script,
                       multiSigRedeemScript(extendedPublicKeys, minimumSignatures, path, ecdsa));
  QEL_ASSIGN_OR_RETURN(auto a, util::NewAddressScriptHash(script, params.Prefix));
  return std::shared_ptr<const util::Address>(std::move(a));
}

Result<std::uint32_t> MinimumCosignerIndex(const std::vector<std::string>& signerExtendedPublicKeys,
                                           const std::vector<std::string>& allExtendedPublicKeys) {
  // A copy is sorted, so the caller's list keeps its order.
  auto sorted = allExtendedPublicKeys;
  sortPublicKeys(sorted);
  // Larger than a real index, so the first match replaces it. An empty signer list returns it
  // unchanged.
  std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
  for (const auto& own : signerExtendedPublicKeys) {
    // With all keys "d", "a", "b" and own keys "d", "b", the sorted list is a, b, d; the own
    // indexes are 2 and 1, and the result is 1.
    const auto it = std::find(sorted.begin(), sorted.end(), own);
    if (it == sorted.end()) return Error::Newf("couldn't find extended public key %s", own);
    minimum = std::min(minimum, static_cast<std::uint32_t>(it - sorted.begin()));
  }
  return minimum;
}

}  // namespace cmd::qelwallet::libqelwallet
