/*
 * Empties the address of one private key into a new address of the wallet. sweep derives the key's
 * address, asks the daemon for its UTXOs and for a destination, packs the UTXOs into transactions,
 * signs them and broadcasts the serialized bytes. The list of transactions is shared by the later
 * steps: signing changes it in place, and the final report reads the output values from it,
 * matching them to the daemon's IDs by position. Every transaction is built and signed before the
 * first is sent, so an error up to that point moves no funds.
 */
#include "cmd/qelwallet/sweep.h"

#include <iostream>
#include <limits>
#include <string>

#include "cmd/qelwallet/daemon_calls.h"
#include "cmd/qelwallet/keys/crypto.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/sending.h"
#include "cmd/qelwallet/utils/format.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/sign.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/hex/hex.h"
#include "util/txmass/txmass.h"

namespace cmd::qelwallet {

using util::errors::Error;
using util::errors::Result;
using util::errors::Sprintf;

namespace externalapi = domain::consensus::model::externalapi;
namespace txscript = domain::consensus::utils::txscript;
namespace consensushashing = domain::consensus::utils::consensushashing;

namespace {

// The DAA score of an entry that no block has accepted yet.
constexpr std::uint64_t kUnacceptedDAAScore = std::numeric_limits<std::uint64_t>::max();

// Inputs' sums are counted wider than an amount: a daemon may report any
// amounts, and their sum must not wrap into a small one.
using wideAmount = unsigned __int128;

// Starts with its single output already in place at value 0, so that the split can write
// Outputs[0].Value directly and each mass it measures includes the output.
externalapi::DomainTransaction newSweepTransaction(const externalapi::ScriptPublicKey& pays) {
  externalapi::DomainTransaction tx;
  tx.Version = 0;
  tx.Outputs.push_back({0, pays});
  tx.LockTime = 0;
  tx.SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDNative;
  tx.Gas = 0;
  return tx;
}

// The output's value for the inputs so far; 0 while they do not cover
// their fees (the value's size, and so the mass, is the same).
std::uint64_t outputValue(wideAmount sum, std::size_t inputs, std::uint64_t feePerInput) {
  // One factor is widened before multiplying, so the product cannot wrap at 64 bits. With a fee of
  // 10,000, two inputs summing to 50,000 leave 30,000, while two summing to 15,000 leave 0.
  const wideAmount fees = wideAmount{feePerInput} * inputs;
  if (sum < fees) return 0;
  const wideAmount value = sum - fees;
  // Capped because a plain cast would drop the high bits. A capped value does not get out of the
  // split: the uncapped sum also goes into the total, which then fails its own check.
  if (value > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

// The address's UTXOs as the daemon reported them.
Result<std::vector<libqelwallet::UTXO>> toUTXOs(
    const ::qelwalletd::GetExternalSpendableUTXOsResponse& response) {
  std::vector<libqelwallet::DaemonUTXOsByAddressesEntry> entries;
  entries.reserve(static_cast<std::size_t>(response.entries_size()));
  for (const auto& e : response.entries()) {
    libqelwallet::DaemonUTXOsByAddressesEntry entry;
    entry.Address = e.address();
    // An absent message is left out of the entry rather than copied, since protobuf's getters
    // would return default values for it that look like real ones.
    if (e.has_outpoint()) {
      entry.Outpoint =
          libqelwallet::DaemonOutpoint{e.outpoint().transactionid(), e.outpoint().index()};
    }
    if (e.has_utxoentry()) {
      const auto& u = e.utxoentry();
      libqelwallet::DaemonUTXOEntry utxoEntry;
      utxoEntry.Amount = u.amount();
      if (u.has_scriptpublickey()) {
        utxoEntry.ScriptPublicKey = libqelwallet::DaemonScriptPublicKey{
            u.scriptpublickey().version(), u.scriptpublickey().scriptpublickey()};
      }
      utxoEntry.BlockDAAScore = u.blockdaascore();
      utxoEntry.IsCoinbase = u.iscoinbase();
      entry.UTXOEntry = std::move(utxoEntry);
    }
    entries.push_back(std::move(entry));
  }
  return libqelwallet::OlvexwalletdUTXOsTolibqelwalletUTXOs(entries);
}

}  // namespace

// Packs greedily in a single pass: the open transaction takes UTXOs in order until one makes it
// too heavy, and that one opens the next. If three of four equal UTXOs fit together, the result is
// one transaction with three inputs and one with the last. No UTXOs give an empty result, not an
// error.
Result<std::vector<externalapi::DomainTransaction>> createSplitTransactionsWithSchnorrPrivteKey(
    const domain::dagconfig::Params& params, const std::vector<libqelwallet::UTXO>& utxos,
    const util::Address& destination, std::uint64_t feePerInput) {
  QEL_ASSIGN_OR_RETURN(const externalapi::ScriptPublicKey pays,
                       txscript::PayToAddrScript(&destination));
  const util::txmass::Calculator calculator(params.MassPerTxByte, params.MassPerScriptPubKeyByte,
                                            params.MassPerSigOp);

  std::vector<externalapi::DomainTransaction> result;
  wideAmount total = 0;
  externalapi::DomainTransaction current = newSweepTransaction(pays);
  wideAmount sum = 0;
  // Closes the open transaction and starts an empty one. The fee check has to come before
  // outputValue, which turns a shortfall into 0 and would hide it.
  auto finish = [&]() -> Result<void> {
    if (sum < wideAmount{feePerInput} * current.Inputs.size()) {
      return Error::Newf("transaction %d of the sweep holds less than its fees", result.size() + 1);
    }
    // Adds up the inputs' sums before fees, so once the total is known to fit 64 bits, the output
    // values together fit as well.
    total += sum;
    current.Outputs[0].Value = outputValue(sum, current.Inputs.size(), feePerInput);
    result.push_back(std::move(current));
    // The moved-from transaction has no dependable contents, so it is replaced before another
    // input is added.
    current = newSweepTransaction(pays);
    sum = 0;
    return util::errors::Ok();
  };

  // Each UTXO joins the current transaction; the one that makes it too
  // heavy is taken out again and starts the next one.
  for (std::size_t i = 0; i < utxos.size();) {
    const libqelwallet::UTXO& utxo = utxos[i];
    if (utxo.UTXOEntry == nullptr) return Error::Newf("UTXO %d has no UTXO entry", i);
    externalapi::DomainTransactionInput input;
    input.PreviousOutpoint = utxo.Outpoint;
    input.Sequence = 0;
    input.SigOpCount = 1;
    input.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
        utxo.UTXOEntry->Amount(), utxo.UTXOEntry->ScriptPublicKey(), false, kUnacceptedDAAScore);
    current.Inputs.push_back(std::move(input));
    sum += utxo.UTXOEntry->Amount();
    current.Outputs[0].Value = outputValue(sum, current.Inputs.size(), feePerInput);

    const std::uint64_t mass = calculator.CalculateTransactionMass(current);
    // The comparison is strict: with the margin of 7,000, a measured mass of 92,999 is accepted
    // and 93,000 is not.
    if (mass + kSweepMassMargin < kSweepMassLimit) {
      ++i;
      continue;
    }
    // A UTXO too heavy on its own would be just as heavy in a new transaction, so without this
    // error the loop would retry it forever.
    if (current.Inputs.size() == 1) {
      return Error::New("transaction with one input and one output violates transaction mass");
    }
    // The input and its amount are both taken back before finish, which reads the two together.
    // The index stays where it is, so the next round tries the same UTXO as the first input of the
    // new transaction.
    current.Inputs.pop_back();
    sum -= utxo.UTXOEntry->Amount();
    QEL_RETURN_IF_ERROR(finish());
  }
  // The last transaction is still open when the UTXOs run out, as only a UTXO that does not fit
  // closes one inside the loop.
  if (!current.Inputs.empty()) QEL_RETURN_IF_ERROR(finish());
  if (total > std::numeric_limits<std::uint64_t>::max()) {
    return Error::Newf("the UTXOs of the sweep hold more than %u Teph",
                       std::numeric_limits<std::uint64_t>::max());
  }
  return result;
}

// Works on the caller's transactions: each gets its signature scripts and loses its ID. An error
// partway returns no bytes but leaves the transactions before it signed.
Result<std::vector<std::vector<std::uint8_t>>> signWithSchnorrPrivateKey(
    const domain::dagconfig::Params&, std::span<const std::uint8_t> privateKey,
    std::vector<externalapi::DomainTransaction>& transactions) {
  // Checked first because building a fixed-size span from a pointer does not verify the length; a
  // shorter key would be read past its end.
  if (privateKey.size() != 32) {
    return Error::Newf("private key must be 32 bytes, got %d", privateKey.size());
  }
  QEL_ASSIGN_OR_RETURN(
      const txscript::SchnorrKeyPair keyPair,
      txscript::NewSchnorrKeyPair(std::span<const std::uint8_t, 32>(privateKey.data(), 32)));
  std::vector<std::vector<std::uint8_t>> serialized;
  serialized.reserve(transactions.size());
  for (auto& tx : transactions) {
    consensushashing::SighashReusedValues reusedValues;
    for (std::size_t i = 0; i < tx.Inputs.size(); ++i) {
      QEL_ASSIGN_OR_RETURN(auto script, txscript::SignatureScript(tx, static_cast<int>(i),
                                                                  consensushashing::SigHashAll,
                                                                  keyPair, reusedValues));
      tx.Inputs[i].SignatureScript = std::move(script);
    }
    // Cleared once the scripts are in, so that no ID stored before signing stays with the changed
    // transaction.
    tx.ID.Clear();
    QEL_ASSIGN_OR_RETURN(auto bytes, libqelwallet::serialization::SerializeDomainTransaction(tx));
    serialized.push_back(std::move(bytes));
  }
  return serialized;
}

Result<void> sweep(const sweepConfig& cfg) {
  const auto& params = cfg.Network.NetParams();
  QEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> privateKey, util::hex::Decode(cfg.PrivateKey));
  // Wipes the decoded key on every return below, including the early ones inside the macros. It
  // holds a reference, so it is declared after the vector and destroyed before it.
  struct wiped {
    std::vector<std::uint8_t>& bytes;
    ~wiped() { keys::Wipe(bytes); }
  } wipeKey{privateKey};

  QEL_ASSIGN_OR_RETURN(const auto publicKey, libqelwallet::PublicKeyFromPrivateKey(privateKey));
  QEL_ASSIGN_OR_RETURN(const auto keyAddress, util::NewAddressPublicKey(publicKey, params.Prefix));
  const std::string keyAddressText = keyAddress->String();
  QEL_ASSIGN_OR_RETURN(const auto fromAddress, util::DecodeAddress(keyAddressText, params.Prefix));

  QEL_ASSIGN_OR_RETURN(auto daemon, daemonConnection::Connect(cfg.DaemonAddress));
  // One deadline for the three calls of the sweep.
  const auto deadline = std::chrono::system_clock::now() + kDaemonCallTimeout;

  ::qelwalletd::GetExternalSpendableUTXOsRequest utxosRequest;
  utxosRequest.set_address(fromAddress->String());
  ::qelwalletd::GetExternalSpendableUTXOsResponse utxosResponse;
  {
    // A gRPC client context serves a single call, so each call makes its own and only the deadline
    // is shared.
    auto context = contextWithDeadline(deadline);
    const grpc::Status status =
        daemon->Client().GetExternalSpendableUTXOs(context.get(), utxosRequest, &utxosResponse);
    if (!status.ok()) return callError(status);
  }
  QEL_ASSIGN_OR_RETURN(const auto utxos, toUTXOs(utxosResponse));
  // Checked before asking for a destination, so that a key with nothing to sweep does not cost the
  // wallet a new address.
  if (utxos.empty()) {
    return Error::Newf("Could not find any spendable UTXOs in %s", keyAddressText);
  }

  ::qelwalletd::NewAddressResponse addressResponse;
  {
    auto context = contextWithDeadline(deadline);
    const grpc::Status status = daemon->Client().NewAddress(
        context.get(), ::qelwalletd::NewAddressRequest{}, &addressResponse);
    if (!status.ok()) return callError(status);
  }
  // A reply that does not decode under this network's prefix ends the sweep here, before anything
  // is built or signed.
  QEL_ASSIGN_OR_RETURN(const auto destination,
                       util::DecodeAddress(addressResponse.address(), params.Prefix));

  QEL_ASSIGN_OR_RETURN(auto transactions, createSplitTransactionsWithSchnorrPrivteKey(
                                              params, utxos, *destination, kSweepFeePerInput));
  QEL_ASSIGN_OR_RETURN(const auto serialized,
                       signWithSchnorrPrivateKey(params, privateKey, transactions));

  // Flushed so that both addresses are visible while the broadcast is still waiting.
  std::cout << "\nSweeping...\n"
            << "\tFrom:\t " << keyAddressText << "\n"
            << "\tTo:\t " << destination->String() << "\n"
            << std::flush;

  // The flag is true because the bytes come from SerializeDomainTransaction.
  QEL_ASSIGN_OR_RETURN(const auto ids, broadcastTransactions(*daemon, serialized, true, deadline));

  std::cout << "\nTransaction ID(s):\n";
  wideAmount swept = 0;
  // Runs over the IDs, not the transactions, so a transaction the daemon gave no ID for is neither
  // listed nor counted in the sum.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::cout << "\t" << ids[i] << "\n";
    // A daemon that reports more IDs than it was sent transactions gets
    // the extra ones printed alone.
    if (i >= transactions.size()) continue;
    const std::uint64_t value = transactions[i].Outputs[0].Value;
    std::cout << "\tSwept:\t " << utils::FormatQum(value) << "  QEL\n";
    swept += value;
  }
  // The split refused UTXOs whose sum does not fit an amount.
  std::cout << "\nTotal Funds swept (including transaction fees):\n"
            << "\t " << utils::FormatQum(static_cast<std::uint64_t>(swept)) << "  QEL\n";
  return util::errors::Ok();
}

}  // namespace cmd::qelwallet
