// Consensus hashing throughput beside raw BLAKE3, so that the serialisation
// overhead above the hash function itself is visible.

#include <benchmark/benchmark.h>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/merkle/merkle.h"

namespace {

using domain::consensus::model::externalapi::BlockLevelParents;
using domain::consensus::model::externalapi::DomainHash;
using domain::consensus::model::externalapi::DomainTransaction;
using domain::consensus::model::externalapi::DomainTransactionInput;
using domain::consensus::model::externalapi::HashArray;
namespace consensushashing = domain::consensus::utils::consensushashing;

DomainHash h(std::uint8_t b) { return DomainHash(HashArray{b}); }

DomainTransaction twoByTwo(std::uint8_t seed) {
  DomainTransaction tx;
  for (std::uint8_t i = 0; i < 2; ++i) {
    DomainTransactionInput in;
    in.PreviousOutpoint = {domain::consensus::model::externalapi::DomainTransactionID(h(seed)), i};
    in.SignatureScript.assign(66, 0x41);  // a Schnorr signature push
    in.Sequence = 0;
    in.SigOpCount = 1;
    tx.Inputs.push_back(in);
  }
  std::vector<std::uint8_t> p2pk(34, 0x20);
  tx.Outputs = {{1000, {p2pk, 0}}, {2000, {p2pk, 0}}};
  return tx;
}

void BM_HeaderHash10Parents(benchmark::State& state) {
  BlockLevelParents level;
  for (std::uint8_t i = 0; i < 10; ++i) level.push_back(h(i));
  auto header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {level}, h(1), h(2), h(3), 1700000000000, 0x1e7fffff, 42, 1000, 900,
      util::bigint::BigInt(1) << 100, h(4));
  for (auto _ : state) benchmark::DoNotOptimize(consensushashing::HeaderHash(*header));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderHash10Parents);

void BM_TransactionID2x2(benchmark::State& state) {
  DomainTransaction tx = twoByTwo(1);
  for (auto _ : state) {
    tx.ID.Clear();
    benchmark::DoNotOptimize(consensushashing::TransactionID(tx));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionID2x2);

void BM_TransactionHash2x2(benchmark::State& state) {
  DomainTransaction tx = twoByTwo(1);
  for (auto _ : state) benchmark::DoNotOptimize(consensushashing::TransactionHash(tx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionHash2x2);

void BM_HashMerkleRoot1000(benchmark::State& state) {
  std::vector<std::shared_ptr<DomainTransaction>> txs;
  for (int i = 0; i < 1000; ++i) {
    txs.push_back(std::make_shared<DomainTransaction>(twoByTwo(static_cast<std::uint8_t>(i))));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(domain::consensus::utils::merkle::CalculateHashMerkleRoot(txs));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashMerkleRoot1000);

// Raw keyed BLAKE3 over inputs of the sizes the benchmarks above hash (270,
// 404 and 523 bytes), and of 1 MiB for the throughput.
void BM_Blake3Keyed(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  auto key = domain::consensus::utils::hashes::DomainKey("BlockHash");
  for (auto _ : state) {
    benchmark::DoNotOptimize(domain::consensus::utils::hashes::Blake3Keyed(key, data));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3Keyed)->Arg(270)->Arg(404)->Arg(523)->Arg(1 << 20);

}  // namespace
