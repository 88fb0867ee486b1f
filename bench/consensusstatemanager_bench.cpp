// The UTXO part of validating a block body: every input of a block of 100
// two-input, two-output pay-to-public-key Schnorr transactions populated from
// the virtual UTXO set on disk and validated in context by the transaction
// validator, signatures included (signature caches off). Beside it, the raw
// parse-and-verify of the same 200 signatures, which bounds what any
// verifier must spend.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace txs = domain::consensus::utils::txscript;
namespace ch = domain::consensus::utils::consensushashing;
namespace tv = domain::consensus::processes::transactionvalidator;
namespace csm = domain::consensus::processes::consensusstatemanager;
namespace tf = domain::consensus::processes::testfixtures;
namespace utxo = domain::consensus::utils::utxo;

// Each transaction has two inputs, so the block carries 200 signatures. Both benchmarks report
// items in transactions, not signatures, which keeps their rates directly comparable.
constexpr std::size_t kTransactions = 100;
constexpr std::uint64_t kPovDAAScore = 1000;

// Aborts the whole process instead of marking one benchmark as skipped, since both benchmarks
// share the fixture and neither figure would mean anything without it.
void mustSucceed(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

// One context, made on the first call and kept for the life of the process. Signing in the fixture
// and verifying in the baseline both go through it.
secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

struct signedBlock {
  // Inputs without UTXO entries, as a block arrives.
  ext::DomainBlock block;
  // The entries the transactions spend, for the virtual UTXO set.
  utxo::UTXOMap spent;
  // The x-only keys in serialized form: key i locks input i of every spending transaction.
  std::array<std::array<std::uint8_t, 32>, 2> pubKeys;
  // Flat and parallel to sigHashes, two entries per transaction in input order. Entry k belongs to
  // spending transaction k / 2, input k % 2, key k % 2: entry 5 is input 1 of transaction 2, which
  // sits at index 3 of the block because the coinbase comes first.
  std::vector<std::array<std::uint8_t, 64>> sigs;
  std::vector<ext::DomainHash> sigHashes;
};

// Built on the first call and constant afterwards, so both benchmarks work on the same signatures.
// Code that needs to change the block has to clone it.
const signedBlock& fixture() {
  static const signedBlock f = [] {
    signedBlock s{};
    std::array<secp256k1_keypair, 2> keys;
    std::array<ext::ScriptPublicKey, 2> spks;
    for (std::size_t i = 0; i < 2; ++i) {
      // A fixed byte repeated, different for the two keys, so every run signs with the same pair.
      const std::vector<std::uint8_t> secret(32, static_cast<std::uint8_t>(0x51 + i));
      mustSucceed(secp256k1_keypair_create(ctx(), &keys[i], secret.data()) == 1, "keypair");
      secp256k1_xonly_pubkey xonly;
      mustSucceed(secp256k1_keypair_xonly_pub(ctx(), &xonly, nullptr, &keys[i]) == 1, "xonly");
      secp256k1_xonly_pubkey_serialize(ctx(), s.pubKeys[i].data(), &xonly);
      // A push of the 32-byte key and then the signature check, 34 bytes in all.
      spks[i] = {
          txs::NewScriptBuilder().AddData(s.pubKeys[i]).AddOp(txs::OpCheckSig).Script().value(), 0};
    }
    // An empty transaction takes the coinbase's place at index 0. It has no inputs and so adds
    // nothing to the spent entries.
    auto coinbase = std::make_shared<ext::DomainTransaction>();
    s.block.Transactions.push_back(coinbase);
    for (std::size_t t = 0; t < kTransactions; ++t) {
      auto tx = std::make_shared<ext::DomainTransaction>();
      for (std::size_t i = 0; i < 2; ++i) {
        ext::DomainTransactionInput in;
        // The transaction number in the first two bytes, low byte first, and the input index keep
        // all 200 outpoints distinct: t = 99 gives 0x63, 0x00, 0x42. Equal outpoints would
        // overwrite each other in the spent map.
        ext::HashArray id{};
        id[0] = static_cast<std::uint8_t>(t);
        id[1] = static_cast<std::uint8_t>(t >> 8);
        id[2] = 0x42;
        in.PreviousOutpoint = {ext::DomainTransactionID(id), static_cast<std::uint32_t>(i)};
        // Matches the single signature check in the locking script.
        in.SigOpCount = 1;
        in.Sequence = tv::MaxTxInSequenceNum;
        in.UTXOEntry = utxo::NewUTXOEntry(60'000'000, spks[i], false, 10);
        s.spent[in.PreviousOutpoint] = in.UTXOEntry;
        tx->Inputs.push_back(in);
      }
      // The inputs bring 2 x 60,000,000 and the outputs take 70,000,000 + 49,990,000, which leaves
      // a fee of 10,000. Outputs above the inputs' total would make the transaction invalid. The
      // scripts are 34 bytes of filler, as long as a real one, and are not run here.
      tx->Outputs.push_back({70'000'000, {std::vector<std::uint8_t>(34, 0x20), 0}});
      tx->Outputs.push_back({49'990'000, {std::vector<std::uint8_t>(34, 0x21), 0}});
      // Shared by the two inputs of one transaction and made anew for the next, whose inputs and
      // outputs differ. The outputs are added before this point because SigHashAll covers them.
      ch::SighashReusedValues reused;
      for (std::size_t i = 0; i < 2; ++i) {
        auto sigHash =
            ch::CalculateSignatureHashSchnorr(*tx, static_cast<int>(i), ch::SigHashAll, reused)
                .value();
        std::array<std::uint8_t, 64> sig;
        // With no auxiliary randomness passed, the signature depends only on the key and the hash,
        // so it is the same in every run.
        mustSucceed(secp256k1_schnorrsig_sign32(ctx(), sig.data(), sigHash.Bytes().data(), &keys[i],
                                                nullptr) == 1,
                    "sign");
        // The script pushes 65 bytes, the signature and its hash type, while sigs keeps the bare
        // 64 that the library's verify call takes.
        std::vector<std::uint8_t> full(sig.begin(), sig.end());
        full.push_back(ch::SigHashAll);
        tx->Inputs[i].SignatureScript = txs::NewScriptBuilder().AddData(full).Script().value();
        s.sigs.push_back(sig);
        s.sigHashes.push_back(sigHash);
      }
      // The entries stay on the inputs until both are signed, then come off so that the measured
      // call has to look them up.
      for (auto& in : tx->Inputs) in.UTXOEntry.reset();
      s.block.Transactions.push_back(tx);
    }
    return s;
  }();
  return f;
}

// A fresh database in a temporary folder holding the spent outputs in the
// virtual UTXO set and the block's DAA score.
void BM_ValidateBlockTransactionsAgainstPastUTXO(benchmark::State& state) {
  const auto& f = fixture();
  tf::TestConsensusOptions options;
  options.backing = tf::Backing::kTempFolder;
  tf::TestConsensus tc(options);
  const ext::DomainHash pov(ext::HashArray{0x77});
  {
    // Committed and dropped before the timing starts, so the measured calls, each with an empty
    // area of its own, read the entries from the database and not from staged changes.
    model::StagingArea area;
    tc.daaBlocksStore->StageDAAScore(area, pov, kPovDAAScore);
    // Adds the 200 spent outputs and removes nothing.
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
  csm::Dependencies d;
  d.databaseContext = tc.Database().SharedManager();
  d.ghostdagManager = tc.ghostdagManager;
  d.dagTopologyManager = tc.dagTopologyManager;
  d.dagTraversalManager = std::make_shared<csm::testfakes::unusedTraversal>();
  d.pastMedianTimeManager = std::make_shared<csm::testfakes::emptyPastMedianTime>();
  // Every iteration checks the same 200 signatures, so a cache that kept them would answer from
  // the second iteration on and the figure would show lookups instead of verification.
  d.transactionValidator =
      tv::New(config, tc.Database().SharedManager(), tc.daaBlocksStore, txs::NewSigCache(0),
              txs::NewSigCacheECDSA(0), util::txmass::NewCalculator(1, 10, 1000));
  d.coinbaseManager = std::make_shared<csm::testfakes::fakeCoinbaseManager>();
  d.mergeDepthManager = std::make_shared<csm::testfakes::emptyMergeDepth>();
  d.finalityManager = std::make_shared<csm::testfakes::fakeFinalityManager>();
  d.difficultyManager = std::make_shared<csm::testfakes::emptyDifficulty>();
  // Has to come before d is moved into the manager.
  csm::testfakes::useStoresOf(d, tc);
  csm::consensusStateManager manager(std::move(d));
  // An empty diff leaves the virtual UTXO set as committed, so the inputs resolve from it alone.
  const auto pastUTXODiff = utxo::NewUTXODiff();

  for (auto _ : state) {
    state.PauseTiming();
    // The call populates the inputs of the block it is given, so each iteration starts from a
    // clone whose inputs have no entries. The cloning is kept off the clock.
    ext::DomainBlock block = f.block.Clone();
    state.ResumeTiming();
    model::StagingArea area;
    auto r = manager.validateBlockTransactionsAgainstPastUTXO(area, block, pov, pastUTXODiff);
    if (!r.has_value()) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTransactions));
}

// The baseline: the block's 200 signatures parsed and verified from their
// bytes.
void BM_RawSchnorrParseAndVerify200(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    int ok = 1;
    for (std::size_t k = 0; k < f.sigs.size(); ++k) {
      secp256k1_xonly_pubkey key;
      // The key is parsed again for each signature although there are only two, so parsing is paid
      // 200 times. One failure turns ok to 0 and it stays 0 for the rest of the iteration.
      ok &= secp256k1_xonly_pubkey_parse(ctx(), &key, f.pubKeys[k % 2].data()) &&
            secp256k1_schnorrsig_verify(ctx(), f.sigs[k].data(), f.sigHashes[k].Bytes().data(), 32,
                                        &key);
    }
    if (!ok) state.SkipWithError("signature failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTransactions));
}

BENCHMARK(BM_ValidateBlockTransactionsAgainstPastUTXO)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSchnorrParseAndVerify200)->Unit(benchmark::kMillisecond);

}  // namespace
