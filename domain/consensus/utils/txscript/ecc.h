#pragma once

// The elliptic-curve operations of the signature opcodes, over libsecp256k1.
// One library context serves the whole program; it is created on first use
// and only read afterwards, so these functions are safe from any task.
//
// Parsed keys and signatures keep the library's opaque parsed form next to
// their serialised form; the signature caches compare the serialised forms.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "domain/consensus/model/externalapi/hash.h"

namespace domain::consensus::utils::txscript {

// A BIP340 x-only public key.
struct SchnorrPublicKey {
  std::array<std::uint8_t, 64> parsed;
  std::array<std::uint8_t, 32> serialized;
};

// A BIP340 signature: its 64 bytes as they are.
struct SchnorrSignature {
  std::array<std::uint8_t, 64> serialized;
};

// A compressed ECDSA public key.
struct ECDSAPublicKey {
  std::array<std::uint8_t, 64> parsed;
  std::array<std::uint8_t, 33> serialized;
};

// A compact ECDSA signature (r then s, big-endian).
struct ECDSASignature {
  std::array<std::uint8_t, 64> parsed;
  // The compact serialisation of the parsed signature.
  std::array<std::uint8_t, 64> serialized;
};

// None when the 32 bytes are not the x coordinate of a curve point.
std::optional<SchnorrPublicKey> ParseSchnorrPublicKey(std::span<const std::uint8_t, 32> bytes);
SchnorrSignature NewSchnorrSignature(std::span<const std::uint8_t, 64> bytes);
// BIP340 verification with the 32-byte hash as the message.
bool VerifySchnorr(const SchnorrSignature& sig, const model::externalapi::DomainHash& hash,
                   const SchnorrPublicKey& key);

// None when the 33 bytes are not a compressed point on the curve.
std::optional<ECDSAPublicKey> ParseECDSAPublicKey(std::span<const std::uint8_t, 33> bytes);
// None when r or s is not below the group order.
std::optional<ECDSASignature> ParseECDSASignature(std::span<const std::uint8_t, 64> bytes);
// ECDSA verification over the 32-byte hash; a signature whose s lies in the
// upper half of the group order does not verify.
bool VerifyECDSA(const ECDSASignature& sig, const model::externalapi::DomainHash& hash,
                 const ECDSAPublicKey& key);

}  // namespace domain::consensus::utils::txscript
