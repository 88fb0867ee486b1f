/*
 * Maps addresses to bech32 text and back. Encoding passes the network's prefix text, the payload
 * and a version byte to bech32::Encode. DecodeAddress reverses this: it splits the text, resolves
 * the prefix, checks the network and lets the version byte pick the factory that rebuilds the
 * object. Both directions share one prefix table and one set of version constants, so they cannot
 * drift apart. Payload lengths are checked in the factories, for decoded text and for direct
 * callers alike.
 */
#include "util/address.h"

#include <blake3.h>

#include <algorithm>
#include <unordered_map>

#include "util/bech32/bech32.h"

namespace util {

namespace {

// Each version byte appears twice below, in an EncodeAddress and in a case of DecodeAddress; a new
// kind needs both, or its own output fails to decode.
constexpr std::uint8_t pubKeyAddrID = 0x00;
constexpr std::uint8_t pubKeyECDSAAddrID = 0x01;
constexpr std::uint8_t scriptHashAddrID = 0x08;

// A function-local static is built on first use, so callers running during static initialization
// of another source file still find it filled.
const std::unordered_map<std::string, Bech32Prefix>& stringsToBech32Prefixes() {
  static const std::unordered_map<std::string, Bech32Prefix> table{
      {"qel", Bech32PrefixOlvex},
      {"veltadev", Bech32Prefixveltadev},
      {"veltatest", Bech32PrefixOlvexTest},
      {"veltasim", Bech32PrefixOlvexSim},
  };
  return table;
}

// Requires bytes.size() == N, which the factories check first: a longer span would be copied past
// the end of out, and a shorter one would leave trailing zeros.
template <size_t N>
std::array<std::uint8_t, N> toArray(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

const errors::Error ErrUnknownAddressType = errors::Error::New("unknown address type");

std::string String(Bech32Prefix prefix) {
  // The table is keyed by text, so this direction scans it. The values are distinct, so the
  // unspecified iteration order cannot change the result.
  for (const auto& [text, value] : stringsToBech32Prefixes()) {
    if (value == prefix) return text;
  }
  return "";
}

errors::Result<Bech32Prefix> ParsePrefix(std::string_view prefixString) {
  const auto& table = stringsToBech32Prefixes();
  // The map has no transparent hash, so the view has to become a std::string before the lookup.
  auto it = table.find(std::string(prefixString));
  if (it == table.end()) {
    return errors::Error::Newf("could not parse prefix %s", prefixString);
  }
  return it->second;
}

std::string AddressPublicKey::EncodeAddress() const {
  // The util:: qualifier is needed: inside the class, plain String finds the member without
  // parameters, which hides the free function.
  return bech32::Encode(util::String(prefix_), publicKey_, pubKeyAddrID);
}

std::string AddressPublicKeyECDSA::EncodeAddress() const {
  return bech32::Encode(util::String(prefix_), publicKey_, pubKeyECDSAAddrID);
}

std::string AddressScriptHash::EncodeAddress() const {
  return bech32::Encode(util::String(prefix_), hash_, scriptHashAddrID);
}

errors::Result<std::shared_ptr<const AddressPublicKey>> NewAddressPublicKey(
    std::span<const std::uint8_t> publicKey, Bech32Prefix prefix) {
  if (publicKey.size() != PublicKeySize) {
    return errors::Error::Newf("publicKey must be %d bytes", PublicKeySize);
  }
  return std::make_shared<const AddressPublicKey>(prefix, toArray<PublicKeySize>(publicKey));
}

errors::Result<std::shared_ptr<const AddressPublicKeyECDSA>> NewAddressPublicKeyECDSA(
    std::span<const std::uint8_t> publicKey, Bech32Prefix prefix) {
  if (publicKey.size() != PublicKeySizeECDSA) {
    return errors::Error::Newf("publicKey must be %d bytes", PublicKeySizeECDSA);
  }
  return std::make_shared<const AddressPublicKeyECDSA>(prefix,
                                                       toArray<PublicKeySizeECDSA>(publicKey));
}

errors::Result<std::shared_ptr<const AddressScriptHash>> NewAddressScriptHashFromHash(
    std::span<const std::uint8_t> scriptHash, Bech32Prefix prefix) {
  if (scriptHash.size() != 32) {
    return errors::Error::Newf("scriptHash must be %d bytes", 32);
  }
  return std::make_shared<const AddressScriptHash>(prefix, toArray<32>(scriptHash));
}

std::array<std::uint8_t, 32> HashBlake3(std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

errors::Result<std::shared_ptr<const AddressScriptHash>> NewAddressScriptHash(
    std::span<const std::uint8_t> redeemScript, Bech32Prefix prefix) {
  const auto hash = HashBlake3(redeemScript);
  // The digest is 32 bytes by type, so the length check passes for a script of any size, even an
  // empty one.
  return NewAddressScriptHashFromHash(hash, prefix);
}

errors::Result<std::shared_ptr<const Address>> DecodeAddress(std::string_view addr,
                                                             Bech32Prefix expectedPrefix) {
  auto decoded = bech32::Decode(addr);
  if (!decoded) return decoded.error().Wrap("decoded address is of unknown format");

  auto prefix = ParsePrefix(decoded->prefix);
  if (!prefix) return prefix.error().Wrap("decoded address's prefix could not be parsed");

  // Runs before the version switch, so an address of another network reports the network mismatch
  // even if its version is unknown too.
  if (expectedPrefix != Bech32PrefixUnknown && expectedPrefix != *prefix) {
    return errors::Error::Newf("decoded address is of wrong network. Expected %s but got %s",
                               String(expectedPrefix), String(*prefix));
  }

  // The payload length is still unchecked here. Version 1 with a 32-byte payload, for example,
  // ends in the factory's "publicKey must be 33 bytes".
  switch (decoded->version) {
    case pubKeyAddrID: {
      QEL_ASSIGN_OR_RETURN(auto a, NewAddressPublicKey(decoded->payload, *prefix));
      return std::shared_ptr<const Address>(std::move(a));
    }
    case pubKeyECDSAAddrID: {
      QEL_ASSIGN_OR_RETURN(auto a, NewAddressPublicKeyECDSA(decoded->payload, *prefix));
      return std::shared_ptr<const Address>(std::move(a));
    }
    case scriptHashAddrID: {
      QEL_ASSIGN_OR_RETURN(auto a, NewAddressScriptHashFromHash(decoded->payload, *prefix));
      return std::shared_ptr<const Address>(std::move(a));
    }
    default:
      // Returned without Wrap, so the message stays exactly that of the shared error object.
      return ErrUnknownAddressType;
  }
}

}  // namespace util
