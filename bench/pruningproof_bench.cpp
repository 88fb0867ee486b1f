// The pruning point proof of a 600-block chain (levels up to 6 ground into
// the headers, M = 50): building it on a node that holds the chain, and
// validating it on a node that holds only the genesis, in headers of the
// proof per second. Beside each, the raw work on the same headers: reading
// them back from the header store, and hashing them and computing their
// proof-of-work level. Every measurement gets a fresh in-memory database
// and fresh header objects (a header caches its level), made outside the
// timing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/proof_bench_util.h"
#include "domain/consensus/processes/pruningproofmanager/proofnode_test_fixture.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
using benchutil::CopyOfHeader;
using benchutil::FreshProof;
using benchutil::SetHeaderRate;
namespace pt = domain::consensus::processes::pruningproofmanager::prooftest;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

pt::ProofNodeOptions options() {
  pt::ProofNodeOptions o;
  o.pruningProofM = 50;
  return o;
}

// The chain's headers, made once.
struct chain {
  pt::ProofNode maker{options()};
  pt::ProofDAG dag{maker};
  ext::DomainHash pruningPoint;
  std::shared_ptr<const ext::PruningPointProof> proof;
  std::size_t proofHeaders = 0;

  chain() {
    dag.GrowChain(1, 600);
    pruningPoint = dag.Hash("main576");
    maker.SetPruningPoint(pruningPoint);
    model::StagingArea area;
    auto built = maker.manager->BuildPruningPointProof(area);
    mustSucceed(built.has_value(), "build");
    proof = *built;
    for (const auto& level : proof->Headers) proofHeaders += level.size();
  }
};

const chain& sharedChain() {
  static const chain* c = new chain();
  return *c;
}

std::unique_ptr<pt::ProofNode> nodeWithChain(const chain& c) {
  auto node = std::make_unique<pt::ProofNode>(options());
  node->AddGenesis();
  const auto& headers = c.dag.Headers();
  for (std::size_t i = 1; i < headers.size(); ++i) node->Insert(CopyOfHeader(*headers[i]));
  node->SetPruningPoint(c.pruningPoint);
  return node;
}

void BM_BuildPruningPointProof(benchmark::State& state) {
  const chain& c = sharedChain();
  for (auto _ : state) {
    state.PauseTiming();
    auto node = nodeWithChain(c);
    state.ResumeTiming();
    model::StagingArea area;
    auto built = node->manager->BuildPruningPointProof(area);
    state.PauseTiming();
    mustSucceed(built.has_value() && (*built)->Headers.size() == c.proof->Headers.size(), "build");
    node.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, c.proofHeaders);
}

// The same headers read back by hash from the same kind of node.
void BM_RawProofHeaderReads(benchmark::State& state) {
  const chain& c = sharedChain();
  std::vector<ext::DomainHash> hashes;
  for (const auto& level : c.proof->Headers) {
    for (const auto& header : level) {
      hashes.push_back(domain::consensus::utils::consensushashing::HeaderHash(*header));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto node = nodeWithChain(c);
    state.ResumeTiming();
    model::StagingArea area;
    for (const auto& hash : hashes) {
      auto header = node->headerStore->BlockHeader(node->DB(), area, hash);
      benchmark::DoNotOptimize(header);
    }
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, c.proofHeaders);
}

void BM_ValidatePruningPointProof(benchmark::State& state) {
  const chain& c = sharedChain();
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<pt::ProofNode>(options());
    node->AddGenesis();
    const ext::PruningPointProof proof = FreshProof(*c.proof);
    state.ResumeTiming();
    auto got = node->manager->ValidatePruningPointProof(proof);
    state.PauseTiming();
    mustSucceed(got.has_value(), "validate");
    node.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, c.proofHeaders);
}

// The least a validation does per header: its hash and its level.
void BM_RawProofHeaderHashAndLevel(benchmark::State& state) {
  const chain& c = sharedChain();
  for (auto _ : state) {
    state.PauseTiming();
    const ext::PruningPointProof proof = FreshProof(*c.proof);
    state.ResumeTiming();
    for (const auto& level : proof.Headers) {
      for (const auto& header : level) {
        benchmark::DoNotOptimize(domain::consensus::utils::consensushashing::HeaderHash(*header));
        benchmark::DoNotOptimize(header->BlockLevel(255));
      }
    }
  }
  SetHeaderRate(state, c.proofHeaders);
}

}  // namespace

BENCHMARK(BM_BuildPruningPointProof)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawProofHeaderReads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ValidatePruningPointProof)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawProofHeaderHashAndLevel)->Unit(benchmark::kMillisecond)->Iterations(5);
