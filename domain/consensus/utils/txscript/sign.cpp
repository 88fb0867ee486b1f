/*
 * Makes Schnorr and ECDSA input signatures with libsecp256k1. A 32-byte secret is first checked
 * and turned into a key object. A signing call then computes the input's signature hash, draws
 * fresh randomness, signs, and appends the hash type as byte 65. All library calls share one
 * context, created on first use. Temporary copies of a key pair are wiped as soon as the library
 * is done with them.
 */
#include "domain/consensus/utils/txscript/sign.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <string.h>

#include <cstring>

#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "util/random/random.h"

namespace domain::consensus::utils::txscript {

// SchnorrKeyPair keeps the library's key pair as 96 raw bytes and copies it with sizeof, so a
// library with another size must not compile.
static_assert(sizeof(secp256k1_keypair) == 96);

namespace {

// The signing context. Randomised once at creation against side channels of
// the secret-key operations; should the random source fail then, signing
// still works, only without that blinding. Read-only afterwards.
const secp256k1_context* signingContext() {
  // A function-local static is initialised once even when several threads arrive together, so
  // randomising, which writes to the context, finishes before any thread uses it. The context is
  // kept until the process ends.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    QEL_CHECK(c != nullptr, "secp256k1_context_create failed");
    std::array<std::uint8_t, 32> seed{};
    // A refused seed leaves the context as it was, still usable.
    if (util::random::Bytes(seed).has_value()) (void)!secp256k1_context_randomize(c, seed.data());
    // An ordinary memset on a buffer about to go out of scope could be optimised away;
    // explicit_bzero is not.
    explicit_bzero(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

util::errors::Error cannotSign(const std::string& why) {
  return util::errors::Error::Newf("cannot sign tx input: %s", why);
}

util::errors::Error invalidPrivateKey() { return util::errors::Error::New("invalid private key"); }

}  // namespace

// Copies are plain member copies, so each one holds the secret and wipes its own bytes.
SchnorrKeyPair::~SchnorrKeyPair() { explicit_bzero(opaque_.data(), opaque_.size()); }

std::array<std::uint8_t, 32> SchnorrKeyPair::XOnlyPublicKey() const {
  secp256k1_keypair kp;
  // The bytes are copied into a real secp256k1_keypair rather than cast, which avoids alignment
  // and aliasing trouble. That local copy contains the secret half, hence the wipe before
  // returning.
  std::memcpy(&kp, opaque_.data(), sizeof kp);
  secp256k1_xonly_pubkey xonly;
  std::array<std::uint8_t, 32> out{};
  // A key pair made by NewSchnorrKeyPair always has its public half.
  QEL_CHECK(secp256k1_keypair_xonly_pub(signingContext(), &xonly, nullptr, &kp) == 1,
            "key pair without public key");
  secp256k1_xonly_pubkey_serialize(signingContext(), out.data(), &xonly);
  explicit_bzero(&kp, sizeof kp);
  return out;
}

util::errors::Result<SchnorrKeyPair> NewSchnorrKeyPair(std::span<const std::uint8_t, 32> secret) {
  secp256k1_keypair kp;
  if (secp256k1_keypair_create(signingContext(), &kp, secret.data()) != 1) {
    return invalidPrivateKey();
  }
  SchnorrKeyPair out;
  std::memcpy(out.opaque_.data(), &kp, sizeof kp);
  explicit_bzero(&kp, sizeof kp);
  return out;
}

ECDSAPrivateKey::~ECDSAPrivateKey() { explicit_bzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 33> ECDSAPrivateKey::CompressedPublicKey() const {
  secp256k1_pubkey pub;
  QEL_CHECK(secp256k1_ec_pubkey_create(signingContext(), &pub, secret_.data()) == 1,
            "private key without public key");
  std::array<std::uint8_t, 33> out{};
  // The length is read as the room available and overwritten with the bytes written, 33 for the
  // compressed form.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(signingContext(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

util::errors::Result<ECDSAPrivateKey> NewECDSAPrivateKey(std::span<const std::uint8_t, 32> secret) {
  // Refusing a bad secret here lets CompressedPublicKey treat a failed derivation as a broken
  // invariant instead of an error to return.
  if (secp256k1_ec_seckey_verify(signingContext(), secret.data()) != 1) {
    return invalidPrivateKey();
  }
  ECDSAPrivateKey out;
  std::memcpy(out.secret_.data(), secret.data(), secret.size());
  return out;
}

util::errors::Result<std::vector<std::uint8_t>> RawTxInSignature(
    const model::externalapi::DomainTransaction& tx, int idx,
    consensushashing::SigHashType hashType, const SchnorrKeyPair& key,
    consensushashing::SighashReusedValues& reusedValues) {
  // A bad index or hash type returns here with the hash's own error, before any randomness is
  // drawn or the key is copied.
  QEL_ASSIGN_OR_RETURN(const auto hash, consensushashing::CalculateSignatureHashSchnorr(
                                            tx, idx, hashType, reusedValues));
  std::array<std::uint8_t, 32> aux{};
  // A failed random source stops the signing, unlike in signingContext, where it only costs the
  // blinding.
  if (auto r = util::random::Bytes(aux); !r) return cannotSign(r.error().Message());
  secp256k1_keypair kp;
  std::memcpy(&kp, key.opaque_.data(), sizeof kp);
  std::vector<std::uint8_t> out(65);
  const int ok = secp256k1_schnorrsig_sign32(signingContext(), out.data(), hash.Bytes().data(), &kp,
                                             aux.data());
  // Wiped before the result is tested, so the failure path leaves no copy behind either.
  explicit_bzero(&kp, sizeof kp);
  if (ok != 1) return cannotSign("signing failed");
  // The signature fills bytes 0 to 63. The hash type follows because a verifier needs it to
  // compute the same hash.
  out[64] = hashType;
  return out;
}

util::errors::Result<std::vector<std::uint8_t>> RawTxInSignatureECDSA(
    const model::externalapi::DomainTransaction& tx, int idx,
    consensushashing::SigHashType hashType, const ECDSAPrivateKey& key,
    consensushashing::SighashReusedValues& reusedValues) {
  QEL_ASSIGN_OR_RETURN(const auto hash, consensushashing::CalculateSignatureHashECDSA(
                                            tx, idx, hashType, reusedValues));
  std::array<std::uint8_t, 32> extra{};
  if (auto r = util::random::Bytes(extra); !r) return cannotSign(r.error().Message());
  secp256k1_ecdsa_signature sig;
  // The nonce is derived from the key, the hash and the extra bytes, so it does not rest on the
  // random source alone. The library returns signatures in low-S form.
  if (secp256k1_ecdsa_sign(signingContext(), &sig, hash.Bytes().data(), key.secret_.data(),
                           secp256k1_nonce_function_rfc6979, extra.data()) != 1) {
    return cannotSign("signing failed");
  }
  std::vector<std::uint8_t> out(65);
  secp256k1_ecdsa_signature_serialize_compact(signingContext(), out.data(), &sig);
  out[64] = hashType;
  return out;
}

util::errors::Result<std::vector<std::uint8_t>> SignatureScript(
    const model::externalapi::DomainTransaction& tx, int idx,
    consensushashing::SigHashType hashType, const SchnorrKeyPair& key,
    consensushashing::SighashReusedValues& reusedValues) {
  QEL_ASSIGN_OR_RETURN(const auto sig, RawTxInSignature(tx, idx, hashType, key, reusedValues));
  // 65 bytes fit a direct push, whose opcode is the length itself, so the script is 66 bytes long.
  return NewScriptBuilder().AddData(sig).Script();
}

}  // namespace domain::consensus::utils::txscript
