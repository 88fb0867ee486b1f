// The facade's synchronisation queries on a real consensus instance (the
// in-process harness over an in-memory database), each beside the sync
// manager called directly on the same instance and a raw baseline over the
// same stores:
// - GetHashesBetween from the genesis to the tip of a 1,000-block DAG one to
//   three blocks wide, beside the manager's own walk and a plain
//   breadth-first walk down the stored parents that collects the same
//   blocks in no particular order;
// - a locator round trip: a receiver holding 600 blocks of the sender's
//   1,000-block chain and a 10-block fork of its own narrows the sender's
//   locators until it finds the highest block both hold, through the facade
//   and through the manager, beside walking the sender's chain down block by
//   block and asking the receiver about each.
//
// The blocks are built once, outside the measurements; each measurement
// inserts them into new in-memory instances, so every run starts from a
// fresh database and nothing is left behind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace th = domain::consensus::testharness;
using domain::consensus::DomainBlock;
using domain::consensus::DomainTransaction;

constexpr std::size_t kDAGBlocks = 1000;
constexpr std::size_t kSenderChain = 1000;
constexpr std::size_t kReceiverChain = 600;
constexpr int kReceiverFork = 10;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

th::HarnessOptions options() {
  th::HarnessOptions o;
  o.withEvents = false;
  return o;
}

struct builtBlocks {
  std::int64_t endTime = 0;
  std::vector<DomainBlock> dag;
  std::vector<DomainBlock> chain;
  std::vector<DomainBlock> fork;
};

const builtBlocks& built() {
  static const builtBlocks blocks = [] {
    builtBlocks b;
    {
      th::Harness h(options());
      for (std::size_t step = 0; b.dag.size() + 1 < kDAGBlocks; ++step) {
        const std::size_t width = std::min(1 + step % 3, kDAGBlocks - 1 - b.dag.size());
        auto wide =
            h.BuildWide(std::vector<std::vector<std::shared_ptr<DomainTransaction>>>(width));
        mustSucceed(wide.has_value(), "build a step");
        for (const auto& block : *wide) {
          mustSucceed(h.Insert(block).has_value(), "insert a step");
          b.dag.push_back(block);
        }
      }
      // The last block merges every tip: all blocks are in its past.
      auto top = h.MineAndInsert();
      mustSucceed(top.has_value(), "the top block");
      b.dag.push_back(*top);
      b.endTime = h.Clock().Now().UnixMilliseconds();
    }
    th::Harness sender(options());
    th::Harness receiver(options());
    for (std::size_t i = 0; i < kSenderChain; ++i) {
      auto block = sender.MineAndInsert();
      mustSucceed(block.has_value(), "the sender's chain");
      if (i < kReceiverChain) {
        receiver.Clock().Set(sender.Clock().Now().UnixMilliseconds());
        mustSucceed(receiver.Insert(*block).has_value(), "the prefix");
      }
      b.chain.push_back(*block);
    }
    receiver.Clock().Set(sender.Clock().Now().UnixMilliseconds());
    for (int i = 0; i < kReceiverFork; ++i) {
      auto block = receiver.BuildBlock({}, {0xF0, static_cast<std::uint8_t>(i)});
      mustSucceed(block.has_value() && receiver.Insert(*block).has_value(), "the fork");
      b.fork.push_back(*block);
    }
    b.endTime = std::max(b.endTime, receiver.Clock().Now().UnixMilliseconds());
    return b;
  }();
  return blocks;
}

std::unique_ptr<th::Harness> instanceWith(const std::vector<const std::vector<DomainBlock>*>& all) {
  auto h = std::make_unique<th::Harness>(options());
  h->Clock().Set(built().endTime);
  for (const auto* blocks : all) {
    for (const auto& block : *blocks) {
      mustSucceed(h->Insert(th::AsReceived(block)).has_value(), "insert");
    }
  }
  return h;
}

ext::DomainHash tipOf(th::Harness& h) {
  auto tip = h.Consensus().GetVirtualSelectedParent();
  mustSucceed(tip.has_value(), "the selected tip");
  return *tip;
}

void BM_FacadeGetHashesBetween1000Blocks(benchmark::State& state) {
  auto h = instanceWith({&built().dag});
  const ext::DomainHash tip = tipOf(*h);
  for (auto _ : state) {
    auto got = h->Consensus().GetHashesBetween(h->GenesisHash(), tip, 0);
    mustSucceed(got.has_value() && got->Hashes.size() == kDAGBlocks, "hashes between");
    benchmark::DoNotOptimize(got->Hashes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDAGBlocks));
}

void BM_ManagerGetHashesBetween1000Blocks(benchmark::State& state) {
  auto h = instanceWith({&built().dag});
  const ext::DomainHash tip = tipOf(*h);
  for (auto _ : state) {
    model::StagingArea area;
    auto got = h->Parts().syncManager->GetHashesBetween(area, h->GenesisHash(), tip, 0);
    mustSucceed(got.has_value() && got->Hashes.size() == kDAGBlocks, "hashes between");
    benchmark::DoNotOptimize(got->Hashes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDAGBlocks));
}

// The same blocks by a breadth-first walk down the stored parents from the
// tip, stopping at the genesis.
void BM_RawBreadthFirstPastOfTheHarnessDAG(benchmark::State& state) {
  auto h = instanceWith({&built().dag});
  const ext::DomainHash tip = tipOf(*h);
  auto& relations = *h->Parts().blockRelationStores[0];
  for (auto _ : state) {
    model::StagingArea area;
    std::unordered_set<ext::DomainHash> seen{tip};
    std::deque<ext::DomainHash> queue{tip};
    while (!queue.empty()) {
      const ext::DomainHash current = queue.front();
      queue.pop_front();
      auto relation = relations.BlockRelation(h->DB(), area, current);
      mustSucceed(relation.has_value(), "relations");
      for (const auto& parent : relation->Parents) {
        if (parent == h->GenesisHash() || !seen.insert(parent).second) continue;
        queue.push_back(parent);
      }
    }
    mustSucceed(seen.size() == kDAGBlocks, "breadth-first walk");
    benchmark::DoNotOptimize(seen.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDAGBlocks));
}

struct locatorPair {
  std::unique_ptr<th::Harness> sender = instanceWith({&built().chain});
  std::vector<DomainBlock> prefix{built().chain.begin(),
                                  built().chain.begin() + static_cast<long>(kReceiverChain)};
  std::unique_ptr<th::Harness> receiver = instanceWith({&prefix, &built().fork});
  ext::DomainHash shared =
      domain::consensus::utils::consensushashing::BlockHash(built().chain[kReceiverChain - 1]);

  bool knows(const ext::DomainHash& blockHash) {
    auto info = receiver->Consensus().GetBlockInfo(blockHash);
    mustSucceed(info.has_value(), "block info");
    return info->Exists;
  }
};

// Narrows locators until two adjacent entries straddle the shared block.
template <typename Full, typename Between>
ext::DomainHash narrow(locatorPair& pair, Full full, Between between) {
  auto locator = full();
  for (;;) {
    mustSucceed(locator.has_value(), "locator");
    std::size_t i = 0;
    while (i < locator->size() && !pair.knows((*locator)[i])) ++i;
    mustSucceed(i < locator->size(), "a known entry");
    if (i == 0 || locator->size() == 2) return (*locator)[i];
    locator = between((*locator)[i], (*locator)[i - 1]);
  }
}

void BM_FacadeLocatorRoundTrip(benchmark::State& state) {
  locatorPair pair;
  auto& c = pair.sender->Consensus();
  for (auto _ : state) {
    const ext::DomainHash found = narrow(
        pair, [&] { return c.CreateFullHeadersSelectedChainBlockLocator(); },
        [&](const ext::DomainHash& low, const ext::DomainHash& high) {
          return c.CreateHeadersSelectedChainBlockLocator(low, high);
        });
    mustSucceed(found == pair.shared, "the highest shared block");
  }
}

void BM_ManagerLocatorRoundTrip(benchmark::State& state) {
  locatorPair pair;
  auto& manager = *pair.sender->Parts().syncManager;
  const ext::DomainHash genesis = pair.sender->GenesisHash();
  const ext::DomainHash tip = tipOf(*pair.sender);
  for (auto _ : state) {
    const ext::DomainHash found = narrow(
        pair,
        [&] {
          model::StagingArea area;
          return manager.CreateHeadersSelectedChainBlockLocator(area, genesis, tip);
        },
        [&](const ext::DomainHash& low, const ext::DomainHash& high) {
          model::StagingArea area;
          return manager.CreateHeadersSelectedChainBlockLocator(area, low, high);
        });
    mustSucceed(found == pair.shared, "the highest shared block");
  }
}

// Down the sender's chain by stored selected parents, asking the receiver
// about every block until it knows one.
void BM_RawChainWalkToTheSharedBlock(benchmark::State& state) {
  locatorPair pair;
  const ext::DomainHash tip = tipOf(*pair.sender);
  auto& ghostdag = *pair.sender->Parts().ghostdagDataStores[0];
  for (auto _ : state) {
    model::StagingArea area;
    ext::DomainHash current = tip;
    while (!pair.knows(current)) {
      auto data = ghostdag.Get(pair.sender->DB(), area, current, false);
      mustSucceed(data.has_value() && (*data)->SelectedParent().has_value(), "selected parent");
      current = *(*data)->SelectedParent();
    }
    mustSucceed(current == pair.shared, "the highest shared block");
  }
}

BENCHMARK(BM_FacadeGetHashesBetween1000Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerGetHashesBetween1000Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBreadthFirstPastOfTheHarnessDAG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacadeLocatorRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManagerLocatorRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawChainWalkToTheSharedBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
