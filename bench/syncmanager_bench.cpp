// The sync manager over the test fixtures' in-memory database, each beside a
// raw baseline fed the same DAG in the same run:
// - GetHashesBetween from the genesis to the tip of a 1,000-block DAG about
//   three blocks wide, beside a plain breadth-first walk over the same
//   stored parents that collects the same blocks in no particular order;
// - a locator round trip: a node with a 1,000-block headers selected chain
//   narrows chain-index locators until it finds the highest block a peer
//   with a 600-block chain (and a fork of its own) holds, beside walking the
//   chain down block by block through the stored selected parents and
//   asking the peer about each.
// Every benchmark run builds its own databases, in memory, dropped with it;
// the stores' small caches make the reads go through the database.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/headersselectedchainstore/headersselectedchainstore.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/syncmanager/syncmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "util/staging/staging.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace tf = domain::consensus::processes::testfixtures;
namespace ds = domain::consensus::datastructures;

constexpr int kDAGBlocks = 1000;
constexpr std::size_t kSenderChain = 1000;
constexpr std::size_t kReceiverChain = 600;
constexpr std::size_t kReceiverFork = 10;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

struct syncNode {
  tf::TestConsensus tc;
  tf::DAGSketch sketch;
  ext::DomainHash genesis;
  std::shared_ptr<model::HeadersSelectedChainStore> chainStore;
  std::unique_ptr<model::SyncManager> manager;

  syncNode() : sketch(tc) {
    auto g = sketch.Add("g");
    mustSucceed(g.has_value(), "genesis");
    genesis = *g;
    chainStore = ds::headersselectedchainstore::New(tc.Database().Prefix(), 10, false);
    const auto& db = tc.Database().SharedManager();
    std::shared_ptr<model::DAGTraversalManager> traversal =
        domain::consensus::processes::dagtraversalmanager::New(
            db, tc.dagTopologyManager, tc.ghostdagDataStore, tc.reachabilityManager,
            tc.ghostdagManager, ds::daawindowstore::New(tc.Database().Prefix(), 0, false),
            ds::blockwindowheapslicestore::New(100, false), tc.headerStore, genesis, 10);
    manager = domain::consensus::processes::syncmanager::New(
        db, genesis, 180, traversal, tc.dagTopologyManager, tc.ghostdagManager, nullptr,
        tc.ghostdagDataStore, tc.blockStatusStore, tc.headerStore, tc.blockStore, tc.pruningStore,
        chainStore);
  }

  ext::DomainHash add(const std::string& name, std::vector<std::string> parents,
                      std::optional<std::int64_t> time = std::nullopt) {
    tf::SketchBlock block;
    block.parents = std::move(parents);
    block.timeInMilliseconds = time;
    auto added = sketch.Add(name, block);
    mustSucceed(added.has_value(), "block");
    return *added;
  }

  // A DAG about three blocks wide: each block takes one to three of the
  // tips, and the oldest tip once there are more than three; the last block
  // merges every tip left, so that all blocks are in its past.
  void growDAG(int blocks) {
    std::mt19937_64 rng(1000);
    std::vector<std::string> tips{"g"};
    for (int i = 0; i < blocks; ++i) {
      std::vector<std::string> pool = tips;
      std::shuffle(pool.begin(), pool.end(), rng);
      pool.resize(std::min<std::size_t>(pool.size(), 1 + rng() % 3));
      if (tips.size() > 3 && std::find(pool.begin(), pool.end(), tips.front()) == pool.end()) {
        pool.push_back(tips.front());
      }
      const std::string name = "r" + std::to_string(i);
      add(name, pool);
      std::vector<std::string> next;
      for (const auto& tip : tips) {
        if (std::find(pool.begin(), pool.end(), tip) == pool.end()) next.push_back(tip);
      }
      next.push_back(name);
      tips = std::move(next);
    }
    add("top", tips);
  }

  void storeChain() {
    std::vector<ext::DomainHash> chain;
    for (ext::DomainHash current = *sketch.SelectedTip();;) {
      chain.push_back(current);
      if (current == genesis) break;
      current = *sketch.GHOSTDAGData(current)->SelectedParent();
    }
    std::reverse(chain.begin(), chain.end());
    model::StagingArea area;
    mustSucceed(chainStore->Stage(tc.DB(), area, {chain, {}}).has_value(), "chain");
    mustSucceed(util::staging::CommitAllChanges(tc.DB(), area).has_value(), "commit chain");
  }

  bool knows(const ext::DomainHash& hash) {
    model::StagingArea area;
    auto has = tc.headerStore->HasBlockHeader(tc.DB(), area, hash);
    mustSucceed(has.has_value(), "header lookup");
    return *has;
  }
};

void BM_SyncGetHashesBetween1000Blocks(benchmark::State& state) {
  syncNode node;
  node.growDAG(kDAGBlocks - 1);
  const ext::DomainHash tip = *node.sketch.SelectedTip();
  for (auto _ : state) {
    model::StagingArea area;
    auto got = node.manager->GetHashesBetween(area, node.genesis, tip, 0);
    mustSucceed(got.has_value() && got->Hashes.size() == kDAGBlocks, "hashes between");
    benchmark::DoNotOptimize(got->Hashes.data());
  }
  state.SetItemsProcessed(state.iterations() * kDAGBlocks);
}

// The same blocks by a breadth-first walk down the stored parents from the
// tip, stopping at the genesis.
void BM_RawBreadthFirstPast1000Blocks(benchmark::State& state) {
  syncNode node;
  node.growDAG(kDAGBlocks - 1);
  const ext::DomainHash tip = *node.sketch.SelectedTip();
  for (auto _ : state) {
    model::StagingArea area;
    std::unordered_set<ext::DomainHash> seen{tip};
    std::deque<ext::DomainHash> queue{tip};
    while (!queue.empty()) {
      const ext::DomainHash current = queue.front();
      queue.pop_front();
      auto relations = node.tc.relationStore->BlockRelation(node.tc.DB(), area, current);
      mustSucceed(relations.has_value(), "relations");
      for (const auto& parent : relations->Parents) {
        if (parent == node.genesis || !seen.insert(parent).second) continue;
        queue.push_back(parent);
      }
    }
    mustSucceed(seen.size() == kDAGBlocks, "breadth-first walk");
    benchmark::DoNotOptimize(seen.size());
  }
  state.SetItemsProcessed(state.iterations() * kDAGBlocks);
}

// The sender with the long chain and the receiver with its prefix and a
// fork; the same blocks added in the same order have the same hashes.
struct locatorPair {
  syncNode sender;
  syncNode receiver;
  ext::DomainHash shared;

  locatorPair() {
    mustSucceed(sender.sketch.AddChain("c", "g", kSenderChain).has_value(), "sender chain");
    mustSucceed(receiver.sketch.AddChain("c", "g", kReceiverChain).has_value(), "receiver chain");
    std::string previous = "c" + std::to_string(kReceiverChain - 1);
    for (std::size_t i = 0; i < kReceiverFork; ++i) {
      const std::string name = "f" + std::to_string(i);
      receiver.add(name, {previous}, 90'000'000 + static_cast<std::int64_t>(i));
      previous = name;
    }
    sender.storeChain();
    shared = sender.sketch.Hash("c" + std::to_string(kReceiverChain - 1));
  }
};

void BM_SyncLocatorRoundTrip(benchmark::State& state) {
  locatorPair pair;
  const ext::DomainHash tip = *pair.sender.sketch.SelectedTip();
  for (auto _ : state) {
    ext::DomainHash low = pair.sender.genesis;
    ext::DomainHash high = tip;
    std::optional<ext::DomainHash> found;
    while (!found) {
      model::StagingArea area;
      auto locator = pair.sender.manager->CreateHeadersSelectedChainBlockLocator(area, low, high);
      mustSucceed(locator.has_value(), "locator");
      std::size_t i = 0;
      while (i < locator->size() && !pair.receiver.knows((*locator)[i])) ++i;
      mustSucceed(i < locator->size(), "a known entry");
      if (i == 0 || locator->size() == 2) {
        found = (*locator)[i];
      } else {
        low = (*locator)[i];
        high = (*locator)[i - 1];
      }
    }
    mustSucceed(*found == pair.shared, "the highest shared block");
  }
}

// Down the sender's chain by stored selected parents, asking the receiver
// about every block until it knows one.
void BM_RawChainWalkToSharedBlock(benchmark::State& state) {
  locatorPair pair;
  const ext::DomainHash tip = *pair.sender.sketch.SelectedTip();
  for (auto _ : state) {
    model::StagingArea area;
    ext::DomainHash current = tip;
    while (!pair.receiver.knows(current)) {
      auto data = pair.sender.tc.ghostdagDataStore->Get(pair.sender.tc.DB(), area, current, false);
      mustSucceed(data.has_value() && (*data)->SelectedParent().has_value(), "selected parent");
      current = *(*data)->SelectedParent();
    }
    mustSucceed(current == pair.shared, "the highest shared block");
  }
}

BENCHMARK(BM_SyncGetHashesBetween1000Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBreadthFirstPast1000Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncLocatorRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawChainWalkToSharedBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
