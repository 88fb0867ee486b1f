// Transaction-heavy blocks checked against their past UTXO set (population
// from the virtual UTXO set on disk, every check in context, signatures
// verified with the caches off) with the script-check pool at one thread
// and at one per core. Each runs in turns beside the raw parse-and-verify of
// the same signatures from their bytes, on one thread and spread over the
// same number of threads, which bounds what any verifier must spend. Shapes:
// 200 inputs in 50 transactions and 250 inputs in 25.
//
// The raw all-threads side hands equal slices of the signatures to a worker
// pool of the same size: the threads are started once, outside the timed
// part, as the node's pool is.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/in_turns.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"
#include "util/sync/worker_pool.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace txs = domain::consensus::utils::txscript;
namespace ch = domain::consensus::utils::consensushashing;
namespace tv = domain::consensus::processes::transactionvalidator;
namespace csm = domain::consensus::processes::consensusstatemanager;
namespace tf = domain::consensus::processes::testfixtures;
namespace utxo = domain::consensus::utils::utxo;

constexpr std::uint64_t kPovDAAScore = 1000;

void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

struct signedBlock {
  ext::DomainBlock block;  // inputs without entries, as a block arrives
  utxo::UTXOMap spent;
  std::vector<std::array<std::uint8_t, 32>> pubKeys;  // per signature
  std::vector<std::array<std::uint8_t, 64>> sigs;
  std::vector<ext::DomainHash> sigHashes;
};

// `transactions` transactions of `inputs` pay-to-public-key Schnorr inputs
// each, every input its own key.
signedBlock makeBlock(std::size_t transactions, std::size_t inputs) {
  signedBlock s{};
  s.block.Transactions.push_back(std::make_shared<ext::DomainTransaction>());
  for (std::size_t t = 0; t < transactions; ++t) {
    auto tx = std::make_shared<ext::DomainTransaction>();
    std::vector<secp256k1_keypair> keys(inputs);
    for (std::size_t i = 0; i < inputs; ++i) {
      std::vector<std::uint8_t> secret(32, 0x11);
      secret[0] = static_cast<std::uint8_t>(t + 1);
      secret[1] = static_cast<std::uint8_t>(i + 1);
      mustSucceed(secp256k1_keypair_create(ctx(), &keys[i], secret.data()) == 1, "keypair");
      secp256k1_xonly_pubkey xonly;
      mustSucceed(secp256k1_keypair_xonly_pub(ctx(), &xonly, nullptr, &keys[i]) == 1, "xonly");
      std::array<std::uint8_t, 32> pub{};
      secp256k1_xonly_pubkey_serialize(ctx(), pub.data(), &xonly);
      s.pubKeys.push_back(pub);
      const ext::ScriptPublicKey spk{
          txs::NewScriptBuilder().AddData(pub).AddOp(txs::OpCheckSig).Script().value(), 0};
      ext::DomainTransactionInput in;
      ext::HashArray id{};
      id[0] = static_cast<std::uint8_t>(t);
      id[1] = static_cast<std::uint8_t>(t >> 8);
      id[2] = 0x43;
      in.PreviousOutpoint = {ext::DomainTransactionID(id), static_cast<std::uint32_t>(i)};
      in.SigOpCount = 1;
      in.Sequence = tv::MaxTxInSequenceNum;
      in.UTXOEntry = utxo::NewUTXOEntry(60'000'000, spk, false, 10);
      s.spent[in.PreviousOutpoint] = in.UTXOEntry;
      tx->Inputs.push_back(in);
    }
    tx->Outputs.push_back({60'000'000 * inputs - 10'000, {std::vector<std::uint8_t>(34, 0x20), 0}});
    ch::SighashReusedValues reused;
    for (std::size_t i = 0; i < inputs; ++i) {
      auto sigHash =
          ch::CalculateSignatureHashSchnorr(*tx, static_cast<int>(i), ch::SigHashAll, reused)
              .value();
      std::array<std::uint8_t, 64> sig{};
      mustSucceed(secp256k1_schnorrsig_sign32(ctx(), sig.data(), sigHash.Bytes().data(), &keys[i],
                                              nullptr) == 1,
                  "sign");
      std::vector<std::uint8_t> full(sig.begin(), sig.end());
      full.push_back(ch::SigHashAll);
      tx->Inputs[i].SignatureScript = txs::NewScriptBuilder().AddData(full).Script().value();
      s.sigs.push_back(sig);
      s.sigHashes.push_back(sigHash);
    }
    for (auto& in : tx->Inputs) in.UTXOEntry.reset();
    s.block.Transactions.push_back(tx);
  }
  return s;
}

// Raw parse and verify of signatures [from, to).
bool rawVerify(const signedBlock& f, std::size_t from, std::size_t to) {
  int ok = 1;
  for (std::size_t k = from; k < to; ++k) {
    secp256k1_xonly_pubkey key;
    ok &= secp256k1_xonly_pubkey_parse(ctx(), &key, f.pubKeys[k].data()) &&
          secp256k1_schnorrsig_verify(ctx(), f.sigs[k].data(), f.sigHashes[k].Bytes().data(), 32,
                                      &key);
  }
  return ok == 1;
}

// state.range(0) transactions of state.range(1) inputs; state.range(2) the
// pool size (0: one per core).
void BM_BlockScriptsAgainstRawVerify(benchmark::State& state) {
  const auto f =
      makeBlock(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto threads = static_cast<std::size_t>(state.range(2));
  tf::TestConsensusOptions options;
  options.backing = tf::Backing::kTempFolder;
  tf::TestConsensus tc(options);
  const ext::DomainHash pov(ext::HashArray{0x78});
  {
    model::StagingArea area;
    tc.daaBlocksStore->StageDAAScore(area, pov, kPovDAAScore);
    auto diff = utxo::NewUTXODiffFromCollections(utxo::NewUTXOCollection(f.spent),
                                                 utxo::NewUTXOCollection());
    mustSucceed(diff.has_value(), "virtual UTXO diff");
    tc.consensusStateStore->StageVirtualUTXODiff(area, *diff);
    mustSucceed(util::staging::CommitAllChanges(tc.DB(), area).has_value(), "commit");
  }
  tv::Config config;
  config.BlockCoinbaseMaturity = 100;
  config.MaxCoinbasePayloadLength = 204;
  config.GHOSTDAGK = 18;
  config.CoinbasePayloadScriptPublicKeyMaxLength = 150;
  auto pool = std::make_shared<util::sync::WorkerPool>(threads);
  auto rawPool = std::make_shared<util::sync::WorkerPool>(pool->Size());
  csm::Dependencies d;
  d.databaseContext = tc.Database().SharedManager();
  d.ghostdagManager = tc.ghostdagManager;
  d.dagTopologyManager = tc.dagTopologyManager;
  d.dagTraversalManager = std::make_shared<csm::testfakes::unusedTraversal>();
  d.pastMedianTimeManager = std::make_shared<csm::testfakes::emptyPastMedianTime>();
  d.transactionValidator =
      tv::New(config, tc.Database().SharedManager(), tc.daaBlocksStore, txs::NewSigCache(0),
              txs::NewSigCacheECDSA(0), util::txmass::NewCalculator(1, 10, 1000), pool);
  d.coinbaseManager = std::make_shared<csm::testfakes::fakeCoinbaseManager>();
  d.mergeDepthManager = std::make_shared<csm::testfakes::emptyMergeDepth>();
  d.finalityManager = std::make_shared<csm::testfakes::fakeFinalityManager>();
  d.difficultyManager = std::make_shared<csm::testfakes::emptyDifficulty>();
  csm::testfakes::useStoresOf(d, tc);
  csm::consensusStateManager manager(std::move(d));
  const auto pastUTXODiff = utxo::NewUTXODiff();

  benchutil::RunInTurns(
      state,
      [&] {
        ext::DomainBlock block = f.block.Clone();
        return benchutil::SecondsOf([&] {
          model::StagingArea area;
          auto r = manager.validateBlockTransactionsAgainstPastUTXO(area, block, pov, pastUTXODiff);
          if (!r.has_value()) state.SkipWithError(r.error().Message().c_str());
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          const std::size_t slices = rawPool->Size();
          const std::size_t n = f.sigs.size();
          std::vector<char> ok(slices, 0);
          rawPool->ParallelFor(slices, [&](std::size_t s) {
            ok[s] = rawVerify(f, n * s / slices, n * (s + 1) / slices) ? 1 : 0;
          });
          for (char o : ok) {
            if (o == 0) state.SkipWithError("signature failed");
          }
        });
      },
      benchmark::kMicrosecond);
  state.counters["threads"] = static_cast<double>(pool->Size());
  // The goal is a fraction of the raw rate: raw over project.
  state.counters["of_raw"] =
      state.counters["ratio"] > 0 ? 1.0 / static_cast<double>(state.counters["ratio"]) : 0;
}

BENCHMARK(BM_BlockScriptsAgainstRawVerify)
    ->ArgNames({"txs", "inputs", "pool"})
    ->Args({50, 4, 1})
    ->Args({25, 10, 1})
    ->Args({50, 4, 0})
    ->Args({25, 10, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
