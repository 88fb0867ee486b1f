#pragma once

// Building, signing and finishing the wallet's transactions as partially
// signed transactions (serialization/serialization.h). Stateless; nothing
// survives a failed call, and a failed Sign leaves the caller's bytes as
// they were.
//
// The partially signed bytes come from files and from cosigners: every
// malformed or foreign transaction is an error with its text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/dagconfig/params.h"
#include "util/address.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::libqelwallet {

namespace externalapi = domain::consensus::model::externalapi;

struct Payment {
  std::shared_ptr<const util::Address> Address;
  std::uint64_t Amount = 0;
};

// A spendable output and the path of the wallet address that owns it (empty
// when no wallet key owns it).
struct UTXO {
  externalapi::DomainOutpoint Outpoint;
  externalapi::UTXOEntryPtr UTXOEntry;
  std::string DerivationPath;
};

// The serialized unsigned transaction spending `selectedUTXOs` in order
// (empty signature scripts, sequence 0, no signature operations counted) to
// `payments` in order; change is one of the payments. Each input gets one
// unsigned pair per extended public key in key order, that key derived at
// the UTXO's path. Sorts `extendedPublicKeys`. Errors: those of the keys,
// of PayToAddrScript, "UTXO %d has no UTXO entry".
util::errors::Result<std::vector<std::uint8_t>> CreateUnsignedTransaction(
    std::vector<std::string>& extendedPublicKeys, std::uint32_t minimumSignatures,
    const std::vector<Payment>& payments, const std::vector<UTXO>& selectedUTXOs);

// Adds the signatures of each mnemonic in turn, stopping without error once
// every input has its minimum. Each input is signed (SigHashAll) for every
// pair whose key the mnemonic's account key gives at the input's path,
// replacing an earlier signature of that pair. Errors: "Public key doesn't
// match any of the transaction public keys" (a mnemonic that owns none of
// the keys), "partially signed input %d has %d public keys, more than 255",
// "cannot sign input %d with a public key", and those of reading, deriving
// and signing.
util::errors::Result<std::vector<std::uint8_t>> Sign(const domain::dagconfig::Params& params,
                                                     const std::vector<std::string>& mnemonics,
                                                     std::span<const std::uint8_t> serializedPSTx,
                                                     bool ecdsa);

// The same over a model in memory, changed in place. On an error the model
// may hold some of the new signatures.
util::errors::Result<void> SignDeserialized(const domain::dagconfig::Params& params,
                                            const std::vector<std::string>& mnemonics,
                                            serialization::PartiallySignedTransaction& tx,
                                            bool ecdsa);

// True when every input has at least its minimum of signatures (a
// transaction without inputs is). Errors: those of reading.
util::errors::Result<bool> IsTransactionFullySigned(std::span<const std::uint8_t> serializedPSTx);
bool IsTransactionFullySignedDeserialized(const serialization::PartiallySignedTransaction& tx);

// The final transaction: each input's signature script made from its pairs
// (one signature push for a single-key input; for a multisig input the
// first minimum of signatures in pair order, then the redeem script). Errors: "partially signed
// input %d has no public keys", "missing signature", "missing %d
// signatures", "%d partially signed inputs for %d inputs", and those of the
// redeem script and the script builder.
util::errors::Result<externalapi::DomainTransaction> ExtractTransaction(
    std::span<const std::uint8_t> serializedPSTx, bool ecdsa);

// The same for a model in memory: its transaction is filled in place and a
// copy returned.
util::errors::Result<externalapi::DomainTransaction> ExtractTransactionDeserialized(
    serialization::PartiallySignedTransaction& tx, bool ecdsa);

// The daemon's form of a UTXO as its service carries it: hashes and scripts
// as hexadecimal text, every sub-message possibly absent.
struct DaemonOutpoint {
  std::string TransactionID;
  std::uint32_t Index = 0;
};
struct DaemonScriptPublicKey {
  std::uint32_t Version = 0;
  std::string ScriptPublicKey;
};
struct DaemonUTXOEntry {
  std::uint64_t Amount = 0;
  std::optional<DaemonScriptPublicKey> ScriptPublicKey;
  std::uint64_t BlockDAAScore = 0;
  bool IsCoinbase = false;
};
struct DaemonUTXOsByAddressesEntry {
  std::string Address;
  std::optional<DaemonOutpoint> Outpoint;
  std::optional<DaemonUTXOEntry> UTXOEntry;
};

// The wallet library's UTXOs of the daemon's entries, in order, with empty
// derivation paths; the script version keeps its low 16 bits. Errors: "UTXO
// entry %d is incomplete" (no outpoint, entry or script), the hexadecimal
// decoding error of the script, the transaction ID parser's error.
util::errors::Result<std::vector<UTXO>> OlvexwalletdUTXOsTolibqelwalletUTXOs(
    std::span<const DaemonUTXOsByAddressesEntry> entries);

}  // namespace cmd::qelwallet::libqelwallet
