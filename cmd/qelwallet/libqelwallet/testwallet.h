#pragma once

// Test-only: fixed mnemonics and their account keys on the simulation
// network.

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/bip39.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "domain/dagconfig/params.h"

namespace cmd::qelwallet::libqelwallet::testwallet {

// The 24-word mnemonic of 32 bytes of `seed`.
inline std::string FixedMnemonic(std::uint8_t seed) {
  return NewMnemonic(std::vector<std::uint8_t>(32, seed)).value();
}

struct cosigners {
  std::vector<std::string> mnemonics;
  std::vector<std::string> extendedPublicKeys;  // in the mnemonics' order
};

// `count` wallets' mnemonics (seeds first, first+1, ...) and their account
// public keys; multisig account paths when `isMultisig`.
inline cosigners FixedCosigners(size_t count, bool isMultisig, std::uint8_t first = 1) {
  cosigners c;
  for (size_t i = 0; i < count; ++i) {
    c.mnemonics.push_back(FixedMnemonic(static_cast<std::uint8_t>(first + i)));
    c.extendedPublicKeys.push_back(MasterPublicKeyFromMnemonic(domain::dagconfig::SimnetParams(),
                                                               c.mnemonics.back(), isMultisig)
                                       .value());
  }
  return c;
}

}  // namespace cmd::qelwallet::libqelwallet::testwallet
