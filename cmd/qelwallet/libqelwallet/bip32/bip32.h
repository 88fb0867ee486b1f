#pragma once

// Hierarchical deterministic keys over secp256k1: the master key of a seed,
// child derivation, derivation paths, and the 82-byte serialization in
// base58 text with which keys are exchanged.
//
//   offset  size  content
//   0       4     version (VersionBytes, as stored)
//   4       1     depth
//   5       4     parent fingerprint
//   9       4     child number, big-endian
//   13      32    chain code
//   45      33    0x00 and the 32-byte private key, or the compressed public key
//   78      4     first 4 bytes of SHA-256(SHA-256(bytes 0..77))
//
// Key texts carry their version, and wallets keep their keys as texts, so
// none of the version values below may ever change.
//
// Extended keys are values, used by one task at a time: derivation never
// changes the parent, except that PublicKey keeps what it computed. Private
// key bytes are wiped when a key is destroyed; nothing here writes or logs
// them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace cmd::qelwallet::libqelwallet::bip32 {

using VersionBytes = std::array<std::uint8_t, 4>;

// The published values of the original scheme; recognised when reading.
inline constexpr VersionBytes BitcoinMainnetPrivate = {0x04, 0x88, 0xad, 0xe4};
inline constexpr VersionBytes BitcoinMainnetPublic = {0x04, 0x88, 0xb2, 0x1e};
// This system's own pairs, one per network; new keys always take these.
// Their texts begin "qprv"/"qpub", "qtrv"/"qtub", "qsrv"/"qsub" and
// "qdrv"/"qdub".
inline constexpr VersionBytes OlvexMainnetPrivate = {0x03, 0xf7, 0x23, 0xd8};
inline constexpr VersionBytes OlvexMainnetPublic = {0x03, 0xf7, 0x28, 0x12};
inline constexpr VersionBytes OlvexTestnetPrivate = {0x03, 0xf8, 0x92, 0xeb};
inline constexpr VersionBytes OlvexTestnetPublic = {0x03, 0xf8, 0x97, 0x25};
inline constexpr VersionBytes OlvexSimnetPrivate = {0x03, 0xf8, 0x37, 0x26};
inline constexpr VersionBytes OlvexSimnetPublic = {0x03, 0xf8, 0x3b, 0x60};
inline constexpr VersionBytes OxapadevnetPrivate = {0x03, 0xf3, 0x32, 0x63};
inline constexpr VersionBytes OxapadevnetPublic = {0x03, 0xf3, 0x36, 0x9e};

// Indexes from here on are hardened.
inline constexpr std::uint32_t HardenedIndexStart = 0x80000000u;
inline constexpr size_t SerializedKeySize = 82;

// The public value paired with one of the five private values. Error:
// "unknown version %x" (the 4 bytes in lower-case hexadecimal).
util::errors::Result<VersionBytes> toPublicVersion(const VersionBytes& version);

class ExtendedKey {
 public:
  ExtendedKey() = default;
  ExtendedKey(const ExtendedKey& other) = default;
  ExtendedKey& operator=(const ExtendedKey& other) = default;
  ~ExtendedKey();

  VersionBytes Version{};
  std::uint8_t Depth = 0;
  std::array<std::uint8_t, 4> ParentFingerprint{};
  std::uint32_t ChildNumber = 0;
  std::array<std::uint8_t, 32> ChainCode{};

  bool IsPrivate() const { return privateKey_.has_value(); }
  // The 32-byte private key; null for a public key.
  const std::array<std::uint8_t, 32>* PrivateKey() const {
    return privateKey_ ? &*privateKey_ : nullptr;
  }

  // The compressed public key, computed from the private key on first use
  // and kept. Error: "invalid private key" (never for a key built here).
  util::errors::Result<std::array<std::uint8_t, 33>> PublicKey() const;

  // The child at `index`. Errors: "Cannot calculate hardened child for public
  // key"; "cannot derive a child below depth 255"; "error serializing public
  // key: ..."; the library's refusal of the
  // tweak ("invalid tweak"), which makes the index unusable: no other index is
  // tried in its place.
  util::errors::Result<ExtendedKey> Child(std::uint32_t index) const;

  // The key at a path relative to this key: "m" keeps its kind, "M" ends with
  // the public form; then "/"-separated decimal indexes below 2^31, each
  // hardened by a trailing "'". Errors: "%s is an invalid extended key type"
  // (the first element), "invalid index %s" (an index with a sign), the
  // integer reading errors ('strconv.ParseInt: parsing "%s": invalid syntax'
  // and '... value out of range'), "max index value is %d but got %d", and
  // those of Child.
  util::errors::Result<ExtendedKey> DeriveFromPath(std::string_view path) const;

  // The public form: this key itself when it is public, otherwise the same
  // fields with the public version of its private version. Errors: "error
  // calculating publicKey: ...", "unknown version %x".
  util::errors::Result<ExtendedKey> Public() const;

  // The base58 text of the 82-byte serialization.
  std::string String() const;

  // The 82 bytes themselves.
  std::array<std::uint8_t, SerializedKeySize> Serialize() const;

 private:
  friend util::errors::Result<ExtendedKey> NewMaster(std::span<const std::uint8_t>,
                                                     const VersionBytes&);
  friend util::errors::Result<ExtendedKey> DeserializeExtendedKey(std::string_view);

  std::optional<std::array<std::uint8_t, 32>> privateKey_;
  mutable std::optional<std::array<std::uint8_t, 33>> publicKey_;
};

// The master private key of a seed: HMAC-SHA-512 keyed with "Bitcoin seed";
// the left half is the private key, the right half the chain code. Error:
// "invalid private key" for a left half that is zero or not below the group
// order.
util::errors::Result<ExtendedKey> NewMaster(std::span<const std::uint8_t> seed,
                                            const VersionBytes& version);

// NewMaster, then DeriveFromPath.
util::errors::Result<ExtendedKey> NewMasterWithPath(std::span<const std::uint8_t> seed,
                                                    std::string_view path,
                                                    const VersionBytes& version);

// Reads a key text. Errors: "key length must be %d bytes but got %d" (also
// for a text with a character outside the alphabet, which decodes to
// nothing), "expected checksum %x but got %x", "expected 0 padding for
// private key but got %d", "invalid private key", "invalid public key". A
// version that is none of the five private values is read as a public key.
util::errors::Result<ExtendedKey> DeserializeExtendedKey(std::string_view text);

}  // namespace cmd::qelwallet::libqelwallet::bip32
