/*
 * Builds the digest a signature covers for one input, and wraps it in a second hash for ECDSA.
 * After the hash type, index and UTXO entry have been checked, helpers reduce the transaction's
 * inputs, outputs and payload to fixed-size sub-hashes, and these go into one preimage with the
 * fields of the signed input. A helper either returns the zero hash, when the type or subnetwork
 * leaves its part out, or fills its slot in the caller's SighashReusedValues. Signing many inputs
 * of one transaction thus does not rehash the full input and output lists each time.
 */
#include "domain/consensus/utils/consensushashing/sighash.h"

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/hashes/sha256.h"
#include "domain/consensus/utils/serialization/serialization.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::utils::consensushashing {

namespace {

using serialization::WriteElement;
using serialization::WriteElements;

// Compares the whole masked value instead of testing one bit. 0x82 & 0x07 is 0x02 and counts as
// None, while 0x03 is neither None nor Single.
bool isSigHashNone(SigHashType t) { return (t & SigHashMask) == SigHashNone; }
bool isSigHashSingle(SigHashType t) { return (t & SigHashMask) == SigHashSingle; }
bool isSigHashAnyOneCanPay(SigHashType t) {
  return (t & SigHashAnyOneCanPay) == SigHashAnyOneCanPay;
}

// Hash writers never fail; a failure here is a broken build, not bad input.
void mustWrite(const util::errors::Result<void>& r) {
  if (!r) {
    QEL_FATAL(
        "TransactionHashForSigning() failed. this should never fail for "
        "structurally-valid transactions: %s",
        r.error().Message());
  }
}

// Takes the place of a sub-hash that the signature does not commit to, so the preimage keeps the
// same field layout for every hash type.
const DomainHash kZeroHash{};

// Runs the callback on a new writer and returns the digest. Sub-hashes use the same kind of writer
// as the outer Schnorr hash, so changing that writer changes both levels.
template <typename F>
DomainHash hashWith(F&& write) {
  auto w = hashes::NewTransactionSigningHashWriter();
  write(w);
  return w.Finalize();
}

DomainHash getPreviousOutputsHash(const DomainTransaction& tx, SigHashType hashType,
                                  SighashReusedValues& reused) {
  // Returns before touching the cache, so the slot only ever holds the hash over all inputs and
  // one record can serve calls with different hash types.
  if (isSigHashAnyOneCanPay(hashType)) return kZeroHash;
  if (!reused.previousOutputsHash) {
    reused.previousOutputsHash = hashWith([&](hashes::HashWriter& w) {
      for (const auto& input : tx.Inputs) {
        mustWrite(
            WriteElements(w, input.PreviousOutpoint.TransactionID, input.PreviousOutpoint.Index));
      }
    });
  }
  return *reused.previousOutputsHash;
}

DomainHash getSequencesHash(const DomainTransaction& tx, SigHashType hashType,
                            SighashReusedValues& reused) {
  // Only plain SigHashAll (0x01) gets past this test. With None or Single, the other inputs'
  // sequences can change without invalidating this signature; the signed input's own sequence is
  // still written directly into the preimage.
  if (isSigHashSingle(hashType) || isSigHashAnyOneCanPay(hashType) || isSigHashNone(hashType)) {
    return kZeroHash;
  }
  if (!reused.sequencesHash) {
    reused.sequencesHash = hashWith([&](hashes::HashWriter& w) {
      for (const auto& input : tx.Inputs) mustWrite(WriteElement(w, input.Sequence));
    });
  }
  return *reused.sequencesHash;
}

DomainHash getSigOpCountsHash(const DomainTransaction& tx, SigHashType hashType,
                              SighashReusedValues& reused) {
  // Unlike the sequences, the counts of all inputs stay committed under None and Single; only
  // AnyOneCanPay drops them.
  if (isSigHashAnyOneCanPay(hashType)) return kZeroHash;
  if (!reused.sigOpCountsHash) {
    reused.sigOpCountsHash = hashWith([&](hashes::HashWriter& w) {
      for (const auto& input : tx.Inputs) mustWrite(WriteElement(w, input.SigOpCount));
    });
  }
  return *reused.sigOpCountsHash;
}

void writeOutput(hashes::HashWriter& w, const model::externalapi::DomainTransactionOutput& out) {
  mustWrite(WriteElements(w, out.Value, out.ScriptPublicKey.Version, out.ScriptPublicKey.Script));
}

DomainHash getOutputsHash(const DomainTransaction& tx, size_t inputIndex, SigHashType hashType,
                          SighashReusedValues& reused) {
  if (isSigHashNone(hashType)) return kZeroHash;
  // Differs per input, so never cached.
  if (isSigHashSingle(hashType)) {
    // With one output, input 1 under Single lands here and gets the same value as None would. The
    // two digests still differ because the hash type byte closes the preimage.
    if (inputIndex >= tx.Outputs.size()) return kZeroHash;
    return hashWith([&](hashes::HashWriter& w) { writeOutput(w, tx.Outputs[inputIndex]); });
  }
  if (!reused.outputsHash) {
    reused.outputsHash = hashWith([&](hashes::HashWriter& w) {
      // An empty output list gives the digest of a writer that received no data, not kZeroHash.
      for (const auto& out : tx.Outputs) writeOutput(w, out);
    });
  }
  return *reused.outputsHash;
}

DomainHash getPayloadHash(const DomainTransaction& tx, SighashReusedValues& reused) {
  // For the native subnetwork the payload bytes do not enter the signature hash, whatever they
  // hold. The hash type plays no part in this choice.
  if (tx.SubnetworkID == subnetworks::SubnetworkIDNative) return kZeroHash;
  if (!reused.payloadHash) {
    reused.payloadHash =
        hashWith([&](hashes::HashWriter& w) { mustWrite(WriteElement(w, tx.Payload)); });
  }
  return *reused.payloadHash;
}

}  // namespace

bool IsStandardSigHashType(SigHashType hashType) {
  // Matches exact values because the helpers look only at certain bits: 0x00 or 0x03 would
  // otherwise be processed as if it were All.
  switch (hashType) {
    case SigHashAll:
    case SigHashNone:
    case SigHashSingle:
    case SigHashAll | SigHashAnyOneCanPay:
    case SigHashNone | SigHashAnyOneCanPay:
    case SigHashSingle | SigHashAnyOneCanPay:
      return true;
    default:
      return false;
  }
}

// Preimage, in order: tx version u16 | previous outputs hash | sequences
// hash | sig-op counts hash | this input's outpoint (ID 32, index u32) |
// spent script version u16 | spent script (u64 length + bytes) | spent
// amount u64 | this input's sequence u64 | this input's sig-op count u8 |
// outputs hash | lock time u64 | subnetwork ID 20 | gas u64 | payload hash |
// hash type u8. Signature scripts, fee, mass and the cached ID are not in it.
util::errors::Result<DomainHash> CalculateSignatureHashSchnorr(const DomainTransaction& tx,
                                                               int inputIndex, SigHashType hashType,
                                                               SighashReusedValues& reusedValues) {
  // The type, index and UTXO checks all come before the first sub-hash, so a failed call leaves
  // reusedValues as it was.
  if (!IsStandardSigHashType(hashType)) {
    return util::errors::Error::Newf("SigHashType %d is not a valid SigHash type", hashType);
  }
  // Callers guarantee both; an error instead of a crash keeps a wallet bug
  // (or an unfilled transaction) from taking the process down.
  if (inputIndex < 0 || static_cast<size_t>(inputIndex) >= tx.Inputs.size()) {
    return util::errors::Error::Newf("input index %d is out of range of %d inputs", inputIndex,
                                     tx.Inputs.size());
  }
  const size_t idx = static_cast<size_t>(inputIndex);
  const auto& input = tx.Inputs[idx];
  if (!input.UTXOEntry) {
    return util::errors::Error::Newf("input %d has no UTXO entry", inputIndex);
  }
  const auto& spent = *input.UTXOEntry;

  auto w = hashes::NewTransactionSigningHashWriter();
  // The argument order is the preimage order and must not change. C++ may evaluate the helper
  // calls in any order, which is harmless since each fills a different slot of reusedValues.
  mustWrite(WriteElements(
      w, tx.Version, getPreviousOutputsHash(tx, hashType, reusedValues),
      getSequencesHash(tx, hashType, reusedValues), getSigOpCountsHash(tx, hashType, reusedValues),
      input.PreviousOutpoint.TransactionID, input.PreviousOutpoint.Index,
      spent.ScriptPublicKey().Version, spent.ScriptPublicKey().Script, spent.Amount(),
      input.Sequence, input.SigOpCount, getOutputsHash(tx, idx, hashType, reusedValues),
      tx.LockTime, tx.SubnetworkID, tx.Gas, getPayloadHash(tx, reusedValues), hashType));
  return w.Finalize();
}

util::errors::Result<DomainHash> CalculateSignatureHashECDSA(const DomainTransaction& tx,
                                                             int inputIndex, SigHashType hashType,
                                                             SighashReusedValues& reusedValues) {
  QEL_ASSIGN_OR_RETURN(DomainHash schnorrHash,
                       CalculateSignatureHashSchnorr(tx, inputIndex, hashType, reusedValues));
  // The separate ECDSA writer keeps the two schemes' digests apart for the same input and type.
  auto w = hashes::NewTransactionSigningHashECDSAWriter();
  w.InfallibleWrite(schnorrHash.Bytes());
  return w.Finalize();
}

}  // namespace domain::consensus::utils::consensushashing
