// End-to-end insertion into a fresh consensus instance on the main
// network's parameters (proof of work skipped, as the harness builds its
// blocks without mining): 1,000 header-only blocks, beside the raw hashing of
// the same 1,000 headers; and 1,000 blocks of 50 signed one-input
// transactions each, beside the raw parse-and-verify by the library of the
// same 50,000 Schnorr signatures: what the signature checks alone cost of
// each block.
//
// The blocks are built once, outside the measurements; each measurement
// inserts them into a new in-memory database, so nothing is left behind.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/consensushashing/sighash.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace th = domain::consensus::testharness;
namespace ch = domain::consensus::utils::consensushashing;
using domain::consensus::DomainBlock;
using domain::consensus::DomainTransaction;

constexpr std::size_t kBlocks = 1000;
constexpr std::size_t kTransactionsPerBlock = 50;

secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

th::HarnessOptions mainnetOptions() {
  th::HarnessOptions options;
  options.params = domain::dagconfig::MainnetParams();
  options.params.SkipProofOfWork = true;
  options.withEvents = false;
  return options;
}

template <typename T>
T must(domain::consensus::Result<T> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().Message());
  return std::move(result).value();
}

void must(domain::consensus::Result<void> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().Message());
}

struct signatureCheck {
  std::array<std::uint8_t, 32> pubKey;
  std::array<std::uint8_t, 64> signature;
  ext::DomainHash sigHash;
};

struct builtChains {
  std::int64_t endTime = 0;
  std::vector<DomainBlock> headers;  // bodies stripped
  // Matures a coinbase and fans it out into the first transactions' inputs.
  std::vector<DomainBlock> prefix;
  std::vector<DomainBlock> full;
  std::vector<signatureCheck> checks;
};

const builtChains& chains() {
  static const builtChains built = [] {
    builtChains b;
    th::Harness h(mainnetOptions());
    const auto maturity = h.Params().BlockCoinbaseMaturity;
    for (std::uint64_t i = 0; i < maturity + 3; ++i) b.prefix.push_back(must(h.MineAndInsert()));
    auto pool = must(h.Spendable());
    if (pool.empty()) throw std::runtime_error("no coinbase matured");
    b.prefix.push_back(must(h.MineAndInsert({std::make_shared<DomainTransaction>(
        h.Spend({pool.front()}, kTransactionsPerBlock, 10'000))})));
    const auto& script = h.WalletScript().Script;
    for (std::size_t n = 0; n < kBlocks; ++n) {
      std::vector<ext::OutpointAndUTXOEntryPair> inputs;
      for (auto& pair : must(h.Spendable())) {
        if (!pair.UTXOEntry->IsCoinbase()) inputs.push_back(pair);
      }
      if (inputs.size() < kTransactionsPerBlock) throw std::runtime_error("wallet ran dry");
      std::vector<std::shared_ptr<DomainTransaction>> txs;
      for (std::size_t t = 0; t < kTransactionsPerBlock; ++t) {
        auto tx = std::make_shared<DomainTransaction>(h.Spend({inputs[t]}, 1, 1'000));
        DomainTransaction withEntry = *tx;
        withEntry.Inputs[0].UTXOEntry = inputs[t].UTXOEntry;
        ch::SighashReusedValues reused;
        signatureCheck check;
        check.sigHash =
            must(ch::CalculateSignatureHashSchnorr(withEntry, 0, ch::SigHashAll, reused));
        // The script pushes the 32-byte key; the signature script pushes
        // the 64-byte signature and its hash type.
        std::copy(script.begin() + 1, script.begin() + 33, check.pubKey.begin());
        const auto& sigScript = tx->Inputs[0].SignatureScript;
        std::copy(sigScript.begin() + 1, sigScript.begin() + 65, check.signature.begin());
        b.checks.push_back(check);
        txs.push_back(std::move(tx));
      }
      b.full.push_back(must(h.MineAndInsert(txs)));
    }
    for (std::size_t n = 0; n < kBlocks; ++n) {
      DomainBlock header;
      header.Header = b.full[n].Header;
      b.headers.push_back(header);
    }
    b.endTime = h.Clock().Now().UnixMilliseconds();
    return b;
  }();
  return built;
}

void BM_ConsensusInsertHeaders(benchmark::State& state) {
  const auto& b = chains();
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<th::Harness>(mainnetOptions());
    h->Clock().Set(b.endTime);
    // The headers of the prefix first: the measured headers build on them.
    for (const auto& block : b.prefix) {
      auto header = std::make_shared<DomainBlock>();
      header->Header = block.Header;
      must(h->Consensus().ValidateAndInsertBlock(header, false));
    }
    state.ResumeTiming();
    for (const auto& header : b.headers) {
      must(h->Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(header), false));
    }
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ConsensusInsertBlocksOf50Transactions(benchmark::State& state) {
  const auto& b = chains();
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<th::Harness>(mainnetOptions());
    h->Clock().Set(b.endTime);
    for (const auto& block : b.prefix) must(h->Insert(th::AsReceived(block)));
    std::vector<DomainBlock> received;
    for (const auto& block : b.full) received.push_back(th::AsReceived(block));
    state.ResumeTiming();
    for (const auto& block : received) must(h->Insert(block));
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(kBlocks * kTransactionsPerBlock),
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// The headers' baseline: hashing each of the same headers once.
void BM_RawHashOfThe1000Headers(benchmark::State& state) {
  const auto& b = chains();
  for (auto _ : state) {
    for (const auto& header : b.headers) benchmark::DoNotOptimize(ch::HeaderHash(*header.Header));
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(b.headers.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The transactions' baseline: the library alone verifying the same
// signatures.
void BM_RawSchnorrVerifyOfThe50000Signatures(benchmark::State& state) {
  const auto& b = chains();
  for (auto _ : state) {
    int ok = 1;
    for (const auto& c : b.checks) {
      secp256k1_xonly_pubkey key;
      ok &= secp256k1_xonly_pubkey_parse(ctx(), &key, c.pubKey.data()) &&
            secp256k1_schnorrsig_verify(ctx(), c.signature.data(), c.sigHash.Bytes().data(), 32,
                                        &key);
    }
    if (ok == 0) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(b.checks.size()),
                                              benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ConsensusInsertHeaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHashOfThe1000Headers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsensusInsertBlocksOf50Transactions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSchnorrVerifyOfThe50000Signatures)->Unit(benchmark::kMillisecond);

}  // namespace
