// The mempool's structures at the sizes a full pool reaches, each beside the
// least its job needs:
// - one Push and one Remove of the fee-rate order at 1,000,000 entries,
//   beside std::lower_bound and vector insertion/erasure of plain
//   (rate, ID) pairs with the same keys;
// - removing a chain of 10,000 pool transactions with their redeemers,
//   beside erasing the same 10,000 IDs from a plain hash map;
// - the bytes each pooled two-input, two-output transaction costs at
//   1,000,000 of them (transactions and every pool index), beside the same
//   transactions held in a plain vector.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/miningmanager/mempool/mempool_state.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"
#include "domain/miningmanager/mempool/model/transactions_ordered_by_fee_rate.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"

namespace {

namespace mempool = domain::miningmanager::mempool;
namespace model = domain::miningmanager::mempool::model;
namespace externalapi = domain::consensus::model::externalapi;
using externalapi::DomainOutpoint;
using externalapi::DomainTransaction;
using externalapi::DomainTransactionID;
using externalapi::DomainTransactionInput;
using externalapi::HashArray;

constexpr std::size_t kOrderSize = 1'000'000;

// Fills the array eight bytes at a time, low byte of each word first, so its size must be a
// multiple of eight or the inner loop would write past the end.
DomainTransactionID randomID(std::mt19937_64& rng) {
  HashArray bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return DomainTransactionID(bytes);
}

// A transaction with its ID already cached (random, so no hashing in the
// set-up), a random fee and mass.
std::shared_ptr<DomainTransaction> keyedTransaction(std::mt19937_64& rng) {
  auto tx = std::make_shared<DomainTransaction>();
  tx->ID.Set(randomID(rng));
  tx->Fee = 1 + rng() % 100'000;
  // The fee runs from 1 to 100,000 and the mass from 1 to 10,000, so rateOf never divides by zero
  // and its rates lie between 0.0001 and 100,000.
  tx->Mass = 1 + rng() % 10'000;
  return tx;
}

double rateOf(const DomainTransaction& tx) {
  return static_cast<double>(tx.Fee) / static_cast<double>(tx.Mass);
}

// Orders by rate and breaks ties by ID, so two records compare equal only when both agree. Fee 200
// at mass 100 and fee 400 at mass 200 both give 2.0, and the ID then decides.
bool keyLess(const std::shared_ptr<model::MempoolTransaction>& a,
             const std::shared_ptr<model::MempoolTransaction>& b) {
  const double ra = rateOf(*a->Transaction());
  const double rb = rateOf(*b->Transaction());
  return ra < rb || (ra == rb && a->TransactionID() < b->TransactionID());
}

// 1,000,000 records pushed in key order (each Push appends) and 1,000
// further records to push and remove again.
struct orderFixture {
  model::TransactionsOrderedByFeeRate order;
  std::vector<std::shared_ptr<model::MempoolTransaction>> extra;
  // The same keys in the same sequence as `order`. Both benchmarks take out what they put in, so
  // each iteration finds the same 1,000,000 entries.
  std::vector<std::pair<double, HashArray>> plain;

  orderFixture() {
    std::mt19937_64 rng(7);
    std::vector<std::shared_ptr<model::MempoolTransaction>> records;
    records.reserve(kOrderSize);
    for (std::size_t i = 0; i < kOrderSize; ++i) {
      records.push_back(model::NewMempoolTransaction(keyedTransaction(rng), {}, false, 0));
    }
    std::sort(records.begin(), records.end(), keyLess);
    // The spare slot holds the one key the baseline inserts at a time; without it the first timed
    // insertion would reallocate and move the whole vector.
    plain.reserve(kOrderSize + 1);
    for (auto& r : records) {
      // The key has to be read before the record is moved into Push on the next line, since `r`
      // may be empty afterwards.
      plain.emplace_back(rateOf(*r->Transaction()), r->TransactionID().ByteArray());
      if (!order.Push(std::move(r)).has_value()) std::abort();
    }
    for (int i = 0; i < 1000; ++i) {
      extra.push_back(model::NewMempoolTransaction(keyedTransaction(rng), {}, false, 0));
    }
  }
};

// Built once, by whichever of the two order benchmarks runs first. Both call it ahead of their
// timed loop, so the set-up stays out of the figures.
orderFixture& sharedOrder() {
  static orderFixture f;
  return f;
}

void BM_FeeRateOrderPushRemove(benchmark::State& state) {
  orderFixture& f = sharedOrder();
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 1,000 extra records: iteration 1,000 takes extra[0] again. Reuse is
    // possible because each record is removed before the next one is pushed.
    const auto& record = f.extra[i++ % f.extra.size()];
    if (!f.order.Push(record).has_value()) state.SkipWithError("push failed");
    if (!f.order.Remove(record).has_value()) state.SkipWithError("remove failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(f.order.Len());
}
BENCHMARK(BM_FeeRateOrderPushRemove);

// The same keys as plain (rate, ID) pairs: lower_bound, insert, lower_bound,
// erase.
void BM_FeeRateOrderPlainPairsBaseline(benchmark::State& state) {
  orderFixture& f = sharedOrder();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& record = f.extra[i++ % f.extra.size()];
    const std::pair<double, HashArray> key{rateOf(*record->Transaction()),
                                           record->TransactionID().ByteArray()};
    f.plain.insert(std::lower_bound(f.plain.begin(), f.plain.end(), key), key);
    // The key was inserted a line earlier, so the search must find an entry and needs no check
    // against end(). Insertion and erasure each shift every pair above the key's place, which is
    // the main cost of a flat vector at this size.
    f.plain.erase(std::lower_bound(f.plain.begin(), f.plain.end(), key));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(f.plain.size());
}
BENCHMARK(BM_FeeRateOrderPlainPairsBaseline);

// A pool over a fake consensus, with nothing refused.
struct poolFixture {
  std::shared_ptr<domain::consensusreference::testfixtures::FakeConsensus> consensus =
      std::make_shared<domain::consensusreference::testfixtures::FakeConsensus>();
  // Members are built in the order declared and destroyed in reverse. `state` receives a reference
  // made from the address of `slot`, so `slot` must stay declared before it.
  domain::consensusreference::ConsensusSlot slot{consensus};
  mempool::MempoolState state;

  explicit poolFixture(std::uint64_t limit)
      : state(config(limit), domain::consensusreference::ConsensusReference(&slot),
              std::make_shared<util::mstime::ManualClock>(0), [] { return 0; }) {}

  // Each caller passes as the limit exactly the number of transactions it adds, so the pool fills
  // up to its maximum but is not asked to go beyond it.
  static mempool::Config config(std::uint64_t limit) {
    mempool::Config c;
    c.MaximumTransactionCount = limit;
    c.MaximumOrphanTransactionCount = 50;
    c.MaximumOrphanTransactionMass = 100'000;
    return c;
  }
};

constexpr std::size_t kChain = 10'000;

// Each spends the one before; random fees spread them over the order.
std::vector<std::shared_ptr<DomainTransaction>> chain(std::mt19937_64& rng) {
  std::vector<std::shared_ptr<DomainTransaction>> txs;
  // The first transaction spends a random outpoint that none of the others creates, which makes it
  // the root of the chain.
  DomainOutpoint previous{randomID(rng), 0};
  for (std::size_t i = 0; i < kChain; ++i) {
    auto tx = keyedTransaction(rng);
    DomainTransactionInput in;
    in.PreviousOutpoint = previous;
    tx->Inputs.push_back(in);
    tx->Outputs.push_back({1000, {std::vector<std::uint8_t>(34, 0x20), 0}});
    // Index 0 names the single output added above. Transaction 1 thus spends output 0 of
    // transaction 0, transaction 2 that of transaction 1, and so on. This must be read before `tx`
    // is moved away.
    previous = {domain::consensus::utils::consensushashing::TransactionID(*tx), 0};
    txs.push_back(std::move(tx));
  }
  return txs;
}

void BM_RemoveChainWithRedeemers(benchmark::State& state) {
  // The baseline uses the same seed, so both sides remove the same chains, iteration by iteration.
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    auto txs = chain(rng);
    auto f = std::make_unique<poolFixture>(kChain);
    for (const auto& tx : txs) {
      // Parents are looked up in the pool itself, so the chain has to be added from the root
      // onwards; a child added before its parent would not be linked to it.
      auto parents = f->state.pool().getParentTransactionsInPool(*tx);
      if (!f->state.pool().addTransaction(tx, std::move(parents), false).has_value()) {
        state.SkipWithError("add failed");
      }
    }
    const DomainTransactionID root =
        domain::consensus::utils::consensushashing::TransactionID(*txs[0]);
    state.ResumeTiming();
    // Only the root is named; the flag takes its redeemers along, and the count checked below must
    // then be 0 for all 10,000.
    if (!f->state.removeTransaction(root, true).has_value()) state.SkipWithError("remove failed");
    state.PauseTiming();
    if (f->state.pool().transactionCount() != 0) state.SkipWithError("chain left behind");
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChain));
}
// The count is fixed because paused set-up does not count towards the measured time, and a run
// length chosen by the library could repeat the costly set-up many times.
BENCHMARK(BM_RemoveChainWithRedeemers)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RemoveChainPlainMapBaseline(benchmark::State& state) {
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    auto txs = chain(rng);
    std::unordered_map<DomainTransactionID, std::shared_ptr<DomainTransaction>> map;
    std::vector<DomainTransactionID> ids;
    for (const auto& tx : txs) {
      ids.push_back(domain::consensus::utils::consensushashing::TransactionID(*tx));
      map.emplace(ids.back(), tx);
    }
    state.ResumeTiming();
    // `txs` still shares ownership of every transaction, so this loop pays for hashing, lookup and
    // freeing map nodes, not for destroying transactions.
    for (const auto& id : ids) map.erase(id);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChain));
}
BENCHMARK(BM_RemoveChainPlainMapBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

// Adds the blocks malloc obtained by mmap to those in its arenas, since large vector buffers
// usually come from mmap and would otherwise be missed.
std::size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr std::size_t kPooled = 1'000'000;

// Two inputs with 66-byte signature scripts and two 34-byte outputs, in key
// order so that each Push appends.
std::vector<std::shared_ptr<DomainTransaction>> twoByTwo(std::mt19937_64& rng) {
  std::vector<std::shared_ptr<DomainTransaction>> txs;
  txs.reserve(kPooled);
  for (std::size_t i = 0; i < kPooled; ++i) {
    auto tx = keyedTransaction(rng);
    for (std::uint32_t j = 0; j < 2; ++j) {
      DomainTransactionInput in;
      in.PreviousOutpoint = {randomID(rng), j};
      in.SignatureScript.assign(66, 0x41);
      tx->Inputs.push_back(std::move(in));
      tx->Outputs.push_back({1000, {std::vector<std::uint8_t>(34, 0x20), 0}});
    }
    txs.push_back(std::move(tx));
  }
  std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) {
    const double ra = rateOf(*a);
    const double rb = rateOf(*b);
    // The ID is dereferenced unchecked, which holds because keyedTransaction sets one on every
    // transaction.
    return ra < rb || (ra == rb && *a->ID.Get() < *b->ID.Get());
  });
  return txs;
}

void BM_BytesPerPooledTransaction(benchmark::State& state) {
  std::mt19937_64 rng(13);
  double perTransaction = 0;
  for (auto _ : state) {
    // Read before the transactions are built, so that they count as well as the indexes. Whatever
    // earlier benchmarks still hold is in both readings and cancels out.
    const std::size_t before = heapInUse();
    {
      auto txs = twoByTwo(rng);
      poolFixture f(kPooled);
      for (auto& tx : txs) {
        auto record = model::NewMempoolTransaction(std::move(tx), {}, false, 0);
        if (!f.state.pool().addMempoolTransaction(record).has_value()) {
          state.SkipWithError("add failed");
        }
      }
      txs = {};
      // Must be read while the pool is still alive, inside the inner block. Growth of
      // 1,500,000,000 bytes, for example, would give 1,500 per transaction.
      perTransaction = static_cast<double>(heapInUse() - before) / kPooled;
    }
  }
  state.counters["bytes_per_tx"] = perTransaction;
}
BENCHMARK(BM_BytesPerPooledTransaction)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BytesPerPlainTransactionBaseline(benchmark::State& state) {
  std::mt19937_64 rng(13);
  double perTransaction = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    {
      auto txs = twoByTwo(rng);
      // Includes the vector's own array of shared pointers. With the same seed as the pooled
      // benchmark the transactions are the same, so the gap between the two counters shows what
      // pooling adds.
      perTransaction = static_cast<double>(heapInUse() - before) / kPooled;
      benchmark::DoNotOptimize(txs.data());
    }
  }
  state.counters["bytes_per_tx"] = perTransaction;
}
BENCHMARK(BM_BytesPerPlainTransactionBaseline)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
