// The mempool's operations at the sizes they meet, each beside the least
// their job needs, fed the same transactions:
// - accepting 1,000 two-input, two-output Schnorr-signed transactions over
//   the real consensus, beside the 2,000 raw Schnorr verifications of their
//   signatures;
// - handling a block of 500 of the transactions of a 10,000-transaction
//   pool, beside erasing their IDs and inputs from plain hash maps;
// - the block candidates of a 100,000-transaction pool, beside plain deep
//   copies of the same transactions.
// Every measurement starts from a fresh mempool; the consensus harness is in
// memory and leaves no files.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/miningmanager/mempool/harness_mempool.h"
#include "domain/miningmanager/mempool/mempool.h"

namespace {

namespace mempool = domain::miningmanager::mempool;
namespace externalapi = domain::consensus::model::externalapi;
namespace consensushashing = domain::consensus::utils::consensushashing;
using externalapi::DomainOutpoint;
using externalapi::DomainTransaction;
using externalapi::DomainTransactionID;
using TxPtr = std::shared_ptr<DomainTransaction>;

secp256k1_context* verifyContext() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::abort();
}

constexpr std::size_t kAccepted = 1000;
constexpr std::uint64_t kFee = 100'000;

// 1,000 signed transactions spending 2,000 distinct non-coinbase outputs of
// the harness wallet, and for each input its signature hash and signature.
struct acceptanceFixture {
  mempool::testsupport::HarnessMempool m{nullptr, 22};
  std::vector<TxPtr> transactions;
  std::vector<externalapi::DomainHash> sigHashes;
  std::vector<std::vector<std::uint8_t>> signatures;
  secp256k1_xonly_pubkey key;

  acceptanceFixture() {
    for (int i = 0; i < 10; ++i) {
      auto split = m.spend({m.take()}, 2 * kAccepted / 10, kFee);
      auto mined = m.mine({split});
      if (!mined.has_value()) die("cannot mine the split", mined.error().Message());
    }
    auto spendable = m.harness().Spendable();
    if (!spendable.has_value()) std::abort();
    std::vector<externalapi::OutpointAndUTXOEntryPair> coins;
    for (const auto& coin : *spendable) {
      if (!coin.UTXOEntry->IsCoinbase()) coins.push_back(coin);
    }
    if (coins.size() < 2 * kAccepted) die("too few outputs", std::to_string(coins.size()));
    const auto& script = m.harness().WalletScript().Script;
    if (!secp256k1_xonly_pubkey_parse(verifyContext(), &key, script.data() + 1)) std::abort();
    for (std::size_t i = 0; i < kAccepted; ++i) {
      std::vector<externalapi::OutpointAndUTXOEntryPair> inputs{coins[2 * i], coins[2 * i + 1]};
      auto tx = m.spend(inputs, 2, kFee);
      // The bytes the verifier is fed: each input's hash over the filled
      // transaction, and the signature its script pushes (hash type cut).
      DomainTransaction filled = tx->Clone();
      for (std::size_t j = 0; j < 2; ++j) filled.Inputs[j].UTXOEntry = inputs[j].UTXOEntry;
      consensushashing::SighashReusedValues reused;
      for (std::size_t j = 0; j < 2; ++j) {
        sigHashes.push_back(consensushashing::CalculateSignatureHashSchnorr(
                                filled, static_cast<int>(j), consensushashing::SigHashAll, reused)
                                .value());
        const auto& pushed = tx->Inputs[j].SignatureScript;
        signatures.emplace_back(pushed.begin() + 1, pushed.begin() + 65);
      }
      transactions.push_back(std::move(tx));
    }
  }

  std::unique_ptr<mempool::mempool> freshMempool() {
    mempool::Config config = mempool::DefaultConfig(m.harness().Params());
    config.AcceptNonStandard = false;
    return mempool::New(config, domain::consensusreference::ConsensusReference(&slot),
                        std::make_shared<util::mstime::ManualClock>(0), [] { return 0; });
  }

  domain::consensusreference::ConsensusSlot slot{
      std::shared_ptr<externalapi::Consensus>(std::shared_ptr<void>(), &m.harness().Consensus())};
};

acceptanceFixture& sharedAcceptance() {
  static acceptanceFixture f;
  return f;
}

// A fresh consensus and mempool per measurement: the consensus remembers
// verified signatures, so a second pass over the same transactions would
// measure its cache instead.
void BM_AcceptTwoByTwoSchnorr(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<acceptanceFixture>();
    auto pool = f->freshMempool();
    state.ResumeTiming();
    for (auto& tx : f->transactions) {
      if (!pool->ValidateAndInsertTransaction(std::move(tx), false, true).has_value()) {
        state.SkipWithError("refused");
      }
    }
    state.PauseTiming();
    if (pool->TransactionCount(true, false) != kAccepted) state.SkipWithError("not all pooled");
    pool.reset();
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAccepted));
}
BENCHMARK(BM_AcceptTwoByTwoSchnorr)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RawSchnorrVerifyOfTheSameSignaturesBaseline(benchmark::State& state) {
  acceptanceFixture& f = sharedAcceptance();
  for (auto _ : state) {
    int ok = 1;
    for (std::size_t i = 0; i < f.signatures.size(); ++i) {
      ok &= secp256k1_schnorrsig_verify(verifyContext(), f.signatures[i].data(),
                                        f.sigHashes[i].Bytes().data(), 32, &f.key);
    }
    if (!ok) state.SkipWithError("a signature failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAccepted));
}
BENCHMARK(BM_RawSchnorrVerifyOfTheSameSignaturesBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A pool over the fake facade (no signatures), filled with one-input,
// one-output transactions of standard form.
struct fakePool {
  std::shared_ptr<domain::consensusreference::testfixtures::FakeConsensus> consensus =
      std::make_shared<domain::consensusreference::testfixtures::FakeConsensus>();
  domain::consensusreference::ConsensusSlot slot{consensus};
  std::unique_ptr<mempool::mempool> pool;
  std::vector<TxPtr> transactions;  // copies of what was pooled

  explicit fakePool(std::size_t count) {
    mempool::Config config = mempool::DefaultConfig(domain::dagconfig::DevnetParams());
    config.AcceptNonStandard = false;
    pool = mempool::New(config, domain::consensusreference::ConsensusReference(&slot),
                        std::make_shared<util::mstime::ManualClock>(0), [] { return 0; });
    for (std::size_t i = 0; i < count; ++i) {
      externalapi::ScriptPublicKey script{std::vector<std::uint8_t>(34, 0), 0};
      script.Script[0] = 0x20;
      script.Script[33] = 0xac;
      for (std::size_t b = 0; b < 4; ++b)
        script.Script[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));
      DomainTransaction funding;
      funding.Payload = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i >> 16)};
      const DomainOutpoint coin{consensushashing::TransactionID(funding), 0};
      consensus->AddUTXO(coin,
                         domain::consensus::utils::utxo::NewUTXOEntry(1'000'000, script, false, 1));
      auto tx = std::make_shared<DomainTransaction>();
      externalapi::DomainTransactionInput in;
      in.PreviousOutpoint = coin;
      tx->Inputs.push_back(in);
      tx->Outputs.push_back({1'000'000 - 2000 - i % 1000, script});
      tx->Mass = 1000;
      transactions.push_back(std::make_shared<DomainTransaction>(tx->Clone()));
      if (!pool->ValidateAndInsertTransaction(tx, false, true).has_value()) std::abort();
    }
  }
};

constexpr std::size_t kPoolSize = 10'000;
constexpr std::size_t kBlockSize = 500;

std::vector<TxPtr> blockOf(const fakePool& f) {
  std::vector<TxPtr> block{std::make_shared<DomainTransaction>()};  // the coinbase
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    block.push_back(std::make_shared<DomainTransaction>(f.transactions[i * 20]->Clone()));
  }
  return block;
}

void BM_HandleNewBlockTransactions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<fakePool>(kPoolSize);
    auto block = blockOf(*f);
    state.ResumeTiming();
    if (!f->pool->HandleNewBlockTransactions(block).has_value()) state.SkipWithError("failed");
    state.PauseTiming();
    if (f->pool->TransactionCount(true, false) != kPoolSize - kBlockSize) {
      state.SkipWithError("block transactions left in the pool");
    }
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlockSize));
}
BENCHMARK(BM_HandleNewBlockTransactions)->Unit(benchmark::kMillisecond)->Iterations(5);

// The least the job needs: per block transaction, its ID hashed, erased from
// a map of the pool, and its input looked up and erased in a map of spent
// outpoints.
void BM_HandleNewBlockPlainMapsBaseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<fakePool>(kPoolSize);
    auto block = blockOf(*f);
    std::unordered_map<DomainTransactionID, TxPtr> byID;
    std::unordered_map<DomainOutpoint, TxPtr> byOutpoint;
    for (const auto& tx : f->transactions) {
      byID.emplace(consensushashing::TransactionID(*tx), tx);
      byOutpoint.emplace(tx->Inputs[0].PreviousOutpoint, tx);
    }
    state.ResumeTiming();
    for (std::size_t i = 1; i < block.size(); ++i) {
      byID.erase(consensushashing::TransactionID(*block[i]));
      for (const auto& input : block[i]->Inputs) byOutpoint.erase(input.PreviousOutpoint);
    }
    benchmark::DoNotOptimize(byID.size());
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlockSize));
}
BENCHMARK(BM_HandleNewBlockPlainMapsBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr std::size_t kCandidates = 100'000;

fakePool& sharedCandidatePool() {
  static fakePool f(kCandidates);
  return f;
}

void BM_BlockCandidateTransactions(benchmark::State& state) {
  fakePool& f = sharedCandidatePool();
  for (auto _ : state) {
    auto candidates = f.pool->BlockCandidateTransactions();
    if (candidates.size() != kCandidates) state.SkipWithError("candidates missing");
    benchmark::DoNotOptimize(candidates.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandidates));
}
BENCHMARK(BM_BlockCandidateTransactions)->Unit(benchmark::kMillisecond);

void BM_DeepCopiesOfTheCandidatesBaseline(benchmark::State& state) {
  fakePool& f = sharedCandidatePool();
  for (auto _ : state) {
    std::vector<TxPtr> copies;
    copies.reserve(f.transactions.size());
    for (const auto& tx : f.transactions)
      copies.push_back(std::make_shared<DomainTransaction>(tx->Clone()));
    benchmark::DoNotOptimize(copies.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandidates));
}
BENCHMARK(BM_DeepCopiesOfTheCandidatesBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
