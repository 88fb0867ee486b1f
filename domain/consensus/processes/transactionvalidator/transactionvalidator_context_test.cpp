// The transaction rules in context, as one table of cases in check order,
// and real Schnorr and ECDSA spends through the signature caches.

#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/processes/transactionvalidator/transactionvalidator_test_fixture.h"

namespace domain::consensus::processes::transactionvalidator {
namespace {

using namespace testhelpers;  // NOLINT: the shared test helpers
namespace ext = model::externalapi;
namespace rules = domain::consensus::ruleerrors;
namespace subnetworks = utils::subnetworks;
namespace txscript = utils::txscript;
using ext::DomainTransaction;
using model::DomainHash;
using model::StagingArea;

// ---------------------------------------------------------------------------
// In context.

struct inputSpec {
  std::optional<std::uint64_t> amount;  // absent: no UTXO entry
  bool isCoinbase = false;
  std::uint64_t daaScore = 0;
  // The default has bit 63 set, so an input has no relative lock unless a case asks for one.
  std::uint64_t sequence = MaxTxInSequenceNum;
  ext::ScriptPublicKey spk = kTrueScript;
  std::vector<std::uint8_t> signatureScript = {};
  // Has to equal the count the validator finds in the scripts. It is 0 for the default script and
  // 1 for the single-signature spends below.
  std::uint8_t sigOpCount = 0;
};

// Input i spends outpoint(0x10, i), the same outpoint that op(i) prints, so expected messages can
// name an input by its index. The transaction is not signed here; tests that need signatures fill
// them in afterwards.
DomainTransaction contextTx(const std::vector<inputSpec>& inputs,
                            std::vector<std::uint64_t> outputs) {
  DomainTransaction tx;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& s = inputs[i];
    ext::DomainTransactionInput in;
    in.PreviousOutpoint = outpoint(0x10, static_cast<std::uint32_t>(i));
    in.Sequence = s.sequence;
    in.SignatureScript = s.signatureScript;
    in.SigOpCount = s.sigOpCount;
    // Without an amount the entry pointer stays null, which is how the validator sees a missing
    // output.
    if (s.amount)
      in.UTXOEntry = utils::utxo::NewUTXOEntry(*s.amount, s.spk, s.isCoinbase, s.daaScore);
    tx.Inputs.push_back(in);
  }
  tx.Outputs = outputsOf(std::move(outputs));
  return tx;
}

std::string op(std::uint32_t index) { return outpoint(0x10, index).String(); }

// Each row runs one transaction against a point of view and checks both the result and the fee.
// The fee shows how far validation got: a row that fails before the fee is set leaves 0, while one
// that fails on locks, sig-op counts or scripts leaves inputs minus outputs.
TEST_F(TransactionValidatorTest, InContextChecksInOrderAndSetsTheFee) {
  constexpr std::uint64_t kMax = MaxAmount;
  const DomainHash pov1099 = H(0xA1), pov1100 = H(0xA2), pov1009 = H(0xA3), pov1010 = H(0xA4),
                   pov0 = H(0xA5), pov1000 = H(0xA6), pov999 = H(0xA7);
  // Each name carries the DAA score staged for it, so the limits in the table can be read from the
  // rows.
  stageDAAScore(pov1099, 1099);
  stageDAAScore(pov1100, 1100);
  stageDAAScore(pov1009, 1009);
  stageDAAScore(pov1010, 1010);
  stageDAAScore(pov0, 0);
  stageDAAScore(pov1000, 1000);
  stageDAAScore(pov999, 999);
  // Shared by three rows that place the immature coinbase at input 1. A missing entry before or
  // after it does not change the error, because missing entries are reported only once the inputs
  // have been gone through.
  const std::string immature1000to1099 =
      "tried to spend coinbase transaction output " + op(1) +
      " from DAA score 1000 to DAA score 1099 before required maturity of 100: ErrImmatureSpend";
  // The message names no input, as the lock is judged for the transaction as a whole.
  const std::string sequenceLocked =
      "block contains transaction whose input sequence locks are not met: ErrUnfinalizedTx";

  struct testCase {
    std::string name;
    std::vector<inputSpec> inputs;
    std::vector<std::uint64_t> outputs;
    DomainHash pov;
    expected want;
    // For the three inputs of 10 with an output of 3 this is 27, even though the sequence lock
    // then fails. The row that spends 16 out of 15 expects 0, since no fee can be set there.
    std::optional<std::uint64_t> fee;  // the fee left on the transaction
  };
  // A coinbase entry at score 1000 with maturity 100 opens at 1100 and is still shut at 1099. A
  // relative lock gives entry score + sequence - 1 and is met when that is below the point of
  // view's score: 1000 + 10 - 1 = 1009 fails at 1009 and passes at 1010. Sequences 1, 10 and 2
  // give 1000, 1009 and 1001, and the highest counts. The result must be signed, as score 0 with
  // sequence 0 gives -1. An entry at 2000 seen from 1100 must count as immature, so an unsigned
  // difference must not wrap round.
  const std::vector<testCase> cases = {
      {"coinbase output spent at maturity",
       {{.amount = 10, .isCoinbase = true, .daaScore = 1000}},
       {4},
       pov1100,
       ok(),
       6},
      {"coinbase output spent one short of maturity",
       {{.amount = 10}, {.amount = 10, .isCoinbase = true, .daaScore = 1000}},
       {4},
       pov1099,
       fails(rules::ErrImmatureSpend(), immature1000to1099),
       0},
      {"missing entry before an immature spend",
       {{}, {.amount = 10, .isCoinbase = true, .daaScore = 1000}},
       {4},
       pov1099,
       fails(rules::ErrImmatureSpend(), immature1000to1099),
       0},
      {"immature spend before a missing entry",
       {{.amount = 10}, {.amount = 10, .isCoinbase = true, .daaScore = 1000}, {}},
       {4},
       pov1099,
       fails(rules::ErrImmatureSpend(), immature1000to1099),
       0},
      {"entry from a later block than the point of view",
       {{.amount = 10}, {.amount = 10, .isCoinbase = true, .daaScore = 2000}},
       {4},
       pov1100,
       fails(rules::ErrImmatureSpend(),
             "tried to spend coinbase transaction output " + op(1) +
                 " from DAA score 2000 to DAA score 1100 before required maturity of 100: "
                 "ErrImmatureSpend"),
       0},
      {"input total above the maximum",
       {{.amount = kMax}, {.amount = 1}},
       {4},
       pov1100,
       fails(rules::ErrBadTxOutValue(),
             "total value of all transaction inputs is 100000000000000001 which is higher than "
             "max allowed value of 100000000000000000: ErrBadTxOutValue"),
       0},
      {"input total of exactly the maximum",
       {{.amount = kMax - 1}, {.amount = 1}},
       {kMax},
       pov1100,
       ok(),
       0},
      {"spending more than the inputs",
       {{.amount = 10}, {.amount = 5}},
       {10, 6},
       pov1100,
       fails(rules::ErrSpendTooHigh(),
             "total value of all transaction inputs for the transaction is 15 which is less than "
             "the amount spent of 16: ErrSpendTooHigh"),
       0},
      {"equal totals pay no fee", {{.amount = 10}, {.amount = 5}}, {10, 5}, pov1100, ok(), 0},
      {"relative lock of 10 opens at entry score + 10",
       {{.amount = 10, .daaScore = 1000, .sequence = 10}},
       {3},
       pov1010,
       ok(),
       7},
      {"relative lock of 10 is shut one before",
       {{.amount = 10, .daaScore = 1000, .sequence = 10}},
       {3},
       pov1009,
       fails(rules::ErrUnfinalizedTx(), sequenceLocked),
       7},
      {"the highest lock of all inputs decides",
       {{.amount = 10, .daaScore = 1000, .sequence = 1},
        {.amount = 10, .daaScore = 1000, .sequence = 10},
        {.amount = 10, .daaScore = 1000, .sequence = 2}},
       {3},
       pov1009,
       fails(rules::ErrUnfinalizedTx(), sequenceLocked),
       27},
      {"sequence 0 locks until the entry's own score",
       {{.amount = 10, .daaScore = 1000, .sequence = 0}},
       {3},
       pov1000,
       ok(),
       7},
      {"sequence 0 is shut below the entry's score",
       {{.amount = 10, .daaScore = 1000, .sequence = 0}},
       {3},
       pov999,
       fails(rules::ErrUnfinalizedTx(), sequenceLocked),
       7},
      {"bit 63 disables the lock whatever the low bits",
       {{.amount = 10, .daaScore = 1000, .sequence = SequenceLockTimeDisabled | 0xFFFFFFFFu}},
       {3},
       pov0,
       ok(),
       7},
      {"an entry score 0 with sequence 0 gives -1, met even at score 0",
       {{.amount = 10, .daaScore = 0, .sequence = 0}},
       {3},
       pov0,
       ok(),
       7},
      {"a declared sig-op count that differs",
       {{.amount = 10, .sigOpCount = 1}},
       {3},
       pov1100,
       fails(rules::ErrWrongSigOpCount(),
             "input 0 specifies SigOpCount 1 while actual SigOpCount is 0: ErrWrongSigOpCount"),
       7},
      {"a script public key that does not parse",
       {{.amount = 10}, {.amount = 10, .spk = {{txscript::OpPushData1}, 0}}},
       {3},
       pov1100,
       fails(rules::ErrScriptMalformed(),
             "failed to parse input 1 which references output " + op(1) + " - ",
             " (input script bytes , prev output script bytes 00004c): ErrScriptMalformed"),
       17},
      {"a script that leaves false",
       {{.amount = 10}, {.amount = 10, .spk = {{txscript::OpFalse}, 0}}},
       {3},
       pov1100,
       fails(rules::ErrScriptValidation(),
             "failed to validate input 1 which references output " + op(1) + " - ",
             " (input script bytes , prev output script bytes 000000): ErrScriptValidation"),
       17},
  };
  // Transaction and staging area are new for each row, so no fee or staged score carries over to
  // the next.
  for (const auto& c : cases) {
    DomainTransaction tx = contextTx(c.inputs, c.outputs);
    StagingArea area;
    expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, c.pov), c.want,
                 c.name);
    if (c.fee) {
      EXPECT_EQ(tx.Fee, *c.fee) << c.name;
    }
  }
}

// Missing entries are collected over all inputs and reported once, with
// their outpoints, as the missing-outputs rule error.
TEST_F(TransactionValidatorTest, InContextReportsEveryMissingEntryAtOnce) {
  stageDAAScore(H(0xA2), 1100);
  // Inputs 0 and 2 have no entry while input 1 has one, so a check that stopped at the first gap
  // would report too little.
  DomainTransaction tx = contextTx({{}, {.amount = 10}, {}}, {4});
  StagingArea area;
  auto r = validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xA2));
  ASSERT_FALSE(r.has_value());
  // The error must be found both as its own type, which carries the outpoints, and as a general
  // rule error, which tells callers that the transaction broke a rule.
  const auto* missing = r.error().As<rules::ErrMissingTxOut>();
  ASSERT_NE(missing, nullptr) << r.error().Message();
  EXPECT_NE(r.error().As<rules::RuleError>(), nullptr);
  // The outpoints are compared in input order, and the message below prints them in that same
  // order.
  EXPECT_EQ(missing->MissingOutpoints,
            (std::vector<ext::DomainOutpoint>{outpoint(0x10, 0), outpoint(0x10, 2)}));
  EXPECT_EQ(r.error().Message(),
            "ErrMissingTxOut: missing the following outpoint: [" + op(0) + " " + op(2) + "]");
  // Without all the entries there is no input total, so the fee keeps its initial 0.
  EXPECT_EQ(tx.Fee, 0u);
}

TEST_F(TransactionValidatorTest, InContextStoreErrorsPassUnchanged) {
  DomainTransaction tx = contextTx({{.amount = 10}}, {3});
  StagingArea area;
  // No DAA score is staged for this point of view. The lookup error has to come back as it is and
  // not as a rule error, so a caller can tell a failed read from an invalid transaction.
  auto r = validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xEE));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(database::IsNotFoundError(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().As<rules::RuleError>(), nullptr);
  // This path goes without UTXO entries but still needs the DAA score of the point of view, so it
  // meets the same lookup error.
  auto r2 = validator_->ValidateTransactionInContextIgnoringUTXO(area, tx, H(0xEE), 0);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(database::IsNotFoundError(r2.error())) << r2.error().Message();
}

TEST_F(TransactionValidatorTest, InContextReadsStagedDAAScores) {
  StagingArea area;
  // The score is staged only in the area handed to the call, so the validator has to read through
  // that area to find it. At 1100 the coinbase entry from 1000 has just reached its maturity of
  // 100.
  daaStore_->StageDAAScore(area, H(0xB0), 1100);
  DomainTransaction tx = contextTx({{.amount = 10, .isCoinbase = true, .daaScore = 1000}}, {3});
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xB0)), ok(),
               "staged point of view");
}

// The coinbase subnetwork holds no sequence locks: its inputs are not
// visited for them.
TEST_F(TransactionValidatorTest, CoinbaseSubnetworkHasNoSequenceLock) {
  stageDAAScore(H(0xA3), 1009);
  // The lock is 1000 + 10 - 1 = 1009, which is not below the point of view's 1009, so a native
  // transaction fails.
  DomainTransaction tx = contextTx({{.amount = 10, .daaScore = 1000, .sequence = 10}}, {3});
  StagingArea area;
  // Copied before the subnetwork is changed, so the two transactions differ in nothing else and
  // the different results come from the subnetwork alone.
  auto native = tx.Clone();
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, native, H(0xA3)),
               fails(rules::ErrUnfinalizedTx(),
                     "block contains transaction whose input sequence locks are not met: "
                     "ErrUnfinalizedTx"),
               "native");
  tx.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xA3)), ok(),
               "coinbase subnetwork");
}

// A pay-to-public-key Schnorr spend, two inputs and two outputs, signed for
// real; the signature caches see each signature once.
TEST_F(TransactionValidatorTest, SchnorrSpendVerifiesAndFillsTheCache) {
  stageDAAScore(H(0xC0), 5000);
  const auto key = txscript::testutil::NewTestKey(0x21);
  const ext::ScriptPublicKey spk{txscript::NewScriptBuilder()
                                     .AddData(key.schnorrPubKey)
                                     .AddOp(txscript::OpCheckSig)
                                     .Script()
                                     .value(),
                                 0};
  // The inputs total 120000 and the outputs 119000, which leaves the fee of 1000 checked below.
  // Each input declares one signature operation to match the one in its script.
  DomainTransaction tx = contextTx({{.amount = 50'000, .spk = spk, .sigOpCount = 1},
                                    {.amount = 70'000, .spk = spk, .sigOpCount = 1}},
                                   {60'000, 59'000});
  // The hash does not cover signature scripts, so filling in input 0 leaves the hash of input 1 as
  // it was. The ASSERT needs a function returning void, and on failure it leaves only this lambda,
  // not the test.
  auto sign = [&](DomainTransaction& t) {
    // Both inputs share these hash parts, which hold for one transaction in one state. A new
    // object for each call keeps them from being used after a change.
    utils::consensushashing::SighashReusedValues reused;
    for (int i = 0; i < 2; ++i) {
      auto hash = utils::consensushashing::CalculateSignatureHashSchnorr(
          t, i, utils::consensushashing::SigHashAll, reused);
      ASSERT_TRUE(hash.has_value());
      auto sig = txscript::testutil::SignSchnorr(key, *hash);
      sig.push_back(utils::consensushashing::SigHashAll);
      t.Inputs[static_cast<size_t>(i)].SignatureScript =
          txscript::NewScriptBuilder().AddData(sig).Script().value();
    }
  };
  sign(tx);
  StagingArea area;
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xC0)), ok(),
               "signed");
  EXPECT_EQ(tx.Fee, 1'000u);
  // Both inputs use the same key, but each has its own signature hash, so the cache gains one
  // entry per input.
  EXPECT_EQ(sigCache_->Len(), 2u);
  // Warm caches give the same answer.
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xC0)), ok(),
               "signed, cached");
  // A count still at 2 shows that the second run added no entries for signatures already stored.
  EXPECT_EQ(sigCache_->Len(), 2u);

  // An output changed after signing breaks the first signature, and the fee
  // is already set.
  DomainTransaction tampered = tx.Clone();
  // The clone may carry an ID worked out before the output was changed, so it is cleared.
  tampered.ID.Clear();
  // Reset so that the fee checked at the end can only come from this call and not from the clone.
  tampered.Fee = 0;
  // The outputs now total 118000, so the fee becomes 120000 - 118000 = 2000. The amounts still
  // balance, which lets validation get as far as the signatures.
  tampered.Outputs[1].Value = 58'000;
  auto r = validator_->ValidateTransactionInContextAndPopulateFee(area, tampered, H(0xC0));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(rules::ErrScriptValidation())) << r.error().Message();
  // Looking for the text at position 0 only makes this a prefix test, which leaves the script
  // engine's own wording open. SigHashAll covers all outputs, so both signatures are broken, and
  // the error has to name input 0.
  EXPECT_EQ(
      r.error().Message().rfind("failed to validate input 0 which references output " + op(0), 0),
      0u)
      << r.error().Message();
  EXPECT_EQ(tampered.Fee, 2'000u);
}

// An ECDSA spend goes through the ECDSA cache, not the Schnorr one.
TEST_F(TransactionValidatorTest, ECDSASpendUsesTheECDSACache) {
  stageDAAScore(H(0xC1), 5000);
  const auto key = txscript::testutil::NewTestKey(0x22);
  const ext::ScriptPublicKey spk{txscript::NewScriptBuilder()
                                     .AddData(key.ecdsaPubKey)
                                     .AddOp(txscript::OpCheckSigECDSA)
                                     .Script()
                                     .value(),
                                 0};
  // The fee is 9000 - 8000 = 1000, and the one signature operation declared matches the script's
  // single check.
  DomainTransaction tx = contextTx({{.amount = 9'000, .spk = spk, .sigOpCount = 1}}, {8'000});
  utils::consensushashing::SighashReusedValues reused;
  // ECDSA has its own signature hash. Signing the Schnorr hash instead would give a signature that
  // the ECDSA opcode rejects.
  auto hash = utils::consensushashing::CalculateSignatureHashECDSA(
      tx, 0, utils::consensushashing::SigHashAll, reused);
  ASSERT_TRUE(hash.has_value());
  auto sig = txscript::testutil::SignECDSA(key, *hash);
  sig.push_back(utils::consensushashing::SigHashAll);
  tx.Inputs[0].SignatureScript = txscript::NewScriptBuilder().AddData(sig).Script().value();
  StagingArea area;
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xC1)), ok(),
               "ECDSA");
  EXPECT_EQ(tx.Fee, 1'000u);
  // Looking at both caches shows where the check was stored: the ECDSA cache holds the one
  // signature and the Schnorr cache stays empty.
  EXPECT_EQ(sigCacheECDSA_->Len(), 1u);
  EXPECT_EQ(sigCache_->Len(), 0u);
}

}  // namespace
}  // namespace domain::consensus::processes::transactionvalidator
