// Consensus hashing throughput beside raw BLAKE3, so that the serialisation
// overhead above the hash function itself is visible.

#include <benchmark/benchmark.h>
#include <blake3.h>

#include <functional>

#include "bench/in_turns.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "util/binaryserializer/binaryserializer.h"

namespace {

using domain::consensus::model::externalapi::BlockLevelParents;
using domain::consensus::model::externalapi::DomainHash;
using domain::consensus::model::externalapi::DomainTransaction;
using domain::consensus::model::externalapi::DomainTransactionInput;
using domain::consensus::model::externalapi::HashArray;
namespace consensushashing = domain::consensus::utils::consensushashing;

// Makes a fixed filler hash from one byte, so that the inputs are the same on every run.
DomainHash h(std::uint8_t b) { return DomainHash(HashArray{b}); }

// Two inputs spending outputs 0 and 1 of one earlier transaction, and two outputs. The seed
// changes only that transaction's ID, so all results have the same size and equal seeds give equal
// transactions.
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
  // Filler of a realistic length, used by both outputs. Hashing never runs the script, so its size
  // matters and its content does not.
  std::vector<std::uint8_t> p2pk(34, 0x20);
  tx.Outputs = {{1000, {p2pk, 0}}, {2000, {p2pk, 0}}};
  return tx;
}

void BM_HeaderHash10Parents(benchmark::State& state) {
  BlockLevelParents level;
  // Ten different parents in a single level, h(0) to h(9). The header is built once, outside the
  // timed loop.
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
    // The transaction carries its ID with it. Without clearing it, later iterations could return
    // the stored value instead of hashing.
    tx.ID.Clear();
    benchmark::DoNotOptimize(consensushashing::TransactionID(tx));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionID2x2);

// Covers the full encoding, signature scripts included, so it hashes more bytes than the ID of the
// same transaction.
void BM_TransactionHash2x2(benchmark::State& state) {
  DomainTransaction tx = twoByTwo(1);
  for (auto _ : state) benchmark::DoNotOptimize(consensushashing::TransactionHash(tx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionHash2x2);

void BM_HashMerkleRoot1000(benchmark::State& state) {
  std::vector<std::shared_ptr<DomainTransaction>> txs;
  for (int i = 0; i < 1000; ++i) {
    // The cast wraps at 256, so the 1,000 transactions have 256 distinct contents: seed 0 comes
    // back at 256, 512 and 768. Each is still an object of its own.
    txs.push_back(std::make_shared<DomainTransaction>(twoByTwo(static_cast<std::uint8_t>(i))));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(domain::consensus::utils::merkle::CalculateHashMerkleRoot(txs));
  }
  // One item is one whole root over 1,000 transactions, not one transaction.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashMerkleRoot1000);

// Raw keyed BLAKE3 over inputs of the sizes the benchmarks above hash (270,
// 404 and 523 bytes), and of 1 MiB for the throughput.
void BM_Blake3Keyed(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  // Derived once before the loop, so the figure holds only the keyed hash.
  auto key = domain::consensus::utils::hashes::DomainKey("BlockHash");
  for (auto _ : state) {
    benchmark::DoNotOptimize(domain::consensus::utils::hashes::Blake3Keyed(key, data));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3Keyed)->Arg(270)->Arg(404)->Arg(523)->Arg(1 << 20);

// Each consensus hash in turns with raw keyed BLAKE3 of exactly the bytes it
// hashes (serialised once beforehand, hashed through the library's own
// calls): what the serialisation and the writer add above the hash function.
// Each measurement times 20,000 hashes.
void BM_HashAgainstRawKeyedBlake3(benchmark::State& state) {
  // Divide a reported time by this to get one hash: 10,000 microseconds for a measurement means
  // 0.5 microseconds each.
  constexpr int kRounds = 20'000;
  namespace hashes = domain::consensus::utils::hashes;
  BlockLevelParents level;
  for (std::uint8_t i = 0; i < 10; ++i) level.push_back(h(i));
  auto header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {level}, h(1), h(2), h(3), 1700000000000, 0x1e7fffff, 42, 1000, 900,
      util::bigint::BigInt(1) << 100, h(4));
  DomainTransaction tx = twoByTwo(1);
  // Filled once by the chosen case and only read afterwards. The lambdas below capture it and the
  // other locals by reference, which works because they run before this function returns.
  util::binaryserializer::BufferWriter bytes;
  // Each kind's whole timed loop, so that no call through std::function sits
  // inside it: the raw loop has none either.
  benchutil::Measurement project;
  // A single hash of the chosen kind, used only for the check before timing, so the cost of the
  // indirect call does not matter.
  std::function<DomainHash()> once;
  hashes::Blake3Key key{};
  // Each case must set four things that belong together: the serialised bytes, the key, the timed
  // loop and the single hash. A new kind needs all of them and a wider range in the registration.
  switch (state.range(0)) {
    case 0:
      state.SetLabel("header hash");
      (void)consensushashing::SerializeHeader(bytes, *header);
      // The key name must be the one the project uses for this hash, or the comparison below fails
      // and the benchmark is skipped.
      key = hashes::DomainKey("BlockHash");
      project = [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRounds; ++i) {
            benchmark::DoNotOptimize(consensushashing::HeaderHash(*header));
          }
        });
      };
      once = [&] { return consensushashing::HeaderHash(*header); };
      break;
    case 1:
      state.SetLabel("transaction ID");
      (void)consensushashing::SerializeTransaction(
          bytes, tx, consensushashing::TxEncoding::txEncodingExcludeSignatureScript);
      key = hashes::DomainKey("TransactionID");
      project = [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRounds; ++i) {
            // Needed in every round so that each one hashes. The raw loop has no such step, so its
            // small cost counts towards the project's side.
            tx.ID.Clear();
            benchmark::DoNotOptimize(consensushashing::TransactionID(tx));
          }
        });
      };
      once = [&] {
        tx.ID.Clear();
        // An ID has its own type; it is turned into a plain hash to fit the common signature.
        return consensushashing::TransactionID(tx).AsHash();
      };
      break;
    // Reached with kind 2, the last value of the registered range.
    default:
      state.SetLabel("transaction hash");
      (void)consensushashing::SerializeTransaction(bytes, tx,
                                                   consensushashing::TxEncoding::txEncodingFull);
      key = hashes::DomainKey("TransactionHash");
      project = [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRounds; ++i) {
            benchmark::DoNotOptimize(consensushashing::TransactionHash(tx));
          }
        });
      };
      once = [&] { return consensushashing::TransactionHash(tx); };
      break;
  }
  const auto& raw = bytes.Bytes();
  // The baseline must hash exactly what the project hashes.
  if (once() != DomainHash(hashes::Blake3Keyed(key, raw))) {
    state.SkipWithError("the raw baseline hashes other bytes than the project");
    // Leaves before any measurement, so a mismatch yields an error and no figures.
    return;
  }
  // Both sides are passed as whole timed loops of the same number of rounds, so their times
  // compare directly.
  benchutil::RunInTurns(
      state, project,
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRounds; ++i) {
            // Set up afresh in each round, because one complete hash includes keying, absorbing
            // and finalising; a hasher kept across rounds would also go on absorbing earlier
            // input.
            blake3_hasher hasher;
            blake3_hasher_init_keyed(&hasher, key.data());
            blake3_hasher_update(&hasher, raw.data(), raw.size());
            std::uint8_t out[32];
            blake3_hasher_finalize(&hasher, out, sizeof(out));
            // Keeps the compiler from dropping a digest that nothing else reads.
            benchmark::DoNotOptimize(out);
          }
        });
      },
      benchmark::kMicrosecond);
  // The input size, to turn the time of either side into a cost per byte.
  state.counters["bytes"] = static_cast<double>(raw.size());
}
// Time is taken from the seconds the two loops measure themselves, not from the library's own
// clock, which would also count the other side's turns.
BENCHMARK(BM_HashAgainstRawKeyedBlake3)
    ->ArgName("kind")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
