/*
 * Judges transactions in two stages: first by their own fields alone, then against the UTXO
 * entries already attached to their inputs and the DAA score of the block they are judged from.
 * The contextual stage reads that score once, then runs maturity, amounts, fee, sequence locks,
 * signature operation counts and scripts in that order, stopping at the first error. A batch may
 * spread over a worker pool, yet reports what a serial run would. The validator's own fields are
 * fixed at construction; the signature caches are what concurrent checks share, and the fee is
 * what a contextual check writes into the transaction.
 */
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/script.h"
#include "util/hex/hex.h"

namespace domain::consensus::processes::transactionvalidator {

namespace ruleerrors = domain::consensus::ruleerrors;
namespace subnetworks = utils::subnetworks;
namespace txscript = utils::txscript;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransaction;
using util::errors::Error;
using util::errors::Ok;
using util::errors::Result;
using util::errors::SourceLocation;

namespace {

// A sum that sticks at the largest value instead of wrapping: amounts are
// held to MaxAmount where they are created, but a total that wrapped would
// let a transaction spend more than its inputs, so every caller compares
// against a total that can only err on the side of rejecting.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  // The builtin reports overflow instead of leaving a wrapped sum: UINT64_MAX - 1 plus 5 gives
  // UINT64_MAX, not 3.
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The default text of a transaction and all its fields, for the unfinalized
// transaction error.
std::string transactionText(const DomainTransaction& tx) {
  // Doubled braces are fmt's escape for a literal one. The whole text has the shape {version
  // [inputs] [outputs] lockTime subnetwork gas payload fee mass}, with the items of a list
  // separated by single spaces.
  std::string out = fmt::format("{{{} [", tx.Version);
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& in = tx.Inputs[i];
    if (i > 0) out += ' ';
    out += fmt::format("{{{} {} {} {}}}", in.PreviousOutpoint.String(),
                       util::hex::Encode(in.SignatureScript), in.Sequence, in.SigOpCount);
  }
  out += "] [";
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    const auto& o = tx.Outputs[i];
    if (i > 0) out += ' ';
    // The script comes before its version, in braces of its own: value 5, script byte 51 and
    // version 0 give {5 {51 0}}.
    out += fmt::format("{{{} {{{} {}}}}}", o.Value, util::hex::Encode(o.ScriptPublicKey.Script),
                       o.ScriptPublicKey.Version);
  }
  out += fmt::format("] {} {} {} {} {} {}}}", tx.LockTime, tx.SubnetworkID.String(), tx.Gas,
                     util::hex::Encode(tx.Payload), tx.Fee, tx.Mass);
  return out;
}

// The hexadecimal of a script public key's text form: its version's two
// bytes little-endian, then the script.
std::string scriptPublicKeyHex(const model::externalapi::ScriptPublicKey& spk) {
  // Kept in a named local because the span below only views its bytes, which must live until
  // Encode has read them.
  const std::string text = spk.String();
  return util::hex::Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Collects the previous outpoints of inputs without a UTXO entry, in input
// order, for the one missing-outputs error a step reports after its loop.
class missingOutpoints {
 public:
  void Add(const DomainOutpoint& outpoint) { outpoints_.push_back(outpoint); }
  // Succeeds when nothing was collected. Otherwise the list is moved into the error, so a
  // collector is good for one Check at the end of its loop. If inputs 0 and 2 lack entries, the
  // one error carries both outpoints.
  Result<void> Check() {
    if (outpoints_.empty()) return Ok();
    return ruleerrors::NewErrMissingTxOut(std::move(outpoints_));
  }

 private:
  std::vector<DomainOutpoint> outpoints_;
};

// The implementation behind New. Its checks are const and keep their working state in locals,
// which is what lets the pool's threads run them on one validator at the same time.
class transactionValidator final : public model::TransactionValidator {
 public:
  transactionValidator(const Config& config, std::shared_ptr<model::DBReader> databaseContext,
                       std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
                       std::shared_ptr<txscript::SigCache> sigCache,
                       std::shared_ptr<txscript::SigCacheECDSA> sigCacheECDSA,
                       util::txmass::Calculator txMassCalculator,
                       std::shared_ptr<util::sync::WorkerPool> scriptCheckPool)
      : blockCoinbaseMaturity_(config.BlockCoinbaseMaturity),
        enableNonNativeSubnetworks_(config.EnableNonNativeSubnetworks),
        maxCoinbasePayloadLength_(config.MaxCoinbasePayloadLength),
        ghostdagK_(config.GHOSTDAGK),
        coinbasePayloadScriptPublicKeyMaxLength_(config.CoinbasePayloadScriptPublicKeyMaxLength),
        databaseContext_(std::move(databaseContext)),
        daaBlocksStore_(std::move(daaBlocksStore)),
        sigCache_(std::move(sigCache)),
        sigCacheECDSA_(std::move(sigCacheECDSA)),
        txMassCalculator_(txMassCalculator),
        scriptCheckPool_(std::move(scriptCheckPool)) {
    // These four are dereferenced later without a test, so a null one is fatal here. The pool is
    // left out because null is a valid choice for it.
    QEL_CHECK(databaseContext_ && daaBlocksStore_ && sigCache_ && sigCacheECDSA_,
              "transactionValidator needs its database, DAA blocks store and signature caches");
  }

  // Zero stands for a mass not yet computed, and any other value is kept as it is. Code that
  // changes a transaction after this call must set the mass back to zero to have it computed
  // again.
  void PopulateMass(DomainTransaction& transaction) override {
    if (transaction.Mass != 0) return;
    transaction.Mass = txMassCalculator_.CalculateTransactionMass(transaction);
  }

  // Needs no UTXO entries and no store. The order of the checks decides which error a transaction
  // with several faults gets: a zero output beside a duplicate input is reported as the zero
  // output. The score is ignored, as none of these rules depends on it.
  Result<void> ValidateTransactionInIsolation(const DomainTransaction& tx,
                                              std::uint64_t /*povDAAScore*/) override {
    QEL_RETURN_IF_ERROR(checkTransactionInputCount(tx));
    QEL_RETURN_IF_ERROR(checkTransactionAmountRanges(tx));
    QEL_RETURN_IF_ERROR(checkDuplicateTransactionInputs(tx));
    QEL_RETURN_IF_ERROR(checkCoinbaseInIsolation(tx));
    QEL_RETURN_IF_ERROR(checkGasInBuiltInOrNativeTransactions(tx));
    QEL_RETURN_IF_ERROR(checkSubnetworkRegistryTransaction(tx));
    QEL_RETURN_IF_ERROR(checkNativeTransactionPayload(tx));
    QEL_RETURN_IF_ERROR(checkTransactionSubnetwork(tx));
    // Version 0 is the one version accepted. Being last, this test is reached only by a
    // transaction that passed every other isolated rule.
    if (tx.Version > 0) {
      return ruleerrors::ErrTransactionVersionIsUnknown().Wrap(
          "validation failed: unknown transaction version. ");
    }
    return Ok();
  }

  // The caller must have attached the UTXO entries to the inputs; an input without one leads to
  // the missing-outputs error. The fee is written before the later checks run, so it can be set on
  // a transaction that is then rejected.
  Result<void> ValidateTransactionInContextAndPopulateFee(StagingArea& stagingArea,
                                                          DomainTransaction& tx,
                                                          const DomainHash& povBlockHash) override {
    // One read serves the maturity and the sequence-lock checks: both judge
    // from the same block in the same staging area.
    QEL_ASSIGN_OR_RETURN(const std::uint64_t povDAAScore,
                         daaBlocksStore_->DAAScore(*databaseContext_, stagingArea, povBlockHash));
    return checkInContext(tx, povDAAScore);
  }

  // On return, validated is the number of leading transactions that passed, which on a rule
  // failure is also the index of the one the error belongs to: if the fourth of ten is the first
  // to fail, it is 3. It stays 0 when the score cannot be read. The pointers must be distinct,
  // since two workers would otherwise write the same fee.
  Result<void> ValidateTransactionsInContextAndPopulateFee(
      StagingArea& stagingArea, std::span<DomainTransaction* const> transactions,
      const DomainHash& povBlockHash, std::size_t& validated) override {
    validated = 0;
    const std::size_t count = transactions.size();
    if (count == 0) return Ok();
    // The score read once serves every transaction: each would read the
    // same value from the same staging area.
    QEL_ASSIGN_OR_RETURN(const std::uint64_t povDAAScore,
                         daaBlocksStore_->DAAScore(*databaseContext_, stagingArea, povBlockHash));
    // With one worker or one transaction there is nothing to run side by side, so the plain loop
    // is used. It stops at the first failure and never touches later transactions, which is the
    // outcome the parallel path has to reproduce.
    if (!scriptCheckPool_ || scriptCheckPool_->Size() == 1 || count == 1) {
      for (; validated < count; ++validated) {
        QEL_RETURN_IF_ERROR(checkInContext(*transactions[validated], povDAAScore));
      }
      return Ok();
    }

    // Every transaction is checked on its own, touching only itself and the
    // thread-safe caches, so they can run in any order; the in-order outcome
    // is then read off: the first failure wins, and whatever a later
    // transaction did is undone (only its fee can have changed).
    std::vector<std::uint64_t> feesBefore(count);
    // Taken before any worker starts, because a check overwrites the fee as soon as the amounts
    // are known.
    for (std::size_t i = 0; i < count; ++i) feesBefore[i] = transactions[i]->Fee;
    std::vector<std::optional<Error>> failures(count);
    std::atomic<std::size_t> firstFailure{count};
    scriptCheckPool_->ParallelFor(count, [&](std::size_t i) {
      // A transaction after a known failure cannot change the outcome.
      if (i > firstFailure.load(std::memory_order_relaxed)) return;
      auto checked = checkInContext(*transactions[i], povDAAScore);
      if (checked.has_value()) return;
      // Each worker writes only the slot of its own index, so the vector needs no lock.
      failures[i] = std::move(checked.error());
      std::size_t seen = firstFailure.load(std::memory_order_relaxed);
      // Lowers the shared index to i unless a smaller one is already there. A failed exchange
      // reloads seen, so the loop ends once i is stored or is no longer smaller: if 5 is recorded
      // and 2 and 3 fail together, 2 remains whichever comes first.
      while (i < seen && !firstFailure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    });
    while (validated < count && !failures[validated]) ++validated;
    if (validated == count) return Ok();
    // Starts after the failing transaction, whose own fee stays as its check left it, just as in
    // the serial loop.
    for (std::size_t i = validated + 1; i < count; ++i) transactions[i]->Fee = feesBefore[i];
    return std::move(*failures[validated]);
  }

  // Checks only the lock time, so the inputs need no UTXO entries. The past median time is the
  // caller's to supply, and is used when the lock time is a time rather than a DAA score.
  Result<void> ValidateTransactionInContextIgnoringUTXO(
      StagingArea& stagingArea, const DomainTransaction& tx, const DomainHash& povBlockHash,
      std::int64_t povBlockPastMedianTime) override {
    QEL_ASSIGN_OR_RETURN(const std::uint64_t povDAAScore,
                         daaBlocksStore_->DAAScore(*databaseContext_, stagingArea, povBlockHash));
    if (!IsFinalizedTransaction(tx, povDAAScore, povBlockPastMedianTime)) {
      return ruleerrors::ErrUnfinalizedTx().Wrapf(
          SourceLocation::current(), "unfinalized transaction %s", transactionText(tx));
    }
    return Ok();
  }

 private:
  // Everything of ValidateTransactionInContextAndPopulateFee after the DAA
  // score read; touches only the transaction and the signature caches.
  Result<void> checkInContext(DomainTransaction& tx, std::uint64_t povDAAScore) const {
    // Going first, this step reports missing entries before the fee is touched.
    QEL_RETURN_IF_ERROR(checkTransactionCoinbaseMaturity(tx, povDAAScore));
    QEL_ASSIGN_OR_RETURN(const std::uint64_t totalIn, checkTransactionInputAmounts(tx));
    QEL_ASSIGN_OR_RETURN(const std::uint64_t totalOut, checkTransactionOutputAmounts(tx, totalIn));
    // Cannot wrap, because the output step has already refused any total above totalIn. Inputs of
    // 100 and outputs of 97 give a fee of 3, and equal totals give a fee of 0.
    tx.Fee = totalIn - totalOut;
    QEL_RETURN_IF_ERROR(checkTransactionSequenceLock(tx, povDAAScore));
    // Counting operations comes before running scripts, so a wrong count is refused without any
    // script being executed.
    QEL_RETURN_IF_ERROR(validateTransactionSigOpCounts(tx));
    return validateTransactionScripts(tx);
  }

  // In isolation.

  Result<void> checkTransactionInputCount(const DomainTransaction& tx) const {
    // A coinbase is exempt here, and checkCoinbaseInIsolation holds it to the opposite rule: no
    // inputs at all.
    if (tx.SubnetworkID != subnetworks::SubnetworkIDCoinbase && tx.Inputs.empty()) {
      return ruleerrors::ErrNoTxInputs().Wrap("transaction has no inputs");
    }
    return Ok();
  }

  Result<void> checkTransactionAmountRanges(const DomainTransaction& tx) const {
    // Each addend is at most MaxAmount and the total is held to it after
    // every addition, so the total cannot wrap.
    std::uint64_t total = 0;
    for (const auto& out : tx.Outputs) {
      if (out.Value == 0) {
        return ruleerrors::ErrTxOutValueZero().Wrap("zero value outputs are forbidden");
      }
      if (out.Value > MaxAmount) {
        return ruleerrors::ErrBadTxOutValue().Wrapf(
            SourceLocation::current(),
            "transaction output value of %d is higher than max allowed value of %d", out.Value,
            MaxAmount);
      }
      total += out.Value;
      if (total > MaxAmount) {
        return ruleerrors::ErrBadTxOutValue().Wrapf(
            SourceLocation::current(),
            "total value of all transaction outputs is %d which is higher than max allowed value "
            "of %d",
            total, MaxAmount);
      }
    }
    return Ok();
  }

  Result<void> checkDuplicateTransactionInputs(const DomainTransaction& tx) const {
    std::unordered_set<DomainOutpoint> existing;
    existing.reserve(tx.Inputs.size());
    for (const auto& in : tx.Inputs) {
      // The insert fails when the outpoint is already in the set. Without this rule one entry
      // would be counted once per input: two inputs naming an entry of 50 would bring in 100.
      if (!existing.insert(in.PreviousOutpoint).second) {
        return ruleerrors::ErrDuplicateTxInputs().Wrap("transaction contains duplicate inputs");
      }
    }
    return Ok();
  }

  Result<void> checkCoinbaseInIsolation(const DomainTransaction& tx) const {
    if (tx.SubnetworkID != subnetworks::SubnetworkIDCoinbase) return Ok();
    if (tx.Payload.size() > maxCoinbasePayloadLength_) {
      return ruleerrors::ErrBadCoinbasePayloadLen().Wrapf(
          SourceLocation::current(),
          "coinbase transaction payload length of %d is out of range (max: %d)", tx.Payload.size(),
          maxCoinbasePayloadLength_);
    }
    if (!tx.Inputs.empty()) {
      return ruleerrors::ErrCoinbaseWithInputs().Wrap("coinbase has inputs");
    }
    // The limit grows with GHOSTDAG's k: with k = 18 a coinbase may have 20 outputs, and the 21st
    // is refused.
    const std::uint64_t maxOutputs = std::uint64_t{ghostdagK_} + 2;
    if (tx.Outputs.size() > maxOutputs) {
      return ruleerrors::ErrCoinbaseTooManyOutputs().Wrapf(
          SourceLocation::current(), "coinbase has too many outputs: got %d where the limit is %d",
          tx.Outputs.size(), maxOutputs);
    }
    for (size_t i = 0; i < tx.Outputs.size(); ++i) {
      // Only the script bytes are measured, not the version. The limit is held in eight bits, so
      // it cannot exceed 255.
      if (tx.Outputs[i].ScriptPublicKey.Script.size() > coinbasePayloadScriptPublicKeyMaxLength_) {
        return ruleerrors::ErrCoinbaseTooLongScriptPublicKey().Wrapf(
            SourceLocation::current(), "coinbase output %d has a too long script public key", i);
      }
    }
    return Ok();
  }

  Result<void> checkGasInBuiltInOrNativeTransactions(const DomainTransaction& tx) const {
    if (subnetworks::IsBuiltInOrNative(tx.SubnetworkID) && tx.Gas > 0) {
      return ruleerrors::ErrInvalidGas().Wrap(
          "transaction in the native or registry subnetworks has gas > 0 ");
    }
    return Ok();
  }

  Result<void> checkSubnetworkRegistryTransaction(const DomainTransaction& tx) const {
    // The payload must be exactly 8 bytes long; only its length is judged here, not its content.
    if (tx.SubnetworkID == subnetworks::SubnetworkIDRegistry && tx.Payload.size() != 8) {
      return ruleerrors::ErrSubnetworkRegistry().Wrap(
          "validation failed: subnetwork registry tx has an invalid payload");
    }
    return Ok();
  }

  Result<void> checkNativeTransactionPayload(const DomainTransaction& tx) const {
    if (tx.SubnetworkID == subnetworks::SubnetworkIDNative && !tx.Payload.empty()) {
      return ruleerrors::ErrInvalidPayload().Wrap(
          "transaction in the native subnetwork includes a payload");
    }
    return Ok();
  }

  Result<void> checkTransactionSubnetwork(const DomainTransaction& tx) const {
    // With the flag off, registry transactions are refused as well, although the registry is one
    // of the subnetworks the gas rule treats as built in.
    if (!enableNonNativeSubnetworks_ && tx.SubnetworkID != subnetworks::SubnetworkIDNative &&
        tx.SubnetworkID != subnetworks::SubnetworkIDCoinbase) {
      return ruleerrors::ErrSubnetworksDisabled().Wrap(
          "transaction has non native or coinbase subnetwork ID");
    }
    return Ok();
  }

  // In context.

  Result<void> checkTransactionCoinbaseMaturity(const DomainTransaction& tx,
                                                std::uint64_t povDAAScore) const {
    missingOutpoints missing;
    for (const auto& in : tx.Inputs) {
      if (!in.UTXOEntry) {
        missing.Add(in.PreviousOutpoint);
        // The loop goes on, so that the error names all missing outpoints. An immature input found
        // on the way returns at once and takes precedence over them.
        continue;
      }
      if (!in.UTXOEntry->IsCoinbase()) continue;
      // povDAAScore < entry score + maturity, written so that it cannot wrap.
      const std::uint64_t entryDAAScore = in.UTXOEntry->BlockDAAScore();
      // The first half guards the subtraction against an entry score above the block's. With a
      // maturity of 100, an entry from score 50 is refused at 149, where the difference is 99, and
      // accepted at 150.
      if (entryDAAScore > povDAAScore || povDAAScore - entryDAAScore < blockCoinbaseMaturity_) {
        return ruleerrors::ErrImmatureSpend().Wrapf(
            SourceLocation::current(),
            "tried to spend coinbase transaction output %s from DAA score %d to DAA score %d "
            "before required maturity of %d",
            in.PreviousOutpoint.String(), entryDAAScore, povDAAScore, blockCoinbaseMaturity_);
      }
    }
    return missing.Check();
  }

  // The total input amount.
  Result<std::uint64_t> checkTransactionInputAmounts(const DomainTransaction& tx) const {
    missingOutpoints missing;
    std::uint64_t totalIn = 0;
    for (const auto& in : tx.Inputs) {
      if (!in.UTXOEntry) {
        missing.Add(in.PreviousOutpoint);
        continue;
      }
      // The running total is passed in and comes back increased, so the cap is tested after each
      // entry and the loop stops at the first input that exceeds it.
      QEL_ASSIGN_OR_RETURN(totalIn, checkEntryAmounts(*in.UTXOEntry, totalIn));
    }
    QEL_RETURN_IF_ERROR(missing.Check());
    return totalIn;
  }

  Result<std::uint64_t> checkEntryAmounts(const model::externalapi::UTXOEntry& entry,
                                          std::uint64_t totalInBefore) const {
    const std::uint64_t totalIn = saturatingAdd(totalInBefore, entry.Amount());
    if (totalIn > MaxAmount) {
      return ruleerrors::ErrBadTxOutValue().Wrapf(
          SourceLocation::current(),
          "total value of all transaction inputs is %d which is higher than max allowed value of "
          "%d",
          totalIn, MaxAmount);
    }
    return totalIn;
  }

  // The total output amount.
  Result<std::uint64_t> checkTransactionOutputAmounts(const DomainTransaction& tx,
                                                      std::uint64_t totalIn) const {
    std::uint64_t totalOut = 0;
    // Two outputs of 2^63 would wrap to 0 and seem to cost nothing; here the total sticks at the
    // maximum and the comparison below refuses it.
    for (const auto& out : tx.Outputs) totalOut = saturatingAdd(totalOut, out.Value);
    // A transaction without inputs has a totalIn of 0, so it fails here as soon as it pays out
    // anything. A coinbase is no exception.
    if (totalIn < totalOut) {
      return ruleerrors::ErrSpendTooHigh().Wrapf(
          SourceLocation::current(),
          "total value of all transaction inputs for the transaction is %d which is less than the "
          "amount spent of %d",
          totalIn, totalOut);
    }
    return totalOut;
  }

  // The highest DAA score at which the transaction is still locked, -1 when
  // no input is locked. The arithmetic wraps in 64 bits and is then read as
  // signed, as every node computes it.
  Result<std::int64_t> calcTxSequenceLockFromReferencedUTXOEntries(
      const DomainTransaction& tx) const {
    std::int64_t lockDAAScore = -1;
    if (tx.SubnetworkID == subnetworks::SubnetworkIDCoinbase) return lockDAAScore;
    missingOutpoints missing;
    for (const auto& in : tx.Inputs) {
      if (!in.UTXOEntry) {
        missing.Add(in.PreviousOutpoint);
        continue;
      }
      // An input with the disable bit set adds no lock, whatever its other bits say.
      if ((in.Sequence & SequenceLockTimeDisabled) != 0) continue;
      const std::uint64_t relativeLock = in.Sequence & SequenceLockTimeMask;
      // The subtraction makes this the last locked score, not the first free one: an entry at
      // score 100 with a relative lock of 10 gives 109. Score 0 with lock 0 wraps to the largest
      // unsigned value, which reads as -1, the same as no lock.
      const auto candidate =
          static_cast<std::int64_t>(in.UTXOEntry->BlockDAAScore() + relativeLock - 1);
      // The strictest input decides for the whole transaction.
      lockDAAScore = std::max(lockDAAScore, candidate);
    }
    QEL_RETURN_IF_ERROR(missing.Check());
    return lockDAAScore;
  }

  Result<void> checkTransactionSequenceLock(const DomainTransaction& tx,
                                            std::uint64_t povDAAScore) const {
    QEL_ASSIGN_OR_RETURN(const std::int64_t lockDAAScore,
                         calcTxSequenceLockFromReferencedUTXOEntries(tx));
    // The block's score must be strictly greater: a lock of 109 holds at 109 and is met at 110.
    // The value -1 is below even score 0, so an unlocked transaction passes.
    if (lockDAAScore < static_cast<std::int64_t>(povDAAScore)) return Ok();
    return ruleerrors::ErrUnfinalizedTx().Wrap(
        "block contains transaction whose input sequence locks are not met");
  }

  Result<void> validateTransactionSigOpCounts(const DomainTransaction& tx) const {
    missingOutpoints missing;
    for (size_t i = 0; i < tx.Inputs.size(); ++i) {
      const auto& in = tx.Inputs[i];
      if (!in.UTXOEntry) {
        missing.Add(in.PreviousOutpoint);
        continue;
      }
      const auto& spk = in.UTXOEntry->ScriptPublicKey();
      // For a pay-to-script-hash output the operations that count are in the redeem script, which
      // the signature script carries, so both scripts are handed over.
      const int sigOpCount =
          txscript::GetPreciseSigOpCount(in.SignatureScript, spk, txscript::IsPayToScriptHash(spk));
      // The declared count must match exactly: declaring too many is refused just like declaring
      // too few.
      if (sigOpCount != int{in.SigOpCount}) {
        return ruleerrors::ErrWrongSigOpCount().Wrapf(
            SourceLocation::current(),
            "input %d specifies SigOpCount %d while actual SigOpCount is %d", i, int{in.SigOpCount},
            sigOpCount);
      }
    }
    return missing.Check();
  }

  Result<void> validateTransactionScripts(const DomainTransaction& tx) const {
    // The sub-hashes every input's signature hash shares, computed once for
    // the whole transaction.
    utils::consensushashing::SighashReusedValues sighashReusedValues;
    missingOutpoints missing;
    for (size_t i = 0; i < tx.Inputs.size(); ++i) {
      const auto& in = tx.Inputs[i];
      if (!in.UTXOEntry) {
        missing.Add(in.PreviousOutpoint);
        continue;
      }
      const auto& spk = in.UTXOEntry->ScriptPublicKey();
      auto engine = txscript::NewEngine(spk, tx, static_cast<int>(i), txscript::ScriptNoFlags,
                                        sigCache_.get(), sigCacheECDSA_.get(), sighashReusedValues);
      // A script that cannot be turned into an engine is reported as malformed, while one that
      // starts but fails in Execute gets the validation error below. The first failing input ends
      // the loop.
      if (!engine.has_value()) {
        return ruleerrors::ErrScriptMalformed().Wrapf(
            SourceLocation::current(),
            "failed to parse input %d which references output %s - %s (input script bytes %s, "
            "prev output script bytes %s)",
            i, in.PreviousOutpoint.String(), engine.error().Message(),
            util::hex::Encode(in.SignatureScript), scriptPublicKeyHex(spk));
      }
      auto executed = (*engine)->Execute();
      if (!executed.has_value()) {
        return ruleerrors::ErrScriptValidation().Wrapf(
            SourceLocation::current(),
            "failed to validate input %d which references output %s - %s (input script bytes %s, "
            "prev output script bytes %s)",
            i, in.PreviousOutpoint.String(), executed.error().Message(),
            util::hex::Encode(in.SignatureScript), scriptPublicKeyHex(spk));
      }
    }
    return missing.Check();
  }

  const std::uint64_t blockCoinbaseMaturity_;
  const bool enableNonNativeSubnetworks_;
  const std::uint64_t maxCoinbasePayloadLength_;
  const model::externalapi::KType ghostdagK_;
  const std::uint8_t coinbasePayloadScriptPublicKeyMaxLength_;
  const std::shared_ptr<model::DBReader> databaseContext_;
  const std::shared_ptr<model::DAABlocksStore> daaBlocksStore_;
  // The consensus's caches, shared by the pool's threads.
  const std::shared_ptr<txscript::SigCache> sigCache_;
  const std::shared_ptr<txscript::SigCacheECDSA> sigCacheECDSA_;
  const util::txmass::Calculator txMassCalculator_;
  // Null: every check runs on the caller.
  const std::shared_ptr<util::sync::WorkerPool> scriptCheckPool_;
};

}  // namespace

// True when the transaction may be included at the given score and time. Lock times below the
// threshold are compared with the DAA score, the others with the block time.
bool IsFinalizedTransaction(const DomainTransaction& tx, std::uint64_t blockDAAScore,
                            std::int64_t blockTime) {
  if (tx.LockTime == 0) return true;
  // A lock time from the threshold upwards is a time, compared with the
  // block time read as unsigned.
  const std::uint64_t blockTimeOrDAAScore =
      tx.LockTime < LockTimeThreshold ? blockDAAScore : static_cast<std::uint64_t>(blockTime);
  // The comparison is strict: a lock time of 100 has not passed at score 100, but has at 101.
  if (tx.LockTime < blockTimeOrDAAScore) return true;
  // A lock time that has not passed still counts as final when no input
  // opts into it.
  return std::all_of(tx.Inputs.begin(), tx.Inputs.end(),
                     [](const auto& in) { return in.Sequence == MaxTxInSequenceNum; });
}

// The database, store and caches must not be null, or construction is fatal. A null pool is
// allowed and makes batches run on the calling thread.
std::unique_ptr<model::TransactionValidator> New(
    const Config& config, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<txscript::SigCache> sigCache,
    std::shared_ptr<txscript::SigCacheECDSA> sigCacheECDSA,
    util::txmass::Calculator txMassCalculator,
    std::shared_ptr<util::sync::WorkerPool> scriptCheckPool) {
  return std::make_unique<transactionValidator>(
      config, std::move(databaseContext), std::move(daaBlocksStore), std::move(sigCache),
      std::move(sigCacheECDSA), txMassCalculator, std::move(scriptCheckPool));
}

}  // namespace domain::consensus::processes::transactionvalidator
