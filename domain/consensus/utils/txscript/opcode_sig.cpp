// The signature, multi-signature, lock-time and sequence opcodes.

#include <optional>

#include "domain/consensus/utils/txscript/ecc.h"
#include "domain/consensus/utils/txscript/opcode_handlers.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript::internal {

namespace {

using consensushashing::SigHashType;
using model::externalapi::DomainHash;

// Below it a lock time is a DAA score, from it on milliseconds since the
// epoch.
constexpr std::uint64_t kLockTimeThreshold = 500'000'000'000ULL;
// Bit 63 has opposite effects in OP_CHECKSEQUENCEVERIFY: set in the operand it skips the check,
// set in the input's sequence it makes the check fail.
constexpr std::uint64_t kSequenceLockTimeDisabled = std::uint64_t{1} << 63;
// The low 32 bits are the part of a sequence that gets compared. One more than this mask also
// serves as the threshold passed to verifyLockTime.
constexpr std::uint64_t kSequenceLockTimeMask = 0x00000000ffffffffULL;
// All 64 bits set marks an input as finalized, which OP_CHECKLOCKTIMEVERIFY refuses.
constexpr std::uint64_t kMaxTxInSequenceNum = ~std::uint64_t{0};

// The hash type is the last byte of a popped signature. Both callers test it before the
// signature's length, so a signature wrong in both ways reports the hash type.
Result<void> checkHashType(SigHashType hashType) {
  if (!consensushashing::IsStandardSigHashType(hashType)) {
    return scriptError(ErrInvalidSigHashType,
                       util::errors::Sprintf("invalid hash type 0x%x", hashType));
  }
  return util::errors::Ok();
}

// The signature without its hash-type byte.
Result<void> checkSignatureLength(std::span<const std::uint8_t> sig) {
  // Exactly 64 bytes, so the item on the stack has 65. The callers rely on this check before they
  // take a fixed-size view with first<64>(), which is undefined on a shorter span.
  if (sig.size() != 64) {
    return scriptError(ErrSigLength,
                       util::errors::Sprintf("invalid signature length %d", sig.size()));
  }
  return util::errors::Ok();
}

// Has to run before a key reaches cachedByBytes or parseKey, since both take a fixed-size view of
// it and check no length themselves.
Result<void> checkPubKeyLength(std::span<const std::uint8_t> key, size_t want) {
  if (key.size() != want) return scriptError(ErrPubKeyFormat, "unsupported public key type");
  return util::errors::Ok();
}

// What differs between the Schnorr and the ECDSA checks.
struct schnorrScheme {
  using Sig = SchnorrSignature;
  using Key = SchnorrPublicKey;
  using Cache = SigCache;
  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kSigLength = 64;

  static Result<DomainHash> sigHash(const model::externalapi::DomainTransaction& tx, int idx,
                                    SigHashType t, consensushashing::SighashReusedValues& r) {
    return consensushashing::CalculateSignatureHashSchnorr(tx, idx, t, r);
  }
  static std::optional<Key> parseKey(std::span<const std::uint8_t> b) {
    // Requires at least 32 bytes, which checkPubKeyLength has established by then.
    return ParseSchnorrPublicKey(b.first<32>());
  }
  static std::optional<Sig> parseSig(std::span<const std::uint8_t> b) {
    return NewSchnorrSignature(b.first<64>());
  }
  static bool verify(const Sig& s, const DomainHash& h, const Key& k) {
    return VerifySchnorr(s, h, k);
  }
};

// Has the same members as schnorrScheme, so that sigChecks can be written once for both. The cache
// type differs as well, which keeps entries of the two schemes apart.
struct ecdsaScheme {
  using Sig = ECDSASignature;
  using Key = ECDSAPublicKey;
  using Cache = SigCacheECDSA;
  // One byte longer than a Schnorr key, so a key meant for the other scheme is refused by its
  // length alone.
  static constexpr size_t kKeyLength = 33;
  static constexpr size_t kSigLength = 64;

  static Result<DomainHash> sigHash(const model::externalapi::DomainTransaction& tx, int idx,
                                    SigHashType t, consensushashing::SighashReusedValues& r) {
    return consensushashing::CalculateSignatureHashECDSA(tx, idx, t, r);
  }
  static std::optional<Key> parseKey(std::span<const std::uint8_t> b) {
    return ParseECDSAPublicKey(b.first<33>());
  }
  static std::optional<Sig> parseSig(std::span<const std::uint8_t> b) {
    return ParseECDSASignature(b.first<64>());
  }
  static bool verify(const Sig& s, const DomainHash& h, const Key& k) {
    return VerifyECDSA(s, h, k);
  }
};

// A pair cached under this hash verified once, so its bytes parse and it
// verifies again: a hit answers without parsing either.
template <typename Scheme>
bool cachedByBytes(typename Scheme::Cache* cache, const DomainHash& hash,
                   std::span<const std::uint8_t> sigBytes, std::span<const std::uint8_t> keyBytes) {
  // A null cache counts as a miss. Both spans must already have passed their length checks.
  return cache != nullptr && cache->Exists(hash, sigBytes.first<Scheme::kSigLength>(),
                                           keyBytes.first<Scheme::kKeyLength>());
}

// Adds an entry after a successful verification and at no other point. A failure is not
// remembered, so the same bad signature is verified again next time. Without a cache this is a
// plain verification.
template <typename Scheme>
bool verifyWithCache(typename Scheme::Cache* cache, const DomainHash& hash,
                     const typename Scheme::Sig& sig, const typename Scheme::Key& key) {
  if (cache != nullptr && cache->Exists(hash, sig, key)) return true;
  if (!Scheme::verify(sig, hash, key)) return false;
  if (cache != nullptr) cache->Add(hash, sig, key);
  return true;
}

}  // namespace

// Templates over the scheme; friends of the engine through opcodeHandlers.
struct sigChecks {
  // Ends in one of three ways: true for a signature that verifies, false for an empty signature or
  // for a key or signature that does not parse, and an error for a bad hash type, a wrong length,
  // a hash that cannot be computed or a signature that parses but does not verify.
  template <typename Scheme>
  static Result<void> checkSig(Engine& vm, typename Scheme::Cache* cache) {
    // The key is on top and the signature below it, so a script pushes the signature first.
    QEL_ASSIGN_OR_RETURN(auto pkBytes, vm.dstack_.PopByteArray());
    QEL_ASSIGN_OR_RETURN(auto fullSigBytes, vm.dstack_.PopByteArray());

    // An empty signature is the regular way to make the check yield false. This comes before the
    // key's length check, so the key is not looked at here, and it is what makes back() and size()
    // - 1 below valid.
    if (fullSigBytes.empty()) {
      vm.dstack_.PushBool(false);
      return util::errors::Ok();
    }
    const SigHashType hashType = fullSigBytes.back();
    QEL_RETURN_IF_ERROR(checkHashType(hashType));
    // A view into fullSigBytes, not a copy: 65 popped bytes give the first 64.
    const std::span<const std::uint8_t> sigBytes(fullSigBytes.data(), fullSigBytes.size() - 1);
    QEL_RETURN_IF_ERROR(checkSignatureLength(sigBytes));
    QEL_RETURN_IF_ERROR(checkPubKeyLength(pkBytes, Scheme::kKeyLength));

    // Computed ahead of parsing, so that the cache can be asked first. A failure here is returned
    // even when the key would not parse, unlike in checkMultiSig.
    QEL_ASSIGN_OR_RETURN(DomainHash hash,
                         Scheme::sigHash(*vm.tx_, vm.txIdx_, hashType, *vm.sigHashReusedValues_));
    if (cachedByBytes<Scheme>(cache, hash, sigBytes, pkBytes)) {
      vm.dstack_.PushBool(true);
      return util::errors::Ok();
    }

    auto key = Scheme::parseKey(pkBytes);
    if (!key) {
      vm.dstack_.PushBool(false);
      return util::errors::Ok();
    }
    auto sig = Scheme::parseSig(sigBytes);
    if (!sig) {
      vm.dstack_.PushBool(false);
      return util::errors::Ok();
    }
    // A signature that parses must verify or the whole script fails. It cannot be turned into a
    // false that a later OP_NOT accepts.
    if (!verifyWithCache<Scheme>(cache, hash, *sig, *key)) {
      return scriptError(ErrNullFail, "signature not empty on failed checksig");
    }
    vm.dstack_.PushBool(true);
    return util::errors::Ok();
  }

  template <typename Scheme>
  struct parsedSigInfo {
    std::vector<std::uint8_t> signature;  // as popped, hash type included
    // Empty both before parsing and after a failed parse; the parsed flag tells the two apart, so
    // a bad signature is not parsed again for each key.
    std::optional<typename Scheme::Sig> parsedSignature;
    bool parsed = false;
  };

  // Pops the key count, the keys, the signature count and the signatures. For 2 of 3 the script
  // pushes s1 s2 2 k1 k2 k3 3, and the pops give 3, k3, k2, k1, 2, s2, s1. Pushes a single boolean
  // unless it fails.
  template <typename Scheme>
  static Result<void> checkMultiSig(Engine& vm, typename Scheme::Cache* cache) {
    QEL_ASSIGN_OR_RETURN(scriptNum numKeysRaw, vm.dstack_.PopInt());
    const std::int32_t numPubKeys = Int32(numKeysRaw);
    if (numPubKeys < 0) {
      return scriptError(ErrInvalidPubKeyCount,
                         util::errors::Sprintf("number of pubkeys %d is negative", numPubKeys));
    }
    if (numPubKeys > MaxPubKeysPerMultiSig) {
      return scriptError(
          ErrInvalidPubKeyCount,
          util::errors::Sprintf("too many pubkeys: %d > %d", numPubKeys, MaxPubKeysPerMultiSig));
    }
    // Each listed key costs one operation, whether or not a signature is tried against it. After
    // 200 OP_NOPs the multisig opcode is the 201st operation, and two keys bring the count to 203,
    // over the limit of 201.
    vm.numOps_ += numPubKeys;
    if (vm.numOps_ > MaxOpsPerScript) {
      return scriptError(
          ErrTooManyOperations,
          util::errors::Sprintf("exceeded max operation limit of %d", MaxOpsPerScript));
    }

    // Index 0 is the key pushed last, because the keys come off the stack in reverse.
    std::vector<std::vector<std::uint8_t>> pubKeys;
    pubKeys.reserve(static_cast<size_t>(numPubKeys));
    for (std::int32_t i = 0; i < numPubKeys; ++i) {
      QEL_ASSIGN_OR_RETURN(auto key, vm.dstack_.PopByteArray());
      pubKeys.push_back(std::move(key));
    }

    QEL_ASSIGN_OR_RETURN(scriptNum numSigsRaw, vm.dstack_.PopInt());
    const std::int32_t numSignatures = Int32(numSigsRaw);
    if (numSignatures < 0) {
      return scriptError(
          ErrInvalidSignatureCount,
          util::errors::Sprintf("number of signatures %d is negative", numSignatures));
    }
    // Together with the key limit this bounds the signatures too. Zero signatures are allowed: the
    // loop below does not run and the result is true.
    if (numSignatures > numPubKeys) {
      return scriptError(ErrInvalidSignatureCount,
                         util::errors::Sprintf("more signatures than pubkeys: %d > %d",
                                               numSignatures, numPubKeys));
    }

    std::vector<parsedSigInfo<Scheme>> signatures(static_cast<size_t>(numSignatures));
    for (auto& info : signatures) {
      QEL_ASSIGN_OR_RETURN(info.signature, vm.dstack_.PopByteArray());
    }
    // No extra dummy item is popped.

    // Keys and signatures are walked in popping order: a signature that does
    // not verify against the current key is tried against the next one, so
    // the signatures must appear in the order of their keys.
    bool success = true;
    size_t pubKeyIdx = 0;
    size_t signatureIdx = 0;
    size_t remainingSigs = signatures.size();
    // Each pass uses up one key, while the signature moves on after a match. With keys k3 k2 k1
    // and signatures s3 s1, k3 matches s3, k2 fails against s1 and k1 matches it. With s1 s3, s1
    // uses up k3 and k2, and two signatures are then left for one key, so the check fails.
    while (remainingSigs > 0) {
      const size_t remainingKeys = pubKeys.size() - pubKeyIdx;
      // Also keeps the index in range: past this test at least one key is left.
      if (remainingSigs > remainingKeys) {
        success = false;
        break;
      }
      auto& sigInfo = signatures[signatureIdx];
      const auto& pkBytes = pubKeys[pubKeyIdx];
      // Advanced before any continue below, otherwise a skipped key would be tried forever.
      pubKeyIdx++;

      // An empty signature matches no key and stays the current one, so the keys run out and the
      // result is false. The key's length goes unchecked on this path.
      if (sigInfo.signature.empty()) continue;

      // Done when the loop first reaches the signature. One that is not reached is not checked for
      // hash type or length.
      if (!sigInfo.parsed) {
        const SigHashType hashType = sigInfo.signature.back();
        QEL_RETURN_IF_ERROR(checkHashType(hashType));
        const std::span<const std::uint8_t> sigBytes(sigInfo.signature.data(),
                                                     sigInfo.signature.size() - 1);
        QEL_RETURN_IF_ERROR(checkSignatureLength(sigBytes));
        sigInfo.parsed = true;
        sigInfo.parsedSignature = Scheme::parseSig(sigBytes);
      }
      // A signature that does not parse uses up keys in the same way, but since it is not empty
      // the outcome is ErrNullFail and not false.
      if (!sigInfo.parsedSignature) continue;

      // Applies to keys that are really tried: once the last signature has matched, the remaining
      // keys may have any length.
      QEL_RETURN_IF_ERROR(checkPubKeyLength(pkBytes, Scheme::kKeyLength));
      // The hash is looked at before the key is parsed only to ask the
      // cache; a failure to compute it still surfaces where it always did,
      // after a key that does not parse has been passed over.
      const SigHashType hashType = sigInfo.signature.back();
      auto hash = Scheme::sigHash(*vm.tx_, vm.txIdx_, hashType, *vm.sigHashReusedValues_);
      const std::span<const std::uint8_t> sigBytes(sigInfo.signature.data(),
                                                   sigInfo.signature.size() - 1);
      if (hash.has_value() && cachedByBytes<Scheme>(cache, *hash, sigBytes, pkBytes)) {
        signatureIdx++;
        remainingSigs--;
        continue;
      }
      auto key = Scheme::parseKey(pkBytes);
      if (!key) continue;

      if (!hash.has_value()) return hash.error();
      if (verifyWithCache<Scheme>(cache, *hash, *sigInfo.parsedSignature, *key)) {
        signatureIdx++;
        remainingSigs--;
      }
    }

    // A failed check may push false only if every signature is empty. One empty and one filled
    // signature give an error.
    if (!success) {
      for (const auto& info : signatures) {
        if (!info.signature.empty()) {
          return scriptError(ErrNullFail, "not all signatures empty on failed checkmultisig");
        }
      }
    }
    vm.dstack_.PushBool(success);
    return util::errors::Ok();
  }
};

Result<void> opcodeHandlers::opcodeCheckSig(const parsedOpcode&, Engine& vm) {
  return sigChecks::checkSig<schnorrScheme>(vm, vm.sigCache_);
}

Result<void> opcodeHandlers::opcodeCheckSigVerify(const parsedOpcode& op, Engine& vm) {
  // Any error from the plain check ends here. Otherwise it has pushed exactly one boolean, which
  // abstractVerify removes, so success leaves nothing behind. Passing op on puts this opcode's own
  // name in the failure text.
  QEL_RETURN_IF_ERROR(opcodeCheckSig(op, vm));
  return abstractVerify(op, vm, ErrCheckSigVerify);
}

Result<void> opcodeHandlers::opcodeCheckSigECDSA(const parsedOpcode&, Engine& vm) {
  return sigChecks::checkSig<ecdsaScheme>(vm, vm.sigCacheECDSA_);
}

Result<void> opcodeHandlers::opcodeCheckMultiSig(const parsedOpcode&, Engine& vm) {
  return sigChecks::checkMultiSig<schnorrScheme>(vm, vm.sigCache_);
}

Result<void> opcodeHandlers::opcodeCheckMultiSigVerify(const parsedOpcode& op, Engine& vm) {
  QEL_RETURN_IF_ERROR(opcodeCheckMultiSig(op, vm));
  return abstractVerify(op, vm, ErrCheckMultiSigVerify);
}

Result<void> opcodeHandlers::opcodeCheckMultiSigECDSA(const parsedOpcode&, Engine& vm) {
  return sigChecks::checkMultiSig<ecdsaScheme>(vm, vm.sigCacheECDSA_);
}

namespace {

// Up to 8 bytes, zero-padded at the end, read as unsigned little-endian: no
// minimal-encoding or sign rule applies to these operands.
std::uint64_t readUint64LE(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  // The callers refuse more than 8 bytes first, as a shift by 64 or more is undefined. An empty
  // operand reads as 0, and 00 70 c9 b2 8b reads as 600000000000.
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return v;
}

// Both values must lie on the same side of the threshold before they are compared, as a score and
// a time have no common order. Equal values pass.
Result<void> verifyLockTime(std::uint64_t txLockTime, std::uint64_t threshold,
                            std::uint64_t lockTime) {
  // With the threshold at 500000000000, a transaction value of 600000000000 and an operand of 100
  // are of different kinds and fail here, though 100 is the smaller.
  if (!((txLockTime < threshold && lockTime < threshold) ||
        (txLockTime >= threshold && lockTime >= threshold))) {
    return scriptError(
        ErrUnsatisfiedLockTime,
        util::errors::Sprintf("mismatched locktime types -- tx locktime %d, stack locktime %d",
                              txLockTime, lockTime));
  }
  if (lockTime > txLockTime) {
    return scriptError(
        ErrUnsatisfiedLockTime,
        util::errors::Sprintf("locktime requirement not satisfied -- locktime is greater than "
                              "the transaction locktime: %d > %d",
                              lockTime, txLockTime));
  }
  return util::errors::Ok();
}

}  // namespace

Result<void> opcodeHandlers::opcodeCheckLockTimeVerify(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto lockTimeBytes, vm.dstack_.PopByteArray());
  if (lockTimeBytes.size() > 8) {
    return scriptError(
        ErrNumberTooBig,
        util::errors::Sprintf("lockTime value represented as %s is longer then 8 bytes",
                              util::hex::Encode(lockTimeBytes)));
  }
  const std::uint64_t lockTime = readUint64LE(lockTimeBytes);
  QEL_RETURN_IF_ERROR(verifyLockTime(vm.tx_->LockTime, kLockTimeThreshold, lockTime));
  const auto& input = vm.tx_->Inputs[static_cast<size_t>(vm.txIdx_)];
  // Refused even if the lock times agree, for example 100 against 100.
  if (input.Sequence == kMaxTxInSequenceNum) {
    return scriptError(ErrUnsatisfiedLockTime, "transaction input is finalized");
  }
  return util::errors::Ok();
}

// The operand is popped even when the check is then skipped, so the stack ends up the same either
// way.
Result<void> opcodeHandlers::opcodeCheckSequenceVerify(const parsedOpcode&, Engine& vm) {
  QEL_ASSIGN_OR_RETURN(auto sequenceBytes, vm.dstack_.PopByteArray());
  if (sequenceBytes.size() > 8) {
    return scriptError(
        ErrNumberTooBig,
        util::errors::Sprintf("sequence value represented as %s is longer then 8 bytes",
                              util::hex::Encode(sequenceBytes)));
  }
  const std::uint64_t stackSequence = readUint64LE(sequenceBytes);
  // A disabled lock on the operand lets the script go on as a no-op.
  if ((stackSequence & kSequenceLockTimeDisabled) != 0) return util::errors::Ok();

  const std::uint64_t txSequence = vm.tx_->Inputs[static_cast<size_t>(vm.txIdx_)].Sequence;
  // Reached when the operand asks for a real check, which an input with its own lock disabled
  // cannot meet.
  if ((txSequence & kSequenceLockTimeDisabled) != 0) {
    return scriptError(
        ErrUnsatisfiedLockTime,
        util::errors::Sprintf("transaction sequence has sequence locktime disabled bit set: 0x%x",
                              txSequence));
  }
  // The threshold is 2^32, above any masked value, so the test for mismatched kinds cannot fail
  // and just the comparison counts. An input sequence of 0x100000005 is compared as 5.
  return verifyLockTime(txSequence & kSequenceLockTimeMask, kSequenceLockTimeMask + 1,
                        stackSequence & kSequenceLockTimeMask);
}

}  // namespace domain::consensus::utils::txscript::internal
