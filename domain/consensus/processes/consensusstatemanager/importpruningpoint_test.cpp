/*
 * Drives the import of a pruning point's UTXO set on a small consensus and compares what the
 * database then holds with what the received set implies. importWorld builds a chain of three
 * blocks whose last header commits to the multiset hash of a chosen set, and wires a real manager
 * to the stores and to simple fakes. The received headers and chunks have to be committed before
 * the import, which checks its block against the stored pruning point and reads the stored
 * multiset. The stop tests make one chosen write fail, reopen the database, run the recovery and
 * compare a dump of it with the dump an undisturbed import leaves. The log capture is shared by
 * the whole process, so tests discard older warnings before the part they check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/logger/backend.h"
#include "util/staging/staging.h"
#include "util/sync/sync.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::consensusstatemanager {
namespace {

using model::externalapi::DomainTransactionInput;
using model::externalapi::DomainTransactionOutput;
using model::externalapi::OutpointAndUTXOEntryPair;
using testfixtures::Backing;
using testfixtures::DAGSketch;
using testfixtures::TestConsensus;
using util::errors::Error;
using util::errors::Result;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
using namespace testfakes;  // NOLINT: the test's own stand-ins

// The warnings of the manager's logger, as written by the log backend.
class warningCapture final : public infrastructure::logger::WriteCloser {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    // The log backend writes from its own task while a test takes the text from another thread, so
    // both go through the mutex.
    util::sync::MutexLock lock(&mu_);
    text_ += bytes;
    return bytes.size();
  }
  Result<void> Close() override { return util::errors::Ok(); }

  // What was written so far. A line handed to the writer task is written
  // before the task takes the next one, so the marker line makes every line
  // before it visible.
  std::string TakeUpToHere() {
    // The marker itself may turn up in this result or in the next one, so callers search the text
    // for a message instead of comparing it whole.
    log().Warnf("capture marker");
    util::sync::MutexLock lock(&mu_);
    std::string out;
    // Swapping with an empty string also clears the buffer, so the next call returns just what was
    // written after this one.
    out.swap(text_);
    return out;
  }

 private:
  util::sync::Mutex mu_;
  std::string text_ QEL_GUARDED_BY(mu_);
};

// Registers the capture with the log backend and starts the backend on the first call; later calls
// return the same object, since a function-local static is initialised once. Warnings logged
// before the first call are not captured, so a test has to call this before the recovery whose
// messages it wants to see, which the discarding calls to TakeUpToHere also do.
warningCapture& warnings() {
  static warningCapture* capture = [] {
    auto owned = std::make_unique<warningCapture>();
    // The pointer is taken before the move: afterwards the backend owns the capture and the
    // unique_ptr here is null.
    warningCapture* raw = owned.get();
    auto& backend = infrastructure::logger::BackendLog();
    auto added = backend.AddLogWriter(std::move(owned), infrastructure::logger::LevelWarn);
    QEL_CHECK(added.has_value(), "cannot add the capture: %s",
              added.has_value() ? "" : added.error().Message());
    auto ran = backend.Run();
    QEL_CHECK(ran.has_value(), "cannot run the log backend: %s",
              ran.has_value() ? "" : ran.error().Message());
    log().SetLevel(infrastructure::logger::LevelWarn);
    return raw;
  }();
  return *capture;
}

// This and the next text repeat what RecoverUTXOIfRequired logs and must change with it. Both
// begin with "Unimported", the word the tests search for to show that no recovery ran.
constexpr const char* kRecovering =
    "Unimported pruning point UTXO set detected. Attempting to recover...";
constexpr const char* kRecovered = "Unimported UTXO set successfully recovered";

// Amounts only: what decides here is whether a spend is covered.
class amountValidator : public model::TransactionValidator {
 public:
  void PopulateMass(DomainTransaction&) override {}
  // Needs the entries that populateTransactionWithUTXOEntriesFromUTXOSet puts on the inputs, or
  // those the virtual update finds: an input still without one is an error, not an amount of zero.
  // The fee is what the inputs hold beyond the outputs.
  Result<void> ValidateTransactionInContextAndPopulateFee(StagingArea&, DomainTransaction& tx,
                                                          const DomainHash&) override {
    std::uint64_t in = 0;
    for (const auto& input : tx.Inputs) {
      if (input.UTXOEntry == nullptr) return Error::New("an input without its entry");
      in += input.UTXOEntry->Amount();
    }
    std::uint64_t out = 0;
    for (const auto& output : tx.Outputs) out += output.Value;
    // Checked before the fee is computed, because the amounts are unsigned and in - out would wrap
    // round to a huge fee.
    if (out > in) return ruleerrors::ErrSpendTooHigh().Wrap("too high");
    tx.Fee = in - out;
    return util::errors::Ok();
  }
  Result<void> ValidateTransactionInContextIgnoringUTXO(StagingArea&, const DomainTransaction&,
                                                        const DomainHash&, std::int64_t) override {
    return util::errors::Ok();
  }
  Result<void> ValidateTransactionInIsolation(const DomainTransaction&, std::uint64_t) override {
    return util::errors::Ok();
  }
};

// A UTXO entry reduced to plain values, so that whole sets compare by content. Entries from the
// stores are reached through pointers, and comparing those would compare addresses. The argument
// the tests pass as {} to NewUTXOEntry is not part of the comparison.
struct Entry {
  std::uint64_t amount;
  std::uint64_t daaScore;
  bool coinbase;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using UTXOSet = std::map<DomainOutpoint, Entry>;
using Dump = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// The id goes into the first byte and the other bytes stay zero, so different ids give different
// transaction IDs.
DomainOutpoint outpoint(std::uint8_t id, std::uint32_t index) {
  model::externalapi::HashArray bytes{};
  bytes[0] = id;
  return DomainOutpoint{model::externalapi::DomainTransactionID(bytes), index};
}

// The set a peer sends: six outputs of three transactions.
UTXOSet peerSet() {
  // The amounts are 100, 101, 200, 201, 300 and 301, so an entry can be told from its amount
  // alone. The DAA scores are 6, 7 and 8 by transaction, and the two outputs of transaction 1 are
  // coinbase outputs.
  UTXOSet set;
  for (std::uint8_t id = 1; id <= 3; ++id) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      set[outpoint(id, i)] = Entry{100u * id + i, 5u + id, id == 1};
    }
  }
  return set;
}

// The pairs come in the map's order. Each call creates new entry objects, so a test that compares
// entry pointers must use one list throughout.
std::vector<OutpointAndUTXOEntryPair> pairsOf(const UTXOSet& set) {
  std::vector<OutpointAndUTXOEntryPair> pairs;
  for (const auto& [op, e] : set) {
    pairs.push_back({op, utils::utxo::NewUTXOEntry(e.amount, {}, e.coinbase, e.daaScore)});
  }
  return pairs;
}

// Serialises entries in the same way as appendChunk, so the hash of a set equals that of the
// running multiset once the whole set has been received in chunks. A multiset hash does not depend
// on the order of the additions.
DomainHash multisetHash(const UTXOSet& set) {
  auto ms = utils::multiset::New();
  for (const auto& pair : pairsOf(set)) {
    ms->Add(*utils::utxo::SerializeUTXO(*pair.UTXOEntry, pair.Outpoint));
  }
  return ms->Hash();
}

// Reads the iterator to its end and closes it, so the caller must not go on using it. When an
// entry cannot be read, the failure is recorded and the entries read so far are returned.
UTXOSet asSet(model::externalapi::ReadOnlyUTXOSetIterator& iterator) {
  UTXOSet set;
  for (bool ok = iterator.First(); ok; ok = iterator.Next()) {
    auto item = iterator.Get();
    EXPECT_TRUE(item.has_value());
    if (!item.has_value()) break;
    const auto& entry = *item->second;
    set[item->first] = Entry{entry.Amount(), entry.BlockDAAScore(), entry.IsCoinbase()};
  }
  EXPECT_THAT(iterator.Close(), IsOk());
  return set;
}

// What a world is made of: the set whose multiset the pruning point's header
// commits to, and the outpoints the pruning point's own transaction spends
// (none: a coinbase alone).
struct WorldSetup {
  Backing backing = Backing::kInMemory;
  UTXOSet committedSet = peerSet();
  std::vector<DomainOutpoint> spends = {outpoint(2, 0), outpoint(3, 1)};
  // The default spends are worth 200 + 301 = 501, so an output of 250 is covered and leaves a fee
  // of 251. A value above 501 makes the pruning point's transaction invalid.
  std::uint64_t spendOutput = 250;
};

// A consensus that holds the headers G - A - P and P's body, and takes P over
// as its pruning point, as a node that synchronises from a peer does.
class importWorld {
 public:
  // The commitments are set before any block is added, because P's header has to carry the hash of
  // the committed set when it is built. The body comes after P, whose header and GHOSTDAG data it
  // uses, and the manager comes last, as it needs the genesis hash.
  explicit importWorld(WorldSetup setup = {})
      : setup_(std::move(setup)), tc_(options()), sketch_(tc_) {
    coinbase_ = std::make_shared<fakeCoinbaseManager>();
    finality_ = std::make_shared<fakeFinalityManager>();
    mergeDepth_ = std::make_shared<fakeMergeDepth>(tc_);
    sketch_.SetCommitments([this](const std::string& name, const BlockGHOSTDAGData&) {
      // The second hash of the pair is the UTXO commitment, the one the import compares with the
      // received multiset. G and A get a zero hash, since their sets are not imported here.
      return std::make_pair(DomainHash(),
                            name == "P" ? multisetHash(setup_.committedSet) : DomainHash());
    });
    genesis_ = add("G", {});
    add("A", {"G"});
    pruningPoint_ = add("P", {"A"});
    storeBody();
    makeManager();
  }

  // Called at construction and again after each Restart. The stores and managers are taken from
  // tc_ each time, because a reopened consensus has new ones, while the fake coinbase, finality
  // and merge depth managers are kept across restarts.
  void makeManager() {
    Dependencies d;
    d.databaseContext = tc_.Database().SharedManager();
    d.maxBlockParents = 10;
    d.mergeSetSizeLimit = 180;
    d.genesisHash = genesis_;
    d.ghostdagManager = tc_.ghostdagManager;
    d.dagTopologyManager = tc_.dagTopologyManager;
    // The traversal manager gets window stores of its own, made anew with each manager, so nothing
    // held in them outlives a restart.
    d.dagTraversalManager = dagtraversalmanager::New(
        tc_.Database().SharedManager(), tc_.dagTopologyManager, tc_.ghostdagDataStore,
        tc_.reachabilityManager, tc_.ghostdagManager,
        datastructures::daawindowstore::New(tc_.Database().Prefix(), 0, false),
        datastructures::blockwindowheapslicestore::New(0, false), tc_.headerStore, genesis_, 2641);
    d.pastMedianTimeManager = std::make_shared<emptyPastMedianTime>();
    d.transactionValidator = std::make_shared<amountValidator>();
    d.coinbaseManager = coinbase_;
    d.mergeDepthManager = mergeDepth_;
    d.finalityManager = finality_;
    d.difficultyManager = std::make_shared<blueScoreDAA>(tc_);
    testfakes::useStoresOf(d, tc_);
    csm_ = std::make_unique<consensusStateManager>(std::move(d));
  }

  // A restart: the database closed and opened again, every store and the
  // manager made anew.
  void Restart() {
    // The manager is dropped before the database is reopened, because it holds the stores and the
    // database manager of the instance being closed.
    csm_.reset();
    tc_.Reopen();
    makeManager();
  }

  // What the facade and the download flow do before the import: the pruning
  // point headers (G at index 0, P at 1) and the received set in chunks.
  void ReceivePruningPointAndSet(const UTXOSet& received) {
    StagingArea area;
    ASSERT_THAT(csm_->ImportPruningPoints(area, {header(genesis_), header(pruningPoint_)}), IsOk());
    // Committed here because Import starts with an empty staging area: the current pruning point
    // it compares with has to come from the database.
    ASSERT_THAT(util::staging::CommitAllChanges(tc_.DB(), area), IsOk());
    auto pairs = pairsOf(received);
    // Six entries arrive as a chunk of four and a chunk of two, the min keeping the end of the
    // last chunk within the list. For an empty set the loop does not run, and no imported multiset
    // is stored at all.
    for (std::size_t from = 0; from < pairs.size(); from += 4) {
      std::vector<OutpointAndUTXOEntryPair> chunk(
          pairs.begin() + static_cast<std::ptrdiff_t>(from),
          pairs.begin() + static_cast<std::ptrdiff_t>(std::min(from + 4, pairs.size())));
      appendChunk(chunk);
    }
  }

  // Appends to the received data without touching the pruning points. Once a complete set was
  // received, one more entry moves the running multiset's hash away from the header's commitment.
  void ReceiveChunk(const UTXOSet& chunk) { appendChunk(pairsOf(chunk)); }

  // Uses a new staging area at each call, so an import can be tried again after a failure; an area
  // that was already committed refuses a second commit.
  Result<void> Import() {
    StagingArea area;
    return csm_->ImportPruningPointUTXOSet(area, pruningPoint_);
  }

  // Every key and value of the consensus's bucket.
  Dump DumpAll() {
    // Keys and values are copied as raw bytes, so equal dumps mean equal database contents,
    // including records the other checks do not look at.
    Dump dump;
    auto cursor = tc_.DB().Cursor(tc_.Database().Prefix());
    EXPECT_TRUE(cursor.has_value());
    if (!cursor.has_value()) return dump;
    for (bool ok = (*cursor)->First(); ok; ok = (*cursor)->Next()) {
      auto key = (*cursor)->Key();
      auto value = (*cursor)->Value();
      EXPECT_TRUE(key.has_value() && value.has_value());
      if (!key.has_value() || !value.has_value()) break;
      dump[(*key)->Bytes()] = *value;
    }
    EXPECT_THAT((*cursor)->Close(), IsOk());
    return dump;
  }

  // The set the virtual has once P is imported: the received one, less what
  // P's transaction spends, with P's outputs (created at the virtual's DAA
  // score).
  UTXOSet ExpectedVirtualSet(const UTXOSet& received) {
    // Of six received entries the default spends remove two, and the coinbase output and the
    // spending transaction's output are added, which makes six again. With no spends the result is
    // seven: the received six and the coinbase output. It reads the virtual's GHOSTDAG data, so it
    // can be used only after the import has written them.
    UTXOSet set = received;
    for (const auto& op : setup_.spends) set.erase(op);
    StagingArea area;
    auto virtualData = tc_.ghostdagDataStore->Get(tc_.DB(), area, model::VirtualBlockHash(), false);
    EXPECT_TRUE(virtualData.has_value());
    // The blue score serves as the DAA score here, matching the blueScoreDAA manager that
    // makeManager installs.
    const std::uint64_t daaScore = virtualData.has_value() ? (*virtualData)->BlueScore() : 0;
    for (std::size_t i = 0; i < body_.size(); ++i) {
      const auto id = utils::consensushashing::TransactionID(*body_[i]);
      for (std::uint32_t o = 0; o < body_[i]->Outputs.size(); ++o) {
        // Only the first transaction's outputs count as coinbase outputs, so the position in the
        // body decides the flag.
        set[{id, o}] = Entry{body_[i]->Outputs[o].Value, daaScore, i == 0};
      }
    }
    return set;
  }

  UTXOSet VirtualSet() {
    StagingArea area;
    auto it = tc_.consensusStateStore->VirtualUTXOSetIterator(tc_.DB(), area);
    EXPECT_TRUE(it.has_value());
    return it.has_value() ? asSet(**it) : UTXOSet{};
  }
  UTXOSet PruningPointSet() {
    auto it = tc_.pruningStore->PruningPointUTXOIterator(tc_.DB());
    EXPECT_TRUE(it.has_value());
    return it.has_value() ? asSet(**it) : UTXOSet{};
  }
  bool Importing() {
    return *tc_.consensusStateStore->HadStartedImportingPruningPointUTXOSet(tc_.DB());
  }
  // Whether P's stored UTXO diff is still the empty one the import starts
  // from.
  bool PruningPointDiffIsEmpty() {
    // A finished import with spends does not pass this check: its diff was re-based onto the new
    // virtual set and holds the difference between the two. A missing diff is reported as a
    // failure and counts as not empty.
    StagingArea area;
    auto diff = tc_.utxoDiffStore->UTXODiff(tc_.DB(), area, pruningPoint_);
    EXPECT_TRUE(diff.has_value());
    return diff.has_value() && (*diff)->ToAdd().Len() == 0 && (*diff)->ToRemove().Len() == 0;
  }

  // Checks the state of a finished import with the received set.
  void ExpectImported(const UTXOSet& received) {
    StagingArea area;
    EXPECT_FALSE(Importing());
    EXPECT_EQ(PruningPointSet(), received);
    EXPECT_EQ(VirtualSet(), ExpectedVirtualSet(received));
    EXPECT_EQ(*tc_.dagTopologyManager->Parents(area, model::VirtualBlockHash()),
              std::vector<DomainHash>{pruningPoint_});
    EXPECT_EQ(*(*tc_.ghostdagDataStore->Get(tc_.DB(), area, model::VirtualBlockHash(), false))
                   ->SelectedParent(),
              pruningPoint_);
    EXPECT_EQ(*tc_.blockStatusStore->Get(tc_.DB(), area, pruningPoint_),
              BlockStatus::StatusUTXOValid);
    EXPECT_EQ((*tc_.multisetStore->Get(tc_.DB(), area, pruningPoint_))->Hash(),
              multisetHash(received));
    // P's index is 1 because ReceivePruningPointAndSet lists G before it. The import writes this
    // record in its last transaction, so it shows that the transaction was committed.
    EXPECT_EQ(*tc_.pruningStore->PruningPointUTXOSetIndex(tc_.DB()),
              std::optional<std::uint64_t>(1));
    // P's past, rebuilt from its re-based diff, is the received set.
    auto past = csm_->restorePastUTXO(area, pruningPoint_);
    ASSERT_TRUE(past.has_value()) << past.error().Message();
    // The past UTXO of P is a diff against the virtual set, so the rebuild starts from that set.
    // By default the removals take out P's two outputs, and the additions bring back the two
    // entries it spent.
    UTXOSet rebuilt = VirtualSet();
    // Removals are applied before additions, so an outpoint that is in both ends up with the added
    // entry.
    auto removals = (*past)->ToRemove().Iterator();
    for (bool ok = removals->First(); ok; ok = removals->Next())
      rebuilt.erase(removals->Get()->first);
    auto additions = (*past)->ToAdd().Iterator();
    for (bool ok = additions->First(); ok; ok = additions->Next()) {
      auto [op, entry] = *additions->Get();
      rebuilt[op] = Entry{entry->Amount(), entry->BlockDAAScore(), entry->IsCoinbase()};
    }
    EXPECT_EQ(rebuilt, received);
  }

  consensusStateManager& csm() { return *csm_; }
  TestConsensus& tc() { return tc_; }
  const DomainHash& pruningPoint() const { return pruningPoint_; }
  const DomainHash& hashOf(const std::string& name) const { return sketch_.Hash(name); }

 private:
  // Runs in the constructor's initialiser list while tc_ is still being made, so it may read
  // nothing but setup_.
  testfixtures::TestConsensusOptions options() const {
    auto o = testfixtures::DefaultTestConsensusOptions();
    o.backing = setup_.backing;
    return o;
  }

  // A block that cannot be added is recorded as a failure and yields a zero hash. The error is
  // read only when the expectation fails, as it exists only then.
  DomainHash add(const std::string& name, std::vector<std::string> parents) {
    testfixtures::SketchBlock block;
    block.parents = std::move(parents);
    auto hash = sketch_.Add(name, block);
    EXPECT_TRUE(hash.has_value()) << hash.error().Message();
    return hash.has_value() ? *hash : DomainHash();
  }

  model::externalapi::BlockHeaderPtr header(const DomainHash& hash) {
    StagingArea area;
    auto h = tc_.headerStore->BlockHeader(tc_.DB(), area, hash);
    EXPECT_TRUE(h.has_value());
    return h.has_value() ? *h : nullptr;
  }

  void storeBody() {
    DomainBlock block;
    block.Header = header(pruningPoint_);
    // The coinbase has to be the first transaction: the import's validation starts at position 1,
    // and ExpectedVirtualSet flags the outputs of position 0 as coinbase.
    auto coinbase = std::make_shared<DomainTransaction>();
    coinbase->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    coinbase->Payload = {'P'};
    coinbase->Outputs.push_back(DomainTransactionOutput{fakeCoinbaseManager::kCoinbaseValue, {}});
    block.Transactions.push_back(coinbase);
    if (!setup_.spends.empty()) {
      auto tx = std::make_shared<DomainTransaction>();
      for (const auto& op : setup_.spends) {
        // The entry is left unset, as in a block read from a peer, so the validation depends on
        // the import having populated it from the received set.
        DomainTransactionInput input;
        input.PreviousOutpoint = op;
        tx->Inputs.push_back(input);
      }
      tx->Outputs.push_back(DomainTransactionOutput{setup_.spendOutput, {}});
      block.Transactions.push_back(tx);
    }
    // Kept for ExpectedVirtualSet, which derives the transaction IDs and output values from it.
    body_ = block.Transactions;
    StagingArea area;
    tc_.blockStore->Stage(area, pruningPoint_, block);
    // The body and the DAA score are stored directly, without validating the block, and the score
    // follows the same blue score rule as the virtual's.
    tc_.daaBlocksStore->StageDAAScore(area, pruningPoint_,
                                      sketch_.GHOSTDAGData(pruningPoint_)->BlueScore());
    ASSERT_THAT(util::staging::CommitAllChanges(tc_.DB(), area), IsOk());
  }

  // As the pruning manager appends a chunk: the entries and the running
  // multiset in one transaction.
  void appendChunk(const std::vector<OutpointAndUTXOEntryPair>& chunk) {
    auto dbTx = tc_.DB().Begin();
    ASSERT_TRUE(dbTx.has_value());
    auto stored = tc_.pruningStore->ImportedPruningPointMultiset(**dbTx);
    // The first chunk finds no stored multiset and starts from an empty one; the second goes on
    // from the stored one. The entries and the multiset must move together, because the import
    // checks the hash of the multiset and then reads the entries.
    std::unique_ptr<Multiset> ms = stored.has_value() ? std::move(*stored) : utils::multiset::New();
    for (const auto& pair : chunk)
      ms->Add(*utils::utxo::SerializeUTXO(*pair.UTXOEntry, pair.Outpoint));
    ASSERT_THAT(tc_.pruningStore->UpdateImportedPruningPointMultiset(**dbTx, *ms), IsOk());
    ASSERT_THAT(tc_.pruningStore->AppendImportedPruningPointUTXOs(**dbTx, chunk), IsOk());
    ASSERT_THAT((*dbTx)->Commit(), IsOk());
  }

  // Members are initialised in the order they are declared: setup_ must come before tc_, whose
  // options read it, and tc_ before sketch_, which is built on it.
  WorldSetup setup_;
  TestConsensus tc_;
  DAGSketch sketch_;
  DomainHash genesis_;
  DomainHash pruningPoint_;
  std::vector<std::shared_ptr<DomainTransaction>> body_;
  std::shared_ptr<fakeCoinbaseManager> coinbase_;
  std::shared_ptr<fakeFinalityManager> finality_;
  std::shared_ptr<fakeMergeDepth> mergeDepth_;
  std::unique_ptr<consensusStateManager> csm_;
};

// Three headers take the indexes 0, 1 and 2, so the current index is 2 and P, the last, is both
// the pruning point and the candidate. The results are read through a new staging area, so they
// come from what was committed.
TEST(ImportPruningPointsTest, StagesTheHeadersByIndexAndTheLastAsCurrentAndCandidate) {
  importWorld world;
  auto& tc = world.tc();
  StagingArea read;
  std::vector<model::externalapi::BlockHeaderPtr> headers;
  for (const char* name : {"G", "A", "P"}) {
    headers.push_back(*tc.headerStore->BlockHeader(tc.DB(), read, world.hashOf(name)));
  }
  StagingArea area;
  ASSERT_THAT(world.csm().ImportPruningPoints(area, headers), IsOk());
  ASSERT_THAT(util::staging::CommitAllChanges(tc.DB(), area), IsOk());
  StagingArea fresh;
  EXPECT_EQ(*tc.pruningStore->CurrentPruningPointIndex(tc.DB(), fresh), 2u);
  EXPECT_EQ(*tc.pruningStore->PruningPointCandidate(tc.DB(), fresh), world.hashOf("P"));
  EXPECT_EQ(*tc.pruningStore->PruningPoint(tc.DB(), fresh), world.hashOf("P"));
  std::uint64_t i = 0;
  for (const char* name : {"G", "A", "P"}) {
    EXPECT_EQ(*tc.pruningStore->PruningPointByIndex(tc.DB(), fresh, i++), world.hashOf(name));
  }

  // An index already staged in the same area, and an empty list.
  StagingArea twice;
  // Each call numbers its headers from 0, so the second call on this area meets the index that G
  // already holds there. The first call succeeds although index 0 is in the database, so it is the
  // staged entry that refuses the second.
  ASSERT_THAT(world.csm().ImportPruningPoints(twice, {headers[0]}), IsOk());
  EXPECT_THAT(
      world.csm().ImportPruningPoints(twice, {headers[1]}),
      ErrorText(world.hashOf("G").String() + " is already staged for pruning point with index 0"));
  StagingArea empty;
  EXPECT_THAT(world.csm().ImportPruningPoints(empty, {}),
              ErrorText("there are no pruning points to import"));
}

// Passes its own staging area instead of calling Import, because it checks afterwards that the
// import has committed that very area.
TEST(ImportPruningPointUTXOSetTest, TakesOverTheReceivedSetAsPruningPointAndVirtualSet) {
  importWorld world;
  world.ReceivePruningPointAndSet(peerSet());
  StagingArea area;
  ASSERT_THAT(world.csm().ImportPruningPointUTXOSet(area, world.pruningPoint()), IsOk());
  world.ExpectImported(peerSet());
  // The import committed the caller's staging area.
  EXPECT_THAT(util::staging::CommitAllChanges(world.tc().DB(), area),
              ErrorText("Attempt to call Commit on already committed stagingArea"));
  // The imported data stays for the caller to clear.
  auto imported = world.tc().pruningStore->ImportedPruningPointUTXOIterator(world.tc().DB());
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(asSet(**imported), peerSet());

  // And so after a restart.
  world.Restart();
  world.ExpectImported(peerSet());
}

// With no inputs the set of needed outpoints is empty, so the population ends after its first
// entry, and the validation loop, which starts at position 1, has nothing to check.
TEST(ImportPruningPointUTXOSetTest, APruningPointWithOnlyItsCoinbaseNeedsNoOutpoint) {
  WorldSetup setup;
  setup.spends = {};
  importWorld world(setup);
  world.ReceivePruningPointAndSet(peerSet());
  ASSERT_THAT(world.Import(), IsOk());
  world.ExpectImported(peerSet());
}

// The entries of a list, counting the ones read.
class countingIterator final : public model::externalapi::ReadOnlyUTXOSetIterator {
 public:
  explicit countingIterator(std::vector<OutpointAndUTXOEntryPair> pairs)
      : pairs_(std::move(pairs)) {}
  // Returns false for an empty list. Get may be called only after First or Next has returned true,
  // since it indexes the list without a check.
  bool First() override {
    at_ = 0;
    return at_ < pairs_.size();
  }
  bool Next() override { return ++at_ < pairs_.size(); }
  Result<std::pair<DomainOutpoint, model::externalapi::UTXOEntryPtr>> Get() override {
    // The population calls Get once for each entry it visits, so this count shows how far the scan
    // went.
    ++reads;
    return std::make_pair(pairs_[at_].Outpoint, pairs_[at_].UTXOEntry);
  }
  Result<void> Close() override { return util::errors::Ok(); }
  int reads = 0;

 private:
  std::vector<OutpointAndUTXOEntryPair> pairs_;
  std::size_t at_ = 0;
};

// One scan in store order that ends once every outpoint needed was met.
TEST(ImportPruningPointUTXOSetTest, ThePopulationStopsAtTheLastOutpointItNeeds) {
  importWorld world;
  const auto pairs = pairsOf(peerSet());  // in outpoint order, as stored
  // The reads follow the furthest entry needed, not the order of the spends: entries 3 and 1 end
  // the scan at entry 3, which is the fourth read. The coinbase alone still costs one read,
  // because the sizes are compared after an entry was read. An outpoint that is not in the set
  // keeps the two sizes apart, so all six entries are read.
  struct Case {
    const char* name;
    std::vector<DomainOutpoint> spends;
    int reads;
    std::vector<DomainOutpoint> missing;
  } cases[] = {
      {"the coinbase alone", {}, 1, {}},
      {"two of the set", {pairs[3].Outpoint, pairs[1].Outpoint}, 4, {}},
      {"the last one", {pairs[5].Outpoint}, 6, {}},
      {"one the set lacks",
       {pairs[0].Outpoint, outpoint(9, 9), pairs[2].Outpoint},
       6,
       {outpoint(9, 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DomainBlock block;
    block.Transactions.push_back(std::make_shared<DomainTransaction>());
    auto tx = std::make_shared<DomainTransaction>();
    for (const auto& op : c.spends) {
      DomainTransactionInput input;
      input.PreviousOutpoint = op;
      // A stale entry is replaced by the set's.
      input.UTXOEntry = utils::utxo::NewUTXOEntry(1, {}, false, 1);
      tx->Inputs.push_back(input);
    }
    block.Transactions.push_back(tx);
    countingIterator iterator(pairs);
    auto got = world.csm().populateTransactionWithUTXOEntriesFromUTXOSet(block, iterator);
    EXPECT_EQ(iterator.reads, c.reads);
    if (c.missing.empty()) {
      ASSERT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got.has_value());
      const auto* detail = got.error().As<ruleerrors::ErrMissingTxOut>();
      ASSERT_NE(detail, nullptr) << got.error().Message();
      // The missing outpoints are listed in the order of the inputs, not in that of the set.
      EXPECT_EQ(detail->MissingOutpoints, c.missing);
    }
    // Checked in the failing case too: inputs whose entries were found are populated even when the
    // call reports others as missing. The pointers are compared, so the input must hold the very
    // entry the iterator returned, not the stale one.
    for (const auto& input : tx->Inputs) {
      auto it = std::find_if(pairs.begin(), pairs.end(),
                             [&](const auto& p) { return p.Outpoint == input.PreviousOutpoint; });
      if (it != pairs.end()) {
        EXPECT_EQ(input.UTXOEntry, it->UTXOEntry);
      }
    }
  }
}

// Every failure before the commit that starts the import leaves the
// database as it was, the staging area uncommitted and the imported data in
// place.
TEST(ImportPruningPointUTXOSetTest, AFailureBeforeTheStartWritesNothing) {
  // The altered set differs from the committed one by a single unit of one amount, which is enough
  // to change the multiset hash. The lacking set is also what the header commits to in its case,
  // so the hash check passes and the failure comes from the population, which misses an entry P
  // spends.
  UTXOSet altered = peerSet();
  altered[outpoint(2, 1)].amount += 1;
  UTXOSet lacking = peerSet();
  lacking.erase(outpoint(3, 1));
  struct Case {
    const char* name;
    WorldSetup setup;
    std::optional<UTXOSet> received;  // none: no chunk at all
    std::function<void(const Result<void>&, importWorld&)> check;
  } cases[] = {
      {"a wrong chunk",
       {},
       altered,
       [&](const Result<void>& got, importWorld&) {
         EXPECT_THAT(got, ErrorIs(ruleerrors::ErrBadPruningPointUTXOSet()));
         EXPECT_THAT(got,
                     ErrorText("the expected multiset hash of the pruning point UTXO set is " +
                               multisetHash(peerSet()).String() + " but got " +
                               multisetHash(altered).String() + ": ErrBadPruningPointUTXOSet"));
       }},
      {"no chunk received",
       {},
       std::nullopt,
       [](const Result<void>& got, importWorld&) {
         // The import reads the imported multiset before it compares any hash, so the error of the
         // store comes through unchanged.
         EXPECT_THAT(got, ErrorIs(database::ErrNotFound()));
       }},
      {"an outpoint the set lacks",
       {.committedSet = lacking},
       lacking,
       [](const Result<void>& got, importWorld&) {
         ASSERT_FALSE(got.has_value());
         EXPECT_EQ(got.error().As<ruleerrors::RuleError>()->Message(), "ErrMissingTxOut");
         const auto* detail = got.error().As<ruleerrors::ErrMissingTxOut>();
         ASSERT_NE(detail, nullptr);
         EXPECT_EQ(detail->MissingOutpoints, std::vector<DomainOutpoint>{outpoint(3, 1)});
       }},
      {"an invalid pruning point transaction",
       {.spendOutput = 100000},
       peerSet(),
       [](const Result<void>& got, importWorld&) {
         EXPECT_THAT(got, ErrorIs(ruleerrors::ErrSpendTooHigh()));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    importWorld world(c.setup);
    // Without a chunk no imported multiset exists.
    world.ReceivePruningPointAndSet(c.received.value_or(UTXOSet{}));
    const Dump before = world.DumpAll();
    // The write counter is compared besides the dump: a write that was made and undone again would
    // leave the dump equal but not the counter.
    const int writes = world.tc().Database().Faults().Writes();
    StagingArea area;
    auto got = world.csm().ImportPruningPointUTXOSet(area, world.pruningPoint());
    ASSERT_FALSE(got.has_value());
    c.check(got, world);
    EXPECT_EQ(world.tc().Database().Faults().Writes(), writes);
    EXPECT_FALSE(area.IsCommitted());
    world.Restart();
    EXPECT_EQ(world.DumpAll(), before);
  }

  // A block other than the current pruning point.
  importWorld world;
  world.ReceivePruningPointAndSet(peerSet());
  StagingArea area;
  // A is a known block with a stored header, so it is refused for not being the current pruning
  // point, before the imported data is looked at.
  EXPECT_THAT(
      world.csm().ImportPruningPointUTXOSet(area, world.hashOf("A")),
      ErrorText("cannot import the UTXO set of " + world.hashOf("A").String() +
                ", which is not the current pruning point " + world.pruningPoint().String()));
}

TEST(ImportPruningPointUTXOSetTest, AStartWithoutTheFlagRecoversNothing) {
  importWorld world;
  world.ReceivePruningPointAndSet(peerSet());
  // A finished import leaves the imported data in place but removes the flag. The recovery must go
  // by the flag alone and return after reading it, although the data for another rewrite is there.
  ASSERT_THAT(world.Import(), IsOk());
  (void)warnings().TakeUpToHere();
  world.Restart();
  const Dump before = world.DumpAll();
  const int writes = world.tc().Database().Faults().Writes();
  ASSERT_THAT(world.csm().RecoverUTXOIfRequired(), IsOk());
  EXPECT_EQ(world.tc().Database().Faults().Writes(), writes);
  EXPECT_EQ(world.DumpAll(), before);
  EXPECT_EQ(warnings().TakeUpToHere().find("Unimported"), std::string::npos);
}

// The imported data must still be the set the import started with: a
// rewrite from cleared or changed data would leave sets the pruning point
// does not commit to. It is refused before anything is deleted, the flag
// kept, at the import and again at each recovery.
TEST(ImportPruningPointUTXOSetTest, ARewriteFromOtherImportedDataIsRefusedBeforeItDeletes) {
  struct Case {
    const char* name;
    std::function<void(importWorld&)> change;
  } cases[] = {
      {"cleared",
       [](importWorld& world) {
         auto& tc = world.tc();
         ASSERT_THAT(tc.pruningStore->ClearImportedPruningPointMultiset(tc.DB()), IsOk());
         ASSERT_THAT(tc.pruningStore->ClearImportedPruningPointUTXOs(tc.DB()), IsOk());
       }},
      {"only its multiset cleared",
       [](importWorld& world) {
         auto& tc = world.tc();
         // The entries are still complete here, but without the multiset they cannot be matched
         // with what the start committed. The missing record is reported as a refusal, not as a
         // not-found error.
         ASSERT_THAT(tc.pruningStore->ClearImportedPruningPointMultiset(tc.DB()), IsOk());
       }},
      {"a chunk more",
       [](importWorld& world) {
         world.ReceiveChunk({{outpoint(9, 0), {1, 1, false}}});
       }},
  };
  const std::string refused = "the imported pruning point UTXO set is not the one the import of ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importWorld world;
    world.ReceivePruningPointAndSet(peerSet());
    StagingArea area;
    // The two halves of the import are called separately, so that the imported data can change
    // after it was validated and before the start is committed.
    ASSERT_THAT(world.csm().importPruningPointUTXOSet(area, world.pruningPoint()), IsOk());
    c.change(world);
    const UTXOSet virtualBefore = world.VirtualSet();
    EXPECT_THAT(world.csm().applyImportedPruningPointUTXOSet(area, world.pruningPoint()),
                ErrorText(refused + world.pruningPoint().String() + " started with"));
    world.Restart();
    // The refusal comes after the first commit, so the flag is stored although neither set was
    // rewritten.
    ASSERT_TRUE(world.Importing());
    EXPECT_EQ(world.VirtualSet(), virtualBefore);
    const Dump dump = world.DumpAll();
    EXPECT_THAT(world.csm().RecoverUTXOIfRequired(),
                ErrorText(refused + world.pruningPoint().String() + " started with"));
    // A refused recovery writes nothing either, so it can be repeated at each start with the same
    // outcome.
    EXPECT_EQ(world.DumpAll(), dump);
  }
}

// The database an uninterrupted import leaves, after a restart.
Dump uninterruptedImport(int* importWrites, Dump* beforeImport) {
  // Uses the same backing and setup as the interrupted worlds, because the dumps are compared byte
  // for byte between separately built worlds.
  importWorld world(WorldSetup{.backing = Backing::kTempFolder});
  world.ReceivePruningPointAndSet(peerSet());
  world.Restart();
  *beforeImport = world.DumpAll();
  // The difference leaves out whatever was written while the world was built and the set received,
  // so the total numbers the import's own writes.
  const int before = world.tc().Database().Faults().Writes();
  EXPECT_THAT(world.Import(), IsOk());
  *importWrites = world.tc().Database().Faults().Writes() - before;
  world.Restart();
  return world.DumpAll();
}

// A stop at any write of the import, then a restart with the recovery, ends
// in the database an uninterrupted import leaves; where the stop came before
// the import's start was committed, nothing was written and the import is
// run again. While the flag is stored the pruning point's diff is the empty
// one the recovery builds on.
TEST(ImportPruningPointUTXOSetTest, AStopAtAnyWriteRecoversToTheUninterruptedImport) {
  int total = 0;
  Dump beforeImport;
  const Dump want = uninterruptedImport(&total, &beforeImport);
  // With a total of 0 the loop below would try no stop, and the checks inside it would pass
  // without having run.
  ASSERT_GT(total, 20);
  int recovered = 0;
  int notStarted = 0;
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE("stop at write " + std::to_string(n) + " of " + std::to_string(total));
    importWorld world(WorldSetup{.backing = Backing::kTempFolder});
    world.ReceivePruningPointAndSet(peerSet());
    // Armed after the set was received, so that the numbers from 1 to the total fall on writes of
    // the import.
    world.tc().Database().Faults().FailNthWrite(n);
    EXPECT_THAT(world.Import(),
                ErrorIs(infrastructure::db::database::testfixtures::ErrInjectedFault()));
    (void)warnings().TakeUpToHere();
    world.Restart();
    // The flag tells the two outcomes apart. It is stored with the first commit and removed with
    // the last, and the import has just failed, so its absence means that nothing was committed,
    // not that the import had finished.
    if (world.Importing()) {
      ++recovered;
      EXPECT_TRUE(world.PruningPointDiffIsEmpty());
      ASSERT_THAT(world.csm().RecoverUTXOIfRequired(), IsOk());
      const std::string logged = warnings().TakeUpToHere();
      const auto first = logged.find(kRecovering);
      EXPECT_NE(first, std::string::npos) << logged;
      // The search starts at the first message, so the success message has to come after the
      // warning that the recovery began.
      EXPECT_NE(logged.find(kRecovered, first), std::string::npos) << logged;
    } else {
      ++notStarted;
      EXPECT_EQ(world.DumpAll(), beforeImport);
      ASSERT_THAT(world.csm().RecoverUTXOIfRequired(), IsOk());
      EXPECT_EQ(warnings().TakeUpToHere().find("Unimported"), std::string::npos);
      ASSERT_THAT(world.Import(), IsOk());
    }
    world.Restart();
    EXPECT_EQ(world.DumpAll(), want);
    world.ExpectImported(peerSet());
  }
  // Both kinds of stop must have occurred; otherwise one branch of the loop was not tested at all.
  EXPECT_GT(recovered, 0);
  EXPECT_GT(notStarted, 0);
}

// The commit of the updated virtual and the removal of the flag are one
// write: a stop at the removal leaves neither, so the recovery never meets
// the pruning point's diff already re-based onto the new virtual set.
TEST(ImportPruningPointUTXOSetTest, AStopAtTheFlagRemovalLeavesTheVirtualUpdateUnwritten) {
  int total = 0;
  Dump beforeImport;
  const Dump want = uninterruptedImport(&total, &beforeImport);
  importWorld world(WorldSetup{.backing = Backing::kTempFolder});
  world.ReceivePruningPointAndSet(peerSet());
  // The last write belongs to the final transaction, where the removal of the flag follows the
  // virtual update and the record of the set's index.
  world.tc().Database().Faults().FailNthWrite(total);
  EXPECT_THAT(world.Import(),
              ErrorIs(infrastructure::db::database::testfixtures::ErrInjectedFault()));
  (void)warnings().TakeUpToHere();
  world.Restart();
  ASSERT_TRUE(world.Importing());
  EXPECT_TRUE(world.PruningPointDiffIsEmpty());
  // Both sets were rewritten before the stop; the virtual's is still the
  // received one, without the pruning point's transactions.
  EXPECT_EQ(world.VirtualSet(), peerSet());
  EXPECT_EQ(world.PruningPointSet(), peerSet());
  // The record of whose set this is was part of the failed transaction, so it is still absent
  // although the set itself has been rewritten. The recovery then stores index 1.
  EXPECT_EQ(*world.tc().pruningStore->PruningPointUTXOSetIndex(world.tc().DB()), std::nullopt);

  // Nothing is received again: the recovery rebuilds both sets from the imported data still in the
  // database, so that data must stay until the flag is gone.
  ASSERT_THAT(world.csm().RecoverUTXOIfRequired(), IsOk());
  const std::string logged = warnings().TakeUpToHere();
  EXPECT_NE(logged.find(kRecovering), std::string::npos) << logged;
  EXPECT_NE(logged.find(kRecovered), std::string::npos) << logged;
  world.ExpectImported(peerSet());
  world.Restart();
  EXPECT_EQ(world.DumpAll(), want);
}

}  // namespace
}  // namespace domain::consensus::processes::consensusstatemanager
