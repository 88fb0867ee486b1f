// In-context validation of a two-input, two-output pay-to-public-key Schnorr
// transaction through the transaction validator, with the signature caches
// cold (every signature verified) and warm (every signature found), next to
// the raw parse-and-verify of the same two signatures by the library. The
// validator's checks plus the engine should cost little more than the two
// raw verifications.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/errors/errors.h"
#include "util/staging/staging.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace model = domain::consensus::model;
namespace txs = domain::consensus::utils::txscript;
namespace ch = domain::consensus::utils::consensushashing;
namespace tv = domain::consensus::processes::transactionvalidator;

// The two validator benchmarks share one timed loop in runValidator, which builds a database, a
// DAA score store and a validator before timing and then validates the same transaction on every
// iteration. That transaction comes from fixture, which signs it once on first use and keeps the
// keys, signatures and hashes, so the raw benchmark verifies the very same signatures. Cold and
// warm runs differ only in cache size and in one untimed validation before the loop. The secp256k1
// context made here is created on the first call, serves both signing and verifying, and lives
// until the process ends.
secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

using tempFolder = util::testutil::TempDir;

// The signed transaction and, for the baseline, the serialised keys,
// signatures and signature hashes it carries.
struct signedTx {
  ext::DomainTransaction tx;
  std::array<std::array<std::uint8_t, 32>, 2> pubKeys;
  // The bare 64 bytes that secp256k1 verifies, without the hash type byte that the signature
  // scripts append.
  std::array<std::array<std::uint8_t, 64>, 2> sigs;
  std::array<ext::DomainHash, 2> sigHashes;
};

const signedTx& fixture() {
  static const signedTx f = [] {
    signedTx s{};
    std::array<secp256k1_keypair, 2> keys;
    for (size_t i = 0; i < 2; ++i) {
      // The fill byte moves with i, so the two inputs get different keys. A private key must be
      // non-zero and below the curve order, and both values are.
      const std::vector<std::uint8_t> secret(32, static_cast<std::uint8_t>(0x31 + i));
      QEL_CHECK(secp256k1_keypair_create(ctx(), &keys[i], secret.data()) == 1, "keypair");
      secp256k1_xonly_pubkey xonly;
      QEL_CHECK(secp256k1_keypair_xonly_pub(ctx(), &xonly, nullptr, &keys[i]) == 1, "xonly");
      secp256k1_xonly_pubkey_serialize(ctx(), s.pubKeys[i].data(), &xonly);
      const ext::ScriptPublicKey spk{
          txs::NewScriptBuilder().AddData(s.pubKeys[i]).AddOp(txs::OpCheckSig).Script().value(), 0};
      ext::DomainTransactionInput in;
      // Both inputs name the same previous transaction but indexes 0 and 1, so they spend two
      // distinct outputs.
      in.PreviousOutpoint = {ext::DomainTransactionID(ext::HashArray{0x42}),
                             static_cast<std::uint32_t>(i)};
      in.SigOpCount = 1;
      in.Sequence = tv::MaxTxInSequenceNum;
      in.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(60'000'000, spk, false, 10);
      s.tx.Inputs.push_back(in);
    }
    // The inputs bring 2 x 60,000,000 = 120,000,000 and the outputs take 70,000,000 + 49,990,000 =
    // 119,990,000, which leaves a fee of 10,000. Keep the outputs at or below the inputs when
    // changing amounts.
    s.tx.Outputs.push_back({70'000'000, {std::vector<std::uint8_t>(34, 0x20), 0}});
    s.tx.Outputs.push_back({49'990'000, {std::vector<std::uint8_t>(34, 0x21), 0}});
    // Hashing starts only once all inputs and outputs are in place, because the hash covers them.
    // Both calls share this object, so nothing hashed may change between them.
    ch::SighashReusedValues reused;
    for (size_t i = 0; i < 2; ++i) {
      // Each input signs its own hash. Signing gets no auxiliary randomness, so the signature
      // bytes are the same on every run.
      s.sigHashes[i] =
          ch::CalculateSignatureHashSchnorr(s.tx, static_cast<int>(i), ch::SigHashAll, reused)
              .value();
      (void)secp256k1_schnorrsig_sign32(ctx(), s.sigs[i].data(), s.sigHashes[i].Bytes().data(),
                                        &keys[i], nullptr);
    }
    // The scripts go in after both signatures exist; this works because the signature hash leaves
    // signature scripts out.
    for (size_t i = 0; i < 2; ++i) {
      std::vector<std::uint8_t> full(s.sigs[i].begin(), s.sigs[i].end());
      full.push_back(ch::SigHashAll);
      s.tx.Inputs[i].SignatureScript = txs::NewScriptBuilder().AddData(full).Script().value();
    }
    return s;
  }();
  return f;
}

// A validator over a fresh database holding the point of view's DAA score;
// cacheEntries 0 disables the signature caches, so every check verifies.
void runValidator(benchmark::State& state, std::size_t cacheEntries, bool warm) {
  // Declared outside the inner block, so the validator, the store and the database are gone before
  // the folder is removed.
  tempFolder dir;
  {
    std::shared_ptr<model::DBManager> db = domain::consensus::database::New(
        std::move(infrastructure::db::database::ldb::NewLevelDB(dir.Path(), 8)).value());
    const auto prefix = domain::consensus::database::MakeBucket(std::vector<std::uint8_t>{0x00});
    std::shared_ptr<model::DAABlocksStore> daaStore =
        domain::consensus::datastructures::daablocksstore::New(*prefix, 10, 10, false);
    const ext::DomainHash pov(ext::HashArray{0x77});
    {
      // The score is only staged until the commit writes it to the database, so the commit has to
      // come before the first validation at pov.
      model::StagingArea area;
      daaStore->StageDAAScore(area, pov, 1000);
      if (!util::staging::CommitAllChanges(*db, area).has_value()) std::abort();
    }
    tv::Config config;
    config.BlockCoinbaseMaturity = 100;
    config.MaxCoinbasePayloadLength = 204;
    config.GHOSTDAGK = 18;
    config.CoinbasePayloadScriptPublicKeyMaxLength = 150;
    auto validator =
        tv::New(config, db, daaStore, txs::NewSigCache(cacheEntries),
                txs::NewSigCacheECDSA(cacheEntries), util::txmass::NewCalculator(1, 10, 1000));
    // A copy, because the shared fixture is const and the call fills in the transaction's fee.
    ext::DomainTransaction tx = fixture().tx;
    model::StagingArea area;
    // The warm run validates once before timing, which puts both signatures in the cache. When
    // warm is false the call is not made at all. An error reported here, before the loop, keeps
    // the timed loop from running.
    if (warm && !validator->ValidateTransactionInContextAndPopulateFee(area, tx, pov).has_value()) {
      state.SkipWithError("validation failed");
    }
    for (auto _ : state) {
      auto r = validator->ValidateTransactionInContextAndPopulateFee(area, tx, pov);
      if (!r.has_value()) state.SkipWithError("validation failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  }
}

void BM_ValidateInContextTwoInputSchnorrColdCache(benchmark::State& state) {
  runValidator(state, 0, false);
}
void BM_ValidateInContextTwoInputSchnorrWarmCache(benchmark::State& state) {
  // The cache has room for far more than the two signatures, so neither is evicted between
  // iterations.
  runValidator(state, 10'000, true);
}

// The baseline: what verifying the transaction's two signatures costs any
// verifier that starts from their bytes.
void BM_RawSchnorrParseAndVerifyTwice(benchmark::State& state) {
  // Fetched before the loop, so that building and signing the transaction is not timed if this
  // benchmark is the first to need it.
  const auto& f = fixture();
  for (auto _ : state) {
    int ok = 1;
    for (size_t i = 0; i < 2; ++i) {
      secp256k1_xonly_pubkey key;
      // The compound assignment evaluates its right side each time, so the second signature is
      // verified even if the first fails, and ok ends as 1 only if both pass.
      ok &= secp256k1_xonly_pubkey_parse(ctx(), &key, f.pubKeys[i].data()) &&
            secp256k1_schnorrsig_verify(ctx(), f.sigs[i].data(), f.sigHashes[i].Bytes().data(), 32,
                                        &key);
    }
    if (!ok) state.SkipWithError("signature failed");
    benchmark::DoNotOptimize(ok);
  }
  // One item is one transaction, not one signature, so the rate compares directly with the
  // validator benchmarks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ValidateInContextTwoInputSchnorrColdCache);
BENCHMARK(BM_ValidateInContextTwoInputSchnorrWarmCache);
BENCHMARK(BM_RawSchnorrParseAndVerifyTwice);

}  // namespace
