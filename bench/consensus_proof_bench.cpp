// The pruning point proof of the test harness's DAG (a 300-block chain, one
// block in four ground to level 1 or above, M = 10), through the consensus
// facade: building it on an instance that holds the chain, and validating it
// on an instance that holds only the genesis, in proof headers per second.
// Beside each, the raw work on the same headers: reading them back from the
// header store of the same kind of instance, and hashing them and computing
// their proof-of-work level. Every measurement gets a fresh in-memory
// instance and fresh header objects (a header caches its level), made
// outside the timing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/proof_bench_util.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
using benchutil::FreshProof;
using benchutil::SetHeaderRate;
namespace th = domain::consensus::testharness;
namespace hashing = domain::consensus::utils::consensushashing;

constexpr int kChainBlocks = 300;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

th::HarnessOptions options() {
  th::HarnessOptions o;
  o.params.K = 3;
  o.params.MergeSetSizeLimit = 10;
  o.params.FinalityDuration = 30 * o.params.TargetTimePerBlock;
  o.params.MergeDepth = 20;
  o.params.PruningProofM = 10;
  o.withEvents = false;
  return o;
}

int levelOfBlock(int i) {
  if (i % 64 == 0) return 3;
  if (i % 16 == 0) return 2;
  if (i % 4 == 0) return 1;
  return 0;
}

// The chain's blocks and its proof, made once.
struct chain {
  std::vector<ext::DomainBlock> blocks;
  ext::PruningPointProof proof;
  std::size_t proofHeaders = 0;

  chain() {
    th::Harness miner(options());
    for (int i = 1; i <= kChainBlocks; ++i) {
      auto block = miner.MineAndInsertAtLevel(levelOfBlock(i));
      mustSucceed(block.has_value(), "mine");
      blocks.push_back(std::move(*block));
    }
    auto built = miner.Consensus().BuildPruningPointProof();
    mustSucceed(built.has_value() && !built->Headers.empty(), "build");
    proof = std::move(*built);
    for (const auto& level : proof.Headers) proofHeaders += level.size();
  }
};

const chain& sharedChain() {
  static const chain* c = new chain();
  return *c;
}

// A fresh instance holding the chain, as a peer that mined it would.
std::unique_ptr<th::Harness> instanceWithChain(const chain& c) {
  auto h = std::make_unique<th::Harness>(options());
  for (const auto& block : c.blocks) {
    h->Clock().Advance(h->Params().TargetTimePerBlock);
    mustSucceed(h->Insert(block).has_value(), "insert");
  }
  return h;
}

void BM_FacadeBuildPruningPointProof(benchmark::State& state) {
  const chain& c = sharedChain();
  for (auto _ : state) {
    state.PauseTiming();
    auto h = instanceWithChain(c);
    state.ResumeTiming();
    auto built = h->Consensus().BuildPruningPointProof();
    state.PauseTiming();
    mustSucceed(built.has_value() && built->Headers.size() == c.proof.Headers.size(), "build");
    h.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, c.proofHeaders);
}

// The same headers read back by hash from the same kind of instance.
void BM_RawFacadeProofHeaderReads(benchmark::State& state) {
  const chain& c = sharedChain();
  std::vector<ext::DomainHash> hashes;
  for (const auto& level : c.proof.Headers) {
    for (const auto& header : level) hashes.push_back(hashing::HeaderHash(*header));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto h = instanceWithChain(c);
    state.ResumeTiming();
    model::StagingArea area;
    for (const auto& hash : hashes) {
      auto header = h->Parts().blockHeaderStore->BlockHeader(h->DB(), area, hash);
      benchmark::DoNotOptimize(header);
    }
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, c.proofHeaders);
}

void BM_FacadeValidatePruningPointProof(benchmark::State& state) {
  const chain& c = sharedChain();
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<th::Harness>(options());
    const ext::PruningPointProof proof = FreshProof(c.proof);
    state.ResumeTiming();
    auto got = h->Consensus().ValidatePruningPointProof(proof);
    state.PauseTiming();
    mustSucceed(got.has_value(), "validate");
    h.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, c.proofHeaders);
}

// The least a validation does per header: its hash and its level.
void BM_RawFacadeProofHeaderHashAndLevel(benchmark::State& state) {
  const chain& c = sharedChain();
  const int maxBlockLevel = options().params.MaxBlockLevel;
  for (auto _ : state) {
    state.PauseTiming();
    const ext::PruningPointProof proof = FreshProof(c.proof);
    state.ResumeTiming();
    for (const auto& level : proof.Headers) {
      for (const auto& header : level) {
        benchmark::DoNotOptimize(hashing::HeaderHash(*header));
        benchmark::DoNotOptimize(header->BlockLevel(maxBlockLevel));
      }
    }
  }
  SetHeaderRate(state, c.proofHeaders);
}

}  // namespace

BENCHMARK(BM_FacadeBuildPruningPointProof)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawFacadeProofHeaderReads)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FacadeValidatePruningPointProof)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawFacadeProofHeaderHashAndLevel)->Unit(benchmark::kMillisecond)->Iterations(3);
