#pragma once

// Partially signed transactions: a transaction being built together with,
// for each of its inputs, the output it spends, how many signatures it needs
// and the keys that may give them. They travel between the wallet's
// programs and between cosigners as bytes of the schema in
// protoserialization/wallet.proto; the same schema also carries a plain
// transaction (a TransactionMessage alone).
//
// Bytes come from files, the command line and other people: every reading
// failure is an error with its text and no partial result.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::libqelwallet::serialization {

namespace externalapi = domain::consensus::model::externalapi;

struct PubKeySignaturePair {
  // The base58 text of the extended public key that signs, already derived
  // at the input's path.
  std::string ExtendedPublicKey;
  // The 65-byte signature (64 bytes and the hash type); empty while unsigned.
  std::vector<std::uint8_t> Signature;

  bool HasSignature() const { return !Signature.empty(); }
};

struct PartiallySignedInput {
  // The output the input spends.
  externalapi::DomainTransactionOutput PrevOutput;
  std::uint32_t MinimumSignatures = 0;
  // One per key of the wallet, in key order.
  std::vector<PubKeySignaturePair> PubKeySignaturePairs;
  // Where the wallet's account keys are derived for the spent output.
  std::string DerivationPath;

  // The number of pairs with a signature.
  std::uint32_t SignatureCount() const;
};

struct PartiallySignedTransaction {
  externalapi::DomainTransaction Tx;
  // One per input of Tx, in the inputs' order.
  std::vector<PartiallySignedInput> PartiallySignedInputs;

  // A deep copy: the transaction through its own Clone (its inputs share
  // their UTXO entries), every partially signed input and pair copied.
  PartiallySignedTransaction Clone() const;
};

// The bytes of a PartiallySignedTransaction message. Fee, mass, cached ID and
// the inputs' UTXO entries are not carried. Fails only when the encoder does
// ("failed to serialize partially signed transaction").
util::errors::Result<std::vector<std::uint8_t>> SerializePartiallySignedTransaction(
    const PartiallySignedTransaction& tx);

// Reads the bytes of a PartiallySignedTransaction message. Errors:
// "failed to parse partially signed transaction" for bytes that are not the
// message; "%s is missing" for an absent tx, subnetworkId, previousOutpoint,
// prevOutput or scriptPublicKey; "protoTransaction.Version is %d and is too
// big to be a uint16"; "TransactionInput SigOpCount > math.MaxUint8";
// "protoTxID is nil"; "invalid hash size. Want: %d, got: %d" (transaction ID
// or subnetwork ID of the wrong length); "protoOutput.ScriptPublicKey.Version
// is %d and is too big to be a uint16"; "%d partially signed inputs for %d
// inputs". A redeemScript field is ignored.
util::errors::Result<PartiallySignedTransaction> DeserializePartiallySignedTransaction(
    std::span<const std::uint8_t> bytes);

// The bytes of a TransactionMessage; fails only when the encoder does
// ("failed to serialize transaction").
util::errors::Result<std::vector<std::uint8_t>> SerializeDomainTransaction(
    const externalapi::DomainTransaction& tx);

// Reads the bytes of a TransactionMessage. Errors: "failed to parse
// transaction" and those of the transaction above.
util::errors::Result<externalapi::DomainTransaction> DeserializeDomainTransaction(
    std::span<const std::uint8_t> bytes);

}  // namespace cmd::qelwallet::libqelwallet::serialization
