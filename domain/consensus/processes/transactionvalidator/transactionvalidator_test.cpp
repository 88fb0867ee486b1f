// The transaction rules in isolation and in context, each operation as one
// table of cases in check order, on a real temporary database whose DAA
// blocks store holds the points of view.

#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::transactionvalidator {
namespace {

namespace ext = model::externalapi;
namespace kv = infrastructure::db::database;
namespace rules = domain::consensus::ruleerrors;
namespace subnetworks = utils::subnetworks;
namespace txscript = utils::txscript;
using ext::DomainTransaction;
using model::DomainHash;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;

DomainHash H(std::uint8_t b) { return DomainHash(ext::HashArray{b}); }

ext::DomainOutpoint outpoint(std::uint8_t b, std::uint32_t index = 0) {
  return {ext::DomainTransactionID(H(b)), index};
}

const ext::ScriptPublicKey kTrueScript{{txscript::OpTrue}, 0};

// What a case expects: success, or the rule error and its full text; with
// a suffix, the text begins with `text` and ends with `suffix` (the middle is
// the script engine's own error).
struct expected {
  const Error* rule = nullptr;  // nullptr: success
  std::string text;
  std::string suffix;
};

expected ok() { return {}; }
expected fails(const Error& rule, std::string text, std::string suffix = "") {
  return {&rule, std::move(text), std::move(suffix)};
}

void expectResult(const Result<void>& r, const expected& want, const std::string& name) {
  if (want.rule == nullptr) {
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().Message();
    return;
  }
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_TRUE(r.error().Is(*want.rule)) << name << ": " << r.error().Message();
  EXPECT_NE(r.error().As<rules::RuleError>(), nullptr) << name;
  const std::string& got = r.error().Message();
  if (want.suffix.empty()) {
    EXPECT_EQ(got, want.text) << name;
    return;
  }
  EXPECT_EQ(got.rfind(want.text, 0), 0u) << name << ": " << got;
  ASSERT_GE(got.size(), want.suffix.size()) << name << ": " << got;
  EXPECT_EQ(got.substr(got.size() - want.suffix.size()), want.suffix) << name;
}

Config testConfig() {
  Config c;
  c.BlockCoinbaseMaturity = 100;
  c.EnableNonNativeSubnetworks = false;
  c.MaxCoinbasePayloadLength = 204;
  c.GHOSTDAGK = 18;
  c.CoinbasePayloadScriptPublicKeyMaxLength = 150;
  return c;
}

class TransactionValidatorTest : public ::testing::Test {
 protected:
  TransactionValidatorTest() { validator_ = makeValidator(testConfig()); }

  std::unique_ptr<model::TransactionValidator> makeValidator(const Config& config) {
    return New(config, db_, daaStore_, sigCache_, sigCacheECDSA_,
               util::txmass::NewCalculator(1, 10, 1000));
  }

  // Commits the DAA score of a point-of-view block to the database.
  void stageDAAScore(const DomainHash& hash, std::uint64_t score) {
    StagingArea area;
    daaStore_->StageDAAScore(area, hash, score);
    auto r = util::staging::CommitAllChanges(*db_, area);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<model::DBManager> db_ = database::New(t_.db);
  std::shared_ptr<const model::DBBucket> prefix_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
  std::shared_ptr<model::DAABlocksStore> daaStore_ =
      datastructures::daablocksstore::New(*prefix_, 10, 10, false);
  std::shared_ptr<txscript::SigCache> sigCache_ = txscript::NewSigCache(100);
  std::shared_ptr<txscript::SigCacheECDSA> sigCacheECDSA_ = txscript::NewSigCacheECDSA(100);
  std::unique_ptr<model::TransactionValidator> validator_;
};

// ---------------------------------------------------------------------------
// In isolation.

DomainTransaction nativeTx() {
  DomainTransaction tx;
  ext::DomainTransactionInput in;
  in.PreviousOutpoint = outpoint(1);
  tx.Inputs.push_back(in);
  tx.Outputs.push_back({1, kTrueScript});
  return tx;
}

DomainTransaction coinbaseTx() {
  DomainTransaction tx;
  tx.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  tx.Outputs.push_back({1, kTrueScript});
  tx.Payload.assign(19, 0);
  return tx;
}

std::vector<ext::DomainTransactionOutput> outputsOf(std::vector<std::uint64_t> values) {
  std::vector<ext::DomainTransactionOutput> outs;
  for (auto v : values) outs.push_back({v, kTrueScript});
  return outs;
}

TEST_F(TransactionValidatorTest, InIsolationChecksInOrder) {
  constexpr std::uint64_t kMax = MaxAmount;
  const ext::DomainSubnetworkID otherSubnetwork =
      ext::DomainSubnetworkID(std::array<std::uint8_t, 20>{5});
  struct testCase {
    std::string name;
    std::function<DomainTransaction()> make;
    expected want;
  };
  const std::vector<testCase> cases = {
      {"valid native", nativeTx, ok()},
      {"valid coinbase without inputs", coinbaseTx, ok()},
      {"no inputs and no outputs",
       [] {
         DomainTransaction tx;
         return tx;
       },
       fails(rules::ErrNoTxInputs(), "transaction has no inputs: ErrNoTxInputs")},
      {"no outputs",
       [] {
         auto tx = nativeTx();
         tx.Outputs.clear();
         return tx;
       },
       ok()},
      {"zero value output",
       [] {
         auto tx = nativeTx();
         tx.Outputs = outputsOf({5, 0});
         return tx;
       },
       fails(rules::ErrTxOutValueZero(), "zero value outputs are forbidden: ErrTxOutValueZero")},
      {"zero value before an input count failure is not reached",
       [] {
         DomainTransaction tx;
         tx.Outputs = outputsOf({0});
         return tx;
       },
       fails(rules::ErrNoTxInputs(), "transaction has no inputs: ErrNoTxInputs")},
      {"output of exactly the maximum",
       [] {
         auto tx = nativeTx();
         tx.Outputs = outputsOf({kMax});
         return tx;
       },
       ok()},
      {"output one above the maximum",
       [] {
         auto tx = nativeTx();
         tx.Outputs = outputsOf({kMax + 1});
         return tx;
       },
       fails(rules::ErrBadTxOutValue(),
             "transaction output value of 100000000000000001 is higher than max allowed value of "
             "100000000000000000: ErrBadTxOutValue")},
      {"total of exactly the maximum",
       [] {
         auto tx = nativeTx();
         tx.Outputs = outputsOf({kMax - 7, 7});
         return tx;
       },
       ok()},
      {"total one above the maximum",
       [] {
         auto tx = nativeTx();
         tx.Outputs = outputsOf({kMax, 1});
         return tx;
       },
       fails(rules::ErrBadTxOutValue(),
             "total value of all transaction outputs is 100000000000000001 which is higher than "
             "max allowed value of 100000000000000000: ErrBadTxOutValue")},
      {"two outputs just above half the maximum",
       [] {
         auto tx = nativeTx();
         tx.Outputs = outputsOf({kMax / 2 + 1, kMax / 2 + 1});
         return tx;
       },
       fails(rules::ErrBadTxOutValue(),
             "total value of all transaction outputs is 100000000000000002 which is higher than "
             "max allowed value of 100000000000000000: ErrBadTxOutValue")},
      {"duplicate inputs with different signature scripts",
       [] {
         auto tx = nativeTx();
         auto second = tx.Inputs[0];
         second.SignatureScript = {0x01, 0x02};
         tx.Inputs.push_back(second);
         return tx;
       },
       fails(rules::ErrDuplicateTxInputs(),
             "transaction contains duplicate inputs: ErrDuplicateTxInputs")},
      {"same transaction, other index is no duplicate",
       [] {
         auto tx = nativeTx();
         auto second = tx.Inputs[0];
         second.PreviousOutpoint.Index = 1;
         tx.Inputs.push_back(second);
         return tx;
       },
       ok()},
      {"coinbase payload of 204 bytes",
       [] {
         auto tx = coinbaseTx();
         tx.Payload.assign(204, 0);
         return tx;
       },
       ok()},
      {"coinbase payload of 205 bytes, before its inputs",
       [] {
         auto tx = coinbaseTx();
         tx.Payload.assign(205, 0);
         tx.Inputs = nativeTx().Inputs;
         return tx;
       },
       fails(rules::ErrBadCoinbasePayloadLen(),
             "coinbase transaction payload length of 205 is out of range (max: 204): "
             "ErrBadCoinbasePayloadLen")},
      {"coinbase with inputs",
       [] {
         auto tx = coinbaseTx();
         tx.Inputs = nativeTx().Inputs;
         return tx;
       },
       fails(rules::ErrCoinbaseWithInputs(), "coinbase has inputs: ErrCoinbaseWithInputs")},
      {"coinbase with 20 outputs",
       [] {
         auto tx = coinbaseTx();
         tx.Outputs = outputsOf(std::vector<std::uint64_t>(20, 1));
         return tx;
       },
       ok()},
      {"coinbase with 21 outputs",
       [] {
         auto tx = coinbaseTx();
         tx.Outputs = outputsOf(std::vector<std::uint64_t>(21, 1));
         return tx;
       },
       fails(rules::ErrCoinbaseTooManyOutputs(),
             "coinbase has too many outputs: got 21 where the limit is 20: "
             "ErrCoinbaseTooManyOutputs")},
      {"coinbase output script of 150 bytes",
       [] {
         auto tx = coinbaseTx();
         tx.Outputs[0].ScriptPublicKey.Script.assign(150, 0x51);
         return tx;
       },
       ok()},
      {"coinbase output script of 151 bytes reports its index",
       [] {
         auto tx = coinbaseTx();
         tx.Outputs = outputsOf({1, 1, 1});
         tx.Outputs[2].ScriptPublicKey.Script.assign(151, 0x51);
         tx.Outputs[1].ScriptPublicKey.Script.assign(151, 0x51);
         return tx;
       },
       fails(rules::ErrCoinbaseTooLongScriptPublicKey(),
             "coinbase output 1 has a too long script public key: "
             "ErrCoinbaseTooLongScriptPublicKey")},
      {"native gas before the native payload",
       [] {
         auto tx = nativeTx();
         tx.Gas = 1;
         tx.Payload = {1};
         return tx;
       },
       fails(rules::ErrInvalidGas(),
             "transaction in the native or registry subnetworks has gas > 0 : ErrInvalidGas")},
      {"coinbase gas",
       [] {
         auto tx = coinbaseTx();
         tx.Gas = 1;
         return tx;
       },
       fails(rules::ErrInvalidGas(),
             "transaction in the native or registry subnetworks has gas > 0 : ErrInvalidGas")},
      {"registry gas",
       [] {
         auto tx = nativeTx();
         tx.SubnetworkID = subnetworks::SubnetworkIDRegistry;
         tx.Payload.assign(7, 0);
         tx.Gas = 1;
         return tx;
       },
       fails(rules::ErrInvalidGas(),
             "transaction in the native or registry subnetworks has gas > 0 : ErrInvalidGas")},
      {"registry with an 8-byte payload meets disabled subnetworks",
       [] {
         auto tx = nativeTx();
         tx.SubnetworkID = subnetworks::SubnetworkIDRegistry;
         tx.Payload.assign(8, 0);
         return tx;
       },
       fails(rules::ErrSubnetworksDisabled(),
             "transaction has non native or coinbase subnetwork ID: ErrSubnetworksDisabled")},
      {"registry with a 7-byte payload",
       [] {
         auto tx = nativeTx();
         tx.SubnetworkID = subnetworks::SubnetworkIDRegistry;
         tx.Payload.assign(7, 0);
         return tx;
       },
       fails(rules::ErrSubnetworkRegistry(),
             "validation failed: subnetwork registry tx has an invalid payload: "
             "ErrSubnetworkRegistry")},
      {"native payload",
       [] {
         auto tx = nativeTx();
         tx.Payload = {1};
         return tx;
       },
       fails(rules::ErrInvalidPayload(),
             "transaction in the native subnetwork includes a payload: ErrInvalidPayload")},
      {"other subnetwork may carry gas and a payload, but is disabled",
       [&] {
         auto tx = nativeTx();
         tx.SubnetworkID = otherSubnetwork;
         tx.Gas = 5;
         tx.Payload = {1, 2, 3};
         return tx;
       },
       fails(rules::ErrSubnetworksDisabled(),
             "transaction has non native or coinbase subnetwork ID: ErrSubnetworksDisabled")},
      {"unknown version",
       [] {
         auto tx = nativeTx();
         tx.Version = 1;
         return tx;
       },
       fails(rules::ErrTransactionVersionIsUnknown(),
             "validation failed: unknown transaction version. : "
             "ErrTransactionVersionIsUnknown")},
      {"unknown version comes last",
       [] {
         auto tx = nativeTx();
         tx.Version = 1;
         tx.Payload = {1};
         return tx;
       },
       fails(rules::ErrInvalidPayload(),
             "transaction in the native subnetwork includes a payload: ErrInvalidPayload")},
  };
  for (const auto& c : cases) {
    const DomainTransaction tx = c.make();
    // The DAA score of the point of view takes part in no check.
    for (std::uint64_t povDAAScore : {std::uint64_t{0}, std::uint64_t{1000}, UINT64_MAX}) {
      expectResult(validator_->ValidateTransactionInIsolation(tx, povDAAScore), c.want,
                   c.name + " at " + std::to_string(povDAAScore));
    }
  }
}

TEST_F(TransactionValidatorTest, InIsolationWithNonNativeSubnetworksEnabled) {
  Config config = testConfig();
  config.EnableNonNativeSubnetworks = true;
  auto validator = makeValidator(config);
  auto registry = nativeTx();
  registry.SubnetworkID = subnetworks::SubnetworkIDRegistry;
  registry.Payload.assign(8, 0);
  expectResult(validator->ValidateTransactionInIsolation(registry, 0), ok(), "registry");
  auto other = nativeTx();
  other.SubnetworkID = ext::DomainSubnetworkID(std::array<std::uint8_t, 20>{7});
  other.Gas = 3;
  other.Payload = {9};
  expectResult(validator->ValidateTransactionInIsolation(other, 0), ok(), "other");
}

// ---------------------------------------------------------------------------
// In context.

struct inputSpec {
  std::optional<std::uint64_t> amount;  // absent: no UTXO entry
  bool isCoinbase = false;
  std::uint64_t daaScore = 0;
  std::uint64_t sequence = MaxTxInSequenceNum;
  ext::ScriptPublicKey spk = kTrueScript;
  std::vector<std::uint8_t> signatureScript = {};
  std::uint8_t sigOpCount = 0;
};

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
    if (s.amount)
      in.UTXOEntry = utils::utxo::NewUTXOEntry(*s.amount, s.spk, s.isCoinbase, s.daaScore);
    tx.Inputs.push_back(in);
  }
  tx.Outputs = outputsOf(std::move(outputs));
  return tx;
}

std::string op(std::uint32_t index) { return outpoint(0x10, index).String(); }

TEST_F(TransactionValidatorTest, InContextChecksInOrderAndSetsTheFee) {
  constexpr std::uint64_t kMax = MaxAmount;
  const DomainHash pov1099 = H(0xA1), pov1100 = H(0xA2), pov1009 = H(0xA3), pov1010 = H(0xA4),
                   pov0 = H(0xA5), pov1000 = H(0xA6), pov999 = H(0xA7);
  stageDAAScore(pov1099, 1099);
  stageDAAScore(pov1100, 1100);
  stageDAAScore(pov1009, 1009);
  stageDAAScore(pov1010, 1010);
  stageDAAScore(pov0, 0);
  stageDAAScore(pov1000, 1000);
  stageDAAScore(pov999, 999);
  const std::string immature1000to1099 =
      "tried to spend coinbase transaction output " + op(1) +
      " from DAA score 1000 to DAA score 1099 before required maturity of 100: ErrImmatureSpend";
  const std::string sequenceLocked =
      "block contains transaction whose input sequence locks are not met: ErrUnfinalizedTx";

  struct testCase {
    std::string name;
    std::vector<inputSpec> inputs;
    std::vector<std::uint64_t> outputs;
    DomainHash pov;
    expected want;
    std::optional<std::uint64_t> fee;  // the fee left on the transaction
  };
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
  for (const auto& c : cases) {
    DomainTransaction tx = contextTx(c.inputs, c.outputs);
    StagingArea area;
    expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, c.pov), c.want,
                 c.name);
    if (c.fee) EXPECT_EQ(tx.Fee, *c.fee) << c.name;
  }
}

// Missing entries are collected over all inputs and reported once, with
// their outpoints, as the missing-outputs rule error.
TEST_F(TransactionValidatorTest, InContextReportsEveryMissingEntryAtOnce) {
  stageDAAScore(H(0xA2), 1100);
  DomainTransaction tx = contextTx({{}, {.amount = 10}, {}}, {4});
  StagingArea area;
  auto r = validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xA2));
  ASSERT_FALSE(r.has_value());
  const auto* missing = r.error().As<rules::ErrMissingTxOut>();
  ASSERT_NE(missing, nullptr) << r.error().Message();
  EXPECT_NE(r.error().As<rules::RuleError>(), nullptr);
  EXPECT_EQ(missing->MissingOutpoints,
            (std::vector<ext::DomainOutpoint>{outpoint(0x10, 0), outpoint(0x10, 2)}));
  EXPECT_EQ(r.error().Message(),
            "ErrMissingTxOut: missing the following outpoint: [" + op(0) + " " + op(2) + "]");
  EXPECT_EQ(tx.Fee, 0u);
}

TEST_F(TransactionValidatorTest, InContextStoreErrorsPassUnchanged) {
  DomainTransaction tx = contextTx({{.amount = 10}}, {3});
  StagingArea area;
  auto r = validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xEE));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(database::IsNotFoundError(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().As<rules::RuleError>(), nullptr);
  auto r2 = validator_->ValidateTransactionInContextIgnoringUTXO(area, tx, H(0xEE), 0);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(database::IsNotFoundError(r2.error())) << r2.error().Message();
}

TEST_F(TransactionValidatorTest, InContextReadsStagedDAAScores) {
  StagingArea area;
  daaStore_->StageDAAScore(area, H(0xB0), 1100);
  DomainTransaction tx = contextTx({{.amount = 10, .isCoinbase = true, .daaScore = 1000}}, {3});
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xB0)), ok(),
               "staged point of view");
}

// The coinbase subnetwork holds no sequence locks: its inputs are not
// visited for them.
TEST_F(TransactionValidatorTest, CoinbaseSubnetworkHasNoSequenceLock) {
  stageDAAScore(H(0xA3), 1009);
  DomainTransaction tx = contextTx({{.amount = 10, .daaScore = 1000, .sequence = 10}}, {3});
  StagingArea area;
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
  DomainTransaction tx = contextTx({{.amount = 50'000, .spk = spk, .sigOpCount = 1},
                                    {.amount = 70'000, .spk = spk, .sigOpCount = 1}},
                                   {60'000, 59'000});
  auto sign = [&](DomainTransaction& t) {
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
  EXPECT_EQ(sigCache_->Len(), 2u);
  // Warm caches give the same answer.
  expectResult(validator_->ValidateTransactionInContextAndPopulateFee(area, tx, H(0xC0)), ok(),
               "signed, cached");
  EXPECT_EQ(sigCache_->Len(), 2u);

  // An output changed after signing breaks the first signature, and the fee
  // is already set.
  DomainTransaction tampered = tx.Clone();
  tampered.ID.Clear();
  tampered.Fee = 0;
  tampered.Outputs[1].Value = 58'000;
  auto r = validator_->ValidateTransactionInContextAndPopulateFee(area, tampered, H(0xC0));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(rules::ErrScriptValidation())) << r.error().Message();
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
  DomainTransaction tx = contextTx({{.amount = 9'000, .spk = spk, .sigOpCount = 1}}, {8'000});
  utils::consensushashing::SighashReusedValues reused;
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
  EXPECT_EQ(sigCacheECDSA_->Len(), 1u);
  EXPECT_EQ(sigCache_->Len(), 0u);
}

TEST(IsFinalizedTransactionTest, LockTimeAgainstScoreOrTime) {
  constexpr std::uint64_t kThreshold = LockTimeThreshold;
  struct testCase {
    std::string name;
    std::uint64_t lockTime;
    std::vector<std::uint64_t> sequences;
    std::uint64_t daaScore;
    std::int64_t time;
    bool final;
  };
  const std::vector<testCase> cases = {
      {"lock time 0", 0, {0}, 0, 0, true},
      {"score lock passed", 100, {0}, 101, 0, true},
      {"score lock equal to the score", 100, {0}, 100, 1'000'000'000'000, false},
      {"score lock equal, every input final",
       100,
       {MaxTxInSequenceNum, MaxTxInSequenceNum},
       100,
       0,
       true},
      {"score lock equal, one input not final", 100, {MaxTxInSequenceNum, 5}, 100, 0, false},
      {"highest score lock compares with the score", kThreshold - 1, {0}, kThreshold, 0, true},
      {"highest score lock ignores the time",
       kThreshold - 1,
       {0},
       kThreshold - 1,
       static_cast<std::int64_t>(kThreshold) * 2,
       false},
      {"lowest time lock compares with the time",
       kThreshold,
       {0},
       UINT64_MAX,
       static_cast<std::int64_t>(kThreshold),
       false},
      {"time lock passed", kThreshold, {0}, 0, static_cast<std::int64_t>(kThreshold) + 1, true},
      {"a negative time is read unsigned", kThreshold, {0}, 0, -1, true},
      {"no inputs count as all final", 100, {}, 0, 0, true},
  };
  for (const auto& c : cases) {
    DomainTransaction tx;
    tx.LockTime = c.lockTime;
    for (auto s : c.sequences) {
      ext::DomainTransactionInput in;
      in.Sequence = s;
      tx.Inputs.push_back(in);
    }
    EXPECT_EQ(IsFinalizedTransaction(tx, c.daaScore, c.time), c.final) << c.name;
  }
}

TEST_F(TransactionValidatorTest, IgnoringUTXOReadsTheScoreOfThePointOfView) {
  stageDAAScore(H(0xD0), 100);
  DomainTransaction tx = nativeTx();
  tx.Inputs[0].Sequence = 0;
  StagingArea area;
  tx.LockTime = 99;
  expectResult(validator_->ValidateTransactionInContextIgnoringUTXO(area, tx, H(0xD0), 0), ok(),
               "lock passed");
  tx.LockTime = 100;
  auto r = validator_->ValidateTransactionInContextIgnoringUTXO(area, tx, H(0xD0), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(rules::ErrUnfinalizedTx())) << r.error().Message();
  EXPECT_EQ(r.error().Message(),
            "unfinalized transaction {0 [{" + outpoint(1).String() +
                "  0 0}] [{1 {51 0}}] 100 0000000000000000000000000000000000000000 0  0 0}: "
                "ErrUnfinalizedTx");
}

TEST_F(TransactionValidatorTest, PopulateMassKeepsAMassAlreadySet) {
  DomainTransaction tx = nativeTx();
  const std::uint64_t want = util::txmass::NewCalculator(1, 10, 1000).CalculateTransactionMass(tx);
  ASSERT_GT(want, 0u);
  validator_->PopulateMass(tx);
  EXPECT_EQ(tx.Mass, want);
  tx.Outputs.push_back({5, kTrueScript});
  validator_->PopulateMass(tx);
  EXPECT_EQ(tx.Mass, want);
}

}  // namespace
}  // namespace domain::consensus::processes::transactionvalidator
