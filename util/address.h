#pragma once

// Addresses: who may spend an output, on which network. Three kinds, told
// apart by the version byte of the encoded form (Schnorr key 0, ECDSA key 1,
// script hash 8); the version bytes and prefixes are part of every address
// ever handed out and must never change.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace util {

// The network an address belongs to.
enum Bech32Prefix : int {
  Bech32PrefixUnknown = 0,
  Bech32PrefixOlvex = 1,      // "qel", mainnet
  Bech32Prefixveltadev = 2,   // "veltadev", devnet
  Bech32PrefixOlvexTest = 3,  // "veltatest", testnet
  Bech32PrefixOlvexSim = 4,   // "veltasim", simnet
};

// The prefix text, or an empty text for a value without one (Unknown too).
std::string String(Bech32Prefix prefix);

// Exact, case-sensitive lookup; "could not parse prefix %s" otherwise.
errors::Result<Bech32Prefix> ParsePrefix(std::string_view prefixString);

inline constexpr size_t PublicKeySize = 32;
inline constexpr size_t PublicKeySizeECDSA = 33;

// "unknown address type": a well-formed encoding with a version byte that is
// none of the three kinds.
extern const errors::Error ErrUnknownAddressType;

class Address {
 public:
  virtual ~Address() = default;
  // "<prefix>:<data>".
  virtual std::string EncodeAddress() const = 0;
  virtual bool IsForPrefix(Bech32Prefix prefix) const = 0;
  virtual Bech32Prefix Prefix() const = 0;
  // A view of the payload (key or hash), valid as long as the address.
  virtual std::span<const std::uint8_t> ScriptAddress() const = 0;
  virtual std::string String() const = 0;
};

// A Schnorr (x-only) public key.
class AddressPublicKey final : public Address {
 public:
  AddressPublicKey(Bech32Prefix prefix, const std::array<std::uint8_t, PublicKeySize>& publicKey)
      : prefix_(prefix), publicKey_(publicKey) {}
  std::string EncodeAddress() const override;
  bool IsForPrefix(Bech32Prefix prefix) const override { return prefix == prefix_; }
  Bech32Prefix Prefix() const override { return prefix_; }
  std::span<const std::uint8_t> ScriptAddress() const override { return publicKey_; }
  std::string String() const override { return EncodeAddress(); }

 private:
  Bech32Prefix prefix_;
  std::array<std::uint8_t, PublicKeySize> publicKey_;
};

// A compressed ECDSA public key.
class AddressPublicKeyECDSA final : public Address {
 public:
  AddressPublicKeyECDSA(Bech32Prefix prefix,
                        const std::array<std::uint8_t, PublicKeySizeECDSA>& publicKey)
      : prefix_(prefix), publicKey_(publicKey) {}
  std::string EncodeAddress() const override;
  bool IsForPrefix(Bech32Prefix prefix) const override { return prefix == prefix_; }
  Bech32Prefix Prefix() const override { return prefix_; }
  std::span<const std::uint8_t> ScriptAddress() const override { return publicKey_; }
  std::string String() const override { return EncodeAddress(); }

 private:
  Bech32Prefix prefix_;
  std::array<std::uint8_t, PublicKeySizeECDSA> publicKey_;
};

// The unkeyed BLAKE3 hash of a redeem script.
class AddressScriptHash final : public Address {
 public:
  AddressScriptHash(Bech32Prefix prefix, const std::array<std::uint8_t, 32>& hash)
      : prefix_(prefix), hash_(hash) {}
  std::string EncodeAddress() const override;
  bool IsForPrefix(Bech32Prefix prefix) const override { return prefix == prefix_; }
  Bech32Prefix Prefix() const override { return prefix_; }
  std::span<const std::uint8_t> ScriptAddress() const override { return hash_; }
  std::string String() const override { return EncodeAddress(); }
  const std::array<std::uint8_t, 32>& HashBlake3() const { return hash_; }

 private:
  Bech32Prefix prefix_;
  std::array<std::uint8_t, 32> hash_;
};

// Each checks the payload length ("publicKey must be %d bytes", "scriptHash
// must be %d bytes") and copies the bytes.
errors::Result<std::shared_ptr<const AddressPublicKey>> NewAddressPublicKey(
    std::span<const std::uint8_t> publicKey, Bech32Prefix prefix);
errors::Result<std::shared_ptr<const AddressPublicKeyECDSA>> NewAddressPublicKeyECDSA(
    std::span<const std::uint8_t> publicKey, Bech32Prefix prefix);
errors::Result<std::shared_ptr<const AddressScriptHash>> NewAddressScriptHashFromHash(
    std::span<const std::uint8_t> scriptHash, Bech32Prefix prefix);

// The unkeyed BLAKE3 hash (32-byte output) of `data`: the hash a script-hash
// address commits to.
std::array<std::uint8_t, 32> HashBlake3(std::span<const std::uint8_t> data);

// The script-hash address of a serialized redeem script: HashBlake3 of the
// script through NewAddressScriptHashFromHash.
errors::Result<std::shared_ptr<const AddressScriptHash>> NewAddressScriptHash(
    std::span<const std::uint8_t> redeemScript, Bech32Prefix prefix);

// Decodes an address. With an expected prefix other than Bech32PrefixUnknown
// the address must belong to that network. Errors: "decoded address is of
// unknown format: %s", "decoded address's prefix could not be parsed: %s",
// "decoded address is of wrong network. Expected %s but got %s", the payload
// length errors of the constructors and ErrUnknownAddressType.
errors::Result<std::shared_ptr<const Address>> DecodeAddress(std::string_view addr,
                                                             Bech32Prefix expectedPrefix);

}  // namespace util
