#pragma once

// Input signatures and signature scripts, made by the wallet. The node only
// verifies (engine.h); nothing here is used on a consensus path, so the
// signing keys and their library context stay out of the engine's library.
//
// Stateless apart from one library context, created on first use and only
// read afterwards: safe from any task. Private keys live in the key objects
// below, which wipe their bytes when destroyed; nothing here logs them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// A BIP340 key pair: the private key with its public key, in the library's
// opaque form.
class SchnorrKeyPair {
 public:
  SchnorrKeyPair(const SchnorrKeyPair& other) = default;
  SchnorrKeyPair& operator=(const SchnorrKeyPair& other) = default;
  ~SchnorrKeyPair();

  // The 32-byte x-only public key.
  std::array<std::uint8_t, 32> XOnlyPublicKey() const;

 private:
  friend util::errors::Result<SchnorrKeyPair> NewSchnorrKeyPair(
      std::span<const std::uint8_t, 32> secret);
  friend util::errors::Result<std::vector<std::uint8_t>> RawTxInSignature(
      const model::externalapi::DomainTransaction&, int, consensushashing::SigHashType,
      const SchnorrKeyPair&, consensushashing::SighashReusedValues&);
  SchnorrKeyPair() = default;

  std::array<std::uint8_t, 96> opaque_{};
};

// The key pair of a 32-byte private key. Error: "invalid private key" when
// the bytes are zero or not below the group order.
util::errors::Result<SchnorrKeyPair> NewSchnorrKeyPair(std::span<const std::uint8_t, 32> secret);

// A private key for ECDSA signatures.
class ECDSAPrivateKey {
 public:
  ECDSAPrivateKey(const ECDSAPrivateKey& other) = default;
  ECDSAPrivateKey& operator=(const ECDSAPrivateKey& other) = default;
  ~ECDSAPrivateKey();

  // The 33-byte compressed public key.
  std::array<std::uint8_t, 33> CompressedPublicKey() const;

 private:
  friend util::errors::Result<ECDSAPrivateKey> NewECDSAPrivateKey(
      std::span<const std::uint8_t, 32> secret);
  friend util::errors::Result<std::vector<std::uint8_t>> RawTxInSignatureECDSA(
      const model::externalapi::DomainTransaction&, int, consensushashing::SigHashType,
      const ECDSAPrivateKey&, consensushashing::SighashReusedValues&);
  ECDSAPrivateKey() = default;

  std::array<std::uint8_t, 32> secret_{};
};

// Error: "invalid private key", as NewSchnorrKeyPair.
util::errors::Result<ECDSAPrivateKey> NewECDSAPrivateKey(std::span<const std::uint8_t, 32> secret);

// The 65-byte input signature: the BIP340 signature of the input's Schnorr
// signature hash, with 32 fresh random bytes as auxiliary randomness (so two
// signatures of one input differ), followed by the hash type. The spent UTXO
// entries and every input's signature-operation count must be set first:
// the hash covers them. Errors: those of the hash, returned as they are;
// "cannot sign tx input: %s" for a failed signing step or random source.
util::errors::Result<std::vector<std::uint8_t>> RawTxInSignature(
    const model::externalapi::DomainTransaction& tx, int idx,
    consensushashing::SigHashType hashType, const SchnorrKeyPair& key,
    consensushashing::SighashReusedValues& reusedValues);

// The same for ECDSA: the RFC 6979 nonce with 32 fresh random bytes as its
// extra data, the signature in its 64-byte compact form (r then s), then the
// hash type.
util::errors::Result<std::vector<std::uint8_t>> RawTxInSignatureECDSA(
    const model::externalapi::DomainTransaction& tx, int idx,
    consensushashing::SigHashType hashType, const ECDSAPrivateKey& key,
    consensushashing::SighashReusedValues& reusedValues);

// The signature script of a pay-to-public-key input: one push of the
// RawTxInSignature result (0x41 and the 65 bytes). Errors as RawTxInSignature.
util::errors::Result<std::vector<std::uint8_t>> SignatureScript(
    const model::externalapi::DomainTransaction& tx, int idx,
    consensushashing::SigHashType hashType, const SchnorrKeyPair& key,
    consensushashing::SighashReusedValues& reusedValues);

}  // namespace domain::consensus::utils::txscript
