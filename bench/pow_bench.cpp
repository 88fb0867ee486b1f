// Proof-of-work costs: a full check per header (matrix generation included),
// a check against a reused matrix (what a miner pays per nonce), and the raw
// heavy hash, so the split between the parts is visible.

#include <benchmark/benchmark.h>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/pow/pow.h"

namespace {

using domain::consensus::model::externalapi::BlockLevelParents;
using domain::consensus::model::externalapi::DomainHash;
using domain::consensus::model::externalapi::HashArray;
namespace pow = domain::consensus::utils::pow;

DomainHash filledHash(std::uint8_t value) {
  HashArray a;
  a.fill(value);
  return DomainHash(a);
}

std::shared_ptr<const domain::consensus::model::externalapi::BlockHeader> benchHeader() {
  return domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {BlockLevelParents{filledHash(0x11), filledHash(0x22)}}, filledHash(0x44),
      filledHash(0x55), filledHash(0x66), 1700000000123, 0x207fffff, 0, 1234, 1200,
      util::bigint::BigInt(0x123456789), filledHash(0x77));
}

// Validator's path: a new state (pre-PoW hash and matrix) for every header.
void BM_CheckProofOfWork(benchmark::State& bench) {
  auto header = benchHeader()->ToMutable();
  std::uint64_t nonce = 0;
  for (auto _ : bench) {
    header->SetNonce(nonce++);
    pow::State state = pow::NewState(*header);
    benchmark::DoNotOptimize(state.CheckProofOfWork());
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_CheckProofOfWork);

// Miner's path: one matrix, a new nonce per check.
void BM_CheckProofOfWorkMatrixReused(benchmark::State& bench) {
  auto header = benchHeader()->ToMutable();
  pow::State state = pow::NewState(*header);
  for (auto _ : bench) {
    ++state.Nonce;
    benchmark::DoNotOptimize(state.CheckProofOfWork());
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_CheckProofOfWorkMatrixReused);

void BM_GenerateMatrix(benchmark::State& bench) {
  HashArray seed = filledHash(0x5a).ByteArray();
  for (auto _ : bench) {
    ++seed[0];
    benchmark::DoNotOptimize(pow::generateMatrix(DomainHash(seed)));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_GenerateMatrix);

void BM_HeavyHash(benchmark::State& bench) {
  pow::matrix mat = pow::generateMatrix(filledHash(0x5a));
  DomainHash hash = filledHash(0x01);
  for (auto _ : bench) {
    hash = mat.HeavyHash(hash);
    benchmark::DoNotOptimize(hash);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_HeavyHash);

}  // namespace
