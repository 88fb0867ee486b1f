/*
 * Runs the block builder on a virtual block whose data sits in the stores of a TestConsensus, with
 * small fakes in place of the managers it calls. The fixture stages and commits that data, passes
 * stores and fakes to New, and the tests call BuildBlock and check the block, its header or the
 * error. Given transactions meet two fakes: one fills inputs from a small UTXO map, the other
 * rejects chosen payload tags and sums fees from the filled entries. The fixture keeps pointers to
 * the clock, validator and other fakes, so a test can change their answers before it builds.
 */
#include "domain/consensus/processes/blockbuilder/blockbuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::blockbuilder {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::AcceptanceData;
using model::externalapi::BlockAcceptanceData;
using model::externalapi::BlockLevelParents;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransaction;
using model::externalapi::DomainTransactionID;
using model::externalapi::DomainTransactionInput;
using model::externalapi::TransactionAcceptanceData;
using model::externalapi::UTXOEntryPtr;
using testfixtures::TestConsensus;
using util::errors::Error;
using util::errors::Result;
using TransactionPtr = std::shared_ptr<DomainTransaction>;

// One byte value fills the whole hash, so a value in a failed check leads straight to its source:
// 0x21 and 0x22 are the virtual's parents, 0x31 and 0x32 the merged blocks, 0x50 the pruning
// point.
DomainHash hashOf(std::uint8_t b) {
  model::externalapi::HashArray bytes{};
  bytes.fill(b);
  return DomainHash(bytes);
}

// The index is fixed at 0, so within these tests a transaction ID alone identifies an output, and
// the UTXO map of the state manager fake can be keyed by ID.
DomainOutpoint outpoint(std::uint8_t b) {
  return DomainOutpoint{DomainTransactionID(hashOf(b)), 0};
}

// A transaction spending the outputs named by `spends`; `tag` tells it apart.
TransactionPtr spending(std::vector<std::uint8_t> spends, std::uint8_t tag) {
  auto tx = std::make_shared<DomainTransaction>();
  for (auto s : spends) {
    DomainTransactionInput input;
    input.PreviousOutpoint = outpoint(s);
    tx->Inputs.push_back(std::move(input));
  }
  // The validator fake reads the tag back with Payload.at(0), which throws on an empty payload.
  // The merged transactions have no inputs, so the tag is also the one thing that sets them apart.
  tx->Payload = {tag};
  return tx;
}

// The virtual UTXO set, as the consensus state manager fills inputs from it.
class fakeStateManager final : public model::ConsensusStateManager {
 public:
  Result<void> ImportPruningPoints(
      StagingArea&, const std::vector<model::externalapi::BlockHeaderPtr>&) override {
    return unused();
  }
  Result<void> ImportPruningPointUTXOSet(StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<void> RecoverUTXOIfRequired() override { return unused(); }
  // Fills inputs in place and carries on past a missing output, so the error names every missing
  // outpoint and the inputs that were found stay filled even on failure. Spending outputs 1 and
  // 0x99 gives the first input its entry of 100, then fails with 0x99 alone in the list. A builder
  // that worked on the caller's object would leave that entry behind.
  Result<void> PopulateTransactionWithUTXOEntries(StagingArea&, DomainTransaction& tx) override {
    std::vector<DomainOutpoint> missing;
    for (auto& input : tx.Inputs) {
      // Entries the caller brought must not be trusted.
      EXPECT_EQ(input.UTXOEntry, nullptr);
      auto it = utxos.find(input.PreviousOutpoint.TransactionID);
      if (it == utxos.end()) {
        missing.push_back(input.PreviousOutpoint);
        continue;
      }
      input.UTXOEntry = it->second;
    }
    if (!missing.empty()) return ruleerrors::NewErrMissingTxOut(std::move(missing));
    return util::errors::Ok();
  }
  Result<model::AddBlockResult> AddBlock(StagingArea&, const DomainHash&, bool) override {
    return unused();
  }
  Result<void> ReverseUTXODiffs(const DomainHash&, const model::UTXODiffReversalData&) override {
    return unused();
  }
  Result<model::PastUTXOAndAcceptanceData> CalculatePastUTXOAndAcceptanceData(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<model::SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<model::ResolveVirtualResult> ResolveVirtual(std::uint64_t) override { return unused(); }
  Result<std::unique_ptr<model::ReadOnlyUTXOSetIterator>> RestorePastUTXOSetIterator(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  std::map<DomainTransactionID, UTXOEntryPtr> utxos;

 private:
  // An unexpected call gets an error rather than a made-up answer, so it cannot pass for a valid
  // result.
  static Error unused() { return Error::New("not used by the block builder"); }
};

// Fails the transactions whose payload tag is listed; sets the fee of the
// others to their input total.
class fakeTransactionValidator final : public model::TransactionValidator {
 public:
  void PopulateMass(DomainTransaction&) override {}
  // The count goes up before the verdict, so rejected transactions are counted too. The two
  // failures differ in type: an unfinalized tag gives a rule error, which the builder has to
  // collect, and a broken tag gives a plain error, which has to end the build. A tag in both sets
  // counts as unfinalized.
  Result<void> ValidateTransactionInContextIgnoringUTXO(StagingArea&, const DomainTransaction& tx,
                                                        const DomainHash& pov,
                                                        std::int64_t pastMedianTime) override {
    EXPECT_EQ(pov, model::VirtualBlockHash());
    EXPECT_EQ(pastMedianTime, virtualPastMedianTime);
    ++validated;
    if (unfinalized.contains(tx.Payload.at(0))) {
      return ruleerrors::ErrUnfinalizedTx().Wrap("unfinalized transaction");
    }
    if (broken.contains(tx.Payload.at(0))) return Error::New("the disk is on fire");
    return util::errors::Ok();
  }
  // Dereferences UTXOEntry without a null check, so the inputs must have been filled by
  // PopulateTransactionWithUTXOEntries first. Taking the whole input total as the fee makes the
  // fee reveal which entries were used.
  Result<void> ValidateTransactionInContextAndPopulateFee(StagingArea&, DomainTransaction& tx,
                                                          const DomainHash& pov) override {
    EXPECT_EQ(pov, model::VirtualBlockHash());
    std::uint64_t fee = 0;
    for (const auto& input : tx.Inputs) fee += input.UTXOEntry->Amount();
    tx.Fee = fee;
    return util::errors::Ok();
  }
  Result<void> ValidateTransactionInIsolation(const DomainTransaction&, std::uint64_t) override {
    return Error::New("not used by the block builder");
  }
  // Has to equal the value of fakePastMedianTime, or the expectation on pastMedianTime fails. The
  // fixture copies it once, so a test that changes one of them and then builds with transactions
  // must change the other as well.
  std::int64_t virtualPastMedianTime = 0;
  std::set<std::uint8_t> unfinalized;
  std::set<std::uint8_t> broken;
  int validated = 0;
};

// Its value matters twice: it is the lower bound for the header's time, and it is the time that
// transactions are validated against.
class fakePastMedianTime final : public model::PastMedianTimeManager {
 public:
  void InvalidateVirtualPastMedianTimeCache() override {}
  Result<std::int64_t> PastMedianTime(StagingArea&, const DomainHash& hash) override {
    EXPECT_EQ(hash, model::VirtualBlockHash());
    return value;
  }
  std::int64_t value = 0;
};

class fakeDifficulty final : public model::DifficultyManager {
 public:
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash&, int) override {
    return Error::New("not used by the block builder");
  }
  // Bits must be requested through this method and for the virtual block; the staging variant
  // below answers with an error.
  Result<std::uint32_t> RequiredDifficulty(StagingArea&, const DomainHash& hash) override {
    EXPECT_EQ(hash, model::VirtualBlockHash());
    return kBits;
  }
  Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(StagingArea&, const DomainHash&,
                                                                bool) override {
    return Error::New("not used by the block builder");
  }
  static constexpr std::uint32_t kBits = 0x1d00ffff;
};

class fakeCoinbaseManager final : public model::CoinbaseManager {
 public:
  Result<std::uint64_t> CalcBlockSubsidy(StagingArea&, const DomainHash&) override {
    return Error::New("not used by the block builder");
  }
  // The caller's ExtraData becomes the payload unchanged, which lets a test see that the coinbase
  // data got this far. The flag is true so that a builder which dropped it, leaving
  // CoinbaseHasRedReward false, would be noticed.
  Result<model::ExpectedCoinbase> ExpectedCoinbaseTransaction(
      StagingArea&, const DomainHash& hash, const model::DomainCoinbaseData& data) override {
    EXPECT_EQ(hash, model::VirtualBlockHash());
    auto tx = std::make_shared<DomainTransaction>();
    tx->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    tx->Payload = data.ExtraData;
    return model::ExpectedCoinbase{tx, true};
  }
  Result<model::CoinbasePayloadData> ExtractCoinbaseDataBlueScoreAndSubsidy(
      const DomainTransaction&) override {
    return Error::New("not used by the block builder");
  }
};

class fakePruningManager final : public model::PruningManager {
 public:
  Result<bool> IsValidPruningPoint(StagingArea&, const DomainHash&) override { return unused(); }
  Result<bool> ArePruningPointsInValidChain(StagingArea&) override { return unused(); }
  Result<bool> ArePruningPointsViolatingFinality(
      StagingArea&, const std::vector<model::externalapi::BlockHeaderPtr>&) override {
    return unused();
  }
  Result<std::vector<DomainHash>> PruningPointAndItsAnticone() override { return unused(); }
  Result<std::vector<DomainHash>> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<DomainHash> ExpectedHeaderPruningPoint(StagingArea&, const DomainHash& hash) override {
    EXPECT_EQ(hash, model::VirtualBlockHash());
    return hashOf(0x50);
  }
  Result<void> UpdatePruningPointByVirtual(StagingArea&) override { return unused(); }
  Result<void> UpdatePruningPointIfRequired() override { return unused(); }
  Result<void> AppendImportedPruningPointUTXOs(
      const std::vector<model::externalapi::OutpointAndUTXOEntryPair>&) override {
    return unused();
  }
  Result<void> ClearImportedPruningPointData() override { return unused(); }
  Result<void> PruneAllBlocksBelow(StagingArea&, const DomainHash&) override { return unused(); }

 private:
  static Error unused() { return Error::New("not used by the block builder"); }
};

// Level 0 the direct parents, level 1 one hash of its own.
class fakeParentBuilder final : public model::BlockParentBuilder {
 public:
  // Records the score it was asked with. The optional starts empty, so comparing it with 77 also
  // fails when the call never took place. The extra hash gives the header a second level, so a
  // builder that passed on the direct parents alone would fail the size check.
  Result<std::vector<BlockLevelParents>> BuildParents(
      StagingArea&, std::uint64_t daaScore, const std::vector<DomainHash>& direct) override {
    askedDAAScore = daaScore;
    return std::vector<BlockLevelParents>{BlockLevelParents(direct),
                                          BlockLevelParents{hashOf(0x60)}};
  }
  std::optional<std::uint64_t> askedDAAScore;
};

std::shared_ptr<TransactionAcceptanceData> acceptance(TransactionPtr tx, bool accepted) {
  auto a = std::make_shared<TransactionAcceptanceData>();
  a->Transaction = std::move(tx);
  a->IsAccepted = accepted;
  return a;
}

// Holds the virtual's expected values next to the fakes. The DAA score and the blue score differ
// on purpose of the checks: a header with the two swapped fails.
class BlockBuilderTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000'000;
  static constexpr std::uint64_t kDAAScore = 77;
  static constexpr std::uint64_t kBlueScore = 55;

  BlockBuilderTest() {
    clock = std::make_shared<util::mstime::ManualClock>(kNow);
    // The median lies 60'000 ms before the clock, so by default the clock decides the header's
    // time: of kNow and kNow - 59'999 the larger is kNow.
    pastMedianTime->value = kNow - 60'000;
    validator->virtualPastMedianTime = pastMedianTime->value;
    // Outputs 1, 2 and 3 are worth 100, 200 and 300, so a fee total tells which of them were
    // summed. An output outside this set, such as 0x99, counts as missing.
    for (int b : {1, 2, 3}) {
      state->utxos[DomainTransactionID(hashOf(static_cast<std::uint8_t>(b)))] =
          utils::utxo::NewUTXOEntry(100u * static_cast<std::uint64_t>(b), {}, false, 1);
    }
    // With an element added, the commitment differs from that of an empty multiset, so a builder
    // that never read the stored one would be caught.
    virtualMultiset->Add(std::vector<std::uint8_t>{1, 2, 3});
    mergedA = {spending({}, 0xA1), spending({}, 0xA2), spending({}, 0xA3)};
    mergedB = {spending({}, 0xB1), spending({}, 0xB2)};
    // Must come after the multiset and the merged transactions are filled, because it writes them
    // to the stores.
    stageVirtual(false);

    // The pointers ghostdagManager and finalityManager stay null here, so the tests also cover
    // that New and BuildBlock do without them.
    Dependencies deps;
    deps.databaseContext = tc.Database().SharedManager();
    deps.clock = clock;
    deps.difficultyManager = std::make_shared<fakeDifficulty>();
    deps.pastMedianTimeManager = pastMedianTime;
    deps.coinbaseManager = std::make_shared<fakeCoinbaseManager>();
    deps.consensusStateManager = state;
    deps.transactionValidator = validator;
    deps.pruningManager = std::make_shared<fakePruningManager>();
    deps.blockParentBuilder = parentBuilder;
    deps.acceptanceDataStore = tc.acceptanceDataStore;
    deps.blockRelationStore = tc.relationStore;
    deps.multisetStore = tc.multisetStore;
    deps.ghostdagDataStore = tc.ghostdagDataStore;
    deps.daaBlocksStore = tc.daaBlocksStore;
    builder = New(std::move(deps));
  }

  // The virtual's stored data; with `reversed`, its merged blocks in the
  // other order.
  void stageVirtual(bool reversed) {
    // The data is committed because BuildBlock takes no staging area and has to find it in the
    // stores. Calling this again stages the same keys for the virtual, so the new acceptance order
    // replaces the old one while the other values stay as they were.
    StagingArea area;
    const DomainHash& v = model::VirtualBlockHash();
    tc.relationStore->StageBlockRelation(area, v, model::BlockRelations{virtualParents, {}});
    tc.daaBlocksStore->StageDAAScore(area, v, kDAAScore);
    tc.ghostdagDataStore->Stage(
        area, v,
        model::externalapi::NewBlockGHOSTDAGData(kBlueScore, util::bigint::BigInt(4242),
                                                 virtualParents[0], {}, {}, {}),
        false);
    auto blockA = std::make_shared<BlockAcceptanceData>();
    blockA->BlockHash = hashOf(0x31);
    // The middle transaction is not accepted. A builder that hashed all five merged transactions
    // instead of the four accepted ones would get a different root.
    blockA->TransactionAcceptanceData = {
        acceptance(mergedA[0], true), acceptance(mergedA[1], false), acceptance(mergedA[2], true)};
    auto blockB = std::make_shared<BlockAcceptanceData>();
    blockB->BlockHash = hashOf(0x32);
    blockB->TransactionAcceptanceData = {acceptance(mergedB[0], true),
                                         acceptance(mergedB[1], true)};
    // Only the two blocks change places; the order of transactions inside each block stays the
    // same.
    AcceptanceData data =
        reversed ? AcceptanceData{blockB, blockA} : AcceptanceData{blockA, blockB};
    tc.acceptanceDataStore->Stage(area, v, data);
    tc.multisetStore->Stage(area, v, *virtualMultiset);
    ASSERT_TRUE(util::staging::CommitAllChanges(tc.DB(), area).has_value());
  }

  model::DomainCoinbaseData coinbaseData() {
    model::DomainCoinbaseData data;
    data.ExtraData = {7, 7};
    return data;
  }

  // The root over the accepted transactions of both merged blocks, sorted.
  DomainHash expectedAcceptedIDMerkleRoot() {
    // A Merkle root depends on the order of its leaves, while acceptance data comes in the order
    // of the merged blocks. Sorting by transaction ID removes that dependence, and the builder has
    // to sort the same way to match.
    std::vector<TransactionPtr> accepted = {mergedA[0], mergedA[2], mergedB[0], mergedB[1]};
    std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) {
      return utils::consensushashing::TransactionID(*a) <
             utils::consensushashing::TransactionID(*b);
    });
    return utils::merkle::CalculateIDMerkleRoot(accepted);
  }

  // Declared before the builder and so destroyed after it, since members are destroyed in reverse
  // order; the builder was given the database manager and stores of this object.
  TestConsensus tc;
  std::shared_ptr<util::mstime::ManualClock> clock;
  std::shared_ptr<fakeStateManager> state = std::make_shared<fakeStateManager>();
  std::shared_ptr<fakeTransactionValidator> validator =
      std::make_shared<fakeTransactionValidator>();
  std::shared_ptr<fakePastMedianTime> pastMedianTime = std::make_shared<fakePastMedianTime>();
  std::shared_ptr<fakeParentBuilder> parentBuilder = std::make_shared<fakeParentBuilder>();
  std::unique_ptr<model::Multiset> virtualMultiset = utils::multiset::New();
  std::vector<DomainHash> virtualParents = {hashOf(0x21), hashOf(0x22)};
  std::vector<TransactionPtr> mergedA;
  std::vector<TransactionPtr> mergedB;
  std::unique_ptr<model::BlockBuilder> builder;
};

// With no transactions given, the block holds the coinbase alone. The expected values come from
// the staged data, the clock and the fakes, and are mostly distinct, so a value placed in the
// wrong field shows up.
TEST_F(BlockBuilderTest, HeaderTakesEveryFieldFromTheVirtual) {
  auto built = builder->BuildBlock(coinbaseData(), {});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const auto& block = *built->Block;
  const auto& header = *block.Header;

  ASSERT_EQ(block.Transactions.size(), 1u);
  EXPECT_EQ(block.Transactions[0]->Payload, coinbaseData().ExtraData);
  EXPECT_TRUE(built->CoinbaseHasRedReward);

  EXPECT_EQ(header.Version(), 1);
  ASSERT_EQ(header.Parents().size(), 2u);
  // The cast compares the level as a plain vector of hashes, so the order of the direct parents
  // has to be kept too.
  EXPECT_EQ(static_cast<const std::vector<DomainHash>&>(header.Parents()[0]), virtualParents);
  EXPECT_EQ(parentBuilder->askedDAAScore, kDAAScore);
  EXPECT_EQ(header.HashMerkleRoot(), utils::merkle::CalculateHashMerkleRoot(block.Transactions));
  EXPECT_EQ(header.AcceptedIDMerkleRoot(), expectedAcceptedIDMerkleRoot());
  EXPECT_EQ(header.UTXOCommitment(), virtualMultiset->Hash());
  EXPECT_EQ(header.TimeInMilliseconds(), kNow);
  EXPECT_EQ(header.Bits(), fakeDifficulty::kBits);
  EXPECT_EQ(header.Nonce(), 0u);
  EXPECT_EQ(header.DAAScore(), kDAAScore);
  EXPECT_EQ(header.BlueScore(), kBlueScore);
  EXPECT_EQ(header.BlueWork(), util::bigint::BigInt(4242));
  EXPECT_EQ(header.PruningPoint(), hashOf(0x50));
}

// The clock is put at kNow - 65'000, which is 5'000 ms before the median of kNow - 60'000. The
// header must then carry kNow - 59'999, because a block's time has to be later than the past
// median time, not equal to it.
TEST_F(BlockBuilderTest, TimeIsNeverBelowThePastMedianTimePlusOne) {
  clock->Set(pastMedianTime->value - 5000);
  auto built = builder->BuildBlock(coinbaseData(), {});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(built->Block->Header->TimeInMilliseconds(), pastMedianTime->value + 1);
}

TEST_F(BlockBuilderTest, BlockCarriesCopiesAndLeavesTheCallersTransactionsAlone) {
  const auto broughtEntry = utils::utxo::NewUTXOEntry(1, {}, false, 9);
  auto first = spending({1}, 0x01);
  auto second = spending({2, 3}, 0x02);
  // This entry is worth 1, while the virtual's entry for the same output is worth 200, so using
  // the wrong one changes the fee.
  second->Inputs[0].UTXOEntry = broughtEntry;
  const std::vector<TransactionPtr> given = {first, second};

  auto built = builder->BuildBlock(coinbaseData(), given);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const auto& txs = built->Block->Transactions;

  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0]->SubnetworkID, utils::subnetworks::SubnetworkIDCoinbase);
  for (std::size_t i = 0; i < given.size(); ++i) {
    SCOPED_TRACE(i);
    // This compares addresses and the next check compares contents, so together they require a
    // real copy. The index is shifted by one because the coinbase comes first. Equal has to hold
    // even though the copy has its fee set and the given transaction still has 0.
    EXPECT_NE(txs[i + 1], given[i]);
    EXPECT_TRUE(txs[i + 1]->Equal(*given[i]));
    EXPECT_EQ(given[i]->Fee, 0u);
  }
  // Fees from the virtual's entries, never from the ones brought along.
  EXPECT_EQ(txs[1]->Fee, 100u);
  // Inputs 2 and 3 give 200 + 300 = 500. Had the brought entry been used for the first of them,
  // the fee would be 1 + 300 = 301.
  EXPECT_EQ(txs[2]->Fee, 500u);
  // The caller's objects keep the entries they came with; the block's copies
  // carry none, as a block must to be inserted.
  EXPECT_EQ(first->Inputs[0].UTXOEntry, nullptr);
  EXPECT_EQ(second->Inputs[0].UTXOEntry, broughtEntry);
  EXPECT_EQ(second->Inputs[1].UTXOEntry, nullptr);
  for (const auto& tx : txs) {
    for (const auto& input : tx->Inputs) EXPECT_EQ(input.UTXOEntry, nullptr);
  }
  EXPECT_EQ(built->Block->Header->HashMerkleRoot(), utils::merkle::CalculateHashMerkleRoot(txs));
}

// Valid and invalid transactions alternate, so the builder has to go on after the first failure
// and must not report the valid ones. The two failures come from different steps, filling the
// inputs and validating in context, yet they end up in one list in the order given.
TEST_F(BlockBuilderTest, EveryInvalidTransactionIsReportedAndNothingIsBuilt) {
  validator->unfinalized = {0x04};
  auto valid = spending({1}, 0x01);
  auto missingOutput = spending({1, 0x99}, 0x02);
  auto validToo = spending({2}, 0x03);
  auto unfinalized = spending({3}, 0x04);
  const std::vector<TransactionPtr> given = {valid, missingOutput, validToo, unfinalized};

  auto built = builder->BuildBlock(coinbaseData(), given);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().As<ruleerrors::RuleError>()->Message(),
            "ErrInvalidTransactionsInNewBlock");
  const auto* invalid = built.error().As<ruleerrors::ErrInvalidTransactionsInNewBlock>();
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->InvalidTransactions.size(), 2u);
  // The error refers to the caller's own object rather than to the builder's copy, so a caller can
  // find the transaction to drop by pointer.
  EXPECT_EQ(invalid->InvalidTransactions[0].Transaction, missingOutput);
  EXPECT_EQ(invalid->InvalidTransactions[0].Error.Message(),
            "ErrMissingTxOut: missing the following outpoint: [" + outpoint(0x99).String() + "]");
  EXPECT_EQ(invalid->InvalidTransactions[1].Transaction, unfinalized);
  EXPECT_EQ(invalid->InvalidTransactions[1].Error.Message(),
            "unfinalized transaction: ErrUnfinalizedTx");
  EXPECT_EQ(built.error().Message(), "ErrInvalidTransactionsInNewBlock: [" +
                                         invalid->InvalidTransactions[0].String() + " " +
                                         invalid->InvalidTransactions[1].String() + "]");
  // The first input of missingOutput is the telling case: its output exists, so the fake fills
  // that entry before it reports the other one missing. It stays null here only if the filling was
  // done on a copy.
  for (const auto& tx : given) {
    for (const auto& input : tx->Inputs) EXPECT_EQ(input.UTXOEntry, nullptr);
  }
}

// The first transaction fails with a rule error that is merely collected, the second with a plain
// error that ends the build. The plain error is returned as it is, without the rule error gathered
// before it, so a caller does not mistake an internal failure for a bad transaction. The count of
// 2 shows that the third was never validated.
TEST_F(BlockBuilderTest, AnInternalFailureStopsAtOnce) {
  validator->broken = {0x02};
  validator->unfinalized = {0x01};
  auto built = builder->BuildBlock(coinbaseData(),
                                   {spending({1}, 0x01), spending({1}, 0x02), spending({1}, 0x03)});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), "the disk is on fire");
  EXPECT_EQ(built.error().As<ruleerrors::RuleError>(), nullptr);
  EXPECT_EQ(validator->validated, 2);
}

// The position in the message counts from 0, so the second transaction is number 1.
TEST_F(BlockBuilderTest, NullTransactionIsAnError) {
  auto built = builder->BuildBlock(coinbaseData(), {spending({1}, 0x01), nullptr});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), "transaction 1 given for a new block is null");
}

// The second build reads the same merged blocks in the other order. Both roots are compared with
// the independently sorted one, not just with each other, so a builder that is consistent but
// sorts differently fails as well.
TEST_F(BlockBuilderTest, AcceptedIDMerkleRootIgnoresTheOrderOfMergedBlocks) {
  auto first = builder->BuildBlock(coinbaseData(), {});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  stageVirtual(true);
  auto second = builder->BuildBlock(coinbaseData(), {});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(first->Block->Header->AcceptedIDMerkleRoot(), expectedAcceptedIDMerkleRoot());
  EXPECT_EQ(second->Block->Header->AcceptedIDMerkleRoot(), expectedAcceptedIDMerkleRoot());
}

// The same transactions are given twice, which works only if the first build left no entries on
// them: the state manager fake expects inputs to arrive without any.
TEST_F(BlockBuilderTest, TwoBuildsOnTheSameVirtualDifferOnlyInTime) {
  const std::vector<TransactionPtr> given = {spending({1}, 0x01), spending({2}, 0x02)};
  auto first = builder->BuildBlock(coinbaseData(), given);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  clock->Advance(std::chrono::milliseconds(1500));
  auto second = builder->BuildBlock(coinbaseData(), given);
  ASSERT_TRUE(second.has_value()) << second.error().Message();

  const auto& a = *first->Block;
  const auto& b = *second->Block;
  EXPECT_EQ(b.Header->TimeInMilliseconds(), a.Header->TimeInMilliseconds() + 1500);
  EXPECT_FALSE(a.Equal(b));
  // Rebuilds the second header with the first one's time and nothing else changed. If that block
  // equals the first, time was the sole difference, without comparing the fields one by one.
  const auto retimed = utils::blockheader::NewImmutableBlockHeader(
      b.Header->Version(), b.Header->Parents(), b.Header->HashMerkleRoot(),
      b.Header->AcceptedIDMerkleRoot(), b.Header->UTXOCommitment(), a.Header->TimeInMilliseconds(),
      b.Header->Bits(), b.Header->Nonce(), b.Header->DAAScore(), b.Header->BlueScore(),
      b.Header->BlueWork(), b.Header->PruningPoint());
  EXPECT_TRUE((model::externalapi::DomainBlock{retimed, b.Transactions}.Equal(a)));
}

}  // namespace
}  // namespace domain::consensus::processes::blockbuilder
