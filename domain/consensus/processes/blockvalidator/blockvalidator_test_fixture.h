/*
 * Sets up a small DAG with a pruning point, bodies and tips, and wires a validator to it. A test
 * usually constructs ValidatorFixture, adjusts its public fakes, then goes through MakeValidator,
 * Build, Stage and RunAll, using one staging area for the last two. The fakes are shared by
 * pointer, so changing one still affects a validator already made, while plain settings such as
 * skipPoW are read once by MakeDependencies. Build's defaults and the fakes' answers rest on the
 * same constants, so a test breaks one rule by changing one side of a pair.
 */
#pragma once

// A block validator over a TestConsensus (real stores, reachability,
// topology and GHOSTDAG managers) with small fakes for the managers whose
// own rules are tested elsewhere, and a builder of blocks that are valid
// unless a test changes one field. Test and benchmark only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/processes/blockvalidator/blockvalidator.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/pow/pow.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::blockvalidator::testing {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockHeader;
using model::externalapi::BlockLevelParents;
using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;
using util::errors::Error;
using util::errors::Result;

// The clock's reading in every test: far above the sketch's block times.
inline constexpr std::int64_t kNow = 10'000'000;
// Written on both sides of the comparison: FakeDifficulty stages it for a block and Build puts it
// in the header unless BlockSpec::daaScore is set.
inline constexpr std::uint64_t kDAAScore = 7;
// The amount FakeCoinbase reports as due and the default that Coinbase writes in the payload.
// Passing another subsidy to Coinbase makes the two disagree.
inline constexpr std::uint64_t kSubsidy = 500;
// The transaction version the fake transaction validator rejects in
// isolation, and the lock time it rejects in context.
inline constexpr std::uint16_t kBadIsolationVersion = 99;
inline constexpr std::uint64_t kUnfinalizedLockTime = 4242;

// Gives 2^255 - 1, a number of 255 one bits, which MakeDependencies uses as powMax.
inline util::bigint::BigInt MaxTarget() {
  return (util::bigint::BigInt(1) << 255) - util::bigint::BigInt(1);
}

// Answers with fixed bits but stages its DAA data in the real store, so code that reads that store
// for the block finds something there.
class FakeDifficulty final : public model::DifficultyManager {
 public:
  explicit FakeDifficulty(std::shared_ptr<model::DAABlocksStore> store)
      : store_(std::move(store)) {}
  // Methods the tests have no use for return an error instead of an invented value, so an
  // unexpected call shows up as a failure with its own text.
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash&, int) override {
    return Error::New("not used");
  }
  Result<std::uint32_t> RequiredDifficulty(StagingArea&, const DomainHash&) override {
    return required;
  }
  // Writes only to the caller's area, so nothing lasts unless that area is committed. The list of
  // added blocks is empty and the score is the same for each block, whatever its parents are. The
  // trusted-data flag is ignored.
  Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(StagingArea& area,
                                                                const DomainHash& hash,
                                                                bool) override {
    store_->StageDAAScore(area, hash, kDAAScore);
    store_->StageBlockDAAAddedBlocks(area, hash, {});
    return required;
  }
  // Returned by both difficulty methods. It starts equal to BlockSpec::bits; changing either one
  // alone gives a block whose bits are not the required ones.
  std::uint32_t required = testfixtures::kSketchBits;

 private:
  std::shared_ptr<model::DAABlocksStore> store_;
};

// Gives one time for all blocks, whatever their ancestors. A test raises `value` to the block's
// own time or above to put the block on the wrong side of the median.
struct FakePastMedianTime final : model::PastMedianTimeManager {
  void InvalidateVirtualPastMedianTimeCache() override {}
  Result<std::int64_t> PastMedianTime(StagingArea&, const DomainHash&) override { return value; }
  std::int64_t value = 0;
};

// Mass 1000 + Gas; the marked version fails in isolation, the marked lock
// time in context.
struct FakeTransactionValidator final : model::TransactionValidator {
  // A mass that is already set is kept, so a test can choose an exact one. With Mass 0 and Gas 250
  // the result is 1250. The counter goes up on each call, even when the mass is left alone.
  void PopulateMass(DomainTransaction& tx) override {
    ++populated;
    if (tx.Mass == 0) tx.Mass = 1000 + tx.Gas;
  }
  Result<void> ValidateTransactionInContextAndPopulateFee(StagingArea&, DomainTransaction&,
                                                          const DomainHash&) override {
    return Error::New("not used");
  }
  Result<void> ValidateTransactionInContextIgnoringUTXO(StagingArea&, const DomainTransaction& tx,
                                                        const DomainHash&,
                                                        std::int64_t pastMedianTime) override {
    // Recorded before the lock time is examined, so a test can read which median time was passed
    // even when the transaction is then refused.
    lastPastMedianTime = pastMedianTime;
    if (tx.LockTime == kUnfinalizedLockTime) {
      return ruleerrors::ErrUnfinalizedTx().Wrapf("unfinalized transaction");
    }
    return {};
  }
  // Looks at the version alone; the DAA score passed as the second argument plays no part in the
  // answer.
  Result<void> ValidateTransactionInIsolation(const DomainTransaction& tx, std::uint64_t) override {
    if (tx.Version == kBadIsolationVersion) {
      return ruleerrors::ErrNoTxInputs().Wrapf("transaction has no inputs");
    }
    return {};
  }
  int populated = 0;
  // Starts at -1, which differs from the fake median time's default of 0, so a test can tell
  // whether the in-context check has run at all.
  std::int64_t lastPastMedianTime = -1;
};

// The payload is the blue score and the subsidy, 8 bytes each, little-endian.
struct FakeCoinbase final : model::CoinbaseManager {
  Result<std::uint64_t> CalcBlockSubsidy(StagingArea&, const DomainHash&) override {
    return kSubsidy;
  }
  Result<model::ExpectedCoinbase> ExpectedCoinbaseTransaction(
      StagingArea&, const DomainHash&, const model::DomainCoinbaseData&) override {
    return Error::New("not used");
  }
  Result<model::CoinbasePayloadData> ExtractCoinbaseDataBlueScoreAndSubsidy(
      const DomainTransaction& tx) override {
    // The loop below reads up to index 15, so a shorter payload has to be turned away first. Bytes
    // after the sixteenth are ignored.
    if (tx.Payload.size() < 16) {
      return ruleerrors::ErrBadCoinbasePayloadLen().Wrapf("coinbase payload too short");
    }
    model::CoinbasePayloadData data;
    // Runs from the most significant byte down, moving what was gathered one byte up before adding
    // the next. A score stored as 2, 1 and six zeros becomes 1 * 256 + 2 = 258. The subsidy is
    // read in step, eight bytes further on.
    for (int i = 7; i >= 0; --i) {
      data.BlueScore = (data.BlueScore << 8) | tx.Payload[static_cast<std::size_t>(i)];
      data.Subsidy = (data.Subsidy << 8) | tx.Payload[static_cast<std::size_t>(i + 8)];
    }
    return data;
  }
};

// The inverse of FakeCoinbase's reader; both must keep the same layout. Blue score 258 gives
// out[0] = 2 and out[1] = 1, and subsidy 500 gives out[8] = 244 and out[9] = 1, with zeros
// elsewhere.
inline std::vector<std::uint8_t> CoinbasePayload(std::uint64_t blueScore, std::uint64_t subsidy) {
  std::vector<std::uint8_t> out(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(blueScore >> (8 * i));
    out[i + 8] = static_cast<std::uint8_t>(subsidy >> (8 * i));
  }
  return out;
}

// Accepts each block except those whose hash a test has put in `bad`.
struct FakeMergeDepth final : model::MergeDepthManager {
  Result<void> CheckBoundedMergeDepth(StagingArea&, const DomainHash& hash, bool) override {
    if (bad.contains(hash)) {
      return ruleerrors::ErrViolatingBoundedMergeDepth().Wrapf("block violates the merge depth");
    }
    return {};
  }
  Result<std::vector<DomainHash>> NonBoundedMergeDepthViolatingBlues(StagingArea&,
                                                                     const DomainHash&,
                                                                     const DomainHash&) override {
    return Error::New("not used");
  }
  Result<DomainHash> VirtualMergeDepthRoot(StagingArea&) override { return Error::New("not used"); }
  Result<DomainHash> MergeDepthRoot(StagingArea&, const DomainHash&, bool) override {
    return Error::New("not used");
  }
  // Keyed by header hash, so a test has to build the block first and insert the hash that Stage
  // returns.
  std::set<DomainHash> bad;
};

struct FakeParents final : model::ParentsManager {
  std::vector<BlockLevelParents> Parents(const BlockHeader& header) const override {
    return header.Parents();
  }
  // A level past the end of the header's list gives an empty set of parents instead of reading
  // outside the vector. A negative level becomes a huge index in the cast and ends the same way.
  BlockLevelParents ParentsAtLevel(const BlockHeader& header, int level) const override {
    const auto& parents = header.Parents();
    const auto index = static_cast<std::size_t>(level);
    return index < parents.size() ? parents[index] : BlockLevelParents{};
  }
};

// The direct parents as the only level, unless told otherwise.
struct FakeParentBuilder final : model::BlockParentBuilder {
  Result<std::vector<BlockLevelParents>> BuildParents(
      StagingArea&, std::uint64_t, const std::vector<DomainHash>& direct) override {
    // `expected` replaces the whole answer. Without it the result has the same shape as the
    // default levels in Build, so the header's parents agree with the builder's.
    if (expected) return *expected;
    return std::vector<BlockLevelParents>{BlockLevelParents(direct)};
  }
  std::optional<std::vector<BlockLevelParents>> expected;
};

// Only the expected pruning point has a usable answer; the other operations fail if they are
// called.
struct FakePruningManager final : model::PruningManager {
  Result<DomainHash> ExpectedHeaderPruningPoint(StagingArea&, const DomainHash&) override {
    return expected;
  }
  Result<void> UpdatePruningPointByVirtual(StagingArea&) override { return Error::New("not used"); }
  Result<void> UpdatePruningPointIfRequired() override { return Error::New("not used"); }
  Result<void> AppendImportedPruningPointUTXOs(
      const std::vector<model::externalapi::OutpointAndUTXOEntryPair>&) override {
    return Error::New("not used");
  }
  Result<void> ClearImportedPruningPointData() override { return Error::New("not used"); }
  Result<void> PruneAllBlocksBelow(StagingArea&, const DomainHash&) override {
    return Error::New("not used");
  }
  Result<bool> IsValidPruningPoint(StagingArea&, const DomainHash&) override {
    return Error::New("not used");
  }
  Result<bool> ArePruningPointsInValidChain(StagingArea&) override {
    return Error::New("not used");
  }
  Result<bool> ArePruningPointsViolatingFinality(
      StagingArea&, const std::vector<model::externalapi::BlockHeaderPtr>&) override {
    return Error::New("not used");
  }
  Result<std::vector<DomainHash>> PruningPointAndItsAnticone() override {
    return Error::New("not used");
  }
  Result<std::vector<DomainHash>> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
      StagingArea&, const DomainHash&) override {
    return Error::New("not used");
  }
  // Starts as a default hash, like BlockSpec::pruningPoint, so the two agree until a test sets one
  // of them.
  DomainHash expected;
};

// What a test block is made of; every field left alone makes it valid.
struct BlockSpec {
  std::uint16_t version = 1;
  // Used for the header's direct parents, for the default time and for the probe that finds the
  // blue score. With no parents the default time is 0.
  std::vector<DomainHash> parents{};
  // Default: the direct parents as the only level.
  std::optional<std::vector<BlockLevelParents>> levels{};
  // Default: the greatest parent time plus one second.
  std::optional<std::int64_t> time{};
  std::uint32_t bits = testfixtures::kSketchBits;
  // Default: the computed values.
  std::optional<std::uint64_t> daaScore{};
  // Build runs its probe when either this or blueWork is unset, so only giving both avoids it. The
  // value also goes into the default coinbase, which keeps the payload equal to the header.
  std::optional<std::uint64_t> blueScore{};
  std::optional<util::bigint::BigInt> blueWork{};
  DomainHash pruningPoint{};
  // Default: a coinbase alone; an empty list is a header-only block.
  std::optional<std::vector<std::shared_ptr<DomainTransaction>>> transactions{};
  // When unset, the root is calculated from the transactions actually used, so replacing the
  // transactions alone still gives a matching header. Set it to get a mismatch.
  std::optional<DomainHash> hashMerkleRoot{};
  // Search a nonce that meets (true) or misses (false) the target; none
  // when unset.
  std::optional<bool> meetPoW = true;
  // With meetPoW, also search a nonce that gives the header this block level
  // (at the fixture's maximum level).
  std::optional<int> level{};
};

// Has no inputs and a single output of value 1. The blue score must be the header's for the block
// to pass the validator's comparison of the two.
inline std::shared_ptr<DomainTransaction> Coinbase(std::uint64_t blueScore,
                                                   std::uint64_t subsidy = kSubsidy) {
  auto tx = std::make_shared<DomainTransaction>();
  tx->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
  tx->Payload = CoinbasePayload(blueScore, subsidy);
  tx->Outputs.push_back({1, {{0x51}, 0}});
  return tx;
}

// A native transaction spending output `index` of the transaction `spent`.
inline std::shared_ptr<DomainTransaction> Spend(
    const model::externalapi::DomainTransactionID& spent, std::uint32_t index = 0) {
  auto tx = std::make_shared<DomainTransaction>();
  tx->SubnetworkID = utils::subnetworks::SubnetworkIDNative;
  model::externalapi::DomainTransactionInput input;
  input.PreviousOutpoint.TransactionID = spent;
  input.PreviousOutpoint.Index = index;
  tx->Inputs.push_back(std::move(input));
  tx->Outputs.push_back({1, {{0x51}, 0}});
  return tx;
}

// Lets a test name the spent transaction by any hash it has at hand, without first building a
// transaction that has this ID.
inline std::shared_ptr<DomainTransaction> Spend(const DomainHash& spent, std::uint32_t index = 0) {
  return Spend(model::externalapi::DomainTransactionID(spent), index);
}

// Owns the consensus, the sketch and the fakes. Dependencies hold pointers to the same stores, so
// whatever is committed through the fixture is also seen by the validators it has made.
class ValidatorFixture {
 public:
  // The sketch: g (the pruning point) <- a <- b, g <- c, and x, a second
  // child of the virtual genesis, outside g's future. Every block but x has
  // a body.
  explicit ValidatorFixture(int maxBlockLevel = 0) : maxBlockLevel_(maxBlockLevel), sketch_(tc_) {
    difficulty = std::make_shared<FakeDifficulty>(tc_.daaBlocksStore);
    clock = std::make_shared<util::mstime::ManualClock>(kNow);
    // Parents are added before the blocks that name them, since a child refers to its parents by
    // name.
    check(sketch_.Add("g"));
    check(sketch_.Add("a", {.parents = {"g"}}));
    check(sketch_.Add("b", {.parents = {"a"}}));
    check(sketch_.Add("c", {.parents = {"g"}}));
    check(sketch_.Add("x"));
    // The pruning point, bodies, statuses and tips are gathered in one area and committed together
    // at the end. Build opens areas of its own and relies on this state being in the database by
    // then.
    auto area = model::NewStagingArea();
    check(tc_.pruningStore->StagePruningPoint(tc_.DB(), *area, Hash("g")));
    // x is left out on purpose of the loop: it is no ancestor of g, so a block built on x has a
    // parent whose absent body the pruning point does not excuse.
    for (const char* name : {"g", "a", "b", "c"}) {
      auto header = tc_.headerStore->BlockHeader(tc_.DB(), *area, Hash(name));
      check(header);
      // These coinbases carry blue score 0 whatever the header says. That is enough for checks
      // that a body exists, and the bodies are not run through the validator here.
      tc_.blockStore->Stage(*area, Hash(name), DomainBlock{*header, {Coinbase(0)}});
      tc_.blockStatusStore->Stage(*area, Hash(name),
                                  model::externalapi::BlockStatus::StatusUTXOValid);
    }
    // Just the blocks without children. g and a are below b, which makes them ancestors of a tip
    // for the check on pruned blocks.
    tc_.consensusStateStore->StageTips(*area, {Hash("b"), Hash("c"), Hash("x")});
    check(util::staging::CommitAllChanges(tc_.DB(), *area));
  }

  testfixtures::TestConsensus& TC() { return tc_; }
  testfixtures::DAGSketch& Sketch() { return sketch_; }
  const DomainHash& Hash(const std::string& name) const { return sketch_.Hash(name); }

  // Reads the fixture's settings at the time of the call. A test that needs a different limit or
  // manager can change the returned struct before handing it to New.
  Dependencies MakeDependencies(const DomainHash& genesisHash = DomainHash()) {
    Dependencies d;
    d.powMax = MaxTarget();
    d.skipPoW = skipPoW;
    d.genesisHash = genesisHash;
    d.maxBlockMass = 500'000;
    d.mergeSetSizeLimit = mergeSetSizeLimit;
    d.maxBlockParents = 10;
    d.timestampDeviationTolerance = 132;
    d.targetTimePerBlock = std::chrono::seconds(1);
    d.maxBlockLevel = maxBlockLevel_;
    d.databaseContext = tc_.Database().SharedManager();
    d.difficultyManager = difficulty;
    d.pastMedianTimeManager = pastMedianTime;
    d.transactionValidator = transactionValidator;
    // Levels run from 0 to the maximum inclusive, so there is one entry more than the maximum: 1
    // entry for a maximum of 0, and 4 for a maximum of 3.
    const auto levels = static_cast<std::size_t>(maxBlockLevel_) + 1;
    // The same manager is repeated for each level, so all levels see one DAG and no higher level
    // has a graph of its own.
    d.ghostdagManagers.assign(levels, tc_.ghostdagManager);
    d.dagTopologyManagers.assign(levels, tc_.dagTopologyManager);
    d.ghostdagDataStores.assign(levels, tc_.ghostdagDataStore);
    d.dagTraversalManager = std::make_shared<consensusstatemanager::testfakes::unusedTraversal>();
    d.coinbaseManager = coinbase;
    d.mergeDepthManager = mergeDepth;
    d.reachabilityManager = tc_.reachabilityManager;
    d.finalityManager = std::make_shared<consensusstatemanager::testfakes::fakeFinalityManager>();
    d.blockParentBuilder = parentBuilder;
    d.pruningManager = pruningManager;
    d.parentsManager = std::make_shared<FakeParents>();
    d.pruningStore = tc_.pruningStore;
    d.blockStore = tc_.blockStore;
    d.blockHeaderStore = tc_.headerStore;
    d.blockStatusStore = tc_.blockStatusStore;
    d.reachabilityStore = tc_.reachabilityDataStore;
    d.consensusStateStore = tc_.consensusStateStore;
    d.daaBlocksStore = tc_.daaBlocksStore;
    d.txMassCalculator =
        std::make_shared<const util::txmass::Calculator>(util::txmass::NewCalculator(1, 10, 1000));
    d.clock = clock;
    return d;
  }

  // Each call gives a new validator over the same stores and fakes. skipPoW and mergeSetSizeLimit
  // have to be set before it.
  std::unique_ptr<model::BlockValidator> MakeValidator(
      const DomainHash& genesisHash = DomainHash()) {
    return New(MakeDependencies(genesisHash));
  }

  // The block `spec` describes, with the computed blue score and work
  // unless given; stages nothing.
  std::shared_ptr<DomainBlock> Build(const BlockSpec& spec) {
    std::int64_t time = 0;
    for (const auto& parent : spec.parents) {
      auto header = tc_.headerStore->BlockHeader(tc_.DB(), *model::NewStagingArea(), parent);
      // The latest parent decides: parents at 5000 and 7000 give 8000. A parent without a header
      // is passed over, so a test can name one that does not exist.
      if (header.has_value()) time = std::max(time, (*header)->TimeInMilliseconds() + 1000);
    }
    std::uint64_t blueScore = 0;
    util::bigint::BigInt blueWork;
    if (!spec.blueScore || !spec.blueWork) {
      // The colouring depends on the parents only, so a probe block with the
      // same parents gives the values.
      auto area = model::NewStagingArea();
      model::externalapi::HashArray bytes{};
      bytes[0] = 0x7e;
      // The counter is raised here and its second byte is used on the next line, so the order of
      // the two matters. Probe 300 gets the bytes 44 and 1. Each probe thus has a hash of its own
      // until the 16 bits wrap.
      bytes[1] = static_cast<std::uint8_t>(++probes_);
      bytes[2] = static_cast<std::uint8_t>(probes_ >> 8);
      const DomainHash probe(bytes);
      // When the parents cannot be resolved, the score and work stay zero and the block is still
      // built, which lets tests make blocks with unknown parents. The area is dropped without a
      // commit, so the probe leaves nothing behind.
      if (tc_.dagTopologyManager->SetParents(*area, probe, spec.parents).has_value() &&
          tc_.ghostdagManager->GHOSTDAG(*area, probe).has_value()) {
        auto data = tc_.ghostdagDataStore->Get(tc_.DB(), *area, probe, false);
        check(data);
        blueScore = (*data)->BlueScore();
        blueWork = (*data)->BlueWork();
      }
    }
    auto block = std::make_shared<DomainBlock>();
    // The default coinbase takes the spec's blue score before the computed one, as the header
    // does, so overriding the score moves both together. An explicit empty list counts as given
    // and is kept empty.
    block->Transactions =
        spec.transactions.value_or(std::vector<std::shared_ptr<DomainTransaction>>{
            Coinbase(spec.blueScore.value_or(blueScore))});
    const DomainHash merkleRoot =
        spec.hashMerkleRoot.value_or(utils::merkle::CalculateHashMerkleRoot(block->Transactions));
    // The header cannot be changed once made, so each nonce needs a new one. The search has no
    // limit on tries: the bits and the level asked for must be within reach of some nonce.
    for (std::uint64_t nonce = 0;; ++nonce) {
      block->Header = utils::blockheader::NewImmutableBlockHeader(
          spec.version,
          spec.levels.value_or(std::vector<BlockLevelParents>{BlockLevelParents(spec.parents)}),
          merkleRoot, DomainHash(), DomainHash(), spec.time.value_or(time), spec.bits, nonce,
          spec.daaScore.value_or(kDAAScore), spec.blueScore.value_or(blueScore),
          spec.blueWork.value_or(blueWork), spec.pruningPoint);
      // With meetPoW unset the first header, with nonce 0, is taken as it is, and `level` has no
      // effect.
      if (!spec.meetPoW) break;
      auto mutableHeader = block->Header->ToMutable();
      // Comparing the outcome with the wanted one lets the same loop look for a nonce that fails
      // the target as well as for one that meets it.
      if (utils::pow::NewState(*mutableHeader).CheckProofOfWork() == *spec.meetPoW &&
          (!spec.level || block->Header->BlockLevel(maxBlockLevel_) == *spec.level)) {
        break;
      }
    }
    return block;
  }

  // Stages the header, and the block when it has transactions.
  DomainHash Stage(StagingArea& area, const DomainBlock& block) {
    // The key comes from the header as it is now. Changing the header afterwards gives a different
    // hash, so the block must be staged again.
    const DomainHash hash = utils::consensushashing::HeaderHash(*block.Header);
    tc_.headerStore->Stage(area, hash, block.Header);
    if (!block.Transactions.empty()) tc_.blockStore->Stage(area, hash, block);
    return hash;
  }

  // The five steps in the block processor's order; the body steps only for a
  // block with transactions (or when `withBody` forces them).
  static Result<void> RunAll(model::BlockValidator& v, StagingArea& area, const DomainHash& hash,
                             bool withBody, bool trusted = false) {
    // Stops at the first error, and later steps may need what earlier ones staged, so all of them
    // get the same area. `withBody` alone decides about the body steps: nothing here looks at the
    // transactions, so the caller passes a flag that fits what it staged.
    QEL_RETURN_IF_ERROR(v.ValidateHeaderInIsolation(area, hash));
    QEL_RETURN_IF_ERROR(
        v.ValidatePruningPointViolationAndProofOfWorkAndDifficulty(area, hash, trusted));
    // Comes before the header's context check, and it also stages the block again with its masses
    // filled in.
    if (withBody) QEL_RETURN_IF_ERROR(v.ValidateBodyInIsolation(area, hash));
    QEL_RETURN_IF_ERROR(v.ValidateHeaderInContext(area, hash, trusted));
    if (withBody) QEL_RETURN_IF_ERROR(v.ValidateBodyInContext(area, hash, trusted));
    return {};
  }

  // Made in the constructor, because it needs the DAA store of tc_; the fakes with default
  // initialisers depend on nothing.
  std::shared_ptr<FakeDifficulty> difficulty;
  std::shared_ptr<FakePastMedianTime> pastMedianTime = std::make_shared<FakePastMedianTime>();
  std::shared_ptr<FakeTransactionValidator> transactionValidator =
      std::make_shared<FakeTransactionValidator>();
  std::shared_ptr<FakeCoinbase> coinbase = std::make_shared<FakeCoinbase>();
  std::shared_ptr<FakeMergeDepth> mergeDepth = std::make_shared<FakeMergeDepth>();
  std::shared_ptr<FakeParentBuilder> parentBuilder = std::make_shared<FakeParentBuilder>();
  std::shared_ptr<FakePruningManager> pruningManager = std::make_shared<FakePruningManager>();
  std::shared_ptr<util::mstime::ManualClock> clock;
  // Copied into the dependencies, so a change after MakeValidator does not reach that validator.
  bool skipPoW = false;
  std::uint64_t mergeSetSizeLimit = 180;

 private:
  template <typename R>
  static void check(const R& result) {
    // Uses nothing but has_value and error, so it takes a Result of any type. The message is
    // fetched only on failure, since a successful result has no error to read.
    QEL_CHECK(result.has_value(), "validator fixture: %s",
              result.has_value() ? "" : result.error().Message());
  }

  int maxBlockLevel_;
  // Must stay above sketch_: members are constructed in the order of declaration, and sketch_ is
  // constructed from this one.
  testfixtures::TestConsensus tc_;
  testfixtures::DAGSketch sketch_;
  int probes_ = 0;
};

}  // namespace domain::consensus::processes::blockvalidator::testing
