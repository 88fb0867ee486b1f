/*
 * Turns account public keys, chosen UTXOs and payments into a partially signed transaction, adds
 * cosigners' signatures to it, and at the end builds the script that spends each input. The
 * byte-level functions only decode, call their in-memory counterpart and encode where needed, so
 * the rules sit in the Deserialized versions. Partially signed input i always describes
 * transaction input i, and signing and extraction check the two counts before they index by i.
 * Signing finds its pairs by comparing extended public key text, so keys must be derived at the
 * same path when the transaction is created and when it is signed.
 */
#include "cmd/qelwallet/libqelwallet/transaction.h"

#include <map>
#include <utility>

#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/txscript/sign.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet::libqelwallet {

using util::errors::Error;
using util::errors::Result;
namespace txscript = domain::consensus::utils::txscript;
namespace ch = domain::consensus::utils::consensushashing;
namespace ser = serialization;

Result<std::vector<std::uint8_t>> CreateUnsignedTransaction(
    std::vector<std::string>& extendedPublicKeys, std::uint32_t minimumSignatures,
    const std::vector<Payment>& payments, const std::vector<UTXO>& selectedUTXOs) {
  // Sorting first fixes the order of the pairs in every input, whatever order the caller passed.
  // Extraction later pushes signatures and lists the redeem script's keys in that pair order.
  sortPublicKeys(extendedPublicKeys);
  std::vector<bip32::ExtendedKey> keys;
  keys.reserve(extendedPublicKeys.size());
  for (const auto& text : extendedPublicKeys) {
    QEL_ASSIGN_OR_RETURN(auto key, bip32::DeserializeExtendedKey(text));
    keys.push_back(std::move(key));
  }

  ser::PartiallySignedTransaction tx;
  tx.Tx.Version = 0;
  tx.Tx.SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDNative;
  tx.Tx.Inputs.reserve(selectedUTXOs.size());
  tx.PartiallySignedInputs.reserve(selectedUTXOs.size());
  for (size_t i = 0; i < selectedUTXOs.size(); ++i) {
    const auto& utxo = selectedUTXOs[i];
    if (utxo.UTXOEntry == nullptr) return Error::Newf("UTXO %d has no UTXO entry", i);
    externalapi::DomainTransactionInput in;
    in.PreviousOutpoint = utxo.Outpoint;
    tx.Tx.Inputs.push_back(std::move(in));

    ser::PartiallySignedInput psi;
    // The spent amount and script travel with the input, so a cosigner can rebuild the UTXO entry
    // for the signature hash without looking the output up.
    psi.PrevOutput = {utxo.UTXOEntry->Amount(), utxo.UTXOEntry->ScriptPublicKey()};
    psi.MinimumSignatures = minimumSignatures;
    psi.DerivationPath = utxo.DerivationPath;
    psi.PubKeySignaturePairs.reserve(keys.size());
    for (const auto& key : keys) {
      QEL_ASSIGN_OR_RETURN(const auto derived, key.DeriveFromPath(utxo.DerivationPath));
      // The pair holds the key already derived for this input, not the account key, and an empty
      // signature that counts as unsigned. signWithMnemonic compares against exactly this text.
      psi.PubKeySignaturePairs.push_back({derived.String(), {}});
    }
    tx.PartiallySignedInputs.push_back(std::move(psi));
  }
  tx.Tx.Outputs.reserve(payments.size());
  for (const auto& payment : payments) {
    QEL_ASSIGN_OR_RETURN(auto spk, txscript::PayToAddrScript(payment.Address.get()));
    tx.Tx.Outputs.push_back({payment.Amount, std::move(spk)});
  }
  return ser::SerializePartiallySignedTransaction(tx);
}

// Only counts signatures and does not verify them. An input whose minimum is 0 counts as complete.
bool IsTransactionFullySignedDeserialized(const ser::PartiallySignedTransaction& tx) {
  for (const auto& in : tx.PartiallySignedInputs) {
    if (in.SignatureCount() < in.MinimumSignatures) return false;
  }
  return true;
}

Result<bool> IsTransactionFullySigned(std::span<const std::uint8_t> serializedPSTx) {
  QEL_ASSIGN_OR_RETURN(const auto tx, ser::DeserializePartiallySignedTransaction(serializedPSTx));
  return IsTransactionFullySignedDeserialized(tx);
}

namespace {

// Signing and extraction index Tx.Inputs by the position of the partially signed input, so a
// decoded transaction with unequal counts has to stop here or they would run past the end.
Result<void> checkInputCounts(const ser::PartiallySignedTransaction& tx) {
  if (tx.PartiallySignedInputs.size() != tx.Tx.Inputs.size()) {
    return Error::Newf("%d partially signed inputs for %d inputs", tx.PartiallySignedInputs.size(),
                       tx.Tx.Inputs.size());
  }
  return util::errors::Ok();
}

// The account keys of one mnemonic, derived once for every input that needs
// them (the seed alone takes 2048 rounds of PBKDF2), and the keys at the
// inputs' parent paths: the inputs of one wallet share a few key chains
// ("m/0/5" and "m/0/6" both hang below "m/0"), and each derivation step
// costs a multiplication on the curve.
class accountKeys {
 public:
  // Keeps references to both arguments, so they must outlive this object. No key is derived until
  // Derive first needs one.
  accountKeys(const domain::dagconfig::Params& params, const std::string& mnemonic)
      : params_(params), mnemonic_(mnemonic) {}

  // The private key at `path` below the account key. Errors as
  // DeriveFromPath.
  Result<bip32::ExtendedKey> Derive(bool isMultisig, std::string_view path) {
    QEL_ASSIGN_OR_RETURN(const auto* account, get(isMultisig));
    // Only plain "m/.../x" paths take the shortcut; anything else, errors
    // included, goes the whole way as written.
    const size_t lastSlash = path.rfind('/');
    // "m/0/5" splits at index 3 into parent "m/0" and last step "m/5". "m/5" has its last slash at
    // index 1, so its parent is the account key itself and there is nothing to cache. "M/0/5"
    // fails the prefix test and is passed on whole.
    if (path.substr(0, 2) != "m/" || lastSlash == 1) return account->DeriveFromPath(path);
    const std::string parentPath(path.substr(0, lastSlash));
    // One map per account kind, because the same parent path gives different keys below the
    // single-key and the multisig account.
    auto& parents = isMultisig ? multisigParents_ : singleParents_;
    auto it = parents.find(parentPath);
    if (it == parents.end()) {
      // A failed derivation returns before the insert, so the map holds only parents that were
      // derived successfully.
      QEL_ASSIGN_OR_RETURN(auto parent, account->DeriveFromPath(parentPath));
      it = parents.emplace(parentPath, std::move(parent)).first;
    }
    // The last slash stays in the text, so "m/0/" becomes "m/" here and its empty last element is
    // still reported by the path parser.
    return it->second.DeriveFromPath("m" + std::string(path.substr(lastSlash)));
  }

 private:
  Result<const bip32::ExtendedKey*> get(bool isMultisig) {
    // Each slot is filled on first use and never replaced, so the returned pointer stays valid as
    // long as this object. A failed derivation leaves the slot empty.
    auto& slot = isMultisig ? multisig_ : single_;
    if (!slot) {
      QEL_ASSIGN_OR_RETURN(auto key, extendedKeyFromMnemonic(params_, mnemonic_, isMultisig));
      slot = std::move(key);
    }
    return &*slot;
  }

  const domain::dagconfig::Params& params_;
  const std::string& mnemonic_;
  std::optional<bip32::ExtendedKey> single_;
  std::optional<bip32::ExtendedKey> multisig_;
  std::map<std::string, bip32::ExtendedKey> singleParents_;
  std::map<std::string, bip32::ExtendedKey> multisigParents_;
};

// A key without a private part can get this far: a path in the public form "M/0/3" still matches
// its pair's text, and is refused here by the null check.
Result<std::vector<std::uint8_t>> signInput(const externalapi::DomainTransaction& tx, int index,
                                            const bip32::ExtendedKey& key, bool ecdsa,
                                            ch::SighashReusedValues& reused) {
  const auto* secret = key.PrivateKey();
  if (secret == nullptr) return Error::Newf("cannot sign input %d with a public key", index);
  const std::span<const std::uint8_t, 32> bytes(secret->data(), 32);
  if (ecdsa) {
    QEL_ASSIGN_OR_RETURN(const auto privateKey, txscript::NewECDSAPrivateKey(bytes));
    return txscript::RawTxInSignatureECDSA(tx, index, ch::SigHashAll, privateKey, reused);
  }
  QEL_ASSIGN_OR_RETURN(const auto keyPair, txscript::NewSchnorrKeyPair(bytes));
  return txscript::RawTxInSignature(tx, index, ch::SigHashAll, keyPair, reused);
}

// Signs each pair this mnemonic owns, also in inputs that already have their minimum. An error
// part way leaves the signatures made so far in tx.
Result<void> signWithMnemonic(const domain::dagconfig::Params& params, const std::string& mnemonic,
                              ser::PartiallySignedTransaction& tx, bool ecdsa) {
  // The signature hash covers every input's spent output and signature
  // operation count, so all of them are set before the first signature.
  for (size_t i = 0; i < tx.PartiallySignedInputs.size(); ++i) {
    const auto& psi = tx.PartiallySignedInputs[i];
    // SigOpCount is set from the pair count through an 8-bit cast, where 256 would wrap to 0.
    if (psi.PubKeySignaturePairs.size() > 255) {
      return Error::Newf("partially signed input %d has %d public keys, more than 255", i,
                         psi.PubKeySignaturePairs.size());
    }
    // PrevOutput supplies only the amount and the script, so the coinbase flag and DAA score are
    // set to false and 0.
    tx.Tx.Inputs[i].UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
        psi.PrevOutput.Value, psi.PrevOutput.ScriptPublicKey, false, 0);
    tx.Tx.Inputs[i].SigOpCount = static_cast<std::uint8_t>(psi.PubKeySignaturePairs.size());
  }
  // Drops an ID stored before the inputs were changed above.
  tx.Tx.ID.Clear();

  accountKeys accounts(params, mnemonic);
  // Shared by all inputs of this pass. That holds because signatures go into the pairs and tx.Tx
  // does not change again until the loop ends.
  ch::SighashReusedValues reused;
  bool signedAny = false;
  for (size_t i = 0; i < tx.PartiallySignedInputs.size(); ++i) {
    auto& psi = tx.PartiallySignedInputs[i];
    // The number of pairs chooses the account: one pair means the single-key account, two or more
    // the multisig one. A bad path in any input fails the whole call.
    QEL_ASSIGN_OR_RETURN(const auto derived,
                         accounts.Derive(psi.PubKeySignaturePairs.size() > 1, psi.DerivationPath));
    QEL_ASSIGN_OR_RETURN(const auto derivedPublic, derived.Public());
    const std::string publicText = derivedPublic.String();
    for (auto& pair : psi.PubKeySignaturePairs) {
      // The loop goes on after a match, so a key listed twice gets a signature in both pairs.
      if (pair.ExtendedPublicKey != publicText) continue;
      QEL_ASSIGN_OR_RETURN(pair.Signature,
                           signInput(tx.Tx, static_cast<int>(i), derived, ecdsa, reused));
      signedAny = true;
    }
  }
  // One match anywhere is enough, so a mnemonic that owns keys in only some of the inputs
  // succeeds.
  if (!signedAny) return Error::New("Public key doesn't match any of the transaction public keys");
  return util::errors::Ok();
}

}  // namespace

// Completeness is tested before each mnemonic, so those after the completing one are not even
// read, and a transaction without inputs returns before signWithMnemonic could report that no key
// matched.
Result<void> SignDeserialized(const domain::dagconfig::Params& params,
                              const std::vector<std::string>& mnemonics,
                              ser::PartiallySignedTransaction& tx, bool ecdsa) {
  QEL_RETURN_IF_ERROR(checkInputCounts(tx));
  for (const auto& mnemonic : mnemonics) {
    if (IsTransactionFullySignedDeserialized(tx)) break;
    QEL_RETURN_IF_ERROR(signWithMnemonic(params, mnemonic, tx, ecdsa));
  }
  return util::errors::Ok();
}

Result<std::vector<std::uint8_t>> Sign(const domain::dagconfig::Params& params,
                                       const std::vector<std::string>& mnemonics,
                                       std::span<const std::uint8_t> serializedPSTx, bool ecdsa) {
  QEL_ASSIGN_OR_RETURN(auto tx, ser::DeserializePartiallySignedTransaction(serializedPSTx));
  QEL_RETURN_IF_ERROR(SignDeserialized(params, mnemonics, tx, ecdsa));
  return ser::SerializePartiallySignedTransaction(tx);
}

// Scripts are written input by input, so an error at a later input leaves the earlier ones filled
// in tx.
Result<externalapi::DomainTransaction> ExtractTransactionDeserialized(
    ser::PartiallySignedTransaction& tx, bool ecdsa) {
  QEL_RETURN_IF_ERROR(checkInputCounts(tx));
  for (size_t i = 0; i < tx.PartiallySignedInputs.size(); ++i) {
    const auto& psi = tx.PartiallySignedInputs[i];
    const auto& pairs = psi.PubKeySignaturePairs;
    if (pairs.empty()) return Error::Newf("partially signed input %d has no public keys", i);
    auto builder = txscript::NewScriptBuilder();
    // A single-pair input needs its one signature whatever MinimumSignatures says, and gets no
    // redeem script.
    if (pairs.size() == 1) {
      if (!pairs[0].HasSignature()) return Error::New("missing signature");
      builder.AddData(pairs[0].Signature);
    } else {
      // The script checks exactly the minimum of signatures and must leave a
      // clean stack, so signatures past the minimum (a cosigner who signed
      // after the input was complete) stay out: with them the transaction
      // could never be spent.
      const std::uint32_t count = psi.SignatureCount();
      // This test also keeps the subtraction below from wrapping: with a minimum of 2 and one
      // signature it reports 1 missing.
      if (count < psi.MinimumSignatures) {
        return Error::Newf("missing %d signatures", std::uint64_t{psi.MinimumSignatures - count});
      }
      std::uint32_t pushed = 0;
      for (const auto& pair : pairs) {
        if (pushed == psi.MinimumSignatures) break;
        if (!pair.HasSignature()) continue;
        builder.AddData(pair.Signature);
        ++pushed;
      }
      std::vector<std::string> keys;
      keys.reserve(pairs.size());
      for (const auto& pair : pairs) keys.push_back(pair.ExtendedPublicKey);
      // The pair keys are already derived at the input's path, so the path "m" adds no further
      // step.
      QEL_ASSIGN_OR_RETURN(const auto redeemScript,
                           multiSigRedeemScript(keys, psi.MinimumSignatures, "m", ecdsa));
      builder.AddData(redeemScript);
    }
    // The results of AddData are not looked at above; a push the builder refused, such as an
    // oversized redeem script, comes out as an error here.
    QEL_ASSIGN_OR_RETURN(tx.Tx.Inputs[i].SignatureScript, builder.Script());
  }
  tx.Tx.ID.Clear();
  return tx.Tx.Clone();
}

Result<externalapi::DomainTransaction> ExtractTransaction(
    std::span<const std::uint8_t> serializedPSTx, bool ecdsa) {
  QEL_ASSIGN_OR_RETURN(auto tx, ser::DeserializePartiallySignedTransaction(serializedPSTx));
  return ExtractTransactionDeserialized(tx, ecdsa);
}

Result<std::vector<UTXO>> OlvexwalletdUTXOsTolibqelwalletUTXOs(
    std::span<const DaemonUTXOsByAddressesEntry> entries) {
  std::vector<UTXO> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // The order matters: the script is looked at only once the entry is known to be present.
    if (!entry.Outpoint || !entry.UTXOEntry || !entry.UTXOEntry->ScriptPublicKey) {
      return Error::Newf("UTXO entry %d is incomplete", i);
    }
    const auto& spk = *entry.UTXOEntry->ScriptPublicKey;
    QEL_ASSIGN_OR_RETURN(auto script, util::hex::Decode(spk.ScriptPublicKey));
    QEL_ASSIGN_OR_RETURN(const auto id,
                         externalapi::NewDomainHashFromString(entry.Outpoint->TransactionID));
    UTXO utxo;
    utxo.Outpoint = {externalapi::DomainTransactionID(id), entry.Outpoint->Index};
    // The cast keeps the low 16 bits of the version, so 0x10002 becomes 2.
    utxo.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
        entry.UTXOEntry->Amount,
        externalapi::ScriptPublicKey{std::move(script), static_cast<std::uint16_t>(spk.Version)},
        entry.UTXOEntry->IsCoinbase, entry.UTXOEntry->BlockDAAScore);
    // DerivationPath is still empty, since an entry names only an address.
    // CreateUnsignedTransaction derives the input's keys from that path, so the caller has to set
    // it first for the wallet's own outputs.
    out.push_back(std::move(utxo));
  }
  return out;
}

}  // namespace cmd::qelwallet::libqelwallet
