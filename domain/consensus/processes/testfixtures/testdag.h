#pragma once

// A small DAG over the real stores and the real reachability, topology,
// GHOSTDAG and traversal managers, whose blocks have the hashes a test gives
// them, for the managers' tests and benchmarks. (The DAG sketch of the test
// fixtures names blocks instead and derives their hashes from headers.)
//
// The DAG is rooted at the virtual genesis, with regular and trusted data of
// its own, and a genesis block whose only parent is the virtual genesis.
// Everything stays staged in one staging area unless Commit is called.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "infrastructure/db/database/ldb/inmemory.h"

namespace domain::consensus::processes::testfixtures {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::KType;
using util::errors::Error;
using util::errors::Result;

// The easiest target: work 2. Lower targets give more work.
inline constexpr std::uint32_t kEasyBits = 0x207fffff;

inline DomainHash HashOf(std::uint8_t first, std::uint8_t second = 0) {
  model::externalapi::HashArray bytes{};
  bytes[0] = first;
  bytes[1] = second;
  return DomainHash(bytes);
}

inline DomainHash RandomHash(std::mt19937_64& rng) {
  model::externalapi::HashArray bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Never one of the two reserved hashes.
  bytes[0] = static_cast<std::uint8_t>(bytes[0] & 0x7f);
  return DomainHash(bytes);
}

// The reachability manager, counting the ancestry questions it is asked;
// while `failWith` is set every question fails with it, as a failed read
// of the index would.
class CountingReachability final : public model::ReachabilityManager {
 public:
  explicit CountingReachability(std::shared_ptr<model::ReachabilityManager> inner)
      : inner_(std::move(inner)) {}

  Result<void> AddBlock(StagingArea& area, const DomainHash& hash) override {
    return inner_->AddBlock(area, hash);
  }
  Result<void> Init(StagingArea& area) override { return inner_->Init(area); }
  Result<void> UpdateReindexRoot(StagingArea& area, const DomainHash& tip) override {
    return inner_->UpdateReindexRoot(area, tip);
  }
  Result<DomainHash> FindNextAncestor(StagingArea& area, const DomainHash& descendant,
                                      const DomainHash& ancestor) override {
    ++queries;
    if (failWith) return *failWith;
    return inner_->FindNextAncestor(area, descendant, ancestor);
  }
  Result<bool> IsDAGAncestorOf(StagingArea& area, const DomainHash& a,
                               const DomainHash& b) override {
    ++queries;
    if (failWith) return *failWith;
    return inner_->IsDAGAncestorOf(area, a, b);
  }
  Result<bool> IsReachabilityTreeAncestorOf(StagingArea& area, const DomainHash& a,
                                            const DomainHash& b) override {
    ++queries;
    if (failWith) return *failWith;
    return inner_->IsReachabilityTreeAncestorOf(area, a, b);
  }

  std::uint64_t queries = 0;
  std::optional<util::errors::Error> failWith;

 private:
  std::shared_ptr<model::ReachabilityManager> inner_;
};

class TestDAG {
 public:
  // `windowSliceCacheSize` is the window heap slice store's (0: every
  // window a fresh staging area asks for is walked anew).
  explicit TestDAG(KType k, DomainHash genesis = HashOf(0x01), int difficultyWindowSize = 2641,
                   std::int64_t windowSliceCacheSize = 2000)
      : k_(k), genesis_(genesis) {
    storage_ = infrastructure::db::database::ldb::NewInMemoryStorage();
    auto opened = infrastructure::db::database::ldb::NewInMemoryLevelDB(storage_, "/dag", 8);
    QEL_CHECK(opened.has_value(), "cannot open the test database");
    db_ = database::New(std::move(opened).value());
    prefix_ = database::MakeBucket(std::vector<std::uint8_t>{0x00});
    relations = datastructures::blockrelationstore::New(*prefix_, 0, false);
    ghostdagStore = datastructures::ghostdagdatastore::New(*prefix_, 0, false);
    auto headerStore = datastructures::blockheaderstore::New(db_, *prefix_, 0, false);
    QEL_CHECK(headerStore.has_value(), "cannot make the header store");
    headers = std::move(headerStore).value();
    reachabilityStore = datastructures::reachabilitydatastore::New(*prefix_, 0, false);
    reachability = std::make_shared<CountingReachability>(
        reachabilitymanager::New(db_, ghostdagStore, reachabilityStore));
    topology = dagtopologymanager::New(db_, reachability, relations, ghostdagStore);
    ghostdag = ghostdagmanager::New(db_, topology, ghostdagStore, headers, k_, genesis_);
    daaWindowStore = datastructures::daawindowstore::New(*prefix_, 0, false);
    windowHeapSliceStore =
        datastructures::blockwindowheapslicestore::New(windowSliceCacheSize, false);
    traversal = dagtraversalmanager::New(db_, topology, ghostdagStore, reachability, ghostdag,
                                         daaWindowStore, windowHeapSliceStore, headers, genesis_,
                                         difficultyWindowSize);
    area = model::NewStagingArea();

    auto empty = model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {});
    ghostdagStore->Stage(*area, model::VirtualGenesisBlockHash(), empty, false);
    ghostdagStore->Stage(*area, model::VirtualGenesisBlockHash(), empty, true);
    check(reachability->Init(*area));
    check(topology->SetParents(*area, model::VirtualGenesisBlockHash(), {}));
    Add(genesis_, {model::VirtualGenesisBlockHash()});
  }

  // Stages a header of the given bits, sets the parents and computes the
  // GHOSTDAG data. Fatal on any error: the tests that expect one call the
  // managers themselves.
  const DomainHash& Add(const DomainHash& hash, const std::vector<DomainHash>& parents,
                        std::uint32_t bits = kEasyBits, std::int64_t timeInMilliseconds = 0) {
    StageBlock(hash, parents, bits, timeInMilliseconds);
    check(ghostdag->GHOSTDAG(*area, hash));
    Index(hash);
    order.push_back(hash);
    return order.back();
  }

  // Places a block whose GHOSTDAG data is staged in the reachability index.
  void Index(const DomainHash& hash) { check(reachability->AddBlock(*area, hash)); }

  // The header and the relations of a block, without GHOSTDAG data.
  void StageBlock(const DomainHash& hash, const std::vector<DomainHash>& parents,
                  std::uint32_t bits = kEasyBits, std::int64_t timeInMilliseconds = 0) {
    StageHeader(hash, bits, timeInMilliseconds);
    check(topology->SetParents(*area, hash, parents));
  }

  // A header alone, as the blocks of a trusted window have.
  void StageHeader(const DomainHash& hash, std::uint32_t bits = kEasyBits,
                   std::int64_t timeInMilliseconds = 0) {
    headers->Stage(*area, hash,
                   utils::blockheader::NewImmutableBlockHeader(0, {}, DomainHash(), DomainHash(),
                                                               DomainHash(), timeInMilliseconds,
                                                               bits, 0, 0, 0, 0, DomainHash()));
  }

  model::BlockGHOSTDAGDataPtr Data(const DomainHash& hash, bool trusted = false) {
    auto got = ghostdagStore->Get(*db_, *area, hash, trusted);
    QEL_CHECK(got.has_value(), "no GHOSTDAG data for %s", hash.String());
    return *got;
  }

  // Writes everything staged and starts a new staging area.
  void Commit() {
    auto tx = db_->Begin();
    QEL_CHECK(tx.has_value(), "cannot begin");
    check(area->Commit(**tx));
    check((*tx)->Commit());
    area = model::NewStagingArea();
  }

  const DomainHash& Genesis() const { return genesis_; }
  model::DBManager& DB() const { return *db_; }

  std::shared_ptr<model::BlockRelationStore> relations;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore;
  std::shared_ptr<model::BlockHeaderStore> headers;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityStore;
  std::shared_ptr<CountingReachability> reachability;
  std::shared_ptr<model::DAGTopologyManager> topology;
  std::shared_ptr<model::GHOSTDAGManager> ghostdag;
  std::shared_ptr<model::DAGTraversalManager> traversal;
  std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore;
  std::shared_ptr<model::WindowHeapSliceStore> windowHeapSliceStore;
  std::unique_ptr<StagingArea> area;
  // Every block added, genesis first, in the order added.
  std::vector<DomainHash> order;

 private:
  template <typename R>
  static void check(const R& result) {
    QEL_CHECK(result.has_value(), "test DAG: %s",
              result.has_value() ? "" : result.error().Message());
  }

  KType k_;
  DomainHash genesis_;
  std::shared_ptr<infrastructure::db::database::ldb::InMemoryStorage> storage_;
  std::shared_ptr<model::DBManager> db_;
  std::shared_ptr<const model::DBBucket> prefix_;
};

// A DAG grown block by block: each new block takes between one and
// `maxParents` parents among the current tips and the few blocks before
// them, so that about `width` blocks stand side by side. Bits vary so that
// blue works differ.
inline void GrowRandomDAG(TestDAG& dag, std::mt19937_64& rng, int blocks, int width,
                          int maxParents) {
  static constexpr std::uint32_t kBits[] = {0x207fffff, 0x203fffff, 0x201fffff, 0x200fffff};
  std::vector<DomainHash> tips{dag.Genesis()};
  for (int i = 0; i < blocks; ++i) {
    std::vector<DomainHash> pool = tips;
    const size_t recent = std::min<size_t>(dag.order.size(), static_cast<size_t>(width) * 2);
    pool.insert(pool.end(), dag.order.end() - static_cast<std::ptrdiff_t>(recent), dag.order.end());
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<DomainHash> parents;
    const int want = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(maxParents));
    for (const auto& candidate : pool) {
      if (static_cast<int>(parents.size()) == want) break;
      if (std::find(parents.begin(), parents.end(), candidate) == parents.end()) {
        parents.push_back(candidate);
      }
    }
    // Keep the DAG about `width` wide: while there are more tips, a block
    // merges the oldest tip as well.
    if (static_cast<int>(tips.size()) > width &&
        std::find(parents.begin(), parents.end(), tips.front()) == parents.end()) {
      parents.push_back(tips.front());
    }
    // Parents are an antichain, as header validation demands.
    std::vector<DomainHash> antichain;
    for (const auto& p : parents) {
      bool below = false;
      for (const auto& q : parents) {
        if (p == q) continue;
        auto isAncestor = dag.topology->IsAncestorOf(*dag.area, p, q);
        QEL_CHECK(isAncestor.has_value(), "ancestry failed");
        below = below || *isAncestor;
      }
      if (!below) antichain.push_back(p);
    }
    parents = std::move(antichain);
    const DomainHash hash = RandomHash(rng);
    dag.Add(hash, parents, kBits[rng() % 4]);
    std::vector<DomainHash> newTips;
    for (const auto& tip : tips) {
      if (std::find(parents.begin(), parents.end(), tip) == parents.end()) newTips.push_back(tip);
    }
    newTips.push_back(hash);
    tips = std::move(newTips);
  }
}

}  // namespace domain::consensus::processes::testfixtures
