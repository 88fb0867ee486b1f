/*
 * Turns one test key into signed transactions that a node can be asked to accept. The constructor
 * derives the address and the script from the key once. After that the usual path is
 * SpendableCoins, then Spend on a choice of those coins, then Submit. No method changes the
 * object, so nothing records which coins were already spent: a caller making several transactions
 * must keep their coins apart itself. Errors from the node or the converters go back to the caller
 * as results.
 */
#include "test/spender/spender.h"

#include <utility>

#include "app/appmessage/rpc_domain_converters.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "util/address.h"

namespace test::spender {

namespace hashing = domain::consensus::utils::consensushashing;
namespace txscript = domain::consensus::utils::txscript;

// Keeps a reference to `params`, which must outlive the Spender.
Spender::Spender(std::uint8_t seed, const domain::dagconfig::Params& params)
    : params_(params), key_(txscript::testutil::NewTestKey(seed)) {
  auto address = util::NewAddressPublicKey(key_.schnorrPubKey, params.Prefix);
  QEL_CHECK(address.has_value(), "the test key has no address");
  address_ = (*address)->String();
  auto script = txscript::PayToAddrScript(address->get());
  QEL_CHECK(script.has_value(), "the test key has no script");
  script_ = std::move(*script);
}

util::errors::Result<std::vector<Coin>> Spender::SpendableCoins(
    infrastructure::network::rpcclient::RPCClient& client, std::uint64_t virtualDAAScore) const {
  QEL_ASSIGN_OR_RETURN(auto listed, client.GetUTXOsByAddresses({address_}));
  std::vector<Coin> coins;
  for (const auto& entry : listed->Entries) {
    // The entry is dereferenced below, so a listing without one is passed over.
    if (!entry.UTXOEntry) continue;
    QEL_ASSIGN_OR_RETURN(auto outpoint,
                         app::appmessage::RPCOutpointToDomainOutpoint(entry.Outpoint));
    QEL_ASSIGN_OR_RETURN(auto utxo, app::appmessage::RPCUTXOEntryToUTXOEntry(*entry.UTXOEntry));
    // With a maturity of 100, a coinbase output of DAA score 50 is still skipped at virtual score
    // 150 and first returned at 151.
    if (utxo->IsCoinbase() &&
        utxo->BlockDAAScore() + params_.BlockCoinbaseMaturity >= virtualDAAScore) {
      continue;
    }
    coins.push_back({outpoint, std::move(utxo)});
  }
  return coins;
}

util::errors::Result<externalapi::DomainTransaction> Spender::Spend(
    const std::vector<Coin>& coins, const externalapi::ScriptPublicKey& to, std::uint64_t amount,
    std::uint64_t fee) const {
  if (coins.empty()) return util::errors::Error::New("no coins to spend");
  externalapi::DomainTransaction tx;
  tx.SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDNative;
  std::uint64_t total = 0;
  for (const auto& coin : coins) {
    externalapi::DomainTransactionInput input;
    input.PreviousOutpoint = coin.Outpoint;
    input.Sequence = domain::consensus::processes::transactionvalidator::MaxTxInSequenceNum;
    input.SigOpCount = 1;
    // The signature hash covers the amount and script of the spent output, so the entry stays
    // attached until signing is done.
    input.UTXOEntry = coin.Entry;
    tx.Inputs.push_back(std::move(input));
    total += coin.Entry->Amount();
  }
  if (total < amount + fee) {
    return util::errors::Error::Newf("the coins hold %d, less than %d and a fee of %d", total,
                                     amount, fee);
  }
  tx.Outputs.push_back({amount, to});
  // Coins of 100 with an amount of 70 and a fee of 5 give 25 back; with an amount of 95 nothing is
  // left and no output is added.
  if (const std::uint64_t change = total - amount - fee; change > 0) {
    tx.Outputs.push_back({change, script_});
  }
  hashing::SighashReusedValues reused;
  // SigHashAll commits to every input and output, so signing starts only once both lists are
  // complete.
  for (std::size_t i = 0; i < tx.Inputs.size(); ++i) {
    QEL_ASSIGN_OR_RETURN(auto hash, hashing::CalculateSignatureHashSchnorr(
                                        tx, static_cast<int>(i), hashing::SigHashAll, reused));
    auto signature = txscript::testutil::SignSchnorr(key_, hash);
    // The trailing byte tells the verifier which hash type was signed; it must match the one
    // hashed above.
    signature.push_back(hashing::SigHashAll);
    QEL_ASSIGN_OR_RETURN(tx.Inputs[i].SignatureScript,
                         txscript::NewScriptBuilder().AddData(signature).Script());
  }
  // The node finds the spent entries itself.
  for (auto& input : tx.Inputs) input.UTXOEntry.reset();
  return tx;
}

util::errors::Result<std::string> Spender::Submit(
    infrastructure::network::rpcclient::RPCClient& client, const externalapi::DomainTransaction& tx,
    bool allowOrphan) {
  QEL_ASSIGN_OR_RETURN(auto response,
                       client.SubmitTransaction(
                           app::appmessage::DomainTransactionToRPCTransaction(tx), allowOrphan));
  return response->TransactionID;
}

}  // namespace test::spender
