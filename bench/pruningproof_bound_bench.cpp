// The most a received proof can make this node replay before the bound on
// headers per level refuses it, beside an honest proof of the same DAG: a
// chain of 1590 blocks (a merged side block every third, levels up to 6
// ground into the headers, M = 50, merge set limit 20, so at most
// (2M + 1) x (limit + 1) = 2121 headers per level). The honest proof of its
// last block holds the 2M blue score below each level's tip; the largest
// one lists every block at level 0, 2120 headers, just within the bound.
// Both are validated on a node that holds only the genesis, in headers of
// the proof per second and in time per validation. Every measurement gets a
// fresh in-memory database and fresh header objects, made outside the
// timing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/proof_bench_util.h"
#include "domain/consensus/processes/pruningproofmanager/proofnode_test_fixture.h"
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
using benchutil::FreshProof;
using benchutil::SetHeaderRate;
namespace ppm = domain::consensus::processes::pruningproofmanager;
namespace pt = ppm::prooftest;

constexpr int kChainLength = 1590;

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

struct proofs {
  pt::ProofNode maker{options()};
  pt::ProofDAG dag{maker};
  std::shared_ptr<const ext::PruningPointProof> honest;
  ext::PruningPointProof largest;
  std::size_t honestHeaders = 0;
  std::size_t largestHeaders = 0;

  proofs() {
    dag.GrowChain(1, kChainLength);
    const std::string last = "main" + std::to_string(kChainLength);
    maker.SetPruningPoint(dag.Hash(last));
    model::StagingArea area;
    auto built = maker.manager->BuildPruningPointProof(area);
    mustSucceed(built.has_value(), "build");
    honest = *built;
    for (const auto& level : honest->Headers) honestHeaders += level.size();

    // Level 0 holds every block up to the last one; the side block beside
    // it is in nobody's past and stays out.
    largest = *honest;
    auto& level0 = largest.Headers[0];
    level0.clear();
    const ext::DomainHash unmerged = dag.Hash("side" + std::to_string(kChainLength));
    for (const auto& header : dag.Headers()) {
      if (domain::consensus::utils::consensushashing::HeaderHash(*header) == unmerged) continue;
      level0.push_back(header);
    }
    mustSucceed(level0.size() <= ppm::MaxHeadersPerProofLevel(50, 20), "bound");
    for (const auto& level : largest.Headers) largestHeaders += level.size();
  }
};

const proofs& sharedProofs() {
  static const proofs* p = new proofs();
  return *p;
}

void validate(benchmark::State& state, const ext::PruningPointProof& proof, std::size_t headers) {
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<pt::ProofNode>(options());
    node->AddGenesis();
    const ext::PruningPointProof fresh = FreshProof(proof);
    state.ResumeTiming();
    auto got = node->manager->ValidatePruningPointProof(fresh);
    state.PauseTiming();
    mustSucceed(got.has_value(), "validate");
    node.reset();
    state.ResumeTiming();
  }
  SetHeaderRate(state, headers);
  state.counters["headers"] = static_cast<double>(headers);
}

void BM_ValidateHonestProof(benchmark::State& state) {
  const proofs& p = sharedProofs();
  validate(state, *p.honest, p.honestHeaders);
}

void BM_ValidateLargestProofWithinTheBound(benchmark::State& state) {
  const proofs& p = sharedProofs();
  validate(state, p.largest, p.largestHeaders);
}

}  // namespace

BENCHMARK(BM_ValidateHonestProof)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ValidateLargestProofWithinTheBound)->Unit(benchmark::kMillisecond)->Iterations(5);
