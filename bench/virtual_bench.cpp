// Adding a block with a header and a body to the virtual on a DAG of width
// 10: layers of 10 blocks, each block a child of the whole layer below, so
// that the virtual has up to 10 parents and a merge set of 10. Each block
// carries only its coinbase. Measured: AddBlock and the commit of its staging
// area (status resolution, tips, virtual parent selection, the virtual's
// GHOSTDAG, DAA, past UTXO and multiset, the selected tip's diff). The header
// and body are staged beforehand, untimed. Beside it, the MuHash work every
// such addition does at least: the accepted coinbase entry added to a clone
// of the selected parent's multiset and hashed, for the block and the
// virtual, over the same serialized entries.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace csm = domain::consensus::processes::consensusstatemanager;
namespace tf = domain::consensus::processes::testfixtures;
namespace utxo = domain::consensus::utils::utxo;
namespace ch = domain::consensus::utils::consensushashing;

// Builds a layered block DAG on a real consensus state manager with faked neighbours, and times
// how its virtual absorbs one more block. A block is sketched and given its body by next(), then
// handed to addToVirtual(), which runs AddBlock and commits; hashes must go through the second
// call in the order the first returns them. While a block is sketched, a callback computes its
// UTXO commitment from the selected parent's remembered multiset, so the fixture predicts what the
// manager will derive. The second benchmark reuses the inputs of the last such prediction to time
// the multiset work alone.
constexpr int kWidth = 10;
constexpr int kWarmLayers = 3;

// Aborts rather than asserts, so the check also holds in builds with NDEBUG, and calls with side
// effects can be passed as the argument.
void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

// The block name goes into the payload, so each name yields its own transaction ID, and calling
// this again with the same name rebuilds the same transaction. The body, the accepted entry and
// the merkle root all depend on that: each recreates the coinbase instead of looking it up.
std::shared_ptr<ext::DomainTransaction> coinbaseOf(const std::string& name) {
  auto tx = std::make_shared<ext::DomainTransaction>();
  tx->SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDCoinbase;
  tx->Payload.assign(name.begin(), name.end());
  tx->Outputs.push_back({csm::testfakes::fakeCoinbaseManager::kCoinbaseValue, {}});
  return tx;
}

// Accepts every transaction as it is: the blocks here carry none but their
// coinbases.
struct acceptAll : model::TransactionValidator {
  void PopulateMass(ext::DomainTransaction&) override {}
  util::errors::Result<void> ValidateTransactionInContextAndPopulateFee(
      model::StagingArea&, ext::DomainTransaction&, const ext::DomainHash&) override {
    return util::errors::Ok();
  }
  util::errors::Result<void> ValidateTransactionInContextIgnoringUTXO(model::StagingArea&,
                                                                      const ext::DomainTransaction&,
                                                                      const ext::DomainHash&,
                                                                      std::int64_t) override {
    return util::errors::Ok();
  }
  util::errors::Result<void> ValidateTransactionInIsolation(const ext::DomainTransaction&,
                                                            std::uint64_t) override {
    return util::errors::Ok();
  }
};

// The serialized coinbase entry a block accepts from its selected parent.
std::vector<std::uint8_t> acceptedCoinbaseBytes(const std::string& selectedParentName,
                                                std::uint64_t daaScore) {
  // Value, empty script and output index 0 must match the single output made by coinbaseOf. The
  // DAA score is that of the accepting block, not of the block that carries the coinbase; a
  // different score changes the bytes and with them the commitment.
  const auto id = ch::TransactionID(*coinbaseOf(selectedParentName));
  auto entry =
      utxo::NewUTXOEntry(csm::testfakes::fakeCoinbaseManager::kCoinbaseValue, {}, true, daaScore);
  auto bytes = utxo::SerializeUTXO(*entry, ext::DomainOutpoint{id, 0});
  mustSucceed(bytes.has_value(), "serialize UTXO");
  return *bytes;
}

class widthTenDAG {
 public:
  widthTenDAG() : tc_(options()), sketch_(tc_) {
    // Must be set before the first Add, because the genesis call also seeds multisets_, where its
    // children look up their selected parent. The lambda captures this, so the object has to stay
    // where it was constructed.
    sketch_.SetCommitments([this](const std::string& name, const ext::BlockGHOSTDAGData& data) {
      return commitments(name, data);
    });
    auto g = sketch_.Add("G");
    mustSucceed(g.has_value(), "genesis");
    genesis_ = *g;
    model::StagingArea area;
    // Stages genesis again with its blue score and blue work kept, but with no selected parent and
    // empty merge sets.
    const auto& sketched = *sketch_.GHOSTDAGData(genesis_);
    tc_.ghostdagDataStore->Stage(
        area, genesis_,
        ext::NewBlockGHOSTDAGData(sketched.BlueScore(), sketched.BlueWork(), std::nullopt, {}, {},
                                  {}),
        false);
    tc_.blockStatusStore->Stage(area, genesis_, model::BlockStatus::StatusUTXOPendingVerification);
    tc_.utxoDiffStore->Stage(area, genesis_, utxo::NewUTXODiff(), std::nullopt);
    // Genesis starts with an empty multiset and an empty diff, matching the empty multiset that
    // commitments() records for it. The commitments of later blocks are chained from this one.
    tc_.multisetStore->Stage(area, genesis_, *domain::consensus::utils::multiset::New());
    tc_.consensusStateStore->StageVirtualUTXODiff(area, utxo::NewUTXODiff());
    mustSucceed(tc_.pruningStore->StagePruningPoint(tc_.DB(), area, genesis_).has_value(),
                "pruning point");
    stageBody(area, "G", genesis_);
    mustSucceed(util::staging::CommitAllChanges(tc_.DB(), area).has_value(), "commit genesis");
    // The manager is created once genesis_ is known and its data is committed, and before the
    // first addToVirtual, which dereferences it.
    makeManager();
    mustSucceed(addToVirtual(genesis_), "add genesis");
    layer_ = {"G"};
    // Adds B0 to B29: B0 to B9 on genesis, B10 to B19 on those, B20 to B29 on top. The last ten
    // are then the tips, which the check below expects as the virtual's parents.
    for (int i = 0; i < kWarmLayers * kWidth; ++i) mustSucceed(addToVirtual(next()), "warm up");
    model::StagingArea check;
    auto parents = tc_.dagTopologyManager->Parents(check, model::VirtualBlockHash());
    mustSucceed(parents.has_value() && parents->size() == kWidth, "a virtual of width 10");
  }

  // Stages the header and body of the next block of the current layer.
  ext::DomainHash next() {
    // A full layer is rolled over only when the next block is asked for. After the warm-up, B20 to
    // B29 are still in building_; the call that makes B30 turns them into its parents. The clear()
    // is needed because a moved-from vector has no specified content.
    if (static_cast<int>(building_.size()) == kWidth) {
      layer_ = std::move(building_);
      building_.clear();
    }
    const std::string name = "B" + std::to_string(count_++);
    tf::SketchBlock block;
    block.parents = layer_;
    auto hash = sketch_.Add(name, block);
    mustSucceed(hash.has_value(), "sketch block");
    building_.push_back(name);
    model::StagingArea area;
    // Left pending so that resolving the status remains part of the work AddBlock does.
    tc_.blockStatusStore->Stage(area, *hash, model::BlockStatus::StatusUTXOPendingVerification);
    stageBody(area, name, *hash);
    mustSucceed(util::staging::CommitAllChanges(tc_.DB(), area).has_value(), "commit body");
    return *hash;
  }

  // Returns false on a failed AddBlock, commit or reversal, leaving it to the caller to abort or
  // to skip the benchmark.
  bool addToVirtual(const ext::DomainHash& hash) {
    model::StagingArea area;
    auto added = manager_->AddBlock(area, hash, true);
    if (!added.has_value()) {
      std::fprintf(stderr, "AddBlock: %s\n", added.error().Message().c_str());
      return false;
    }
    if (!util::staging::CommitAllChanges(tc_.DB(), area).has_value()) return false;
    // The reversal takes no staging area, so it has to follow the commit of the one above. When
    // there is reversal data, its cost falls inside the timed part too.
    if (added->ReversalData.has_value()) {
      return manager_->ReverseUTXODiffs(hash, *added->ReversalData).has_value();
    }
    return true;
  }

  // The entries and multisets the baseline works on: those of the last block.
  const std::vector<std::uint8_t>& lastAcceptedBytes() const { return lastBytes_; }
  const model::Multiset& lastSelectedParentMultiset() const { return *lastParentMultiset_; }

 private:
  // Static because it runs in the constructor's initializer list, before any member exists.
  static tf::TestConsensusOptions options() {
    tf::TestConsensusOptions o;
    o.backing = tf::Backing::kTempFolder;
    return o;
  }

  // Returns the accepted transactions' merkle root first and the UTXO commitment second. Only the
  // selected parent's coinbase counts as accepted: a block that merges a layer of ten still adds
  // one entry to the multiset, not ten.
  std::pair<ext::DomainHash, ext::DomainHash> commitments(const std::string& name,
                                                          const ext::BlockGHOSTDAGData& data) {
    const auto& sp = data.SelectedParent();
    if (!sp.has_value() || *sp == model::VirtualGenesisBlockHash()) {
      multisets_[name] = domain::consensus::utils::multiset::New();
      return {ext::DomainHash(), multisets_[name]->Hash()};
    }
    const std::string& spName = sketch_.Name(*sp);
    // Two clones are taken since Add changes a multiset in place: this one keeps the state before
    // the addition for the baseline, the other becomes the block's own. The entry in multisets_
    // stays untouched, as siblings may share the same selected parent. The at() throws if that
    // parent was never sketched.
    lastParentMultiset_ = multisets_.at(spName)->Clone();
    lastBytes_ = acceptedCoinbaseBytes(spName, data.BlueScore());
    auto ms = lastParentMultiset_->Clone();
    ms->Add(lastBytes_);
    const auto commitment = ms->Hash();
    multisets_[name] = std::move(ms);
    // One accepted transaction, so the tree has a single leaf, the coinbase's ID.
    const ext::DomainHash root = domain::consensus::utils::merkle::MerkleRoot(
        {ch::TransactionID(*coinbaseOf(spName)).AsHash()});
    return {root, commitment};
  }

  // The block must have been sketched before, since its header is read back from the store and its
  // blue score from the sketch.
  void stageBody(model::StagingArea& area, const std::string& name, const ext::DomainHash& hash) {
    ext::DomainBlock block;
    auto header = tc_.headerStore->BlockHeader(tc_.DB(), area, hash);
    mustSucceed(header.has_value(), "header");
    block.Header = *header;
    block.Transactions.push_back(coinbaseOf(name));
    tc_.blockStore->Stage(area, hash, block);
    // The blue score serves as the DAA score, as in the entry bytes that commitments() hashes.
    // Both places must use the same number or the stored score and the commitment disagree.
    tc_.daaBlocksStore->StageDAAScore(area, hash, sketch_.GHOSTDAGData(hash)->BlueScore());
  }

  void makeManager() {
    csm::Dependencies d;
    d.databaseContext = tc_.Database().SharedManager();
    // Has to be at least the layer width: with a lower limit the virtual could not take all ten
    // tips as parents and the constructor's width check would abort.
    d.maxBlockParents = kWidth;
    d.mergeSetSizeLimit = 180;
    d.genesisHash = genesis_;
    d.ghostdagManager = tc_.ghostdagManager;
    d.dagTopologyManager = tc_.dagTopologyManager;
    d.dagTraversalManager = domain::consensus::processes::dagtraversalmanager::New(
        tc_.Database().SharedManager(), tc_.dagTopologyManager, tc_.ghostdagDataStore,
        tc_.reachabilityManager, tc_.ghostdagManager,
        domain::consensus::datastructures::daawindowstore::New(tc_.Database().Prefix(), 0, false),
        domain::consensus::datastructures::blockwindowheapslicestore::New(0, false),
        tc_.headerStore, genesis_, 2641);
    d.pastMedianTimeManager = std::make_shared<csm::testfakes::emptyPastMedianTime>();
    d.transactionValidator = std::make_shared<acceptAll>();
    d.coinbaseManager = std::make_shared<csm::testfakes::fakeCoinbaseManager>();
    d.mergeDepthManager = std::make_shared<csm::testfakes::fakeMergeDepth>(tc_);
    auto finality = std::make_shared<csm::testfakes::fakeFinalityManager>();
    finality->point = genesis_;
    d.finalityManager = finality;
    d.difficultyManager = std::make_shared<csm::testfakes::blueScoreDAA>(tc_);
    csm::testfakes::useStoresOf(d, tc_);
    manager_ = csm::New(std::move(d));
  }

  // Declared first because sketch_ is constructed from it, and destroyed last, after the manager
  // that works on its stores.
  tf::TestConsensus tc_;
  tf::DAGSketch sketch_;
  ext::DomainHash genesis_;
  std::unique_ptr<model::ConsensusStateManager> manager_;
  // Multiset after each sketched block, by block name. Entries are not dropped, so the map grows
  // by one with each block.
  std::unordered_map<std::string, std::unique_ptr<model::Multiset>> multisets_;
  // Names of the finished layer, used as parents by each block of the layer now collected in
  // building_.
  std::vector<std::string> layer_;
  std::vector<std::string> building_;
  int count_ = 0;
  std::vector<std::uint8_t> lastBytes_;
  std::unique_ptr<model::Multiset> lastParentMultiset_;
};

// The width cycles while this runs: B30 merges the whole layer below and becomes the only tip,
// then each sibling adds another until B39 restores ten. The reported time is therefore a mean
// over these steps, and an iteration count that is not a multiple of ten weights them unevenly.
void BM_AddBlockToVirtualWidth10(benchmark::State& state) {
  widthTenDAG dag;
  for (auto _ : state) {
    state.PauseTiming();
    const auto hash = dag.next();
    state.ResumeTiming();
    if (!dag.addToVirtual(hash)) state.SkipWithError("AddBlock failed");
  }
}

// The floor: the block's and the virtual's multisets, each one accepted
// coinbase entry over a clone of the selected parent's.
void BM_RawMultisetOfAcceptedCoinbase(benchmark::State& state) {
  widthTenDAG dag;
  // Sketches one block past the warm-up without adding it to the virtual. The references below are
  // taken afterwards because another next() would replace the multiset behind the second one and
  // leave it dangling.
  dag.next();
  const auto& bytes = dag.lastAcceptedBytes();
  const auto& parent = dag.lastSelectedParentMultiset();
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      // A fresh clone each time keeps the input constant; adding to the parent itself would pile
      // up entries across iterations.
      auto ms = parent.Clone();
      ms->Add(bytes);
      benchmark::DoNotOptimize(ms->Hash());
    }
  }
}

BENCHMARK(BM_AddBlockToVirtualWidth10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawMultisetOfAcceptedCoinbase)->Unit(benchmark::kMicrosecond);

}  // namespace
