// Taking over a pruning point UTXO set of 100,000 entries received from a
// peer (already appended to the imported set): the commitment check, the
// pruning point's own transaction validated, the start committed, the
// virtual and the pruning point UTXO sets rewritten from the imported set
// and the virtual updated. Beside it, the imported set read once and
// written twice, entry by entry, into two other buckets of the same
// database: the writes no import can avoid. Each measurement gets a fresh
// database in a temporary folder, removed with it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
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
namespace ds = domain::consensus::datastructures;

// Has to stay a multiple of kChunkSize: the fixture cuts chunks of exactly that length without
// clamping the last one, so a remainder would make it read past the end of the received set. Here
// it comes to 100 full chunks.
constexpr std::uint32_t kSetSize = 100'000;
constexpr std::uint32_t kChunkSize = 1'000;

// An ordinary function and not an assert, so the calls passed as its argument run in every build
// type. A failure ends the whole process, since figures from a half-built fixture would mean
// nothing.
void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

ext::DomainOutpoint outpoint(std::uint32_t index) {
  ext::HashArray id{};
  // Three bytes of the index, low byte first, make the ID unique for up to 16,777,216 entries. For
  // example 99999 is 0x1869f and gives 9f 86 01, with output index 99999 % 3 = 0.
  id[0] = static_cast<std::uint8_t>(index);
  id[1] = static_cast<std::uint8_t>(index >> 8);
  id[2] = static_cast<std::uint8_t>(index >> 16);
  return {ext::DomainTransactionID(id), index % 3};
}

std::vector<ext::OutpointAndUTXOEntryPair> receivedSet() {
  std::vector<ext::OutpointAndUTXOEntryPair> pairs;
  pairs.reserve(kSetSize);
  // Entry i sits at position i and is worth 1000 + i. The fixture picks the entries to spend by
  // position and relies on this.
  for (std::uint32_t i = 0; i < kSetSize; ++i) {
    pairs.push_back(
        {outpoint(i),
         utxo::NewUTXOEntry(1000 + i, {std::vector<std::uint8_t>(34, 0x20), 0}, false, 5)});
  }
  return pairs;
}

// Amounts only: the pruning point's one transaction spends two entries.
class amountValidator : public model::TransactionValidator {
 public:
  void PopulateMass(ext::DomainTransaction&) override {}
  // Reads the amounts from the UTXO entries on the inputs, so the caller must have filled those in
  // first, and it needs at least one output. For the fixture's transaction the inputs are worth
  // 1007 and 100993, together 102000; less the output of 1000, the fee is 101000.
  util::errors::Result<void> ValidateTransactionInContextAndPopulateFee(
      model::StagingArea&, ext::DomainTransaction& tx, const ext::DomainHash&) override {
    std::uint64_t in = 0;
    for (const auto& input : tx.Inputs) in += input.UTXOEntry->Amount();
    tx.Fee = in - tx.Outputs[0].Value;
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

// The headers G - A - P, P's body, P's pruning point headers imported and the
// received set appended in chunks, as the download flow leaves them.
struct importFixture {
  // The sketch is constructed from tc, so tc has to be declared before it. The manager comes last
  // and is therefore destroyed first, while the stores it shares with tc are still there.
  tf::TestConsensus tc;
  tf::DAGSketch sketch;
  ext::DomainHash genesis;
  ext::DomainHash pruningPoint;
  std::unique_ptr<csm::consensusStateManager> manager;

  static tf::TestConsensusOptions options() {
    tf::TestConsensusOptions o;
    o.backing = tf::Backing::kTempFolder;
    return o;
  }

  explicit importFixture(const std::vector<ext::OutpointAndUTXOEntryPair>& received)
      : tc(options()), sketch(tc) {
    auto multiset = domain::consensus::utils::multiset::New();
    // The commitment is worked out over the whole set before any header exists, because P's header
    // has to carry it and the import checks the received set against it.
    for (const auto& pair : received) {
      multiset->Add(*utxo::SerializeUTXO(*pair.UTXOEntry, pair.Outpoint));
    }
    const ext::DomainHash commitment = multiset->Hash();
    // Has to be set before P is added. P alone gets the real commitment; the other headers get a
    // zero hash.
    sketch.SetCommitments([&](const std::string& name, const ext::BlockGHOSTDAGData&) {
      return std::make_pair(ext::DomainHash(), name == "P" ? commitment : ext::DomainHash());
    });
    genesis = *sketch.Add("G");
    tf::SketchBlock a;
    a.parents = {"G"};
    mustSucceed(sketch.Add("A", a).has_value(), "A");
    tf::SketchBlock p;
    p.parents = {"A"};
    pruningPoint = *sketch.Add("P", p);
    // Only possible once G has been added, since the manager's dependencies take the genesis hash
    // by value.
    makeManager();

    model::StagingArea area;
    ext::DomainBlock block;
    block.Header = *tc.headerStore->BlockHeader(tc.DB(), area, pruningPoint);
    auto coinbase = std::make_shared<ext::DomainTransaction>();
    coinbase->SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDCoinbase;
    // Uses the fake coinbase manager's own constant, so that the block's coinbase and the manager
    // agree on the value.
    coinbase->Outputs.push_back({csm::testfakes::fakeCoinbaseManager::kCoinbaseValue, {}});
    block.Transactions.push_back(coinbase);
    auto spend = std::make_shared<ext::DomainTransaction>();
    // One entry near each end of the set, at positions 7 and 99993. The inputs name the outpoint
    // only; their entries have to be found in the imported set during the import.
    for (std::uint32_t i : {7u, kSetSize - 7}) {
      ext::DomainTransactionInput input;
      input.PreviousOutpoint = received[i].Outpoint;
      spend->Inputs.push_back(input);
    }
    spend->Outputs.push_back({1000, {}});
    block.Transactions.push_back(spend);
    tc.blockStore->Stage(area, pruningPoint, block);
    tc.daaBlocksStore->StageDAAScore(area, pruningPoint,
                                     sketch.GHOSTDAGData(pruningPoint)->BlueScore());
    // The pruning point headers go in oldest first, the genesis and then P. They are only staged
    // here, together with P's body and DAA score.
    mustSucceed(manager
                    ->ImportPruningPoints(
                        area, {*tc.headerStore->BlockHeader(tc.DB(), area, genesis), block.Header})
                    .has_value(),
                "pruning points");
    // The benchmark starts the import with a new staging area, which would see none of the above
    // unless it was in the database by then.
    mustSucceed(util::staging::CommitAllChanges(tc.DB(), area).has_value(), "commit");

    // Grows chunk by chunk and is stored each time. After the last chunk it covers the same
    // elements as the multiset behind P's commitment, which is what lets the import's check pass.
    auto running = domain::consensus::utils::multiset::New();
    for (std::size_t from = 0; from < received.size(); from += kChunkSize) {
      std::vector<ext::OutpointAndUTXOEntryPair> chunk(
          received.begin() + static_cast<std::ptrdiff_t>(from),
          received.begin() + static_cast<std::ptrdiff_t>(from + kChunkSize));
      for (const auto& pair : chunk)
        running->Add(*utxo::SerializeUTXO(*pair.UTXOEntry, pair.Outpoint));
      // The chunk and the multiset that includes it share one database transaction, so the stored
      // multiset always matches the entries stored so far.
      auto dbTx = tc.DB().Begin();
      mustSucceed(dbTx.has_value(), "begin");
      mustSucceed(tc.pruningStore->UpdateImportedPruningPointMultiset(**dbTx, *running).has_value(),
                  "multiset");
      mustSucceed(tc.pruningStore->AppendImportedPruningPointUTXOs(**dbTx, chunk).has_value(),
                  "chunk");
      mustSucceed((*dbTx)->Commit().has_value(), "commit chunk");
    }
  }

  void makeManager() {
    csm::Dependencies d;
    d.databaseContext = tc.Database().SharedManager();
    d.maxBlockParents = 10;
    d.mergeSetSizeLimit = 180;
    d.genesisHash = genesis;
    d.ghostdagManager = tc.ghostdagManager;
    d.dagTopologyManager = tc.dagTopologyManager;
    d.dagTraversalManager = domain::consensus::processes::dagtraversalmanager::New(
        tc.Database().SharedManager(), tc.dagTopologyManager, tc.ghostdagDataStore,
        tc.reachabilityManager, tc.ghostdagManager,
        ds::daawindowstore::New(tc.Database().Prefix(), 0, false),
        ds::blockwindowheapslicestore::New(0, false), tc.headerStore, genesis, 2641);
    d.pastMedianTimeManager = std::make_shared<csm::testfakes::emptyPastMedianTime>();
    // Together with the fakes around it this keeps script and signature checks out of the figure,
    // leaving mostly the work on the UTXO sets.
    d.transactionValidator = std::make_shared<amountValidator>();
    d.coinbaseManager = std::make_shared<csm::testfakes::fakeCoinbaseManager>();
    d.mergeDepthManager = std::make_shared<csm::testfakes::fakeMergeDepth>(tc);
    d.finalityManager = std::make_shared<csm::testfakes::fakeFinalityManager>();
    d.difficultyManager = std::make_shared<csm::testfakes::blueScoreDAA>(tc);
    // Fills in the store dependencies from tc. It has to come before the move below, after which d
    // must not be used.
    csm::testfakes::useStoresOf(d, tc);
    manager = std::make_unique<csm::consensusStateManager>(std::move(d));
  }
};

void BM_ImportPruningPointUTXOSet(benchmark::State& state) {
  // Built once and only read by the fixtures, so all iterations import the same set.
  const auto received = receivedSet();
  for (auto _ : state) {
    state.PauseTiming();
    // An import uses up the state it starts from, so each iteration needs a new fixture. It lives
    // on the heap so that it can be destroyed while the timer is paused; a plain local would be
    // torn down at the end of the loop body, with the timer running again.
    auto fixture = std::make_unique<importFixture>(received);
    state.ResumeTiming();
    model::StagingArea area;
    mustSucceed(
        fixture->manager->ImportPruningPointUTXOSet(area, fixture->pruningPoint).has_value(),
        "import");
    state.PauseTiming();
    auto first = fixture->tc.pruningStore->PruningPointUTXOs(fixture->tc.DB(), std::nullopt, 1);
    // Asking for a single entry is enough to show that the pruning point set was written, without
    // reading all of it.
    mustSucceed(first.has_value() && first->size() == 1, "the pruning point set");
    // The start of the import is recorded in the database; this makes sure that the mark was
    // cleared again and the import ran to its end.
    mustSucceed(
        !*fixture->tc.consensusStateStore->HadStartedImportingPruningPointUTXOSet(fixture->tc.DB()),
        "the import finished");
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSetSize);
}

// The imported set read once through its store and written twice, entry by
// entry, in the stored form, into two buckets of the same database.
void BM_RawImportedSetDoubleCopy(benchmark::State& state) {
  const auto received = receivedSet();
  // The two paths differ in their last byte, so the copies get separate keys and the second does
  // not overwrite the first.
  const std::vector<std::uint8_t> pathA{0x00, 'r', 'a', 'w', 'a'};
  const std::vector<std::uint8_t> pathB{0x00, 'r', 'a', 'w', 'b'};
  const auto bucketA = domain::consensus::database::MakeBucket(pathA);
  const auto bucketB = domain::consensus::database::MakeBucket(pathB);
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<importFixture>(received);
    auto& db = fixture->tc.DB();
    state.ResumeTiming();
    // Opened with the timer running, as reading the imported set is part of what is measured.
    auto iterator = fixture->tc.pruningStore->ImportedPruningPointUTXOIterator(db);
    mustSucceed(iterator.has_value(), "iterator");
    std::size_t copied = 0;
    // If First finds nothing the body never runs, and the count check after the loop fails with
    // copied at 0.
    for (bool ok = (*iterator)->First(); ok; ok = (*iterator)->Next()) {
      auto item = (*iterator)->Get();
      mustSucceed(item.has_value(), "entry");
      // Serialised once for both writes. Each Put goes straight to the database and not through a
      // transaction, so every entry costs two separate writes.
      const auto value = ds::storeutil::SerializeUTXOEntry(*item->second);
      mustSucceed(db.Put(*ds::storeutil::OutpointKey(*bucketA, item->first), value).has_value(),
                  "put a");
      mustSucceed(db.Put(*ds::storeutil::OutpointKey(*bucketB, item->first), value).has_value(),
                  "put b");
      ++copied;
    }
    // Closed before the fixture goes, since the iterator reads from the fixture's database.
    mustSucceed((*iterator)->Close().has_value(), "close");
    state.PauseTiming();
    mustSucceed(copied == kSetSize, "every entry copied");
    fixture.reset();
    state.ResumeTiming();
  }
  // Counts entries and not writes, so the rate compares directly with that of the import.
  state.SetItemsProcessed(state.iterations() * kSetSize);
}

}  // namespace

BENCHMARK(BM_ImportPruningPointUTXOSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawImportedSetDoubleCopy)->Unit(benchmark::kMillisecond);
