/*
 * Drives the block processor over the test database and its real stores, with fakes in place of
 * the validator and the managers. The fakes and the database wrapper append to one shared list of
 * calls, so a test can compare the order of validation steps, manager calls and commits in a
 * single check. A test sets up stored state and the fakes' answers, inserts a block, compares the
 * list and the result, and then usually reopens the database to see what was really written.
 * Reopening also replaces the fakes, so their settings must be made again after it.
 */
#include "domain/consensus/processes/blockprocessor/blockprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/logger/logger.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::blockprocessor {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockLevelParents;
using model::externalapi::BlockStatus;
using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;
using testfixtures::TestConsensus;
using util::errors::Error;
using util::errors::Result;
using Calls = std::vector<std::string>;

// Fills all bytes of the hash with b, so different arguments give different, easily recognised
// hashes. They are bare names: no block exists behind one unless a test stores something under it.
DomainHash hashOf(std::uint8_t b) {
  model::externalapi::HashArray bytes{};
  bytes.fill(b);
  return DomainHash(bytes);
}

// Every transaction the processor commits, in order among the managers'
// calls.
class recordingTransaction final : public model::DBTransaction {
 public:
  // Takes over the inner transaction but only borrows the list, which must outlive it.
  recordingTransaction(std::unique_ptr<model::DBTransaction> inner, Calls& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& b) override {
    return inner_->Cursor(b);
  }
  Result<std::vector<std::uint8_t>> Get(const model::DBKey& k) override { return inner_->Get(k); }
  Result<bool> Has(const model::DBKey& k) override { return inner_->Has(k); }
  Result<void> Delete(const model::DBKey& k) override { return inner_->Delete(k); }
  Result<void> Put(const model::DBKey& k, std::span<const std::uint8_t> v) override {
    return inner_->Put(k, v);
  }
  Result<void> Commit() override {
    // Recorded before the inner commit runs, so the entry stands for an attempted commit, whether
    // or not it succeeds.
    calls_.push_back("commit");
    return inner_->Commit();
  }
  // Rollbacks pass through without an entry. An abandoned transaction therefore leaves no trace in
  // the list of calls.
  Result<void> Rollback() override { return inner_->Rollback(); }
  Result<void> RollbackUnlessClosed() override { return inner_->RollbackUnlessClosed(); }
  // Must be forwarded, since the inner transaction is the one that commits; a callback kept here
  // would never run.
  void OnCommitted(std::function<void()> apply) override { inner_->OnCommitted(std::move(apply)); }

 private:
  std::unique_ptr<model::DBTransaction> inner_;
  Calls& calls_;
};

// Wraps the transactions begun through it and forwards everything else unrecorded. The fixture's
// helpers commit on tc_.DB() directly and so add no "commit" entry; in the list, that word comes
// from the processor alone.
class recordingDB final : public model::DBManager {
 public:
  recordingDB(model::DBManager& inner, Calls& calls) : inner_(inner), calls_(calls) {}
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& b) override {
    return inner_.Cursor(b);
  }
  Result<std::vector<std::uint8_t>> Get(const model::DBKey& k) override { return inner_.Get(k); }
  Result<bool> Has(const model::DBKey& k) override { return inner_.Has(k); }
  Result<void> Delete(const model::DBKey& k) override { return inner_.Delete(k); }
  Result<void> Put(const model::DBKey& k, std::span<const std::uint8_t> v) override {
    return inner_.Put(k, v);
  }
  Result<std::unique_ptr<model::DBTransaction>> Begin() override {
    // A failed begin returns its error here, before there is a transaction to wrap.
    QEL_ASSIGN_OR_RETURN(auto tx, inner_.Begin());
    return std::unique_ptr<model::DBTransaction>(
        std::make_unique<recordingTransaction>(std::move(tx), calls_));
  }

 private:
  // Borrowed from the fixture's TestConsensus. After a reopen the fixture makes a new wrapper
  // instead of pointing this one elsewhere.
  model::DBManager& inner_;
  Calls& calls_;
};

// The five validation steps; each answers the error set for it.
class fakeValidator final : public model::BlockValidator {
 public:
  explicit fakeValidator(Calls& calls) : calls_(calls) {}
  Result<void> ValidateHeaderInIsolation(StagingArea&, const DomainHash&) override {
    return step("HeaderInIsolation");
  }
  Result<void> ValidatePruningPointViolationAndProofOfWorkAndDifficulty(StagingArea&,
                                                                        const DomainHash&,
                                                                        bool trusted) override {
    // This check is not fatal: a wrong flag fails the test, but the step is still recorded and
    // answers as usual. The two isolation steps have no such flag to compare.
    EXPECT_EQ(trusted, expectTrusted);
    return step("ProofOfWork");
  }
  Result<void> ValidateBodyInIsolation(StagingArea&, const DomainHash&) override {
    return step("BodyInIsolation");
  }
  Result<void> ValidateHeaderInContext(StagingArea&, const DomainHash&, bool trusted) override {
    EXPECT_EQ(trusted, expectTrusted);
    return step("HeaderInContext");
  }
  Result<void> ValidateBodyInContext(StagingArea&, const DomainHash&, bool trusted) override {
    EXPECT_EQ(trusted, expectTrusted);
    return step("BodyInContext");
  }
  // Keyed by the name that step() records; a step without an entry passes. With {"BodyInContext",
  // error}, the four earlier steps succeed and the fifth returns the error. A key that matches no
  // step has no effect, so the spelling must agree exactly.
  std::map<std::string, Error> failures;
  // Whether the steps are told the block came with trusted data.
  bool expectTrusted = false;

 private:
  Result<void> step(const std::string& name) {
    // Recorded before the lookup, so a step that fails also appears in the list, as its last
    // validation entry.
    calls_.push_back(name);
    if (auto it = failures.find(name); it != failures.end()) return it->second;
    return util::errors::Ok();
  }
  Calls& calls_;
};

// Moves the tip to every block it is offered, as a greater block would.
class fakeTipManager final : public model::HeadersSelectedTipManager {
 public:
  // The store must be the one given to the processor, or the processor would not see the tip move.
  fakeTipManager(Calls& calls, std::shared_ptr<model::HeaderSelectedTipStore> store)
      : calls_(calls), store_(std::move(store)) {}
  Result<void> AddHeaderTip(StagingArea& area, const DomainHash& hash) override {
    calls_.push_back("AddHeaderTip");
    // Staged in the caller's area, so the processor can read the moved tip before the commit, and
    // the move is stored or dropped together with the block.
    if (movesTip) store_->Stage(area, hash);
    return util::errors::Ok();
  }
  // When false, the call is still recorded but the tip stays, and the tests then expect no
  // UpdateReindexRoot.
  bool movesTip = true;

 private:
  Calls& calls_;
  std::shared_ptr<model::HeaderSelectedTipStore> store_;
};

// Answers the two questions the processor asks. The other methods return an error, so a processor
// that began to use one would fail its insertion with a telling message instead of working with an
// invented answer.
class fakeTopology final : public model::DAGTopologyManager {
 public:
  explicit fakeTopology(Calls& calls) : calls_(calls) {}
  Result<bool> IsInSelectedParentChainOf(StagingArea&, const DomainHash& a,
                                         const DomainHash&) override {
    calls_.push_back("IsInSelectedParentChainOf");
    // Pins the direction of the question: whether the pruning point lies in the selected parent
    // chain of the block, not the reverse.
    EXPECT_EQ(a, pruningPoint);
    return pruningPointInChain;
  }
  // Not recorded in the list, so reading the virtual's parents for the result does not show up in
  // the expected orders.
  Result<std::vector<DomainHash>> Parents(StagingArea&, const DomainHash& hash) override {
    EXPECT_EQ(hash, model::VirtualBlockHash());
    // Stands for a database without a virtual. The processor must take this one error as "no
    // parents" and not fail the insertion.
    if (!virtualParents.has_value()) return database::ErrNotFound();
    return *virtualParents;
  }
  Result<DomainHash> ChildInSelectedParentChainOf(StagingArea&, const DomainHash&,
                                                  const DomainHash&) override {
    return unused();
  }
  Result<std::vector<DomainHash>> Children(StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<bool> IsAncestorOf(StagingArea&, const DomainHash&, const DomainHash&) override {
    return unused();
  }
  Result<bool> IsAncestorOfAny(StagingArea&, const DomainHash&,
                               const std::vector<DomainHash>&) override {
    return unused();
  }
  Result<bool> IsAnyAncestorOf(StagingArea&, const std::vector<DomainHash>&,
                               const DomainHash&) override {
    return unused();
  }
  Result<bool> IsChildOf(StagingArea&, const DomainHash&, const DomainHash&) override {
    return unused();
  }
  Result<bool> IsParentOf(StagingArea&, const DomainHash&, const DomainHash&) override {
    return unused();
  }
  Result<void> SetParents(StagingArea&, const DomainHash&,
                          const std::vector<DomainHash>&) override {
    return unused();
  }
  DomainHash pruningPoint;
  // When false, the block counts as not being above the pruning point, and the tip manager must
  // not be offered it.
  bool pruningPointInChain = true;
  // Unset means there is no virtual at all, which differs from a virtual with an empty list of
  // parents.
  std::optional<std::vector<DomainHash>> virtualParents;

 private:
  // An Error converts to any of the Result types above, so one helper serves methods with
  // different return values.
  static Error unused() { return Error::New("not used by the block processor"); }
  Calls& calls_;
};

// Records when the reindex root is updated. The hash it is called with is not compared, so these
// tests do not show which tip was passed.
class fakeReachability final : public model::ReachabilityManager {
 public:
  explicit fakeReachability(Calls& calls) : calls_(calls) {}
  Result<void> UpdateReindexRoot(StagingArea&, const DomainHash&) override {
    calls_.push_back("UpdateReindexRoot");
    return util::errors::Ok();
  }
  Result<void> AddBlock(StagingArea&, const DomainHash&) override { return unused(); }
  Result<DomainHash> FindNextAncestor(StagingArea&, const DomainHash&, const DomainHash&) override {
    return unused();
  }
  Result<void> Init(StagingArea&) override { return unused(); }
  Result<bool> IsDAGAncestorOf(StagingArea&, const DomainHash&, const DomainHash&) override {
    return unused();
  }
  Result<bool> IsReachabilityTreeAncestorOf(StagingArea&, const DomainHash&,
                                            const DomainHash&) override {
    return unused();
  }

 private:
  static Error unused() { return Error::New("not used by the block processor"); }
  Calls& calls_;
};

// Adds the block to the tips in the staging area it is given, so that the
// test sees whether that area was committed.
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
  fakeStateManager(Calls& calls, std::shared_ptr<model::ConsensusStateStore> store)
      : calls_(calls), store_(std::move(store)) {}
  Result<model::AddBlockResult> AddBlock(StagingArea& area, const DomainHash& hash,
                                         bool updateVirtual) override {
    // The flag becomes part of the recorded name, so the list of calls tells an insertion that may
    // move the virtual from one that may not.
    calls_.push_back(updateVirtual ? "AddBlock(updateVirtual)" : "AddBlock");
    store_->StageTips(area, {hash});
    return result;
  }
  Result<void> ReverseUTXODiffs(const DomainHash& tip,
                                const model::UTXODiffReversalData& data) override {
    calls_.push_back("ReverseUTXODiffs");
    // Shows that the reversal data from AddBlock's result arrives here unchanged; a test that sets
    // that data must set reversedParent to the same hash.
    EXPECT_EQ(data.SelectedParentHash, reversedParent);
    reversedTip = tip;
    // The call and the tip are noted first, so a test can see them even when the reversal is made
    // to fail.
    if (reverseFailure.has_value()) return *reverseFailure;
    return util::errors::Ok();
  }
  Result<model::PastUTXOAndAcceptanceData> CalculatePastUTXOAndAcceptanceData(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<model::SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<void> PopulateTransactionWithUTXOEntries(StagingArea&, DomainTransaction&) override {
    return unused();
  }
  Result<model::ResolveVirtualResult> ResolveVirtual(std::uint64_t) override { return unused(); }
  Result<std::unique_ptr<model::ReadOnlyUTXOSetIterator>> RestorePastUTXOSetIterator(
      StagingArea&, const DomainHash&) override {
    return unused();
  }

  // Handed back by AddBlock as the test left it. By default it carries no reversal data, and
  // ReverseUTXODiffs is then not expected.
  model::AddBlockResult result;
  DomainHash reversedParent;
  // Empty until ReverseUTXODiffs is called, so comparing it with a hash also proves that the call
  // took place.
  std::optional<DomainHash> reversedTip;
  std::optional<Error> reverseFailure;

 private:
  static Error unused() { return Error::New("not used by the block processor"); }
  Calls& calls_;
  std::shared_ptr<model::ConsensusStateStore> store_;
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
  explicit fakePruningManager(Calls& calls) : calls_(calls) {}
  // Takes the staging area, so what it stages belongs to the block's own transaction. It has to
  // run before the commit, and its failure must stop the block from being stored.
  Result<void> UpdatePruningPointByVirtual(StagingArea&) override {
    calls_.push_back("UpdatePruningPointByVirtual");
    if (byVirtualFailure.has_value()) return *byVirtualFailure;
    return util::errors::Ok();
  }
  // Takes no staging area and so cannot see staged changes. The tests expect it after "commit",
  // when the block's changes are in the database.
  Result<void> UpdatePruningPointIfRequired() override {
    calls_.push_back("UpdatePruningPointIfRequired");
    return util::errors::Ok();
  }
  Result<DomainHash> ExpectedHeaderPruningPoint(StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<void> AppendImportedPruningPointUTXOs(
      const std::vector<model::externalapi::OutpointAndUTXOEntryPair>&) override {
    return unused();
  }
  Result<void> ClearImportedPruningPointData() override { return unused(); }
  Result<void> PruneAllBlocksBelow(StagingArea&, const DomainHash&) override { return unused(); }
  std::optional<Error> byVirtualFailure;

 private:
  static Error unused() { return Error::New("not used by the block processor"); }
  Calls& calls_;
};

class fakePastMedianTime final : public model::PastMedianTimeManager {
 public:
  explicit fakePastMedianTime(Calls& calls) : calls_(calls) {}
  // Ends every full list of calls in these tests, for refused and failed blocks as well as for
  // inserted ones. It returns nothing, so it cannot hide the error that the insertion is
  // returning.
  void InvalidateVirtualPastMedianTimeCache() override {
    calls_.push_back("InvalidateVirtualPastMedianTimeCache");
  }
  Result<std::int64_t> PastMedianTime(StagingArea&, const DomainHash&) override {
    return Error::New("not used by the block processor");
  }

 private:
  Calls& calls_;
};

// A header whose direct parents are `parents`; `salt` makes it unique.
model::externalapi::BlockHeaderPtr makeHeader(std::vector<DomainHash> parents, std::uint64_t salt) {
  std::vector<BlockLevelParents> levels;
  // Without parents the header has no levels at all, instead of one empty level. The genesis test
  // builds its block this way.
  if (!parents.empty()) levels.emplace_back(std::move(parents));
  // All arguments but the parents and the salt are fixed, and none is computed from transactions.
  // The same parents and salt therefore give the same hash, and the header does not commit to the
  // real body, which the fake validator does not mind.
  return utils::blockheader::NewImmutableBlockHeader(1, std::move(levels), hashOf(1), hashOf(2),
                                                     hashOf(3), 1000, 0x207fffff, salt, 1, 1,
                                                     util::bigint::BigInt(1), hashOf(4));
}

// The empty transaction list is what makes the processor treat the block as a header. The parent
// hashOf(9) is never stored; the fakes do not look it up.
DomainBlock headerOnly(std::uint64_t salt) {
  return DomainBlock{makeHeader({hashOf(9)}, salt), {}};
}

// With the default parent, withBody(3) and headerOnly(3) have equal headers and thus equal hashes,
// so within a test the two helpers need different salts unless the same block is meant.
DomainBlock withBody(std::uint64_t salt, std::vector<DomainHash> parents = {hashOf(9)}) {
  auto coinbase = std::make_shared<DomainTransaction>();
  coinbase->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
  // Keeps the low eight bits only: a salt of 300 would give 44. The header still gets the whole
  // salt, so the hashes stay distinct even when payloads repeat.
  coinbase->Payload = {static_cast<std::uint8_t>(salt)};
  return DomainBlock{makeHeader(std::move(parents), salt), {coinbase}};
}

// Covers the header alone, so a block and its bare header share one hash. The header must be set,
// as it is dereferenced here.
DomainHash hashOf(const DomainBlock& block) {
  return utils::consensushashing::HeaderHash(*block.Header);
}

class BlockProcessorTest : public ::testing::Test {
 protected:
  // Runs after the default values of the members below are in place, so the stores, the hashes and
  // the list of calls that rebuild() uses already exist.
  BlockProcessorTest() { rebuild(); }

  // New stores over the reopened database and new fakes; what the
  // processor wrote must be read back through these.
  void reopen() {
    // Comes before rebuild(), which takes its database reference and store pointers from tc_ and
    // would otherwise hold on to the closed ones. The list of calls is kept; the fakes' settings
    // are not.
    tc_.Reopen();
    rebuild();
  }

  void rebuild() {
    db_ = std::make_shared<recordingDB>(tc_.DB(), calls);
    validator = std::make_shared<fakeValidator>(calls);
    tips = std::make_shared<fakeTipManager>(calls, tc_.headersSelectedTipStore);
    topology = std::make_shared<fakeTopology>(calls);
    topology->pruningPoint = kPruningPoint;
    reachability = std::make_shared<fakeReachability>(calls);
    state = std::make_shared<fakeStateManager>(calls, tc_.consensusStateStore);
    pruning = std::make_shared<fakePruningManager>(calls);
    pastMedianTime = std::make_shared<fakePastMedianTime>(calls);

    // The dependencies left null here are ones that Dependencies marks as held, such as the
    // finality store and the coinbase manager. A new dependency without that mark has to be set
    // here too, or New will treat it as fatal.
    Dependencies deps;
    // Copied into the processor, so a test that changes genesisHash must call rebuild() before the
    // change counts.
    deps.genesisHash = genesisHash;
    deps.targetTimePerBlock = std::chrono::seconds(1);
    deps.databaseContext = db_;
    // Stands at 0 and is moved by no test, so the block logger's timing does not depend on how
    // fast a test runs.
    deps.clock = std::make_shared<util::mstime::ManualClock>(0);
    deps.consensusStateManager = state;
    deps.pruningManager = pruning;
    deps.blockValidator = validator;
    deps.dagTopologyManager = topology;
    deps.reachabilityManager = reachability;
    deps.pastMedianTimeManager = pastMedianTime;
    deps.headerTipsManager = tips;
    deps.blockStore = tc_.blockStore;
    deps.blockStatusStore = tc_.blockStatusStore;
    deps.multisetStore = tc_.multisetStore;
    deps.ghostdagDataStore = tc_.ghostdagDataStore;
    deps.consensusStateStore = tc_.consensusStateStore;
    deps.pruningStore = tc_.pruningStore;
    deps.utxoDiffStore = tc_.utxoDiffStore;
    deps.blockHeaderStore = tc_.headerStore;
    deps.headersSelectedTipStore = tc_.headersSelectedTipStore;
    deps.daaBlocksStore = tc_.daaBlocksStore;
    // The one store here that does not come from tc_. It is a fixture member and therefore stays
    // the same object across reopen().
    deps.blocksWithTrustedDataDAAWindowStore = daaWindowStore;
    processor = New(std::move(deps));
  }

  // A headers selected tip and the pruning point the processor reads once
  // one exists.
  void storeTipAndPruningPoint() {
    StagingArea area;
    tc_.headersSelectedTipStore->Stage(area, kOldTip);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would go
    // on and fail later on the missing state.
    ASSERT_TRUE(tc_.pruningStore->StagePruningPoint(tc_.DB(), area, kPruningPoint).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  }

  // Writes the status alone, without a header or body. This lets a test set up states that no
  // single successful insertion produces, such as a valid block with no stored body.
  void storeStatus(const DomainHash& hash, BlockStatus status) {
    StagingArea area;
    tc_.blockStatusStore->Stage(area, hash, status);
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  }

  // Empty means that the hash is unknown, which the tests must tell from StatusInvalid. Each read
  // uses a new staging area, so it sees committed data and nothing that some insertion merely
  // staged.
  std::optional<BlockStatus> storedStatus(const DomainHash& hash) {
    StagingArea area;
    auto exists = tc_.blockStatusStore->Exists(tc_.DB(), area, hash);
    EXPECT_TRUE(exists.has_value());
    if (!*exists) return std::nullopt;
    return *tc_.blockStatusStore->Get(tc_.DB(), area, hash);
  }
  bool storedHeader(const DomainHash& hash) {
    StagingArea area;
    return *tc_.headerStore->HasBlockHeader(tc_.DB(), area, hash);
  }
  bool storedBody(const DomainHash& hash) {
    StagingArea area;
    return *tc_.blockStore->HasBlock(tc_.DB(), area, hash);
  }
  // A failed read counts as no tips, which is how a database looks before any were committed.
  std::vector<DomainHash> storedTips() {
    StagingArea area;
    auto tipsRead = tc_.consensusStateStore->Tips(area, tc_.DB());
    return tipsRead.has_value() ? *tipsRead : std::vector<DomainHash>{};
  }

  const DomainHash kOldTip = hashOf(0x71);
  const DomainHash kPruningPoint = hashOf(0x72);
  DomainHash genesisHash = hashOf(0x70);

  TestConsensus tc_;
  // Declared before the wrapper and the fakes that hold references to it. Members are destroyed in
  // reverse order, so the list outlives them.
  Calls calls;
  std::shared_ptr<recordingDB> db_;
  std::shared_ptr<fakeValidator> validator;
  std::shared_ptr<fakeTipManager> tips;
  std::shared_ptr<fakeTopology> topology;
  std::shared_ptr<fakeReachability> reachability;
  std::shared_ptr<fakeStateManager> state;
  std::shared_ptr<fakePruningManager> pruning;
  std::shared_ptr<fakePastMedianTime> pastMedianTime;
  std::unique_ptr<model::BlockProcessor> processor;
  // Initialised here and not in rebuild(), so the constructor's first rebuild() already finds it.
  std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore =
      datastructures::daawindowstore::New(*database::MakeBucket(std::vector<std::uint8_t>{0x00}), 0,
                                          false);
};

// The longest path: a new header with a body, a stored tip that moves, UTXO validation on, and
// reversal data returned. The single commit must come after everything that stages changes and
// before ReverseUTXODiffs and UpdatePruningPointIfRequired, which take no staging area and work
// from what is stored.
TEST_F(BlockProcessorTest, BlockRunsEveryStepInOrderAndCommitsOnceBeforeTheLaterTransactions) {
  storeTipAndPruningPoint();
  const DomainBlock block = withBody(1);
  const DomainHash hash = hashOf(block);
  auto chain = std::make_shared<model::SelectedChainPath>();
  chain->Added = {hash};
  state->result.SelectedParentChainChanges = chain;
  state->result.VirtualUTXODiff = utils::utxo::NewUTXODiff();
  // The second member can stay null because the fake compares the parent hash and nothing else.
  // The mere presence of this value is what brings about the ReverseUTXODiffs call.
  state->result.ReversalData = model::UTXODiffReversalData{hashOf(0x55), nullptr};
  state->reversedParent = hashOf(0x55);
  topology->virtualParents = std::vector<DomainHash>{hash};

  auto inserted = processor->ValidateAndInsertBlock(block, true);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();

  // The header's context check waits until the body has passed in isolation.
  // IsInSelectedParentChainOf appears because a tip is stored, and UpdateReindexRoot because that
  // tip moves from kOldTip to this block.
  EXPECT_EQ(calls, (Calls{"HeaderInIsolation", "ProofOfWork", "BodyInIsolation", "HeaderInContext",
                          "BodyInContext", "IsInSelectedParentChainOf", "AddHeaderTip",
                          "AddBlock(updateVirtual)", "UpdateReindexRoot",
                          "UpdatePruningPointByVirtual", "commit", "ReverseUTXODiffs",
                          "UpdatePruningPointIfRequired", "InvalidateVirtualPastMedianTimeCache"}));
  EXPECT_EQ(inserted->BlockStatus, BlockStatus::StatusUTXOPendingVerification);
  // Compares shared pointers, so the result must hand on the very object that the state manager
  // returned, not an equal copy.
  EXPECT_EQ(inserted->VirtualChangeSet.VirtualSelectedParentChainChanges, chain);
  EXPECT_EQ(inserted->VirtualChangeSet.VirtualUTXODiff, state->result.VirtualUTXODiff);
  EXPECT_EQ(inserted->VirtualChangeSet.VirtualParents, std::vector<DomainHash>{hash});
  // The test stores no GHOSTDAG data for the virtual, and the score then reads as zero instead of
  // failing the insertion.
  EXPECT_EQ(inserted->VirtualChangeSet.VirtualSelectedParentBlueScore, 0u);
  EXPECT_EQ(state->reversedTip, hash);

  reopen();
  EXPECT_EQ(storedStatus(hash), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_TRUE(storedHeader(hash));
  EXPECT_TRUE(storedBody(hash));
  // What the state manager staged went into the same transaction.
  EXPECT_EQ(storedTips(), std::vector<DomainHash>{hash});
  StagingArea area;
  EXPECT_EQ(*tc_.headersSelectedTipStore->HeadersSelectedTip(tc_.DB(), area), hash);
}

// UTXO validation is asked for, yet AddBlock and UpdatePruningPointByVirtual are absent: a header
// cannot change the virtual. It can still become the headers selected tip, so the reindex root is
// updated.
TEST_F(BlockProcessorTest, HeaderSkipsTheBodyStepsAndAddsNothingToTheVirtual) {
  storeTipAndPruningPoint();
  const DomainBlock header = headerOnly(2);

  auto inserted = processor->ValidateAndInsertBlock(header, true);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();

  EXPECT_EQ(calls,
            (Calls{"HeaderInIsolation", "ProofOfWork", "HeaderInContext",
                   "IsInSelectedParentChainOf", "AddHeaderTip", "UpdateReindexRoot", "commit",
                   "UpdatePruningPointIfRequired", "InvalidateVirtualPastMedianTimeCache"}));
  EXPECT_EQ(inserted->BlockStatus, BlockStatus::StatusHeaderOnly);
  EXPECT_EQ(inserted->VirtualChangeSet.VirtualSelectedParentChainChanges, nullptr);
  EXPECT_EQ(inserted->VirtualChangeSet.VirtualUTXODiff, nullptr);
  // No virtual yet: its parents read as none.
  EXPECT_TRUE(inserted->VirtualChangeSet.VirtualParents.empty());

  reopen();
  EXPECT_EQ(storedStatus(hashOf(header)), BlockStatus::StatusHeaderOnly);
  EXPECT_TRUE(storedHeader(hashOf(header)));
  EXPECT_FALSE(storedBody(hashOf(header)));
}

TEST_F(BlockProcessorTest, BodyOfAKnownHeaderRunsOnlyTheBodySteps) {
  storeTipAndPruningPoint();
  const DomainBlock block = withBody(3);
  // Shares the header pointer with the full block, so both have the same hash and the second
  // insertion completes the first.
  const DomainBlock header{block.Header, {}};
  ASSERT_TRUE(processor->ValidateAndInsertBlock(header, true).has_value());
  // Builds new fakes, so movesTip has to be set after this line. The list of calls survives and
  // needs its own clearing.
  reopen();
  calls.clear();
  // The tip manager leaves the tip where the header put it.
  tips->movesTip = false;

  auto inserted = processor->ValidateAndInsertBlock(block, true);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();

  // The stored StatusHeaderOnly shows that the header passed before, so its two own checks and the
  // proof of work are left out. UpdateReindexRoot is missing too, since the tip is the same before
  // and after.
  EXPECT_EQ(calls,
            (Calls{"BodyInIsolation", "BodyInContext", "IsInSelectedParentChainOf", "AddHeaderTip",
                   "AddBlock(updateVirtual)", "UpdatePruningPointByVirtual", "commit",
                   "UpdatePruningPointIfRequired", "InvalidateVirtualPastMedianTimeCache"}));
  EXPECT_EQ(inserted->BlockStatus, BlockStatus::StatusUTXOPendingVerification);
  reopen();
  EXPECT_EQ(storedStatus(hashOf(block)), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_TRUE(storedBody(hashOf(block)));
}

// Turning the flag off changes two things: AddBlock runs without updateVirtual, and
// UpdatePruningPointByVirtual is left out. The block is still fully validated and committed.
TEST_F(BlockProcessorTest, WithoutUTXOValidationTheVirtualAndPruningPointStay) {
  storeTipAndPruningPoint();
  // Keeps UpdateReindexRoot out of the list, so the remaining differences from the full path come
  // from the flag.
  tips->movesTip = false;
  ASSERT_TRUE(processor->ValidateAndInsertBlock(withBody(4), false).has_value());
  EXPECT_EQ(calls, (Calls{"HeaderInIsolation", "ProofOfWork", "BodyInIsolation", "HeaderInContext",
                          "BodyInContext", "IsInSelectedParentChainOf", "AddHeaderTip", "AddBlock",
                          "commit", "UpdatePruningPointIfRequired",
                          "InvalidateVirtualPastMedianTimeCache"}));
}

TEST_F(BlockProcessorTest, HeadersSelectedTipMovesOnlyForBlocksAboveThePruningPoint) {
  // No tip yet: the first block takes it without the pruning point asked
  // for, and there is no old tip to move the reindex root from.
  ASSERT_TRUE(processor->ValidateAndInsertBlock(headerOnly(5), true).has_value());
  EXPECT_EQ(calls,
            (Calls{"HeaderInIsolation", "ProofOfWork", "HeaderInContext", "AddHeaderTip", "commit",
                   "UpdatePruningPointIfRequired", "InvalidateVirtualPastMedianTimeCache"}));

  calls.clear();
  // Replaces the tip that the first header took with kOldTip and adds the pruning point, so the
  // next insertion has both to read.
  storeTipAndPruningPoint();
  // The processor now asks about the chain and gets a no. AddHeaderTip and UpdateReindexRoot drop
  // out, but the header itself is still committed.
  topology->pruningPointInChain = false;
  ASSERT_TRUE(processor->ValidateAndInsertBlock(headerOnly(6), true).has_value());
  EXPECT_EQ(calls, (Calls{"HeaderInIsolation", "ProofOfWork", "HeaderInContext",
                          "IsInSelectedParentChainOf", "commit", "UpdatePruningPointIfRequired",
                          "InvalidateVirtualPastMedianTimeCache"}));
  reopen();
  StagingArea area;
  EXPECT_EQ(*tc_.headersSelectedTipStore->HeadersSelectedTip(tc_.DB(), area), kOldTip);
}

TEST_F(BlockProcessorTest, GenesisGetsAnEmptyUTXODiffAndMultiset) {
  const DomainBlock genesis = withBody(7, {});
  // The hash is known only once the block is built, while the processor copied the old genesisHash
  // when it was made. Hence the rebuild before the insertion.
  genesisHash = hashOf(genesis);
  rebuild();
  ASSERT_TRUE(processor->ValidateAndInsertBlock(genesis, true).has_value());

  reopen();
  StagingArea area;
  auto diff = tc_.utxoDiffStore->UTXODiff(tc_.DB(), area, genesisHash);
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  EXPECT_EQ((*diff)->ToAdd().Len(), 0);
  EXPECT_EQ((*diff)->ToRemove().Len(), 0);
  // No child is the state of a diff that later blocks have not yet taken over.
  EXPECT_FALSE(*tc_.utxoDiffStore->HasUTXODiffChild(tc_.DB(), area, genesisHash));
  auto multiset = tc_.multisetStore->Get(tc_.DB(), area, genesisHash);
  ASSERT_TRUE(multiset.has_value()) << multiset.error().Message();
  EXPECT_EQ((*multiset)->Hash(), utils::multiset::New()->Hash());

  // Once a block is stored, the genesis is refused.
  calls.clear();
  // The block is also a duplicate by now, but the error is the genesis one, so the genesis check
  // must come before the duplicate check.
  auto again = processor->ValidateAndInsertBlock(genesis, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ruleerrors::ErrGenesisOnInitializedConsensus()));
  // The text shows how wrapping builds a message: the added context first, then the name of the
  // kind.
  EXPECT_EQ(again.error().Message(),
            "Cannot add genesis to an initialized consensus: ErrGenesisOnInitializedConsensus");
  EXPECT_EQ(calls, Calls{"InvalidateVirtualPastMedianTimeCache"});
}

TEST_F(BlockProcessorTest, KnownBlocksAreRefusedWithoutWriting) {
  storeTipAndPruningPoint();
  const DomainBlock block = withBody(8);
  const DomainBlock header = headerOnly(9);
  ASSERT_TRUE(processor->ValidateAndInsertBlock(block, true).has_value());
  ASSERT_TRUE(processor->ValidateAndInsertBlock(header, true).has_value());
  const DomainBlock invalid = withBody(10);
  // Only the status is stored, with no header or body, so the refusal can rest on nothing but the
  // status.
  storeStatus(hashOf(invalid), BlockStatus::StatusInvalid);
  // Makes the refusals depend on what reached the database and not on anything the stores kept in
  // memory.
  reopen();

  struct known {
    const char* name;
    DomainBlock block;
    const Error& kind;
    std::string text;
  };
  // The wording follows what was offered: with a body, "already exists"; without one, "header
  // already exists". The third case is refused because storing a full block stores its header as
  // well. A body for a known header is missing here because it is accepted.
  const std::vector<known> cases = {
      {"block twice", block, ruleerrors::ErrDuplicateBlock(),
       "block " + hashOf(block).String() + " already exists: ErrDuplicateBlock"},
      {"header twice", header, ruleerrors::ErrDuplicateBlock(),
       "block " + hashOf(header).String() + " header already exists: ErrDuplicateBlock"},
      {"header of a stored block", DomainBlock{block.Header, {}}, ruleerrors::ErrDuplicateBlock(),
       "block " + hashOf(block).String() + " header already exists: ErrDuplicateBlock"},
      {"known invalid", invalid, ruleerrors::ErrKnownInvalid(),
       "block " + hashOf(invalid).String() + " is a known invalid block: ErrKnownInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    auto inserted = processor->ValidateAndInsertBlock(c.block, true);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_TRUE(inserted.error().Is(c.kind));
    EXPECT_EQ(inserted.error().Message(), c.text);
    // The refusal comes before the first validation step and without a commit. Only the past
    // median time cache is dropped.
    EXPECT_EQ(calls, Calls{"InvalidateVirtualPastMedianTimeCache"});
  }
}

TEST_F(BlockProcessorTest, ValidStatusBeforeTheBodyIsAPlainErrorAndWritesNothing) {
  storeTipAndPruningPoint();
  const DomainBlock block = withBody(11);
  // With no body stored, the block is not a duplicate and passes the first checks. The
  // contradiction shows only when its new status is to be set after validation.
  storeStatus(hashOf(block), BlockStatus::StatusUTXOValid);

  auto inserted = processor->ValidateAndInsertBlock(block, true);
  ASSERT_FALSE(inserted.has_value());
  // Compared word for word, so any change to the message must be made in both places.
  EXPECT_EQ(inserted.error().Message(),
            "block " + hashOf(block).String() +
                " that is not the pruning point is not expected to be valid before adding to to "
                "the consensus state manager");
  // As gives null when the error holds no RuleError. This is an internal error, and the block must
  // therefore not be marked invalid.
  EXPECT_EQ(inserted.error().As<ruleerrors::RuleError>(), nullptr);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), 0);
  reopen();
  EXPECT_FALSE(storedBody(hashOf(block)));
  EXPECT_FALSE(storedHeader(hashOf(block)));
}

// Which failures mark a block invalid: rules of the body and of the header
// in context, but not missing parents, a body that does not match its
// header, a pruned body, an internal failure, nor anything that fails before
// the proof of work is known good.
TEST_F(BlockProcessorTest, OnlyBrokenRulesAfterTheProofOfWorkMarkABlockInvalid) {
  struct failure {
    const char* name;
    const char* step;
    Error error;
    bool marksInvalid;
  };
  // The first three fail at or before the proof of work and so never mark the block, whatever the
  // rule. Of the later ones, the unfinalized transaction is wrapped twice to show that the rule is
  // found beneath added context, and the missing parents are wrapped to show that the exception is
  // found there too.
  const std::vector<failure> cases = {
      {"header in isolation", "HeaderInIsolation",
       ruleerrors::ErrWrongBlockVersion().Wrap("bad version"), false},
      {"proof of work", "ProofOfWork", ruleerrors::ErrInvalidPoW().Wrap("bad pow"), false},
      {"parents' headers missing", "ProofOfWork", ruleerrors::NewErrMissingParents({hashOf(9)}),
       false},
      {"body in isolation", "BodyInIsolation",
       ruleerrors::ErrCoinbaseWithInputs().Wrap("coinbase spends"), true},
      {"body not matching its header", "BodyInIsolation",
       ruleerrors::ErrBadMerkleRoot().Wrap("merkle root"), false},
      {"header in context", "HeaderInContext", ruleerrors::ErrTimeTooOld().Wrap("too old"), true},
      {"body in context", "BodyInContext",
       ruleerrors::ErrUnfinalizedTx().Wrap("unfinalized").Wrap("outer context"), true},
      {"parents' bodies missing", "BodyInContext",
       ruleerrors::NewErrMissingParents({hashOf(9)}).Wrap("parent body"), false},
      {"pruned body", "BodyInContext", ruleerrors::ErrPrunedBlock().Wrap("pruned"), false},
      {"internal failure", "BodyInContext", Error::New("the disk is on fire"), false},
  };
  // All rounds share one database, so each needs a block of its own: the ten cases use salts 100
  // to 109. A repeated salt would meet the status left by an earlier round.
  std::uint64_t salt = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated in every round because a successful second offer at the end of the previous one
    // moves the tip.
    storeTipAndPruningPoint();
    const DomainBlock block = withBody(salt++);
    const DomainHash hash = hashOf(block);
    calls.clear();
    validator->failures = {{c.step, c.error}};

    auto inserted = processor->ValidateAndInsertBlock(block, true);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_TRUE(inserted.error().SameAs(c.error));
    EXPECT_EQ(calls.back(), "InvalidateVirtualPastMedianTimeCache");
    // The mark takes a commit of its own, while the changes staged for the failed block are
    // dropped. In the other cases nothing at all is committed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), c.marksInvalid ? 1 : 0);

    // Also replaces the validator with one that has no failures set, so the second offer below
    // meets no fault in any step.
    reopen();
    if (c.marksInvalid) {
      EXPECT_EQ(storedStatus(hash), BlockStatus::StatusInvalid);
    } else {
      EXPECT_EQ(storedStatus(hash), std::nullopt);
    }
    // The invalid mark is all that is written: no header, no body.
    EXPECT_FALSE(storedHeader(hash));
    EXPECT_FALSE(storedBody(hash));

    // Offered again once the fault is gone: a marked block stays refused,
    // any other goes in.
    auto again = processor->ValidateAndInsertBlock(block, true);
    // The stored mark decides before validation starts, so the block is refused although every
    // step would now pass. An unmarked block left nothing behind and is treated as new.
    if (c.marksInvalid) {
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().Is(ruleerrors::ErrKnownInvalid()));
    } else {
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      EXPECT_EQ(again->BlockStatus, BlockStatus::StatusUTXOPendingVerification);
    }
  }
}

TEST_F(BlockProcessorTest, FailureBeforeTheCommitLeavesTheDatabaseUntouched) {
  storeTipAndPruningPoint();
  const DomainBlock block = withBody(12);
  // This step runs after the tip and the consensus state were staged, so the failure tests that
  // all of it is discarded and not just the block's own data.
  pruning->byVirtualFailure = Error::New("pruning point store broke");

  auto inserted = processor->ValidateAndInsertBlock(block, true);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().Message(), "pruning point store broke");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), 0);
  // The state manager may have kept the moved virtual's past median time.
  EXPECT_EQ(calls.back(), "InvalidateVirtualPastMedianTimeCache");

  reopen();
  EXPECT_EQ(storedStatus(hashOf(block)), std::nullopt);
  EXPECT_FALSE(storedHeader(hashOf(block)));
  // The fake state manager did stage tips before the failure. Their absence shows that its staging
  // area was never committed.
  EXPECT_TRUE(storedTips().empty());
}

TEST_F(BlockProcessorTest, FailureAfterTheCommitKeepsTheBlockAndForgetsThePastMedianTime) {
  storeTipAndPruningPoint();
  const DomainBlock block = withBody(13);
  state->result.ReversalData = model::UTXODiffReversalData{hashOf(0x56), nullptr};
  state->reversedParent = hashOf(0x56);
  // The reversal runs after the commit, too late to undo the insertion, unlike the failure in the
  // previous test.
  state->reverseFailure = Error::New("reversal write failed");

  auto inserted = processor->ValidateAndInsertBlock(block, true);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().Message(), "reversal write failed");
  // The insertion stops at the failed reversal, so UpdatePruningPointIfRequired is missing. The
  // cache is still invalidated, because the virtual may have moved.
  EXPECT_EQ(calls,
            (Calls{"HeaderInIsolation", "ProofOfWork", "BodyInIsolation", "HeaderInContext",
                   "BodyInContext", "IsInSelectedParentChainOf", "AddHeaderTip",
                   "AddBlock(updateVirtual)", "UpdateReindexRoot", "UpdatePruningPointByVirtual",
                   "commit", "ReverseUTXODiffs", "InvalidateVirtualPastMedianTimeCache"}));

  reopen();
  // The caller got an error, yet the block is stored. Offering it again would give
  // ErrDuplicateBlock, so a caller cannot take the error as a reason to resend.
  EXPECT_EQ(storedStatus(hashOf(block)), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_TRUE(storedBody(hashOf(block)));
}

TEST_F(BlockProcessorTest, MalformedBlockObjectsAreErrors) {
  DomainBlock noHeader;
  DomainBlock nullTransaction = withBody(14);
  // Follows a valid coinbase, so looking at the first transaction alone would not find it.
  nullTransaction.Transactions.push_back(nullptr);
  const std::vector<std::pair<DomainBlock, std::string>> cases = {
      {noHeader, "block has no header"},
      {nullTransaction, "block has a null transaction"},
  };
  for (const auto& [block, text] : cases) {
    SCOPED_TRACE(text);
    calls.clear();
    auto inserted = processor->ValidateAndInsertBlock(block, true);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().Message(), text);
    // Both faults are found before any validation step, as the steps take only a hash and rely on
    // a well-formed block.
    EXPECT_EQ(calls, Calls{"InvalidateVirtualPastMedianTimeCache"});
  }
}

// The debug lines read the virtual and the store counts; with or without a
// virtual, that changes nothing of the insertion.
TEST_F(BlockProcessorTest, DebugLinesLeaveTheResultAlone) {
  infrastructure::logger::InitLogStdout(infrastructure::logger::LevelDebug);
  // Restores the level in its destructor, so it is put back even when an ASSERT ends the test
  // early, and later tests are not affected. The order of the members matters: before reads the
  // level through logger, and the constructor body changes it only afterwards.
  struct debugLevel {
    infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BDAG");
    infrastructure::logger::Level before = logger.Level();
    debugLevel() { logger.SetLevel(infrastructure::logger::LevelDebug); }
    ~debugLevel() { logger.SetLevel(before); }
  } debugOn;
  storeTipAndPruningPoint();
  auto withoutVirtual = processor->ValidateAndInsertBlock(withBody(15), true);
  EXPECT_TRUE(withoutVirtual.has_value()) << withoutVirtual.error().Message();

  StagingArea area;
  // Stores GHOSTDAG data for the virtual with a blue score of 3, so the second insertion finds the
  // virtual that the first did not.
  tc_.ghostdagDataStore->Stage(
      area, model::VirtualBlockHash(),
      model::externalapi::NewBlockGHOSTDAGData(3, util::bigint::BigInt(3), hashOf(9), {}, {}, {}),
      false);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  auto withVirtual = processor->ValidateAndInsertBlock(headerOnly(16), true);
  EXPECT_TRUE(withVirtual.has_value()) << withVirtual.error().Message();
}

// A block with trusted data keeps, as its own GHOSTDAG data, only blocks
// this node has GHOSTDAG data for: a pruned selected parent becomes the
// virtual genesis (in the blues too), other pruned blues and reds go. The
// data as received is kept as trusted data, with the DAA window.
TEST_F(BlockProcessorTest, TrustedGHOSTDAGDataKeepsOnlyTheBlocksStoredHere) {
  storeTipAndPruningPoint();
  const DomainHash storedBlue = hashOf(0x80);
  const DomainHash storedRed = hashOf(0x81);
  const DomainHash prunedParent = hashOf(0x82);
  const DomainHash prunedBlue = hashOf(0x83);
  const DomainHash prunedRed = hashOf(0x84);
  {
    // Gives GHOSTDAG data to one blue and one red block. Having this data under the false flag is
    // all that makes a block count as not pruned; no header, body or status is stored for them.
    StagingArea area;
    for (const auto& hash : {storedBlue, storedRed}) {
      tc_.ghostdagDataStore->Stage(area, hash,
                                   model::externalapi::NewBlockGHOSTDAGData(
                                       1, util::bigint::BigInt(1), hashOf(9), {}, {}, {}),
                                   false);
    }
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  }
  const DomainBlock block = withBody(30);
  const DomainHash blockHash = hashOf(block);
  // Traced through the cut: the selected parent becomes the virtual genesis, the blues become
  // {virtual genesis, storedBlue}, and the reds shrink to {storedRed}. The anticone sizes name
  // both pruned and stored blues so that the test can see whether they are touched.
  auto received = model::externalapi::NewBlockGHOSTDAGData(
      7, util::bigint::BigInt(70), prunedParent, {prunedParent, storedBlue, prunedBlue},
      {prunedRed, storedRed}, {{prunedParent, 0}, {storedBlue, 1}, {prunedBlue, 2}});
  // Used twice, as the data of the window block and as that of the pruned parent. It has no
  // selected parent and empty merge sets, so it refers to no further blocks.
  auto parentData = model::externalapi::NewBlockGHOSTDAGData(6, util::bigint::BigInt(60),
                                                             std::nullopt, {}, {}, {});
  const DomainBlock windowBlock = headerOnly(31);

  model::externalapi::BlockWithTrustedData sent;
  sent.Block = std::make_shared<DomainBlock>(block);
  sent.DAAWindow.push_back(std::make_shared<model::externalapi::TrustedDataDataDAAHeader>(
      model::externalapi::TrustedDataDataDAAHeader{windowBlock.Header, parentData}));
  sent.GHOSTDAGData.push_back(std::make_shared<model::externalapi::BlockGHOSTDAGDataHashPair>(
      model::externalapi::BlockGHOSTDAGDataHashPair{blockHash, received}));
  // Data for the pruned parent comes along with the block, but it is trusted data and must not
  // make the parent count as stored here.
  sent.GHOSTDAGData.push_back(std::make_shared<model::externalapi::BlockGHOSTDAGDataHashPair>(
      model::externalapi::BlockGHOSTDAGDataHashPair{prunedParent, parentData}));
  // The three steps that take the flag now expect true. A rebuild after this line would reset it.
  validator->expectTrusted = true;
  auto inserted = processor->ValidateAndInsertBlockWithTrustedData(sent, false);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_EQ(inserted->BlockStatus, BlockStatus::StatusUTXOPendingVerification);

  StagingArea area;
  auto own = tc_.ghostdagDataStore->Get(tc_.DB(), area, blockHash, false);
  ASSERT_TRUE(own.has_value());
  const DomainHash& virtualGenesis = model::VirtualGenesisBlockHash();
  EXPECT_EQ((*own)->SelectedParent(), virtualGenesis);
  // The virtual genesis stands where the pruned parent stood, so the selected parent remains the
  // first blue and the order of the others is kept.
  EXPECT_EQ((*own)->MergeSetBlues(), (std::vector<DomainHash>{virtualGenesis, storedBlue}));
  EXPECT_EQ((*own)->MergeSetReds(), std::vector<DomainHash>{storedRed});
  // Score and work stay at the received 7 and 70. They are not recomputed from the two blues that
  // are left.
  EXPECT_EQ((*own)->BlueScore(), 7u);
  EXPECT_EQ((*own)->BlueWork(), util::bigint::BigInt(70));
  // Kept whole, including the entries for the blocks that were cut from the blues.
  EXPECT_EQ((*own)->BluesAnticoneSizes(), received->BluesAnticoneSizes());

  // The last argument chooses the trusted copy, stored beside the reduced one under the same hash.
  auto asReceived = tc_.ghostdagDataStore->Get(tc_.DB(), area, blockHash, true);
  ASSERT_TRUE(asReceived.has_value());
  EXPECT_EQ((*asReceived)->MergeSetBlues(), received->MergeSetBlues());
  EXPECT_EQ((*asReceived)->SelectedParent(), prunedParent);
  EXPECT_TRUE(tc_.ghostdagDataStore->Get(tc_.DB(), area, prunedParent, true).has_value());
  // Trusted data is kept apart from the node's own, so a block known only through it still has no
  // GHOSTDAG data here.
  EXPECT_FALSE(tc_.ghostdagDataStore->Get(tc_.DB(), area, prunedParent, false).has_value());

  // Index 0 is the window block's place in the DAAWindow that was sent.
  auto entry = daaWindowStore->DAAWindowBlock(tc_.DB(), area, blockHash, 0);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Hash, hashOf(windowBlock));
  EXPECT_TRUE(storedHeader(hashOf(windowBlock)));
  // The window block's header is stored for lookups, but without a status it does not count as a
  // validated header, and a later insertion of it would run the header checks.
  EXPECT_EQ(storedStatus(hashOf(windowBlock)), std::nullopt);
  // The score is taken over from the header, as the blocks needed to compute it may be pruned.
  auto daaScore = tc_.daaBlocksStore->DAAScore(tc_.DB(), area, blockHash);
  ASSERT_TRUE(daaScore.has_value());
  EXPECT_EQ(*daaScore, block.Header->DAAScore());
}

}  // namespace
}  // namespace domain::consensus::processes::blockprocessor
