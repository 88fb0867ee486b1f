// The five block validation steps, in the block processor's order, on the
// main network's parameters: one header-only block and one block of a
// coinbase and 100 transactions, over a fresh in-memory consensus per
// measurement (real stores, reachability, topology, GHOSTDAG and
// transaction validator; small stand-ins for difficulty, past median time,
// coinbase, merge depth and the parent and pruning point managers). Beside
// each, the raw work any validator of the same bytes must do: the header
// hash, the proof of work, and for the body the merkle root and the
// transaction IDs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "domain/consensus/processes/blockvalidator/blockvalidator_test_fixture.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/txscript/sigcache.h"
#include "domain/dagconfig/params.h"

namespace {

namespace bv = domain::consensus::processes::blockvalidator;
namespace bvt = domain::consensus::processes::blockvalidator::testing;
namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace ch = domain::consensus::utils::consensushashing;
namespace tv = domain::consensus::processes::transactionvalidator;
namespace txs = domain::consensus::utils::txscript;

constexpr int kTransactions = 100;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

struct setup {
  std::unique_ptr<bvt::ValidatorFixture> fixture;
  std::unique_ptr<model::BlockValidator> validator;
  std::shared_ptr<ext::DomainBlock> block;
};

setup makeSetup(int transactions) {
  const auto& params = domain::dagconfig::MainnetParams();
  setup s;
  s.fixture = std::make_unique<bvt::ValidatorFixture>(params.MaxBlockLevel);
  auto& fx = *s.fixture;
  auto d = fx.MakeDependencies();
  d.powMax = params.PowMax;
  d.skipPoW = params.SkipProofOfWork;
  d.enableNonNativeSubnetworks = params.EnableNonNativeSubnetworks;
  d.maxBlockMass = params.MaxBlockMass;
  d.mergeSetSizeLimit = params.MergeSetSizeLimit;
  d.maxBlockParents = params.MaxBlockParents;
  d.timestampDeviationTolerance = params.TimestampDeviationTolerance;
  d.targetTimePerBlock = params.TargetTimePerBlock;
  tv::Config config;
  config.BlockCoinbaseMaturity = params.BlockCoinbaseMaturity;
  config.EnableNonNativeSubnetworks = params.EnableNonNativeSubnetworks;
  config.MaxCoinbasePayloadLength = params.MaxCoinbasePayloadLength;
  config.GHOSTDAGK = params.K;
  config.CoinbasePayloadScriptPublicKeyMaxLength = params.CoinbasePayloadScriptPublicKeyMaxLength;
  d.transactionValidator =
      tv::New(config, d.databaseContext, fx.TC().daaBlocksStore, txs::NewSigCache(10'000),
              txs::NewSigCacheECDSA(10'000),
              util::txmass::NewCalculator(params.MassPerTxByte, params.MassPerScriptPubKeyByte,
                                          params.MassPerSigOp));
  s.validator = bv::New(std::move(d));

  bvt::BlockSpec spec{.parents = {fx.Hash("b"), fx.Hash("c")}};
  if (transactions == 0) {
    spec.transactions = std::vector<std::shared_ptr<ext::DomainTransaction>>{};
  } else {
    std::vector<std::shared_ptr<ext::DomainTransaction>> list{bvt::Coinbase(5)};
    for (int i = 0; i < transactions; ++i) {
      model::externalapi::HashArray bytes{};
      bytes[0] = 0x50;
      bytes[1] = static_cast<std::uint8_t>(i);
      list.push_back(bvt::Spend(model::DomainHash(bytes)));
    }
    spec.transactions = std::move(list);
  }
  s.block = fx.Build(spec);
  return s;
}

void runFiveSteps(benchmark::State& state, int transactions) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = makeSetup(transactions);
    auto area = model::NewStagingArea();
    const auto hash = s.fixture->Stage(*area, *s.block);
    state.ResumeTiming();
    auto result = bvt::ValidatorFixture::RunAll(*s.validator, *area, hash, transactions > 0);
    state.PauseTiming();
    mustSucceed(result.has_value(), "the five steps");
    s = {};
    state.ResumeTiming();
  }
}

void runRaw(benchmark::State& state, int transactions) {
  auto s = makeSetup(transactions);
  for (auto _ : state) {
    // A fresh copy per round: the transaction IDs are cached on the objects.
    state.PauseTiming();
    auto copy = s.block->Clone();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ch::HeaderHash(*copy.Header));
    auto mutableHeader = copy.Header->ToMutable();
    benchmark::DoNotOptimize(
        domain::consensus::utils::pow::NewState(*mutableHeader).CheckProofOfWork());
    if (transactions > 0) {
      benchmark::DoNotOptimize(
          domain::consensus::utils::merkle::CalculateHashMerkleRoot(copy.Transactions));
      benchmark::DoNotOptimize(ch::TransactionIDs(copy.Transactions));
    }
  }
}

void BM_ValidateHeaderOnlyBlockFiveSteps(benchmark::State& state) { runFiveSteps(state, 0); }
void BM_RawHeaderHashAndPoW(benchmark::State& state) { runRaw(state, 0); }
void BM_ValidateBlockOf100TransactionsFiveSteps(benchmark::State& state) {
  runFiveSteps(state, kTransactions);
}
void BM_RawHashPoWMerkleAndIDsOf100Transactions(benchmark::State& state) {
  runRaw(state, kTransactions);
}

}  // namespace

BENCHMARK(BM_ValidateHeaderOnlyBlockFiveSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawHeaderHashAndPoW)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateBlockOf100TransactionsFiveSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawHashPoWMerkleAndIDsOf100Transactions)->Unit(benchmark::kMicrosecond);
