// One move of the pruning point with its UTXO set update, over a stored
// pruning point UTXO set of 100,000 entries: the move staged and committed,
// the diff between the two pruning points computed through the UTXO diff
// children, written, and the blocks below the new pruning point pruned.
// Beside it, the same diff written alone into the same kind of stored set:
// the writes no update can avoid. Each measurement gets a fresh database in
// a temporary folder, removed with it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/pruningmanager/pruningmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/genesisstatemanager.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace tf = domain::consensus::processes::testfixtures;
namespace pm = domain::consensus::processes::pruningmanager;
namespace utxo = domain::consensus::utils::utxo;
namespace ds = domain::consensus::datastructures;

constexpr std::uint32_t kSetSize = 100'000;
constexpr std::uint32_t kChanged = 1'000;
constexpr std::uint64_t kFinalityInterval = 4;
constexpr std::uint64_t kPruningDepth = 10;
constexpr int kChainLength = 16;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

ext::DomainOutpoint outpoint(std::uint8_t tag, std::uint32_t index) {
  ext::HashArray id{};
  id[0] = tag;
  return {ext::DomainTransactionID(id), index};
}

utxo::UTXOMap entries(std::uint8_t tag, std::uint32_t count) {
  utxo::UTXOMap out;
  for (std::uint32_t i = 0; i < count; ++i) {
    out[outpoint(tag, i)] =
        utxo::NewUTXOEntry(1000 + i, {std::vector<std::uint8_t>(34, 0x20), 0}, false, 5);
  }
  return out;
}

// The genesis's past UTXO set, the only past set the update asks for.
std::shared_ptr<model::ConsensusStateManager> genesisSet(const ext::DomainHash& genesis) {
  auto manager =
      std::make_shared<domain::consensus::processes::testfixtures::GenesisStateManager>();
  manager->genesis = genesis;
  manager->genesisSet = utxo::NewUTXOCollection(entries(1, kSetSize));
  return manager;
}

// The diff from the first chain block's set to the genesis's: the first
// chain block spends `kChanged` genesis outputs into as many new ones.
std::shared_ptr<const ext::UTXODiff> genesisDiff() {
  auto diff = utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(entries(1, kChanged)),
                                               utxo::NewUTXOCollection(entries(2, kChanged)));
  mustSucceed(diff.has_value(), "diff");
  return *diff;
}

struct moveFixture {
  tf::TestConsensus tc;
  tf::DAGSketch sketch;
  ext::DomainHash genesis;
  std::shared_ptr<model::PruningManager> manager;
  ext::DomainHash tip;

  static tf::TestConsensusOptions options() {
    tf::TestConsensusOptions o;
    o.backing = tf::Backing::kTempFolder;
    return o;
  }

  moveFixture() : tc(options()), sketch(tc) {
    genesis = *sketch.Add("g");
    auto last = sketch.AddChain("c", "g", kChainLength);
    mustSucceed(last.has_value(), "chain");
    tip = sketch.Hash(*last);
    const auto& db = tc.Database().SharedManager();
    std::shared_ptr<model::DAGTraversalManager> traversal =
        domain::consensus::processes::dagtraversalmanager::New(
            db, tc.dagTopologyManager, tc.ghostdagDataStore, tc.reachabilityManager,
            tc.ghostdagManager, ds::daawindowstore::New(tc.Database().Prefix(), 0, false),
            ds::blockwindowheapslicestore::New(100, false), tc.headerStore, genesis, 3);
    pm::UTXOSetUpdateDeps deps{genesisSet(genesis),
                               tc.consensusStateStore,
                               tc.utxoDiffStore,
                               tc.acceptanceDataStore,
                               tc.blockStatusStore,
                               tc.multisetStore,
                               tc.daaBlocksStore,
                               false,
                               false,
                               3};
    manager = pm::New(db, traversal, tc.dagTopologyManager, tc.ghostdagDataStore, tc.pruningStore,
                      tc.blockStore, tc.headerStore, tc.reachabilityDataStore, genesis,
                      kFinalityInterval, kPruningDepth, deps);

    model::StagingArea area;
    const auto& blocks = sketch.Blocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      StageBody(area, blocks[i]);
      std::shared_ptr<const ext::UTXODiff> diff = utxo::NewUTXODiff();
      std::optional<ext::DomainHash> child;
      if (i + 1 < blocks.size()) child = blocks[i + 1];
      if (i == 0) diff = genesisDiff();
      tc.utxoDiffStore->Stage(area, blocks[i], diff, child);
    }
    stageVirtual(area, genesis);
    tc.consensusStateStore->StageTips(area, {tip});
    mustSucceed(manager->UpdatePruningPointByVirtual(area).has_value(), "genesis pruning point");
    mustSucceed(util::staging::CommitAllChanges(tc.DB(), area).has_value(), "commit");
    mustSucceed(manager->UpdatePruningPointIfRequired().has_value(), "genesis set");
  }

  void StageBody(model::StagingArea& area, const ext::DomainHash& hash) {
    model::DomainBlock block;
    block.Header = *tc.headerStore->BlockHeader(tc.DB(), area, hash);
    tc.blockStore->Stage(area, hash, block);
    tc.blockStatusStore->Stage(area, hash, ext::BlockStatus::StatusUTXOValid);
    tc.acceptanceDataStore->Stage(area, hash, {});
    tc.daaBlocksStore->StageDAAScore(area, hash, block.Header->DAAScore());
  }

  void stageVirtual(model::StagingArea& area, const ext::DomainHash& selectedParent) {
    const std::uint64_t score = sketch.GHOSTDAGData(selectedParent)->BlueScore() + 1;
    tc.ghostdagDataStore->Stage(
        area, model::VirtualBlockHash(),
        ext::NewBlockGHOSTDAGData(score, score, selectedParent, {selectedParent}, {}, {}), false);
    mustSucceed(tc.dagTopologyManager->SetParents(area, model::VirtualBlockHash(), {selectedParent})
                    .has_value(),
                "virtual parents");
  }

  // The first `kChanged` genesis outputs are gone (whatever the key order,
  // the first key left is of a later one): the diff was written.
  void ExpectMovedSet() {
    auto first = tc.pruningStore->PruningPointUTXOs(tc.DB(), std::nullopt, 1);
    mustSucceed(
        first.has_value() && first->size() == 1 && first->front().Outpoint.Index >= kChanged,
        "the moved set");
  }

  // The virtual on the chain tip moves the pruning point off the genesis;
  // its UTXO set follows.
  void Move() {
    model::StagingArea area;
    stageVirtual(area, tip);
    mustSucceed(manager->UpdatePruningPointByVirtual(area).has_value(), "move");
    mustSucceed(util::staging::CommitAllChanges(tc.DB(), area).has_value(), "commit move");
    mustSucceed(manager->UpdatePruningPointIfRequired().has_value(), "update");
  }
};

void BM_PruningPointMoveWithUTXOSetUpdate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<moveFixture>();
    state.ResumeTiming();
    fixture->Move();
    state.PauseTiming();
    model::StagingArea area;
    mustSucceed(*fixture->tc.pruningStore->PruningPoint(fixture->tc.DB(), area) != fixture->genesis,
                "the pruning point moved");
    fixture->ExpectMovedSet();
    fixture.reset();
    state.ResumeTiming();
  }
}

// The diff of the move alone, written straight into the stored set of the
// same fixture.
void BM_RawPruningPointUTXOSetDiffWrite(benchmark::State& state) {
  const auto diff = genesisDiff()->Reversed();
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<moveFixture>();
    state.ResumeTiming();
    mustSucceed(
        fixture->tc.pruningStore->UpdatePruningPointUTXOSet(fixture->tc.DB(), *diff).has_value(),
        "diff");
    state.PauseTiming();
    fixture->ExpectMovedSet();
    fixture.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_PruningPointMoveWithUTXOSetUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawPruningPointUTXOSetDiffWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
