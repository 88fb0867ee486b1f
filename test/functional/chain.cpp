/*
 * Joins the node's RPC client to the wallet library, so that a test can spend coins and see them
 * confirmed. UTXOs read over RPC, each paired with its derivation path, go into
 * SubmitWalletTransaction, which converts them to the library's types, builds, signs and submits;
 * MineUntilMempoolEmpty then mines until the node holds no more waiting transactions. Each address
 * here is encoded or decoded with the simnet parameters, so the node must run on simnet. Failures
 * travel back as Results, except in ForeignAddress, which unwraps its own.
 */
#include "test/functional/chain.h"

#include "app/appmessage/rpc_domain_converters.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/dagconfig/params.h"
#include "test/functional/wallet.h"
#include "util/address.h"

namespace test::functional {

namespace appmessage = app::appmessage;
namespace lib = cmd::qelwallet::libqelwallet;
namespace rpcclient = infrastructure::network::rpcclient;
using util::errors::Error;
using util::errors::Result;

namespace {

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

}  // namespace

Result<std::uint64_t> VirtualDAAScore(rpcclient::RPCClient& client) {
  QEL_ASSIGN_OR_RETURN(auto info, client.GetBlockDAGInfo());
  return info->VirtualDAAScore;
}

Result<std::vector<appmessage::UTXOsByAddressesEntry>> UTXOsOf(
    rpcclient::RPCClient& client, const std::vector<std::string>& addresses) {
  QEL_ASSIGN_OR_RETURN(auto reply, client.GetUTXOsByAddresses(addresses));
  return reply->Entries;
}

std::uint64_t Total(const std::vector<appmessage::UTXOsByAddressesEntry>& entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) {
    // An entry that came without its UTXOEntry counts as zero here, whereas
    // SubmitWalletTransaction refuses it.
    if (e.UTXOEntry) sum += e.UTXOEntry->Amount;
  }
  return sum;
}

Result<std::string> TestWallet::Address(const std::string& path) const {
  // The library works on a copy, so whatever it does to the list, the wallet's own key order stays
  // as it was.
  std::vector<std::string> keys = extendedPublicKeys;
  QEL_ASSIGN_OR_RETURN(auto address, lib::Address(params(), keys, minimumSignatures, path, ecdsa));
  return address->String();
}

TestWallet SingleKeyWallet(std::uint8_t seed, bool ecdsa) {
  // One cosigner is asked for, which fits the default minimumSignatures of 1.
  auto cosigners = lib::testwallet::FixedCosigners(1, false, seed);
  TestWallet wallet;
  wallet.mnemonics = cosigners.mnemonics;
  wallet.extendedPublicKeys = cosigners.extendedPublicKeys;
  // The flag is kept in the wallet because Address, Sign and ExtractTransaction all take it, and
  // they must agree on the signature scheme.
  wallet.ecdsa = ecdsa;
  return wallet;
}

Result<std::string> SchnorrKeyAddress(const std::vector<std::uint8_t>& privateKey) {
  QEL_ASSIGN_OR_RETURN(auto publicKey, lib::PublicKeyFromPrivateKey(privateKey));
  QEL_ASSIGN_OR_RETURN(auto address, util::NewAddressPublicKey(publicKey, params().Prefix));
  return address->String();
}

const std::string& ForeignAddress() {
  // Derived at the first call from a fixed private key of 32 bytes 0x77. Being static, it gives
  // each caller the same address and keeps the returned reference valid.
  static const std::string address = SchnorrKeyAddress(std::vector<std::uint8_t>(32, 0x77)).value();
  return address;
}

Result<std::string> SubmitWalletTransaction(
    rpcclient::RPCClient& client, const TestWallet& wallet, const std::vector<OwnedUTXO>& utxos,
    const std::vector<std::pair<std::string, std::uint64_t>>& payments) {
  std::vector<lib::UTXO> selected;
  selected.reserve(utxos.size());
  for (const auto& owned : utxos) {
    // Checked before the conversion below dereferences it.
    if (!owned.entry.UTXOEntry) return Error::New("a UTXO without its entry");
    QEL_ASSIGN_OR_RETURN(auto outpoint,
                         appmessage::RPCOutpointToDomainOutpoint(owned.entry.Outpoint));
    QEL_ASSIGN_OR_RETURN(auto entry, appmessage::RPCUTXOEntryToUTXOEntry(*owned.entry.UTXOEntry));
    // The path goes along with the output, because signing has to derive the key that the output
    // was paid to.
    selected.push_back(lib::UTXO{outpoint, entry, owned.path});
  }
  std::vector<lib::Payment> pays;
  pays.reserve(payments.size());
  // Neither a fee nor change is worked out here: the payments reach the library exactly as the
  // caller listed them.
  for (const auto& [text, amount] : payments) {
    QEL_ASSIGN_OR_RETURN(auto address, util::DecodeAddress(text, params().Prefix));
    pays.push_back(lib::Payment{address, amount});
  }
  std::vector<std::string> keys = wallet.extendedPublicKeys;
  QEL_ASSIGN_OR_RETURN(auto unsignedTx, lib::CreateUnsignedTransaction(
                                            keys, wallet.minimumSignatures, pays, selected));
  QEL_ASSIGN_OR_RETURN(auto signedTx,
                       lib::Sign(params(), wallet.mnemonics, unsignedTx, wallet.ecdsa));
  QEL_ASSIGN_OR_RETURN(auto transaction, lib::ExtractTransaction(signedTx, wallet.ecdsa));
  QEL_ASSIGN_OR_RETURN(
      auto reply,
      client.SubmitTransaction(appmessage::DomainTransactionToRPCTransaction(transaction), false));
  return reply->TransactionID;
}

Result<std::vector<std::string>> MempoolTransactionIDs(rpcclient::RPCClient& client) {
  QEL_ASSIGN_OR_RETURN(auto reply, client.GetMempoolEntries(false, false));
  std::vector<std::string> ids;
  for (const auto& entry : reply->Entries) {
    // Verbose data already carries the ID. Without it the transaction is converted to its domain
    // form and hashed, which gives the same ID.
    if (entry.Transaction.VerboseData) {
      ids.push_back(entry.Transaction.VerboseData->TransactionID);
      continue;
    }
    QEL_ASSIGN_OR_RETURN(auto transaction,
                         appmessage::RPCTransactionToDomainTransaction(entry.Transaction));
    ids.push_back(domain::consensus::utils::consensushashing::TransactionID(transaction).String());
  }
  return ids;
}

Result<void> MineUntilMempoolEmpty(const Node& node, rpcclient::RPCClient& client, int blocks) {
  std::size_t left = 0;
  // Mines first and looks afterwards, so one block is mined even if the mempool was empty from the
  // start. With blocks = 3 and a mempool that empties at the second block, two are mined.
  for (int i = 0; i < blocks; ++i) {
    QEL_RETURN_IF_ERROR(Mine(node, ForeignAddress(), 1));
    QEL_ASSIGN_OR_RETURN(auto ids, MempoolTransactionIDs(client));
    if (ids.empty()) return util::errors::Ok();
    left = ids.size();
  }
  return Error::Newf("%d transactions left in the mempool after %d blocks", left, blocks);
}

}  // namespace test::functional
