// The commands that read or write the keys file: create, dump-unencrypted-
// data, sign and send. Mnemonics and passwords are wiped once used.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/qelwallet/commands.h"
#include "cmd/qelwallet/daemon_calls.h"
#include "cmd/qelwallet/keys/crypto.h"
#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "cmd/qelwallet/sending.h"
#include "cmd/qelwallet/transactions_hex.h"
#include "cmd/qelwallet/utils/readline.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet {

using util::errors::Error;
using util::errors::Result;
using util::errors::Sprintf;

namespace {

// Wipes its texts when it goes.
struct secrets {
  // Callers fill this and read it directly; whatever it holds when the object is destroyed is what
  // gets wiped.
  std::vector<std::string> items;
  secrets() = default;
  explicit secrets(std::vector<std::string> texts) : items(std::move(texts)) {}
  // With copying deleted, and no move generated because of the declared destructor, a text can't
  // end up in a second holder by accident. This is why the functions below fill a holder passed by
  // reference instead of returning one.
  secrets(const secrets&) = delete;
  secrets& operator=(const secrets&) = delete;
  ~secrets() {
    for (auto& item : items) keys::Wipe(item);
  }
};

// The command line's password, or one asked for.
Result<void> takePassword(const std::string& cmdLinePassword, secrets& into) {
  // An empty command-line password counts as not given, so the prompt follows. On success exactly
  // one item is added, and decryptMnemonics relies on that when it takes the front one.
  if (!cmdLinePassword.empty()) {
    into.items.push_back(cmdLinePassword);
    return util::errors::Ok();
  }
  QEL_ASSIGN_OR_RETURN(std::string password, keys::GetPassword("Password:"));
  into.items.push_back(std::move(password));
  return util::errors::Ok();
}

// Shared by the dump, sign and send commands. The password lives in a local holder, so it is wiped
// on each way out, including a failed decryption, while the mnemonics go to the caller's holder
// and last as long as the caller needs them. On failure that holder is left as it was.
Result<void> decryptMnemonics(keys::File& file, const std::string& cmdLinePassword,
                              secrets& mnemonics) {
  secrets password;
  QEL_RETURN_IF_ERROR(takePassword(cmdLinePassword, password));
  QEL_ASSIGN_OR_RETURN(std::vector<std::string> decrypted,
                       file.DecryptMnemonics(password.items.front()));
  mnemonics.items = std::move(decrypted);
  return util::errors::Ok();
}

// Signs each transaction with the whole set of mnemonics and keeps the input order. The first
// failure ends the run with its error, so a caller never gets a partly signed list.
Result<std::vector<std::vector<std::uint8_t>>> signAll(
    const domain::dagconfig::Params& params, const secrets& mnemonics,
    const std::vector<std::vector<std::uint8_t>>& transactions, bool ecdsa) {
  std::vector<std::vector<std::uint8_t>> signedTransactions;
  signedTransactions.reserve(transactions.size());
  for (const auto& transaction : transactions) {
    QEL_ASSIGN_OR_RETURN(auto signedTransaction,
                         libqelwallet::Sign(params, mnemonics.items, transaction, ecdsa));
    signedTransactions.push_back(std::move(signedTransaction));
  }
  return signedTransactions;
}

// An extended public key typed in for a cosigner.
Result<std::string> readCosignerKey(std::uint64_t number) {
  std::cout << Sprintf("Enter public key #%d here:\n", number) << std::flush;
  QEL_ASSIGN_OR_RETURN(std::string text, utils::ReadLine(utils::Stdin()));
  // Decoding serves only as a check: the text as typed is returned, since the keys are later
  // sorted and compared as strings.
  auto key = libqelwallet::bip32::DeserializeExtendedKey(text);
  if (!key) return key.error().Wrapf("%s is invalid extended public key", text);
  if (key->IsPrivate()) {
    // The keys file keeps its public keys in the clear: a private key put
    // there by mistake would give the cosigner's funds to anyone who reads
    // it. Nor is it written back to the screen.
    keys::Wipe(text);
    return Error::Newf("public key #%d is an extended private key, not a public one", number);
  }
  std::cout << "\n";
  return text;
}

}  // namespace

Result<void> create(const createConfig& cfg) {
  // The private keys' own public keys count towards the total, so the number of cosigner keys to
  // ask for can't be negative.
  if (cfg.NumPrivateKeys > cfg.NumPublicKeys) {
    return Error::Newf("--num-private-keys (%d) cannot be greater than --num-public-keys (%d)",
                       std::int64_t{cfg.NumPrivateKeys}, std::int64_t{cfg.NumPublicKeys});
  }
  const auto& params = cfg.Network.NetParams();
  // Decided by the total number of public keys, not by how many mnemonics are held here: one
  // mnemonic in a wallet of three keys is still multisig. The dump command works out the same flag
  // from the stored keys, and must, or the keys it derives would not match these.
  const bool isMultisig = cfg.NumPublicKeys > 1;
  QEL_ASSIGN_OR_RETURN(
      keys::Mnemonics mnemonics,
      cfg.Import ? keys::ImportMnemonics(params, cfg.NumPrivateKeys, cfg.Password, isMultisig)
                 : keys::CreateMnemonics(params, cfg.NumPrivateKeys, cfg.Password, isMultisig));

  for (std::size_t i = 0; i < mnemonics.publicKeys.size(); ++i) {
    std::cout << Sprintf("Extended public key of mnemonic #%d:\n%s\n\n", i + 1,
                         mnemonics.publicKeys[i]);
  }
  std::cout << "Notice the above is neither a secret key to your wallet (use \"qelwallet "
               "dump-unencrypted-data\" to see a secret seed phrase) nor a wallet public address "
               "(use \"qelwallet new-address\" to create and see one)\n\n";

  std::vector<std::string> extendedPublicKeys = mnemonics.publicKeys;
  // Own keys come first and the cosigners' numbers carry on after them: with 2 private and 3
  // public keys the loop runs once, asking for #3. With equal counts it asks for nothing. The
  // 64-bit counter can pass the largest 32-bit count, where a narrower one would wrap and never
  // end.
  for (std::uint64_t number = std::uint64_t{cfg.NumPrivateKeys} + 1; number <= cfg.NumPublicKeys;
       ++number) {
    QEL_ASSIGN_OR_RETURN(std::string key, readCosignerKey(number));
    extendedPublicKeys.push_back(std::move(key));
  }

  // Without own keys the index stays 0. The guard matters because MinimumCosignerIndex answers an
  // empty signer list with the largest 32-bit value, not with an error.
  std::uint32_t cosignerIndex = 0;
  if (!mnemonics.publicKeys.empty()) {
    QEL_ASSIGN_OR_RETURN(cosignerIndex, libqelwallet::MinimumCosignerIndex(mnemonics.publicKeys,
                                                                           extendedPublicKeys));
  }

  // Both lists are moved from here, so the index above has to be worked out first.
  keys::File file = keys::File::New(std::move(mnemonics.encrypted), std::move(extendedPublicKeys),
                                    cfg.MinimumSignatures, cosignerIndex, cfg.ECDSA);
  // The path comes first because neither the lock nor the save is given one. The lock is taken
  // before saving, and a failure at either step returns before anything is saved.
  QEL_RETURN_IF_ERROR(file.SetPath(params, cfg.KeysFile, cfg.Yes));
  QEL_RETURN_IF_ERROR(file.TryLock());
  QEL_RETURN_IF_ERROR(file.Save());
  std::cout << Sprintf("Wrote the keys into %s\n", file.Path());
  return util::errors::Ok();
}

Result<void> confirmDump() {
  std::cout << "This operation will print your unencrypted keys on the screen. Anyone that sees "
               "this information will be able to steal your funds. Are you sure you want to "
               "proceed (y/N)? "
            << std::flush;
  QEL_ASSIGN_OR_RETURN(const std::string answer, utils::ReadLine(utils::Stdin()));
  std::cout << "\n";
  // Only a lone lower-case y goes on; "Y", "yes" and an empty answer all abort.
  if (answer != "y") return Error::New("Dump aborted by user");
  return util::errors::Ok();
}

Result<void> dumpUnencryptedData(const dumpUnencryptedDataConfig& cfg) {
  // Asked before the keys file is read or a password is requested, so a refusal ends the command
  // with nothing decrypted.
  if (!cfg.Yes) QEL_RETURN_IF_ERROR(confirmDump());
  const auto& params = cfg.Network.NetParams();
  QEL_ASSIGN_OR_RETURN(keys::File file, keys::ReadKeysFile(params, cfg.KeysFile));
  secrets mnemonics;
  QEL_RETURN_IF_ERROR(decryptMnemonics(file, cfg.Password, mnemonics));

  const bool isMultisig = file.ExtendedPublicKeys.size() > 1;
  // Public keys derived again from the mnemonics, used below to tell this wallet's keys from the
  // cosigners'.
  std::vector<std::string> own;
  for (std::size_t i = 0; i < mnemonics.items.size(); ++i) {
    std::cout << Sprintf("Mnemonic #%d:\n%s\n\n", i + 1, mnemonics.items[i]);
    QEL_ASSIGN_OR_RETURN(std::string key, libqelwallet::MasterPublicKeyFromMnemonic(
                                              params, mnemonics.items[i], isMultisig));
    own.push_back(std::move(key));
  }
  int written = 0;
  for (const auto& key : file.ExtendedPublicKeys) {
    // Own keys are skipped, as their mnemonics were printed above. The number counts printed keys,
    // not positions in the file: with three stored keys and one mnemonic, the other two appear as
    // #1 and #2.
    if (std::find(own.begin(), own.end(), key) != own.end()) continue;
    ++written;
    std::cout << Sprintf("Extended Public key #%d:\n%s\n\n", written, key);
  }
  std::cout << Sprintf("Minimum number of signatures: %d\n", std::int64_t{file.MinimumSignatures});
  return util::errors::Ok();
}

Result<void> sign(const signConfig& cfg) {
  // Bad options are reported before the user is asked for a password.
  QEL_RETURN_IF_ERROR(checkTransactionOptions(cfg.Transaction, cfg.TransactionFile));
  const auto& params = cfg.Network.NetParams();
  QEL_ASSIGN_OR_RETURN(keys::File file, keys::ReadKeysFile(params, cfg.KeysFile));
  secrets mnemonics;
  QEL_RETURN_IF_ERROR(decryptMnemonics(file, cfg.Password, mnemonics));
  QEL_ASSIGN_OR_RETURN(auto transactions, readTransactions(cfg.Transaction, cfg.TransactionFile));

  QEL_ASSIGN_OR_RETURN(auto signedTransactions,
                       signAll(params, mnemonics, transactions, file.ECDSA));
  // One transaction still short of signatures is enough to turn this false for the whole batch,
  // which then gets the weaker message.
  bool allSigned = true;
  for (const auto& transaction : signedTransactions) {
    QEL_ASSIGN_OR_RETURN(const bool fullySigned,
                         libqelwallet::IsTransactionFullySigned(transaction));
    allSigned = allSigned && fullySigned;
  }
  // The status goes to stderr and the hex to stdout, so redirecting the output captures the
  // transactions without this line.
  std::cerr << (allSigned ? "The transaction is signed and ready to broadcast\n"
                          : "Successfully signed transaction\n");
  std::cout << encodeTransactionsToHex(signedTransactions) << "\n";
  return util::errors::Ok();
}

Result<void> send(const sendConfig& cfg) {
  const auto& params = cfg.Network.NetParams();
  QEL_ASSIGN_OR_RETURN(keys::File file, keys::ReadKeysFile(params, cfg.KeysFile));
  // Compares counts of keys, not the signature minimum: two mnemonics in a wallet of three public
  // keys are refused even if two signatures would do. Such wallets have to go through separate
  // signing.
  if (file.EncryptedMnemonics.size() < file.ExtendedPublicKeys.size()) {
    return Error::New("Cannot use 'send' command for multisig wallet without all of the keys");
  }

  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  // Built before the password is asked for, so a daemon that can't be reached or a payment it
  // can't build ends the command without a prompt.
  QEL_ASSIGN_OR_RETURN(
      auto unsignedTransactions,
      createUnsignedTransactions(*daemon, {cfg.ToAddress, cfg.FromAddresses, cfg.SendAmount,
                                           cfg.IsSendAll, cfg.UseExistingChangeAddress}));

  secrets mnemonics;
  if (auto decrypted = decryptMnemonics(file, cfg.Password, mnemonics); !decrypted) {
    // The failure is recognised by its message text, so the hint depends on that constant staying
    // part of the error. The hint is extra: the original error is returned either way.
    if (decrypted.error().Message().find(keys::kAuthenticationFailed) != std::string::npos) {
      std::cerr << "Password decryption failed. Sometimes this is a result of not specifying "
                   "the same keys file used by the wallet daemon process.\n";
    }
    return decrypted.error();
  }
  QEL_ASSIGN_OR_RETURN(auto signedTransactions,
                       signAll(params, mnemonics, unsignedTransactions, file.ECDSA));

  if (signedTransactions.size() > 1) {
    std::cout << Sprintf("Broadcasting %d transactions\n", signedTransactions.size());
  }
  // The deadline is a point in time taken here, after the password prompt and the signing, so time
  // spent typing doesn't eat into it.
  QEL_ASSIGN_OR_RETURN(
      auto ids, broadcastTransactions(*daemon, signedTransactions, false,
                                      std::chrono::system_clock::now() + kDaemonCallTimeout));
  printBroadcastResult(ids);

  // Reached only once the broadcast has succeeded, since a failure returns above.
  if (cfg.Verbose) {
    std::cout << "Serialized Transaction(s) (can be parsed via the `parse` command or resent via "
                 "`broadcast`): \n";
    for (const auto& transaction : signedTransactions) {
      std::cout << "\t" << util::hex::Encode(transaction) << "\n\n";
    }
  }
  return util::errors::Ok();
}

}  // namespace cmd::qelwallet
