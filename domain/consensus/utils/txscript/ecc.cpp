/*
 * Wraps libsecp256k1 for checking Schnorr and ECDSA signatures. The parse functions turn wire
 * bytes into structs holding both the library's parsed form, as a plain byte array, and a
 * serialized form; the verify functions copy the parsed form back into library types. All calls
 * share one context.
 */
#include "domain/consensus/utils/txscript/ecc.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>

#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// The parsed forms are kept in byte arrays of this size, so a library with other sizes must fail
// to build.
static_assert(sizeof(secp256k1_xonly_pubkey) == 64);
static_assert(sizeof(secp256k1_pubkey) == 64);
static_assert(sizeof(secp256k1_ecdsa_signature) == 64);

namespace {

// The one context of the program. Creation is thread-safe through the
// function-local static; afterwards the context is only read, which the
// library allows from any number of threads. Randomisation only protects
// secret-key operations, none of which run here, so it is not applied.
const secp256k1_context* context() {
  // Never destroyed, so it stays valid until the program ends.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    QEL_CHECK(c != nullptr, "secp256k1_context_create failed");
    return c;
  }();
  return ctx;
}

// Copies with memcpy and not a pointer cast, as a byte array need not have the alignment of T.
template <typename T, size_t N>
T fromBytes(const std::array<std::uint8_t, N>& a) {
  static_assert(sizeof(T) == N);
  T t;
  std::memcpy(&t, a.data(), N);
  return t;
}

template <typename T, size_t N>
void toBytes(const T& t, std::array<std::uint8_t, N>& a) {
  static_assert(sizeof(T) == N);
  std::memcpy(a.data(), &t, N);
}

}  // namespace

// Returns nullopt when the 32 bytes are not the x coordinate of a curve point.
std::optional<SchnorrPublicKey> ParseSchnorrPublicKey(std::span<const std::uint8_t, 32> bytes) {
  secp256k1_xonly_pubkey key;
  if (secp256k1_xonly_pubkey_parse(context(), &key, bytes.data()) != 1) return std::nullopt;
  SchnorrPublicKey out;
  toBytes(key, out.parsed);
  secp256k1_xonly_pubkey_serialize(context(), out.serialized.data(), &key);
  return out;
}

// Cannot fail: the bytes are only copied, and an invalid signature shows up as false from
// VerifySchnorr.
SchnorrSignature NewSchnorrSignature(std::span<const std::uint8_t, 64> bytes) {
  SchnorrSignature sig;
  std::memcpy(sig.serialized.data(), bytes.data(), 64);
  return sig;
}

bool VerifySchnorr(const SchnorrSignature& sig, const model::externalapi::DomainHash& hash,
                   const SchnorrPublicKey& key) {
  // key.parsed must have been filled by ParseSchnorrPublicKey, since it is loaded here without
  // parsing.
  const auto parsedKey = fromBytes<secp256k1_xonly_pubkey>(key.parsed);
  return secp256k1_schnorrsig_verify(context(), sig.serialized.data(), hash.Bytes().data(), 32,
                                     &parsedKey) == 1;
}

std::optional<ECDSAPublicKey> ParseECDSAPublicKey(std::span<const std::uint8_t, 33> bytes) {
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(context(), &key, bytes.data(), bytes.size()) != 1) {
    return std::nullopt;
  }
  ECDSAPublicKey out;
  toBytes(key, out.parsed);
  // In and out parameter: the library reads the buffer size from it and writes back the length
  // used, 33 for the compressed form.
  size_t len = out.serialized.size();
  secp256k1_ec_pubkey_serialize(context(), out.serialized.data(), &len, &key,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

std::optional<ECDSASignature> ParseECDSASignature(std::span<const std::uint8_t, 64> bytes) {
  secp256k1_ecdsa_signature sig;
  // The compact form is r then s, 32 bytes each. Parsing fails if either is not below the group
  // order.
  if (secp256k1_ecdsa_signature_parse_compact(context(), &sig, bytes.data()) != 1) {
    return std::nullopt;
  }
  ECDSASignature out;
  toBytes(sig, out.parsed);
  secp256k1_ecdsa_signature_serialize_compact(context(), out.serialized.data(), &sig);
  return out;
}

bool VerifyECDSA(const ECDSASignature& sig, const model::externalapi::DomainHash& hash,
                 const ECDSAPublicKey& key) {
  const auto parsedSig = fromBytes<secp256k1_ecdsa_signature>(sig.parsed);
  const auto parsedKey = fromBytes<secp256k1_pubkey>(key.parsed);
  // The library accepts only signatures with s in the lower half of the order. Nothing here
  // normalises s, so a high s parses but verifies as false.
  return secp256k1_ecdsa_verify(context(), &parsedSig, hash.Bytes().data(), &parsedKey) == 1;
}

}  // namespace domain::consensus::utils::txscript
