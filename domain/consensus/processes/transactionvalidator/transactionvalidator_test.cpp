// The transaction rules in isolation, as one table of cases in check order;
// the lock-time finality test and mass population.

#include <array>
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

// Cases that break two rules at once show which error comes back first: missing inputs before
// output values, coinbase payload length before coinbase inputs, gas before payload, the registry
// payload before the ban on other subnetworks, and the native payload before the version. The
// validator returns a single error, so moving a check changes the answer of these cases even when
// every rule still holds.
TEST_F(TransactionValidatorTest, InIsolationChecksInOrder) {
  // The lambdas below read this without capturing it, which the language allows because it is a
  // constexpr and just its value is used. The expected texts spell the value out as
  // 100000000000000000, so kMax + 1 is nowhere near the end of 64 bits.
  constexpr std::uint64_t kMax = MaxAmount;
  const ext::DomainSubnetworkID otherSubnetwork =
      ext::DomainSubnetworkID(std::array<std::uint8_t, 20>{5});
  struct testCase {
    std::string name;
    // A builder rather than a finished transaction, so that each case gets a fresh one and can
    // edit it freely.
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
         // Outputs may be missing altogether, whereas a native transaction without inputs is
         // refused.
         tx.Outputs.clear();
         return tx;
       },
       ok()},
      {"zero value output",
       [] {
         auto tx = nativeTx();
         // The zero stands second, so a check of the first output alone would miss it.
         tx.Outputs = outputsOf({5, 0});
         return tx;
       },
       fails(rules::ErrTxOutValueZero(), "zero value outputs are forbidden: ErrTxOutValueZero")},
      {"zero value before an input count failure is not reached",
       [] {
         DomainTransaction tx;
         // The braces give one output of value 0, not an empty list. Both the missing inputs and
         // the zero value are wrong here, and the inputs are reported.
         tx.Outputs = outputsOf({0});
         return tx;
       },
       fails(rules::ErrNoTxInputs(), "transaction has no inputs: ErrNoTxInputs")},
      {"output of exactly the maximum",
       [] {
         auto tx = nativeTx();
         // The limit is inclusive: kMax itself passes and kMax + 1 in the next case does not.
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
         // Both outputs pass on their own, as kMax and 1 are each within the limit; the sum, kMax
         // + 1, is what fails.
         tx.Outputs = outputsOf({kMax, 1});
         return tx;
       },
       fails(rules::ErrBadTxOutValue(),
             "total value of all transaction outputs is 100000000000000001 which is higher than "
             "max allowed value of 100000000000000000: ErrBadTxOutValue")},
      {"two outputs just above half the maximum",
       [] {
         auto tx = nativeTx();
         // Two outputs of 50000000000000001 add up to 100000000000000002. No single output comes
         // near the limit, so this fails on the total alone.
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
         // Changing the signature script does not make the input a different one: it still spends
         // the same outpoint, and that counts as a duplicate.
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
         // An outpoint is the pair of transaction ID and index, so index 1 of the same transaction
         // is another coin than index 0.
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
         // The inputs would be an error by themselves, as the next case shows; the payload length,
         // 205 against 204, has to be reported instead.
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
         // Parentheses matter here: they make 20 values of 1, where braces would make the two
         // values 20 and 1.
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
         // Outputs 1 and 2 are both one byte too long. The error must name 1, the lower index,
         // although output 2 was lengthened first.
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
         // This payload is an error too, but gas is checked before it.
         tx.Payload = {1};
         return tx;
       },
       fails(rules::ErrInvalidGas(),
             "transaction in the native or registry subnetworks has gas > 0 : ErrInvalidGas")},
      {"coinbase gas",
       [] {
         auto tx = coinbaseTx();
         // The coinbase falls under the same gas rule and gets the same text as the native and
         // registry subnetworks.
         tx.Gas = 1;
         return tx;
       },
       fails(rules::ErrInvalidGas(),
             "transaction in the native or registry subnetworks has gas > 0 : ErrInvalidGas")},
      {"registry gas",
       [] {
         auto tx = nativeTx();
         tx.SubnetworkID = subnetworks::SubnetworkIDRegistry;
         // Seven bytes is a bad registry payload, so this case also shows that gas is checked
         // ahead of the payload.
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
         // Eight bytes satisfy the registry payload check, which lets the transaction get as far
         // as the check for disabled subnetworks.
         tx.Payload.assign(8, 0);
         return tx;
       },
       fails(rules::ErrSubnetworksDisabled(),
             "transaction has non native or coinbase subnetwork ID: ErrSubnetworksDisabled")},
      {"registry with a 7-byte payload",
       [] {
         auto tx = nativeTx();
         tx.SubnetworkID = subnetworks::SubnetworkIDRegistry;
         // One byte short of the length accepted above. The registry is disabled here as well, yet
         // the payload error comes back, so the payload is checked first.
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
         // Captured by reference, which holds because otherSubnetwork is declared before the table
         // and outlives it. Neither the gas nor the payload is refused for such a subnetwork; its
         // ID is.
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
         // With both a bad version and a native payload, the payload is reported, which places the
         // version check after it.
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
      // The score goes into the name so that a failure tells which of the three runs of a case it
      // came from.
      expectResult(validator_->ValidateTransactionInIsolation(tx, povDAAScore), c.want,
                   c.name + " at " + std::to_string(povDAAScore));
    }
  }
}

// The counterpart of the disabled cases above: with the switch on, the registry and an arbitrary
// subnetwork both pass.
TEST_F(TransactionValidatorTest, InIsolationWithNonNativeSubnetworksEnabled) {
  Config config = testConfig();
  config.EnableNonNativeSubnetworks = true;
  // A second validator beside validator_, which keeps the default configuration with the switch
  // off.
  auto validator = makeValidator(config);
  auto registry = nativeTx();
  registry.SubnetworkID = subnetworks::SubnetworkIDRegistry;
  // Still eight bytes, so that the registry's own payload rule is met and the switch alone decides
  // the outcome.
  registry.Payload.assign(8, 0);
  expectResult(validator->ValidateTransactionInIsolation(registry, 0), ok(), "registry");
  auto other = nativeTx();
  other.SubnetworkID = ext::DomainSubnetworkID(std::array<std::uint8_t, 20>{7});
  other.Gas = 3;
  other.Payload = {9};
  expectResult(validator->ValidateTransactionInIsolation(other, 0), ok(), "other");
}

// A lock time below the threshold is held against the score, and one from the threshold up against
// the time. The lock must be strictly lower to have passed: lock 100 is final at score 101 but not
// at 100. A lock that has not passed is still ignored if every input carries the maximum sequence
// number.
TEST(IsFinalizedTransactionTest, LockTimeAgainstScoreOrTime) {
  constexpr std::uint64_t kThreshold = LockTimeThreshold;
  struct testCase {
    std::string name;
    std::uint64_t lockTime;
    // One input is made per entry. With an empty list no input objects, so lock 100 at score 0 is
    // final.
    std::vector<std::uint64_t> sequences;
    std::uint64_t daaScore;
    // Signed here but compared as unsigned, so -1 becomes the largest 64-bit value and passes any
    // time lock in the table.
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

// The score is not passed in: the validator looks it up by the hash of the point-of-view block.
// With 100 stored, lock time 99 has passed and 100 has not.
TEST_F(TransactionValidatorTest, IgnoringUTXOReadsTheScoreOfThePointOfView) {
  stageDAAScore(H(0xD0), 100);
  DomainTransaction tx = nativeTx();
  // A sequence below the maximum keeps the lock in force; with the maximum on its only input, the
  // transaction would be final at any lock time.
  tx.Inputs[0].Sequence = 0;
  StagingArea area;
  tx.LockTime = 99;
  expectResult(validator_->ValidateTransactionInContextIgnoringUTXO(area, tx, H(0xD0), 0), ok(),
               "lock passed");
  tx.LockTime = 100;
  auto r = validator_->ValidateTransactionInContextIgnoringUTXO(area, tx, H(0xD0), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(rules::ErrUnfinalizedTx())) << r.error().Message();
  // The text holds the whole transaction, so a change to how transactions are printed breaks this
  // expectation too. The lock time 100 stands after the outputs.
  EXPECT_EQ(r.error().Message(),
            "unfinalized transaction {0 [{" + outpoint(1).String() +
                "  0 0}] [{1 {51 0}}] 100 0000000000000000000000000000000000000000 0  0 0}: "
                "ErrUnfinalizedTx");
}

// A mass other than 0 is taken as already computed, so code that edits a transaction after this
// call keeps the old number.
TEST_F(TransactionValidatorTest, PopulateMassKeepsAMassAlreadySet) {
  DomainTransaction tx = nativeTx();
  // The same three arguments as in the fixture's makeValidator; they must change together.
  const std::uint64_t want = util::txmass::NewCalculator(1, 10, 1000).CalculateTransactionMass(tx);
  // A mass of 0 would look the same as one not yet set, and the second half of the test would
  // prove nothing.
  ASSERT_GT(want, 0u);
  validator_->PopulateMass(tx);
  EXPECT_EQ(tx.Mass, want);
  // Another output would change a freshly computed mass, so an equal value below means it was not
  // computed again.
  tx.Outputs.push_back({5, kTrueScript});
  validator_->PopulateMass(tx);
  EXPECT_EQ(tx.Mass, want);
}

}  // namespace
}  // namespace domain::consensus::processes::transactionvalidator
