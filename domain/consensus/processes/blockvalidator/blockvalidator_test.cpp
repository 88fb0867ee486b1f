/*
 * Checks the validator's steps on blocks built over a small sketched DAG. A test describes a block
 * in a BlockSpec, builds it, stages it in a fresh area and runs either all steps or a single one.
 * The central table starts from a valid block on the parents b and c and breaks one rule per case;
 * further tests cover exact limits, the order of rules, trusted data, several block levels and
 * logging. Settings copied into the validator, such as limits and skipPoW, must be set before
 * MakeValidator, while the shared managers can still be changed afterwards.
 */
#include "domain/consensus/processes/blockvalidator/blockvalidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/processes/blockvalidator/blockvalidator_test_fixture.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/logger/logger.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::blockvalidator {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockLevelParents;
using model::externalapi::BlockStatus;
using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;
using testing::BlockSpec;
using testing::Coinbase;
using ::testing::HasSubstr;
using testing::Spend;
using testing::ValidatorFixture;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Makes a recognisable hash that belongs to no block of the sketched DAG: the given bytes come
// first and the rest are zero.
DomainHash hashOf(std::uint8_t first, std::uint8_t second = 0) {
  model::externalapi::HashArray bytes{};
  bytes[0] = first;
  bytes[1] = second;
  return DomainHash(bytes);
}

// Gives the ID in the form the error texts print it.
std::string txID(const std::shared_ptr<DomainTransaction>& tx) {
  return utils::consensushashing::TransactionID(*tx).String();
}

// One rule broken per case. `prepare` sets the fixture and the spec up and
// may return the expected text once the block is known (for texts that name
// the block or values only known then); `text` is used otherwise.
struct RuleCase {
  std::string name;
  // Runs before the validator and the block are made, so changed limits and managers take effect
  // in both.
  std::function<void(ValidatorFixture&, BlockSpec&)> prepare;
  // Null when the error is not one fixed value to compare with; the case is then judged by its
  // text and type.
  const util::errors::Error& (*rule)();
  // Expected text; may read the block's hash and the built block.
  std::function<std::string(ValidatorFixture&, const DomainHash&, const DomainBlock&)> text;
  // Staged in the block's area before the steps run.
  std::function<void(ValidatorFixture&, StagingArea&, const DomainHash&)> stage = {};
};

// GoogleTest creates a new object for each test, so nothing staged or committed in one test
// reaches another.
class BlockValidatorTest : public ::testing::Test {
 protected:
  ValidatorFixture f_;
  // A block on b and c that passes all steps unless a test changes it.
  BlockSpec valid() { return BlockSpec{.parents = {f_.Hash("b"), f_.Hash("c")}}; }
};

TEST_F(BlockValidatorTest, EachBrokenRuleFailsWithItsErrorAndText) {
  using Fx = ValidatorFixture;
  using R = std::function<std::string(Fx&, const DomainHash&, const DomainBlock&)>;
  // Wraps a fixed text in the signature the table expects. The string is captured by value because
  // the function is called long after this lambda has returned.
  auto text = [](std::string s) -> R {
    return [s](Fx&, const DomainHash&, const DomainBlock&) { return s; };
  };
  // The cases follow the order of the steps. A broken rule is seen only if the earlier rules still
  // pass, so a case changes as little as it can.
  const std::vector<RuleCase> cases = {
      // Header in isolation.
      {"version", [](Fx&, BlockSpec& s) { s.version = 2; }, ruleerrors::ErrWrongBlockVersion,
       text("The block version should be 1: ErrWrongBlockVersion")},
      {"future time", [](Fx&, BlockSpec& s) { s.time = testing::kNow + 132'001; },
       ruleerrors::ErrTimeTooMuchInTheFuture,
       text("The block timestamp is in the future.: ErrTimeTooMuchInTheFuture")},
      {"no parents", [](Fx&, BlockSpec& s) { s.parents.clear(); }, ruleerrors::ErrNoParents,
       text("block has no parents: ErrNoParents")},
      {"11 parents",
       [](Fx& fx, BlockSpec& s) {
         s.parents.clear();
         // Eleven siblings on top of g, one more than the limit of 10.
         for (int i = 0; i < 11; ++i) {
           auto name = "p" + std::to_string(i);
           // The assertion leaves only this lambda when it fails; the test itself goes on.
           ASSERT_TRUE(fx.Sketch().Add(name, {.parents = {"g"}}).has_value());
           s.parents.push_back(fx.Hash(name));
         }
       },
       ruleerrors::ErrTooManyParents,
       text("block header has 11 parents, but the maximum allowed amount is 10: "
            "ErrTooManyParents")},
      // Parents, pruning point, proof of work and difficulty.
      {"virtual genesis parent",
       [](Fx&, BlockSpec& s) { s.parents.push_back(model::VirtualGenesisBlockHash()); },
       ruleerrors::ErrVirtualGenesisParent,
       text("block header cannot have the virtual genesis as parent: ErrVirtualGenesisParent")},
      {"invalid parent", [](Fx&, BlockSpec& s) { s.parents.push_back(hashOf(0x33)); },
       ruleerrors::ErrInvalidAncestorBlock,
       text("parent " + hashOf(0x33).String() + " is invalid: ErrInvalidAncestorBlock"),
       [](Fx& fx, StagingArea& area, const DomainHash&) {
         // This hash has no stored header, so the check goes on to its status and finds it invalid
         // there.
         fx.TC().blockStatusStore->Stage(area, hashOf(0x33), BlockStatus::StatusInvalid);
       }},
      {"parents incest",
       [](Fx& fx, BlockSpec& s) {
         // a is in the past of b, so naming both as parents is redundant and forbidden.
         s.parents = {fx.Hash("a"), fx.Hash("b")};
       },
       ruleerrors::ErrInvalidParentsRelation,
       [](Fx& fx, const DomainHash&, const DomainBlock&) {
         // The text names the ancestor first and the descendant second.
         return "parent " + fx.Hash("a").String() + " is an ancestor of another parent " +
                fx.Hash("b").String() + ": ErrInvalidParentsRelation";
       }},
      {"pruning point violation", [](Fx& fx, BlockSpec& s) { s.parents = {fx.Hash("x")}; },
       ruleerrors::ErrPruningPointViolation,
       [](Fx& fx, const DomainHash& hash, const DomainBlock&) {
         // x does not have the pruning point g in its past.
         return "expected pruning point " + fx.Hash("g").String() + " to be in block " +
                hash.String() + " past.: ErrPruningPointViolation";
       }},
      {"zero target",
       [](Fx&, BlockSpec& s) {
         // Zero bits expand to a target of zero, which fails although it is not negative.
         s.bits = 0;
         // No hash can be asked to meet or miss a target like this, so the wish is cleared.
         s.meetPoW.reset();
       },
       ruleerrors::ErrNegativeTarget,
       text("block target difficulty of " + std::string(64, '0') +
            " is too low: ErrNegativeTarget")},
      {"negative target",
       [](Fx&, BlockSpec& s) {
         // The exponent 4 shifts the mantissa up by one byte, giving -0x12345600. With 8 digits,
         // 55 zeros and the sign, the expected text is 64 characters long.
         s.bits = 0x04923456;  // mantissa 0x123456 with the sign bit
         s.meetPoW.reset();
       },
       ruleerrors::ErrNegativeTarget,
       text("block target difficulty of -" + std::string(55, '0') +
            "12345600 is too low: ErrNegativeTarget")},
      {"target above the maximum",
       [](Fx&, BlockSpec& s) {
         // The exponent 0x21 is 33, so 0xffff moves up by 30 bytes, or 60 hexadecimal zeros. That
         // is above the maximum, which starts with 7.
         s.bits = 0x2100ffff;
         s.meetPoW.reset();
       },
       ruleerrors::ErrTargetTooHigh,
       text("block target difficulty of ffff" + std::string(60, '0') + " is higher than max of 7" +
            std::string(63, 'f') + ": ErrTargetTooHigh")},
      {"proof of work missed", [](Fx&, BlockSpec& s) { s.meetPoW = false; },
       ruleerrors::ErrInvalidPoW, text("block has invalid proof of work: ErrInvalidPoW")},
      {"difficulty", [](Fx& fx, BlockSpec&) { fx.difficulty->required = 0x207ffffe; },
       ruleerrors::ErrUnexpectedDifficulty,
       text("block difficulty of 545259519 is not the expected value of 545259518: "
            "ErrUnexpectedDifficulty")},
      // Header in context.
      {"median time",
       [](Fx& fx, BlockSpec& s) {
         // Equal to the median is not enough; the timestamp has to be later.
         s.time = 5000;
         fx.pastMedianTime->value = 5000;
       },
       ruleerrors::ErrTimeTooOld,
       text("block timestamp of 5000 is not after expected 5000: ErrTimeTooOld")},
      {"merge set size", [](Fx& fx, BlockSpec&) { fx.mergeSetSizeLimit = 1; },
       ruleerrors::ErrViolatingMergeLimit,
       text("The block merges 2 blocks > 1 merge set size limit: ErrViolatingMergeLimit")},
      {"indirect parents",
       [](Fx& fx, BlockSpec& s) {
         // The direct parents agree, but the builder also expects a second, empty level. The
         // header has one level, so the counts differ.
         fx.parentBuilder->expected = {BlockLevelParents(s.parents), BlockLevelParents{}};
       },
       ruleerrors::ErrUnexpectedParents,
       text("unexpected indirect block parents: ErrUnexpectedParents")},
      {"bounded merge depth", [](Fx&, BlockSpec&) {}, ruleerrors::ErrViolatingBoundedMergeDepth,
       text("block violates the merge depth: ErrViolatingBoundedMergeDepth"),
       [](Fx& fx, StagingArea&, const DomainHash& hash) { fx.mergeDepth->bad.insert(hash); }},
      {"DAA score", [](Fx&, BlockSpec& s) { s.daaScore = 8; }, ruleerrors::ErrUnexpectedDAAScore,
       text("block DAA score of 8 is not the expected value of 7: ErrUnexpectedDAAScore")},
      {"blue work", [](Fx&, BlockSpec& s) { s.blueWork = util::bigint::BigInt(12345); },
       ruleerrors::ErrUnexpectedBlueWork,
       [](Fx& fx, const DomainHash& hash, const DomainBlock&) {
         // An empty staging area is passed so that b's data comes from what was committed.
         auto data = fx.TC().ghostdagDataStore->Get(fx.TC().DB(), *model::NewStagingArea(),
                                                    fx.Hash("b"), false);
         (void)hash;
         // b's work plus the work of b and c, each of the easiest target.
         return "block blue work of 12345 is not the expected value of " +
                ((*data)->BlueWork() + util::bigint::BigInt(4)).ToString() +
                ": ErrUnexpectedBlueWork";
       }},
      {"blue score",
       [](Fx&, BlockSpec& s) {
         // The coinbase of a body carries a blue score as well. This case is about the header, so
         // it has no body.
         s.blueScore = 99;
         // Without transactions the loop below tells RunAll that there is no body.
         s.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
       },
       ruleerrors::ErrUnexpectedHeaderBlueScore,
       text("block blue score of 99 is not the expected value of 5: "
            "ErrUnexpectedHeaderBlueScore")},
      {"pruning point", [](Fx&, BlockSpec& s) { s.pruningPoint = hashOf(0x09); },
       ruleerrors::ErrUnexpectedPruningPoint,
       text("block pruning point of " + hashOf(0x09).String() + " is not the expected hash of " +
            DomainHash().String() + ": ErrUnexpectedPruningPoint")},
      // Body in isolation.
      {"merkle root", [](Fx&, BlockSpec& s) { s.hashMerkleRoot = hashOf(0x44); },
       ruleerrors::ErrBadMerkleRoot,
       [](Fx&, const DomainHash&, const DomainBlock& b) {
         // The right root is worked out from the built block, as the test cannot know it
         // beforehand.
         return "block hash merkle root is invalid - block header indicates " +
                hashOf(0x44).String() + ", but calculated value is " +
                utils::merkle::CalculateHashMerkleRoot(b.Transactions).String() +
                ": ErrBadMerkleRoot";
       }},
      {"first not coinbase", [](Fx&, BlockSpec& s) { s.transactions = {{Spend(hashOf(0x50))}}; },
       ruleerrors::ErrFirstTxNotCoinbase,
       text("first transaction in block is not a coinbase: ErrFirstTxNotCoinbase")},
      {"second coinbase at 3",
       [](Fx&, BlockSpec& s) {
         // Counting from 0, the first coinbase is at 0 and the second at 3. Its different blue
         // score keeps the two from being copies.
         s.transactions = {{Coinbase(5), Spend(hashOf(0x50)), Spend(hashOf(0x51)), Coinbase(6)}};
       },
       ruleerrors::ErrMultipleCoinbases,
       text("block contains second coinbase at index 3: ErrMultipleCoinbases")},
      {"coinbase blue score", [](Fx&, BlockSpec& s) { s.transactions = {{Coinbase(4)}}; },
       ruleerrors::ErrUnexpectedCoinbaseBlueScore,
       text("block blue score of 4 is not the expected value of 5: "
            "ErrUnexpectedCoinbaseBlueScore")},
      {"order",
       [](Fx&, BlockSpec& s) {
         // A registry transaction in front of a native one breaks the order by subnetwork; the
         // reverse order is among the boundaries that pass.
         auto registry = Spend(hashOf(0x50));
         registry->SubnetworkID = utils::subnetworks::SubnetworkIDRegistry;
         s.transactions = {{Coinbase(5), registry, Spend(hashOf(0x51))}};
       },
       ruleerrors::ErrTransactionsNotSorted,
       text("transactions must be sorted by subnetwork: ErrTransactionsNotSorted")},
      {"transaction in isolation",
       [](Fx&, BlockSpec& s) {
         auto bad = Spend(hashOf(0x50));
         // The fixture's transaction validator answers this version with the missing-inputs error,
         // though the transaction does have an input.
         bad->Version = testing::kBadIsolationVersion;
         s.transactions = {{Coinbase(5), bad}};
       },
       ruleerrors::ErrNoTxInputs,
       [](Fx&, const DomainHash&, const DomainBlock& b) {
         // The validator puts the transaction's ID in front of the error it was given.
         return "transaction " + txID(b.Transactions[1]) +
                " failed isolation check: transaction has no inputs: ErrNoTxInputs";
       }},
      {"mass 500001",
       [](Fx&, BlockSpec& s) {
         auto heavy = Spend(hashOf(0x50));
         // One unit over the limit; with 498,000 the same block passes in the boundary test.
         heavy->Gas = 498'001;  // 1000 + 1000 + 498001
         s.transactions = {{Coinbase(5), heavy}};
       },
       ruleerrors::ErrBlockMassTooHigh,
       text("block exceeded the mass limit of 500000: ErrBlockMassTooHigh")},
      {"mass overflow",
       [](Fx&, BlockSpec& s) {
         auto heavy = Spend(hashOf(0x50));
         // Added to the coinbase's 1000 this would wrap around to 999 and look far below the
         // limit, so the sum has to be guarded against overflow.
         heavy->Mass = ~std::uint64_t{0};
         s.transactions = {{Coinbase(5), heavy}};
       },
       ruleerrors::ErrBlockMassTooHigh,
       text("block exceeded the mass limit of 500000: ErrBlockMassTooHigh")},
      {"duplicate transaction",
       [](Fx&, BlockSpec& s) {
         auto tx = Spend(hashOf(0x50));
         // The clone is another object with the same ID, so the check has to compare IDs and not
         // pointers.
         s.transactions = {{Coinbase(5), tx, std::make_shared<DomainTransaction>(tx->Clone())}};
       },
       ruleerrors::ErrDuplicateTx,
       [](Fx&, const DomainHash&, const DomainBlock& b) {
         return "block contains duplicate transaction " + txID(b.Transactions[1]) +
                ": ErrDuplicateTx";
       }},
      {"double spend",
       [](Fx&, BlockSpec& s) {
         auto second = Spend(hashOf(0x50));
         // A different output value gives the second transaction its own ID. Without it the block
         // would fail as holding a duplicate.
         second->Outputs[0].Value = 2;
         s.transactions = {{Coinbase(5), Spend(hashOf(0x50)), second}};
       },
       ruleerrors::ErrDoubleSpendInSameBlock,
       [](Fx&, const DomainHash&, const DomainBlock& b) {
         // The later transaction is named first, as the one that spends again.
         return "transaction " + txID(b.Transactions[2]) + " spends outpoint (" +
                hashOf(0x50).String() + ": 0) that was already spent by transaction " +
                txID(b.Transactions[1]) + " in this block: ErrDoubleSpendInSameBlock";
       }},
      {"chained, spender first",
       [](Fx&, BlockSpec& s) {
         auto parent = Spend(hashOf(0x50));
         // The child spends output 0 of a transaction in the same block.
         auto child = Spend(utils::consensushashing::TransactionID(*parent), 0);
         s.transactions = {{Coinbase(5), child, parent}};
       },
       ruleerrors::ErrChainedTransactions,
       [](Fx&, const DomainHash&, const DomainBlock& b) {
         // Here the spender is at index 1 and the spent transaction at index 2.
         return "block contains chained transactions: Input 0 of transaction " +
                txID(b.Transactions[1]) + " spend an output of transaction " +
                txID(b.Transactions[2]) + ": ErrChainedTransactions";
       }},
      {"chained, spent first",
       [](Fx&, BlockSpec& s) {
         auto parent = Spend(hashOf(0x50));
         auto child = Spend(utils::consensushashing::TransactionID(*parent), 0);
         // Same pair in the natural order, which must be refused as well.
         s.transactions = {{Coinbase(5), parent, child}};
       },
       ruleerrors::ErrChainedTransactions,
       [](Fx&, const DomainHash&, const DomainBlock& b) {
         return "block contains chained transactions: Input 0 of transaction " +
                txID(b.Transactions[2]) + " spend an output of transaction " +
                txID(b.Transactions[1]) + ": ErrChainedTransactions";
       }},
      // Body in context.
      {"pruned body", [](Fx&, BlockSpec&) {}, ruleerrors::ErrPrunedBlock,
       [](Fx&, const DomainHash& hash, const DomainBlock&) {
         return "cannot add block body to a pruned block " + hash.String() + ": ErrPrunedBlock";
       },
       [](Fx& fx, StagingArea& area, const DomainHash& hash) {
         // The block has a header but no body, and it is staged as a tip of its own. A body
         // arriving for such a block would belong to a pruned one.
         fx.TC().blockStatusStore->Stage(area, hash, BlockStatus::StatusHeaderOnly);
         fx.TC().consensusStateStore->StageTips(area, {hash});
       }},
      {"unfinalized transaction",
       [](Fx&, BlockSpec& s) {
         auto tx = Spend(hashOf(0x50));
         // The fixture's transaction validator treats this lock time as not yet final.
         tx->LockTime = testing::kUnfinalizedLockTime;
         s.transactions = {{Coinbase(5), tx}};
       },
       ruleerrors::ErrUnfinalizedTx, text("unfinalized transaction: ErrUnfinalizedTx")},
      {"parent without body", [](Fx&, BlockSpec&) {}, nullptr,
       [](Fx& fx, const DomainHash&, const DomainBlock&) {
         // The error lists the missing hashes, so there is no single fixed error to compare with,
         // and only the text is checked. b still has its body and must not appear.
         return "ErrMissingParents: missing the following parent hashes: [" +
                fx.Hash("c").String() + "]";
       },
       [](Fx& fx, StagingArea&, const DomainHash&) {
         // Committed: reads through an area do not see its staged deletions.
         auto gone = model::NewStagingArea();
         // Removes c's body alone; its header stays, so the header steps still pass.
         fx.TC().blockStore->Delete(*gone, fx.Hash("c"));
         ASSERT_TRUE(util::staging::CommitAllChanges(fx.TC().DB(), *gone).has_value());
       }},
      {"subsidy", [](Fx&, BlockSpec& s) { s.transactions = {{Coinbase(5, 499)}}; },
       ruleerrors::ErrWrongCoinbaseSubsidy,
       [](Fx&, const DomainHash& hash, const DomainBlock&) {
         // The coinbase claims 499 where the fixture expects 500.
         return "the subsidy specified on the coinbase of " + hash.String() +
                " is wrong: expected 500 but got 499: ErrWrongCoinbaseSubsidy";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases commit deletions and change limits, so each one needs a DAG of its own.
    ValidatorFixture fx;
    BlockSpec spec{.parents = {fx.Hash("b"), fx.Hash("c")}};
    // Has to come first, since both the validator and the block are made from what it changes.
    c.prepare(fx, spec);
    auto validator = fx.MakeValidator();
    auto block = fx.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = fx.Stage(*area, *block);
    // Runs after the block is staged, because some cases need its hash.
    if (c.stage) c.stage(fx, *area, hash);
    // The body steps are run only when the block has transactions.
    auto got = ValidatorFixture::RunAll(*validator, *area, hash, !block->Transactions.empty());
    if (c.rule != nullptr) {
      EXPECT_THAT(got, ErrorIs(c.rule()));
    }
    // Checked in each case, including those without a rule to compare.
    EXPECT_THAT(got, ErrorText(c.text(fx, hash, *block)));
    // The error may be read only if there is one. An unexpected success has already been reported
    // by the expectation above.
    if (!got.has_value()) {
      // A broken rule must be told apart from an internal failure by its type.
      EXPECT_NE(got.error().As<ruleerrors::RuleError>(), nullptr);
    }
  }
}

// The block every case above starts from passes, and leaves what the later
// steps and the consensus state manager read.
TEST_F(BlockValidatorTest, ValidBlocksPassAllStepsAndStageTheirData) {
  // Header-only and full blocks go through the same checks, each in a new area over the same DAG.
  for (bool withBody : {false, true}) {
    SCOPED_TRACE(withBody ? "with body" : "header only");
    auto spec = valid();
    if (!withBody)
      spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
    else
      spec.transactions = {{Coinbase(5), Spend(hashOf(0x50)), Spend(hashOf(0x51))}};
    auto validator = f_.MakeValidator();
    auto block = f_.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    ASSERT_THAT(ValidatorFixture::RunAll(*validator, *area, hash, withBody), IsOk());

    auto& tc = f_.TC();
    // Read through the area because nothing has been committed.
    auto parents = tc.dagTopologyManager->Parents(*area, hash);
    ASSERT_THAT(parents, IsOk());
    EXPECT_EQ(*parents, spec.parents);
    auto data = tc.ghostdagDataStore->Get(tc.DB(), *area, hash, false);
    ASSERT_THAT(data, IsOk());
    // Of the parents b and c, b is the one GHOSTDAG selects.
    EXPECT_EQ((*data)->SelectedParent(), f_.Hash("b"));
    // The same score the coinbases of the table carry as Coinbase(5).
    EXPECT_EQ((*data)->BlueScore(), 5u);
    // Staged while the difficulty was checked.
    EXPECT_THAT(tc.daaBlocksStore->DAAScore(tc.DB(), *area, hash),
                util::testutil::HasValue(testing::kDAAScore));
    // Added by the header-in-context step.
    EXPECT_THAT(tc.reachabilityDataStore->HasReachabilityData(tc.DB(), *area, hash),
                util::testutil::HasValue(true));
    if (withBody) {
      // The masses filled in by the mass check reach whoever reads the block
      // next, though the store hands out copies.
      auto stored = tc.blockStore->Block(tc.DB(), *area, hash);
      ASSERT_THAT(stored, IsOk());
      // Each transaction, coinbase included, weighs 1000 here, which is the base of the sums in
      // the mass cases.
      for (const auto& tx : (*stored)->Transactions) EXPECT_EQ(tx->Mass, 1000u);
      EXPECT_EQ(f_.transactionValidator->lastPastMedianTime, 0);
    }
  }
}

// Counterpart of the table of broken rules: each block sits exactly on a limit or uses an
// exemption, so a comparison changed by one would show up here.
TEST_F(BlockValidatorTest, BoundariesThatPass) {
  struct passCase {
    std::string name;
    std::function<void(ValidatorFixture&, BlockSpec&)> prepare;
  };
  const std::vector<passCase> cases = {
      {"time exactly at the limit", [](auto&, BlockSpec& s) { s.time = testing::kNow + 132'000; }},
      {"a parent is the pruning point",
       [](ValidatorFixture& fx, BlockSpec& s) { s.parents = {fx.Hash("g")}; }},
      {"one ms after the median time",
       [](ValidatorFixture& fx, BlockSpec& s) {
         // One millisecond later than the failing case.
         s.time = 5001;
         fx.pastMedianTime->value = 5000;
       }},
      {"merge set at the limit",
       [](ValidatorFixture& fx, BlockSpec&) { fx.mergeSetSizeLimit = 2; }},
      {"parents in another order",
       [](ValidatorFixture& fx, BlockSpec& s) {
         // The builder's parents are reversed. Levels are compared as sets, so the header still
         // matches.
         fx.parentBuilder->expected = {BlockLevelParents{s.parents[1], s.parents[0]}};
       }},
      {"mass exactly 500000",
       [](ValidatorFixture&, BlockSpec& s) {
         auto heavy = Spend(hashOf(0x50));
         // 1000 for the coinbase, 1000 for the transaction and 498,000 of gas make exactly
         // 500,000.
         heavy->Gas = 498'000;
         s.transactions = {{Coinbase(5), heavy}};
       }},
      {"native, native, registry",
       [](ValidatorFixture&, BlockSpec& s) {
         auto registry = Spend(hashOf(0x52));
         registry->SubnetworkID = utils::subnetworks::SubnetworkIDRegistry;
         // Two native neighbours show that equal subnetworks count as sorted.
         s.transactions = {{Coinbase(5), Spend(hashOf(0x50)), Spend(hashOf(0x51)), registry}};
       }},
      {"parent without body below the pruning point",
       [](ValidatorFixture& fx, BlockSpec&) {
         // A pruning point in the future of c: c's missing body is pruned.
         auto area = model::NewStagingArea();
         // Makes c itself the pruning point. It is a parent of the new block, so the pruning point
         // check still passes.
         ASSERT_TRUE(fx.TC()
                         .pruningStore->StagePruningPoint(fx.TC().DB(), *area, fx.Hash("c"))
                         .has_value());
         fx.TC().blockStore->Delete(*area, fx.Hash("c"));
         // Committed, so the block's own area sees both changes.
         ASSERT_TRUE(util::staging::CommitAllChanges(fx.TC().DB(), *area).has_value());
       }},
      {"a parent outside the pruning point's future skips the subsidy",
       [](ValidatorFixture& fx, BlockSpec& s) {
         auto area = model::NewStagingArea();
         // With c as the pruning point, the other parent b lies outside its future.
         ASSERT_TRUE(fx.TC()
                         .pruningStore->StagePruningPoint(fx.TC().DB(), *area, fx.Hash("c"))
                         .has_value());
         ASSERT_TRUE(util::staging::CommitAllChanges(fx.TC().DB(), *area).has_value());
         // A subsidy of 1 instead of 500 would fail if it were checked.
         s.transactions = {{Coinbase(5, 1)}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidatorFixture fx;
    BlockSpec spec{.parents = {fx.Hash("b"), fx.Hash("c")}};
    c.prepare(fx, spec);
    auto validator = fx.MakeValidator();
    auto block = fx.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = fx.Stage(*area, *block);
    // None of these cases clears the transactions, so the body steps run each time.
    EXPECT_THAT(ValidatorFixture::RunAll(*validator, *area, hash, true), IsOk());
  }
}

// Runs the first step alone, as the limit on the number of parents is checked there.
TEST_F(BlockValidatorTest, TenParentsPassTheLimit) {
  BlockSpec spec;
  // Ten siblings on top of g, exactly the limit.
  for (int i = 0; i < 10; ++i) {
    auto name = "p" + std::to_string(i);
    ASSERT_TRUE(f_.Sketch().Add(name, {.parents = {"g"}}).has_value());
    spec.parents.push_back(f_.Hash(name));
  }
  auto validator = f_.MakeValidator();
  auto block = f_.Build(spec);
  auto area = model::NewStagingArea();
  const DomainHash hash = f_.Stage(*area, *block);
  EXPECT_THAT(validator->ValidateHeaderInIsolation(*area, hash), IsOk());
}

// One header breaks three rules that the genesis is exempt from: its version is 7, it has no
// parents, and its bits give a zero target.
TEST_F(BlockValidatorTest, GenesisSkipsVersionParentsAndProofOfWork) {
  BlockSpec spec{.version = 7, .time = 0, .bits = 0};
  spec.meetPoW.reset();
  auto block = f_.Build(spec);
  // The block has to be built before the validator, which needs this hash to recognise the
  // genesis.
  const DomainHash genesis = utils::consensushashing::HeaderHash(*block->Header);
  auto validator = f_.MakeValidator(genesis);
  // The genesis is not exempt from the difficulty comparison, so the required value must equal its
  // bits. The validator shares this manager, so the change still reaches it.
  f_.difficulty->required = 0;
  auto area = model::NewStagingArea();
  f_.Stage(*area, *block);
  EXPECT_THAT(validator->ValidateHeaderInIsolation(*area, genesis), IsOk());
  EXPECT_THAT(
      validator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(*area, genesis, false),
      IsOk());
  auto parents = f_.TC().dagTopologyManager->Parents(*area, genesis);
  ASSERT_THAT(parents, IsOk());
  // A header without parents gets the placeholder, which also lets it through the pruning point
  // check.
  EXPECT_EQ(*parents, std::vector<DomainHash>{model::VirtualGenesisBlockHash()});
  // Not the genesis: the same header fails on its version.
  auto other = f_.MakeValidator();
  // This validator has another genesis hash, so the exemption is gone.
  EXPECT_THAT(other->ValidateHeaderInIsolation(*area, genesis),
              ErrorIs(ruleerrors::ErrWrongBlockVersion()));
}

// Which rule is met first when a block breaks two.
TEST_F(BlockValidatorTest, OrderOfRules) {
  {
    SCOPED_TRACE("an invalid parent after a missing one");
    auto spec = valid();
    // The first parent is unknown and the second invalid. The invalid one decides, although it
    // comes later.
    spec.parents = {hashOf(0x31), hashOf(0x33)};
    auto block = f_.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    f_.TC().blockStatusStore->Stage(*area, hashOf(0x33), BlockStatus::StatusInvalid);
    EXPECT_THAT(f_.MakeValidator()->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
                    *area, hash, false),
                ErrorIs(ruleerrors::ErrInvalidAncestorBlock()));
  }
  {
    SCOPED_TRACE("missing parents reported together, in order");
    auto spec = valid();
    // The known parent b stands between the two missing ones and must not be listed.
    spec.parents = {hashOf(0x31), f_.Hash("b"), hashOf(0x32)};
    auto block = f_.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    // A status other than invalid still counts as missing.
    f_.TC().blockStatusStore->Stage(*area, hashOf(0x32), BlockStatus::StatusUTXOValid);
    auto got = f_.MakeValidator()->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
        *area, hash, false);
    ASSERT_FALSE(got.has_value());
    // The list is read from the typed error, as callers that want to fetch the parents would do.
    const auto* missing = got.error().As<ruleerrors::ErrMissingParents>();
    ASSERT_NE(missing, nullptr);
    // Both missing parents are there, in the order of the header.
    EXPECT_EQ(missing->MissingParentHashes, (std::vector<DomainHash>{hashOf(0x31), hashOf(0x32)}));
  }
  {
    SCOPED_TRACE("blue work and blue score both wrong");
    auto spec = valid();
    // Both values are wrong, and the work is compared first.
    spec.blueWork = util::bigint::BigInt(1);
    spec.blueScore = 99;
    spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
    auto block = f_.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    EXPECT_THAT(ValidatorFixture::RunAll(*f_.MakeValidator(), *area, hash, false),
                ErrorIs(ruleerrors::ErrUnexpectedBlueWork()));
  }
  {
    SCOPED_TRACE("two copies of a transaction are duplicates before double spends");
    auto spec = valid();
    auto tx = Spend(hashOf(0x50));
    // Both copies spend the same outpoint, so the block also breaks the double-spend rule.
    spec.transactions = {{Coinbase(5), tx, std::make_shared<DomainTransaction>(tx->Clone())}};
    auto block = f_.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    EXPECT_THAT(f_.MakeValidator()->ValidateBodyInIsolation(*area, hash),
                ErrorIs(ruleerrors::ErrDuplicateTx()));
  }
  {
    SCOPED_TRACE("skipPoW keeps the target checks");
    // The flag is copied into the validator, so it is set before one is made.
    f_.skipPoW = true;
    // One target above the maximum and one of zero: the flag must not let either through.
    for (auto [bits, rule] :
         std::vector<std::pair<std::uint32_t, const util::errors::Error& (*)()>>{
             {0x2100ffff, ruleerrors::ErrTargetTooHigh}, {0, ruleerrors::ErrNegativeTarget}}) {
      auto spec = valid();
      spec.bits = bits;
      spec.meetPoW.reset();
      auto block = f_.Build(spec);
      auto area = model::NewStagingArea();
      const DomainHash hash = f_.Stage(*area, *block);
      EXPECT_THAT(f_.MakeValidator()->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
                      *area, hash, false),
                  ErrorIs(rule()));
    }
    auto spec = valid();
    // The hash misses the target. This passes only because the comparison is skipped.
    spec.meetPoW = false;
    auto block = f_.Build(spec);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    EXPECT_THAT(f_.MakeValidator()->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
                    *area, hash, false),
                IsOk());
    f_.skipPoW = false;
  }
}

// Unlike a broken rule, an input that already carries its UTXO entry is reported as an ordinary
// error.
TEST_F(BlockValidatorTest, PrefilledInputIsAPlainError) {
  auto spec = valid();
  auto tx = Spend(hashOf(0x50));
  // The contents of the entry do not matter; its presence is what is refused.
  tx->Inputs[0].UTXOEntry =
      utils::utxo::NewUTXOEntry(1, model::externalapi::ScriptPublicKey{{0x51}, 0}, 0, false);
  spec.transactions = {{Coinbase(5), tx}};
  auto block = f_.Build(spec);
  auto area = model::NewStagingArea();
  const DomainHash hash = f_.Stage(*area, *block);
  auto got = f_.MakeValidator()->ValidateBodyInIsolation(*area, hash);
  EXPECT_THAT(got, ErrorText("input 0 in transaction " + txID(tx) + " has a prefilled UTXO entry"));
  ASSERT_FALSE(got.has_value());
  // The counterpart of the type check in the table: this one must not look like a rule error.
  EXPECT_EQ(got.error().As<ruleerrors::RuleError>(), nullptr);
}

TEST_F(BlockValidatorTest, NoTransactionsFailsTheBody) {
  auto spec = valid();
  spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
  auto block = f_.Build(spec);
  auto area = model::NewStagingArea();
  const DomainHash hash = f_.Stage(*area, *block);
  // Puts the empty block in the block store, so the body steps fail on its contents and not on an
  // absent record.
  f_.TC().blockStore->Stage(*area, hash, *block);
  EXPECT_THAT(f_.MakeValidator()->ValidateBodyInIsolation(*area, hash),
              ErrorText("block does not contain any transactions: ErrNoTransactions"));
  // Called alone, the body in context rejects it too instead of reading a
  // coinbase that is not there.
  auto validator = f_.MakeValidator();
  // The body-in-context step reads the block's parents, which this step stages.
  ASSERT_THAT(
      validator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(*area, hash, false),
      IsOk());
  EXPECT_THAT(validator->ValidateBodyInContext(*area, hash, false),
              ErrorText("block does not contain any transactions: ErrNoTransactions"));
}

// A parent whose header is known but which has no GHOSTDAG data.
TEST_F(BlockValidatorTest, ParentWithoutGHOSTDAGData) {
  // Stores a block on b without running any step, so its header is known but no GHOSTDAG data
  // exists for it.
  auto area0 = model::NewStagingArea();
  auto bare = f_.Build(BlockSpec{.parents = {f_.Hash("b")}});
  const DomainHash bareHash = f_.Stage(*area0, *bare);
  // Committed because the two blocks below use areas of their own.
  ASSERT_THAT(util::staging::CommitAllChanges(f_.TC().DB(), *area0), IsOk());

  auto spec = valid();
  spec.parents = {bareHash};
  spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
  auto block = f_.Build(spec);
  {
    SCOPED_TRACE("an ordinary block: a rule error");
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    // The check for known headers passes; the failure comes from setParents, which looks for
    // GHOSTDAG data.
    auto got = f_.MakeValidator()->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
        *area, hash, false);
    EXPECT_THAT(got, ErrorText(HasSubstr("direct parent " + bareHash.String() +
                                         " is missing: only block with prefilled information can "
                                         "have some missing parents: ErrMissingParents")));
    ASSERT_FALSE(got.has_value());
    // It has to be a rule error, so that the block is rejected and the node goes on.
    EXPECT_NE(got.error().As<ruleerrors::RuleError>(), nullptr);
  }
  {
    SCOPED_TRACE("a block with trusted data: the parent is dropped");
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    // Trusted data brings its own GHOSTDAG data; step 2 computes none at
    // level 0.
    EXPECT_THAT(f_.MakeValidator()->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
                    *area, hash, true),
                IsOk());
    auto parents = f_.TC().dagTopologyManager->Parents(*area, hash);
    ASSERT_THAT(parents, IsOk());
    // The only parent was dropped, which leaves the placeholder.
    EXPECT_EQ(*parents, std::vector<DomainHash>{model::VirtualGenesisBlockHash()});
    // Confirms that nothing was computed for level 0 of a trusted block.
    EXPECT_FALSE(f_.TC().ghostdagDataStore->Get(f_.TC().DB(), *area, hash, false).has_value());
  }
}

TEST_F(BlockValidatorTest, HeaderAlreadyInReachabilityIsNotAddedAgain) {
  auto spec = valid();
  spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
  auto block = f_.Build(spec);
  auto validator = f_.MakeValidator();
  auto area = model::NewStagingArea();
  const DomainHash hash = f_.Stage(*area, *block);
  // The first run adds the block to reachability within this area.
  ASSERT_THAT(ValidatorFixture::RunAll(*validator, *area, hash, false), IsOk());
  // A second AddBlock would fail on the existing record.
  EXPECT_THAT(validator->ValidateHeaderInContext(*area, hash, false), IsOk());
}

TEST_F(BlockValidatorTest, TrustedDataSkipsOnlyItsChecks) {
  // With trusted data the indirect parents and the header's pruning point
  // are not held to the computed ones; the DAA score still is.
  f_.parentBuilder->expected = std::vector<BlockLevelParents>{};
  // Together with the empty list above, both values the header is compared with are now wrong.
  f_.pruningManager->expected = hashOf(0x77);
  auto spec = valid();
  spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
  auto block = f_.Build(spec);
  auto validator = f_.MakeValidator();
  auto area = model::NewStagingArea();
  const DomainHash hash = f_.Stage(*area, *block);
  // Stages the parents that the GHOSTDAG call below needs.
  ASSERT_THAT(
      validator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(*area, hash, true),
      IsOk());
  // The trusted GHOSTDAG data the processor would stage.
  ASSERT_THAT(f_.TC().ghostdagManager->GHOSTDAG(*area, hash), IsOk());
  // Passes although neither the indirect parents nor the pruning point agree.
  EXPECT_THAT(validator->ValidateHeaderInContext(*area, hash, true), IsOk());
  // Same block and area, with the flag off: the difference in parents is reported before the one
  // in the pruning point.
  EXPECT_THAT(validator->ValidateHeaderInContext(*area, hash, false),
              ErrorIs(ruleerrors::ErrUnexpectedParents()));

  auto wrongDAA = valid();
  // The expected score is 7, as in the table.
  wrongDAA.daaScore = 3;
  wrongDAA.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
  auto block2 = f_.Build(wrongDAA);
  auto area2 = model::NewStagingArea();
  const DomainHash hash2 = f_.Stage(*area2, *block2);
  ASSERT_THAT(
      validator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(*area2, hash2, true),
      IsOk());
  ASSERT_THAT(f_.TC().ghostdagManager->GHOSTDAG(*area2, hash2), IsOk());
  // Shows that trusted data does not lift this check.
  EXPECT_THAT(validator->ValidateHeaderInContext(*area2, hash2, true),
              ErrorIs(ruleerrors::ErrUnexpectedDAAScore()));
}

// A block of level 3 gets parents and GHOSTDAG data at levels 0 to 3 and
// nothing at level 4; above level 0 a parent without GHOSTDAG data at that
// level is dropped, and a level left empty gets the virtual genesis.
TEST(BlockValidatorLevelsTest, ParentsAndGHOSTDAGDataPerLevel) {
  constexpr int kMaxLevel = 258;  // a 255-bit proof-of-work value is level 3
  // Levels 0 to 4, one more than the block reaches, so that the last one can prove nothing is
  // written above the block's level.
  constexpr int kLevels = 5;
  ValidatorFixture fx(kMaxLevel);
  // The fixture supplies working parts for each level. The loop replaces those of levels 1 to 4
  // with stores the test can read.
  auto d = fx.MakeDependencies();
  auto& tc = fx.TC();
  // Keeps the buckets alive for the whole test.
  std::vector<std::shared_ptr<const model::DBBucket>> buckets;
  auto init = model::NewStagingArea();
  for (int level = 1; level < kLevels; ++level) {
    const auto index = static_cast<std::size_t>(level);
    // Each level gets a prefix of its own, 0x11 to 0x14, so the levels do not overwrite each
    // other's records.
    buckets.push_back(
        database::MakeBucket(std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x10 + level)}));
    std::shared_ptr<model::GHOSTDAGDataStore> store =
        datastructures::ghostdagdatastore::New(*buckets.back(), 0, false);
    std::shared_ptr<model::BlockRelationStore> relations =
        datastructures::blockrelationstore::New(*buckets.back(), 0, false);
    // The levels have separate relations and GHOSTDAG data but share one reachability manager.
    std::shared_ptr<model::DAGTopologyManager> topology = dagtopologymanager::New(
        tc.Database().SharedManager(), tc.reachabilityManager, relations, store);
    d.ghostdagManagers[index] = ghostdagmanager::New(tc.Database().SharedManager(), topology, store,
                                                     tc.headerStore, 18, DomainHash());
    // The virtual genesis becomes the parent at levels left empty, so GHOSTDAG needs a record for
    // it at each level: no score, no work and no selected parent.
    store->Stage(*init, model::VirtualGenesisBlockHash(),
                 model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {}), false);
    ASSERT_THAT(topology->SetParents(*init, model::VirtualGenesisBlockHash(), {}), IsOk());
    d.ghostdagDataStores[index] = std::move(store);
    d.dagTopologyManagers[index] = std::move(topology);
  }
  // Committed so that the block's own area can read the records.
  ASSERT_THAT(util::staging::CommitAllChanges(tc.DB(), *init), IsOk());
  // The lists are copied before the dependencies are moved into the validator; the pointers still
  // lead to the same stores.
  auto dataStores = d.ghostdagDataStores;
  auto topologies = d.dagTopologyManagers;
  auto validator = New(std::move(d));

  BlockSpec spec{.parents = {fx.Hash("b"), fx.Hash("c")}};
  // b has no GHOSTDAG data at level 1.
  spec.levels = {BlockLevelParents(spec.parents), BlockLevelParents{fx.Hash("b")}};
  // Asks for a proof of work of level 3, which makes the validator go through levels 0 to 3.
  spec.level = 3;
  auto block = fx.Build(spec);
  // Makes sure the built header really has this level, as the expectations below depend on it.
  ASSERT_EQ(block->Header->BlockLevel(kMaxLevel), 3);
  auto area = model::NewStagingArea();
  const DomainHash hash = fx.Stage(*area, *block);
  ASSERT_THAT(
      validator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(*area, hash, false),
      IsOk());
  for (std::size_t level = 0; level < kLevels; ++level) {
    SCOPED_TRACE(level);
    auto parents = topologies[level]->Parents(*area, hash);
    auto data = dataStores[level]->Get(tc.DB(), *area, hash, false);
    // Beyond the block's level neither parents nor data may have been staged.
    if (level > 3) {
      EXPECT_FALSE(parents.has_value());
      EXPECT_FALSE(data.has_value());
      continue;
    }
    ASSERT_THAT(parents, IsOk());
    // Level 0 keeps b and c. At level 1 b is dropped, and levels 2 and 3 have no usable parent, so
    // all three get the placeholder.
    EXPECT_EQ(*parents, level == 0 ? spec.parents
                                   : std::vector<DomainHash>{model::VirtualGenesisBlockHash()});
    EXPECT_THAT(data, IsOk());
  }
}

// The debug line of the header-in-context step reads the GHOSTDAG data only
// when it is written: with debug on a missing record fails there, with
// debug off the step goes on to the median time check.
TEST_F(BlockValidatorTest, DebugLineReadsGHOSTDAGDataOnlyWhenWritten) {
  auto spec = valid();
  spec.transactions = std::vector<std::shared_ptr<DomainTransaction>>{};
  spec.time = 5000;
  // With the timestamp equal to the median, the step is sure to fail there if it gets that far.
  f_.pastMedianTime->value = 5000;
  auto block = f_.Build(spec);
  auto validator = f_.MakeValidator();
  // Registering the same name again gives the logger the validator writes to.
  auto& logger = infrastructure::logger::RegisterSubSystem("BLVA");
  // The logger outlives this test, so its level is put back at the end.
  const auto before = logger.Level();
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    logger.SetLevel(debug ? infrastructure::logger::LevelDebug : infrastructure::logger::LevelInfo);
    auto area = model::NewStagingArea();
    const DomainHash hash = f_.Stage(*area, *block);
    // The parents are staged by hand and GHOSTDAG is not run, so its record is the one thing
    // absent.
    ASSERT_THAT(f_.TC().dagTopologyManager->SetParents(*area, hash, spec.parents), IsOk());
    auto got = validator->ValidateHeaderInContext(*area, hash, false);
    ASSERT_FALSE(got.has_value());
    if (debug) {
      // The read made for the debug line fails before the median time is checked.
      EXPECT_TRUE(database::IsNotFoundError(got.error())) << got.error().Message();
    } else {
      // Nothing asked for the record, so the block's own fault is reported.
      EXPECT_THAT(got, ErrorIs(ruleerrors::ErrTimeTooOld()));
    }
  }
  logger.SetLevel(before);
}

// Covers repeated hashes, levels of different length and a different number of levels.
TEST(ParentsMatchTest, ComparesLevelsAsSetsBothWays) {
  const DomainHash a = hashOf(1), b = hashOf(2), c = hashOf(3);
  using L = std::vector<BlockLevelParents>;
  struct matchCase {
    L x, y;
    bool want;
  };
  // With {a, a} and {a, b} the sizes agree and one side contains the other, so only the second
  // direction tells them apart.
  const std::vector<matchCase> cases = {
      {{{a, b}}, {{b, a}}, true},           {{{a, a}}, {{a, b}}, false},
      {{{a, b}}, {{a, a}}, false},          {{{a}}, {{a, b}}, false},
      {{{a}, {c}}, {{a}}, false},           {{{a}, {c}}, {{a}, {c}}, true},
      {{{a, b}, {}}, {{a, b}, {c}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ParentsMatch(cases[i].x, cases[i].y), cases[i].want);
    // Swapping the sides must give the same answer.
    EXPECT_EQ(ParentsMatch(cases[i].y, cases[i].x), cases[i].want);
  }
}

}  // namespace
}  // namespace domain::consensus::processes::blockvalidator
