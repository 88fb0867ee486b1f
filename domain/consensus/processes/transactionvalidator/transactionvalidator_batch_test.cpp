// Several transactions checked at once, on one thread or many, against the
// same transactions checked one by one in order: the same outcome, the same
// first error, the same fees left behind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/processes/transactionvalidator/transactionvalidator_test_fixture.h"

namespace domain::consensus::processes::transactionvalidator {
namespace {

using namespace testhelpers;  // NOLINT: the shared test helpers
namespace hashing = utils::consensushashing;
using txscript::testutil::NewTestKey;
using txscript::testutil::testKey;

// Written to every transaction before validation, so the fee comparison at the end also covers
// transactions that the validator has to leave alone.
constexpr std::uint64_t kUntouchedFee = 7;

const testKey& schnorrKey() {
  static const testKey k = NewTestKey(0x31);
  return k;
}
const testKey& ecdsaKey() {
  static const testKey k = NewTestKey(0x32);
  return k;
}
// Signs the inputs marked badSignature. Neither script built by payTo holds this key, so the
// signature is formed like the others but does not verify.
const testKey& otherKey() {
  static const testKey k = NewTestKey(0x33);
  return k;
}

// Builds a pay-to-public-key script of version 0. The key encoding and the opcode have to change
// together, since each opcode goes with its own form of public key.
ext::ScriptPublicKey payTo(bool schnorr) {
  const testKey& k = schnorr ? schnorrKey() : ecdsaKey();
  return {txscript::NewScriptBuilder()
              .AddData(schnorr ? k.schnorrPubKey : k.ecdsaPubKey)
              .AddOp(schnorr ? txscript::OpCheckSig : txscript::OpCheckSigECDSA)
              .Script()
              .value(),
          0};
}

// What goes wrong with one transaction of the batch.
enum class fault { none, badSignature, missingEntry, immatureCoinbase, wrongSigOpCount };

// batchOf clamps the input to the last index. No transaction has more than four inputs, so 9 picks
// the last one: transaction 17 has 1 + 17 % 4 = 2 inputs, and 9 becomes input 1.
struct faultAt {
  std::size_t tx;
  std::size_t input;  // the last input when past the end
  fault what;
};

// `count` transactions of one to four inputs, Schnorr and ECDSA mixed, all
// signed, with the given faults.
std::vector<DomainTransaction> batchOf(std::size_t count, const std::vector<faultAt>& faults) {
  std::vector<DomainTransaction> txs;
  for (std::size_t t = 0; t < count; ++t) {
    DomainTransaction tx;
    const std::size_t inputs = 1 + t % 4;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < inputs; ++i) {
      // The signing loop below repeats this expression and must stay in step with it, or an input
      // would be signed with the wrong scheme for its script.
      const bool schnorr = (t + i) % 3 != 0;
      ext::DomainTransactionInput in;
      in.PreviousOutpoint =
          outpoint(static_cast<std::uint8_t>(t + 1), static_cast<std::uint32_t>(i));
      in.SigOpCount = 1;
      const std::uint64_t amount = 10'000 + 100 * t + i;
      total += amount;
      in.UTXOEntry = utils::utxo::NewUTXOEntry(amount, payTo(schnorr), false, 10);
      tx.Inputs.push_back(in);
    }
    // Leaves a fee of t + 1. Transaction 2 has inputs of 10200, 10201 and 10202, together 30603,
    // and an output of 30600, so its fee is 3.
    tx.Outputs = outputsOf({total - 1 - t});
    tx.Fee = kUntouchedFee;
    // These changes go in before signing, so the signatures are made over the transaction as the
    // validator will see it.
    for (const auto& f : faults) {
      if (f.tx != t) continue;
      auto& in = tx.Inputs[std::min(f.input, inputs - 1)];
      if (f.what == fault::wrongSigOpCount) in.SigOpCount = 2;
      if (f.what == fault::immatureCoinbase) {
        in.UTXOEntry = utils::utxo::NewUTXOEntry(in.UTXOEntry->Amount(),
                                                 in.UTXOEntry->ScriptPublicKey(), true, 4000);
      }
    }
    // The hash parts kept here belong to one transaction, so each transaction starts afresh and
    // its inputs share the result.
    hashing::SighashReusedValues reused;
    for (std::size_t i = 0; i < inputs; ++i) {
      const bool schnorr = (t + i) % 3 != 0;
      bool bad = false;
      for (const auto& f : faults) {
        bad |= f.tx == t && std::min(f.input, inputs - 1) == i && f.what == fault::badSignature;
      }
      const testKey& signer = bad ? otherKey() : (schnorr ? schnorrKey() : ecdsaKey());
      const int idx = static_cast<int>(i);
      auto sig =
          schnorr
              ? txscript::testutil::SignSchnorr(signer, hashing::CalculateSignatureHashSchnorr(
                                                            tx, idx, hashing::SigHashAll, reused)
                                                            .value())
              : txscript::testutil::SignECDSA(signer, hashing::CalculateSignatureHashECDSA(
                                                          tx, idx, hashing::SigHashAll, reused)
                                                          .value());
      // The hash type byte goes after the signature in the same push, and has to name the type the
      // hash was calculated with.
      sig.push_back(hashing::SigHashAll);
      tx.Inputs[i].SignatureScript = txscript::NewScriptBuilder().AddData(sig).Script().value();
    }
    // An entry taken away after signing, which needs it.
    for (const auto& f : faults) {
      if (f.tx == t && f.what == fault::missingEntry) {
        tx.Inputs[std::min(f.input, inputs - 1)].UTXOEntry = nullptr;
      }
    }
    txs.push_back(std::move(tx));
  }
  return txs;
}

// Validation writes fees into the transactions, so each run gets its own copies and the original
// batch keeps its starting fees.
std::vector<DomainTransaction> clones(const std::vector<DomainTransaction>& txs) {
  std::vector<DomainTransaction> out;
  for (const auto& tx : txs) out.push_back(tx.Clone());
  return out;
}

// The pointers lead into the vector's own elements, so it must outlive them and must not grow or
// shrink while they are in use.
std::vector<DomainTransaction*> pointers(std::vector<DomainTransaction>& txs) {
  std::vector<DomainTransaction*> out;
  for (auto& tx : txs) out.push_back(&tx);
  return out;
}

class TransactionValidatorBatchTest : public TransactionValidatorTest {
 protected:
  // Each call makes new signature caches, so no validator profits from checks another has done.
  // The DAA score store is the fixture's and is shared.
  std::unique_ptr<model::TransactionValidator> withPool(std::size_t threads) {
    return New(testConfig(), db_, daaStore_, txscript::NewSigCache(10'000),
               txscript::NewSigCacheECDSA(10'000), util::txmass::NewCalculator(1, 10, 1000),
               std::make_shared<util::sync::WorkerPool>(threads));
  }
};

TEST_F(TransactionValidatorBatchTest, AnyPoolSizeGivesTheInOrderOutcome) {
  const DomainHash pov = H(0xD0), unknownPov = H(0xD1);
  stageDAAScore(pov, 5000);
  struct testCase {
    std::string name;
    std::size_t count;
    std::vector<faultAt> faults;
    DomainHash pov;
    // The number of transactions before the first failing one, or the whole count when none fails.
    // With bad signatures in 22 and 17 it is 17, whichever check finishes first.
    std::size_t wantValidated;
  };
  const std::vector<testCase> cases = {
      {"all valid", 24, {}, pov, 24},
      {"nothing to check", 0, {}, pov, 0},
      {"one transaction", 1, {{0, 9, fault::badSignature}}, pov, 0},
      {"late input of the last transaction", 24, {{23, 9, fault::badSignature}}, pov, 23},
      {"two late failures: the earlier transaction's",
       24,
       {{22, 9, fault::badSignature}, {17, 9, fault::badSignature}},
       pov,
       17},
      {"an earlier cheap failure before a later bad signature",
       24,
       {{20, 0, fault::badSignature}, {9, 9, fault::wrongSigOpCount}},
       pov,
       9},
      {"a bad signature before a later missing entry",
       24,
       {{5, 9, fault::missingEntry}, {3, 9, fault::badSignature}},
       pov,
       3},
      {"an immature coinbase first",
       24,
       {{2, 0, fault::immatureCoinbase}, {1, 9, fault::badSignature}},
       pov,
       1},
      {"the first transaction fails", 24, {{0, 0, fault::badSignature}}, pov, 0},
      {"an unknown point of view", 24, {}, unknownPov, 0},
  };
  for (const auto& c : cases) {
    const auto original = batchOf(c.count, c.faults);
    // The reference: one by one, stopping at the first failure.
    auto reference = clones(original);
    // Stays empty when all transactions pass. After a failure the loop stops, so later reference
    // transactions keep the starting fee.
    std::optional<std::string> referenceError;
    {
      auto serial = withPool(1);
      StagingArea area;
      for (auto& tx : reference) {
        auto r = serial->ValidateTransactionInContextAndPopulateFee(area, tx, c.pov);
        if (!r.has_value()) {
          referenceError = r.error().Message();
          break;
        }
      }
    }
    for (std::size_t threads : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      // Twice: cold caches, then warm ones.
      auto validator = withPool(threads);
      for (int round = 0; round < 2; ++round) {
        auto batch = clones(original);
        auto ptrs = pointers(batch);
        StagingArea area;
        // No case expects this number, so the call has to set the count itself, even for an empty
        // batch or on an error.
        std::size_t validated = 999;
        auto r =
            validator->ValidateTransactionsInContextAndPopulateFee(area, ptrs, c.pov, validated);
        ASSERT_EQ(r.has_value(), !referenceError.has_value());
        if (referenceError) {
          EXPECT_EQ(r.error().Message(), *referenceError);
        }
        EXPECT_EQ(validated, c.wantValidated);
        // Covers the whole batch, including transactions after the failure: a fee worked out ahead
        // of time on another thread must not remain on one that the serial run never reached.
        for (std::size_t t = 0; t < batch.size(); ++t) {
          EXPECT_EQ(batch[t].Fee, reference[t].Fee) << "transaction " << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace domain::consensus::processes::transactionvalidator
