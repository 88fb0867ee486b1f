/*
 * Decides whether a transaction meets this node's own policy, returning the first failure found.
 * checkTransactionStandardInIsolation needs only the transaction with its mass, and judges each
 * output's value through isTransactionOutputDust. validateTransactionInContext needs the spent
 * entries and the fee as well; it applies the spam rule, then checkTransactionStandardInContext,
 * which gets its fee floor from minimumRequiredTransactionRelayFee. Nothing here alters the
 * transaction or the settings.
 */
#include "domain/miningmanager/mempool/check_transaction_standard.h"

#include <algorithm>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/txscript/script.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/miningmanager/mempool/errors.h"
#include "domain/miningmanager/mempool/log.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;
namespace txscript = consensus::utils::txscript;
using consensus::model::externalapi::DomainTransaction;
using consensus::model::externalapi::DomainTransactionOutput;

namespace {

// value × 1000 and mass × fee wrap in 64 bits for amounts far below the
// largest one, so the products are taken in 128 bits.
using uint128 = unsigned __int128;

// A single coinbase input is enough. An input whose entry is not filled in counts as not coinbase.
bool spendsCoinbase(const DomainTransaction& tx) {
  return std::any_of(tx.Inputs.begin(), tx.Inputs.end(), [](const auto& input) {
    return input.UTXOEntry != nullptr && input.UTXOEntry->IsCoinbase();
  });
}

// Wraps a standardness failure in the outer text, keeping its reject code.
errors::Error notStandard(const errors::Error& failure, std::string text) {
  auto [code, found] = extractRejectCode(failure);
  // A fee failure thus stays RejectInsufficientFee under the new text; RejectNonstandard is used
  // only when no code is found.
  return transactionRuleError(found ? code : RejectNonstandard, std::move(text));
}

}  // namespace

bool isTransactionOutputDust(const DomainTransactionOutput& output, const Config& config) {
  const auto& script = output.ScriptPublicKey.Script;
  // Such an output is dust whatever its value.
  if (txscript::IsUnspendable(script)) return true;
  // For a 34-byte script the divisor is 3 × 34 + 498 = 600. At a fee setting of 1000, a value of
  // 600 gives exactly 1000 and passes, while 599 gives 998 after rounding down and is dust. The
  // constant 498 also keeps the divisor above 0 for an empty script.
  const uint128 perThousand = uint128{output.Value} * 1000 / (uint128{script.size()} * 3 + 498);
  return perThousand < config.MinimumRelayTransactionFee;
}

std::uint64_t minimumRequiredTransactionRelayFee(std::uint64_t mass, const Config& config) {
  uint128 fee = uint128{mass} * config.MinimumRelayTransactionFee / 1000;
  // Only a product that rounds down to 0 is replaced. At a setting of 100, a mass of 9 gives 900 /
  // 1000 = 0 and becomes 100, while a mass of 10 gives 1 and stays 1.
  if (fee == 0 && config.MinimumRelayTransactionFee != 0) fee = config.MinimumRelayTransactionFee;
  // Capping before the cast also guarantees that the value fits in 64 bits.
  if (fee > maxTeph) fee = maxTeph;
  return static_cast<std::uint64_t>(fee);
}

errors::Result<void> checkTransactionStandardInIsolation(const DomainTransaction& tx,
                                                         const Config& config) {
  // Both ends of the range are accepted.
  if (tx.Version < config.MinimumStandardTransactionVersion ||
      tx.Version > config.MaximumStandardTransactionVersion) {
    return transactionRuleError(
        RejectNonstandard,
        errors::Sprintf("transaction version %d is not in the valid range of %d-%d", tx.Version,
                        config.MinimumStandardTransactionVersion,
                        config.MaximumStandardTransactionVersion));
  }
  // A mass of exactly 100,000 passes. A mass left at 0 passes here too, and is refused only in
  // validateTransactionInContext.
  if (tx.Mass > MaximumStandardTransactionMass) {
    return transactionRuleError(
        RejectNonstandard,
        errors::Sprintf("transaction mass of %d is larger than max allowed size of %d", tx.Mass,
                        MaximumStandardTransactionMass));
  }
  for (std::size_t i = 0; i < tx.Inputs.size(); ++i) {
    const std::size_t size = tx.Inputs[i].SignatureScript.size();
    if (size > maximumStandardSignatureScriptSize) {
      return transactionRuleError(
          RejectNonstandard,
          errors::Sprintf("transaction input %d: signature script size of %d bytes is larger than "
                          "the maximum allowed size of %d bytes",
                          i, size, maximumStandardSignatureScriptSize));
    }
  }
  for (std::size_t i = 0; i < tx.Outputs.size(); ++i) {
    const DomainTransactionOutput& output = tx.Outputs[i];
    // Has to precede the form check, because GetScriptClass is given the script alone and cannot
    // take its version into account.
    if (output.ScriptPublicKey.Version > 0) {
      return transactionRuleError(
          RejectNonstandard,
          "The version of the scriptPublicKey is higher than the known version.");
    }
    if (txscript::GetScriptClass(output.ScriptPublicKey.Script) == txscript::NonStandardTy) {
      return transactionRuleError(
          RejectNonstandard, errors::Sprintf("transaction output %d: non-standard script form", i));
    }
    // Dust has a reject code of its own, so callers can tell it from a non-standard form.
    if (isTransactionOutputDust(output, config)) {
      return transactionRuleError(
          RejectDust,
          errors::Sprintf("transaction output %d: payment of %d is dust", i, output.Value));
    }
  }
  return errors::Ok();
}

errors::Result<void> checkTransactionStandardInContext(const DomainTransaction& tx,
                                                       const Config& config) {
  for (std::size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& input = tx.Inputs[i];
    // A missing entry is a broken precondition of the caller, not a reason to reject the
    // transaction, so it is not reported as a rule error.
    QEL_CHECK(input.UTXOEntry != nullptr, "input %d of a transaction in context has no entry", i);
    // This is the script of the output being spent, not one that the transaction itself creates.
    const auto& spent = input.UTXOEntry->ScriptPublicKey();
    switch (txscript::GetScriptClass(spent.Script)) {
      case txscript::NonStandardTy:
        return transactionRuleError(
            RejectNonstandard,
            errors::Sprintf("transaction input #%d has a non-standard script form", i));
      // A pay-to-script-hash output holds only a hash; the script that will run is supplied by the
      // spender in the signature script. The count therefore needs both. 15 operations pass and 16
      // are refused.
      case txscript::ScriptHashTy: {
        const int sigOps = txscript::GetPreciseSigOpCount(input.SignatureScript, spent, true);
        if (sigOps > maxStandardP2SHSigOps) {
          return transactionRuleError(
              RejectNonstandard,
              errors::Sprintf("transaction input #%d has %d signature operations which is more "
                              "than the allowed max amount of %d",
                              i, sigOps, maxStandardP2SHSigOps));
        }
        break;
      }
      default:
        break;
    }
  }
  const std::uint64_t minimumFee = minimumRequiredTransactionRelayFee(tx.Mass, config);
  // A fee equal to the minimum passes. At a setting of 1000, a mass of 2,000 requires 2,000, so
  // 1,999 is refused.
  if (tx.Fee < minimumFee) {
    return transactionRuleError(
        RejectInsufficientFee,
        errors::Sprintf("transaction %s has %d fees which is under the required amount of %d",
                        consensus::utils::consensushashing::TransactionID(tx).String(), tx.Fee,
                        minimumFee));
  }
  return errors::Ok();
}

errors::Result<void> validateTransactionInContext(const DomainTransaction& tx,
                                                  const Config& config) {
  const auto id = consensus::utils::consensushashing::TransactionID(tx);
  // A transaction paying at most a coin per extra output it creates is how
  // the UTXO set gets flooded; one spending a coinbase output is a miner
  // paying out and is exempt.
  const auto extraOutputs =
      static_cast<__int128>(tx.Outputs.size()) - static_cast<__int128>(tx.Inputs.size());
  // Signed arithmetic is needed because there may be more inputs than outputs. One input and four
  // outputs make 3 extra, so a fee below 300,000,000 Teph is refused and exactly that amount
  // passes. With three outputs there are only 2 extra and the rule does not apply.
  if (!spendsCoinbase(tx) && extraOutputs > 2 &&
      static_cast<__int128>(tx.Fee) < extraOutputs * static_cast<__int128>(tephPerCoin)) {
    Log().Warnf("Rejected spam tx %s from mempool (%d outputs)", id, tx.Outputs.size());
    return transactionRuleError(RejectSpamTx,
                                errors::Sprintf("Rejected spam tx %s from mempool", id.String()));
  }
  // Accepting non-standard transactions skips the minimum relay fee too, since that check is part
  // of standardness in context.
  if (!config.AcceptNonStandard) {
    auto standard = checkTransactionStandardInContext(tx, config);
    if (!standard.has_value()) {
      return notStandard(standard.error(),
                         errors::Sprintf("transaction inputs %s are not standard: %s", id.String(),
                                         standard.error().Message()));
    }
  }
  // The fee-rate order keys on fee / mass, which it cannot do for either at
  // 0; both are the sender's doing (fee) or the settings' (mass), so they are
  // refused here, before any index changes.
  if (tx.Fee == 0) {
    // Reached when the standardness check was skipped, or when the relay fee setting is 0 and so
    // demands no fee. The message names 1 as the smallest fee that passes.
    return transactionRuleError(
        RejectInsufficientFee,
        errors::Sprintf("transaction %s has %d fees which is under the required amount of %d",
                        id.String(), tx.Fee, 1));
  }
  // Tested after the fee, so a transaction with both at 0 is refused for its fee.
  if (tx.Mass == 0) {
    return transactionRuleError(RejectNonstandard,
                                errors::Sprintf("transaction %s has a mass of 0", id.String()));
  }
  return errors::Ok();
}

}  // namespace domain::miningmanager::mempool
