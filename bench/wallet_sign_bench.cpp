// Signing a 100-input transaction with the wallet, per input, beside the
// library's raw Schnorr signing of the same 100 signature hashes with the
// same keys, in turns. The wallet's side also reads and writes the
// partially signed bytes, derives each input's key from the account key
// (the account key itself once per call) and computes the signature hashes.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/bip39.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace {

namespace lib = cmd::qelwallet::libqelwallet;
namespace ext = domain::consensus::model::externalapi;
namespace ch = domain::consensus::utils::consensushashing;

// Also the divisor of both timings. The inputs' transaction ids differ only in their first byte,
// so up to 256 inputs stay distinct.
constexpr size_t kInputs = 100;

// Unwraps a fixture result by moving, so move-only values work too; an error prints the step's
// name and aborts.
template <typename T>
T mustHave(util::errors::Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "benchmark fixture: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Built once by signFixture and only read afterwards. The raw side signs sigHashes[i] with
// keyPairs[i], so the two vectors must keep the same length.
struct fixture {
  std::string mnemonic;
  std::vector<std::uint8_t> unsignedTx;
  // The same keys and hashes for the raw side.
  std::vector<secp256k1_keypair> keyPairs;
  std::vector<ext::DomainHash> sigHashes;
};

// The static local runs its builder on the first call only, so key derivation and transaction
// building stay outside both timed parts, and repeated runs share the same data.
const fixture& signFixture() {
  static const fixture f = [] {
    const auto& params = domain::dagconfig::SimnetParams();
    fixture x;
    x.mnemonic = mustHave(lib::NewMnemonic(std::vector<std::uint8_t>(32, 0x5a)), "mnemonic");
    std::vector<std::string> keys = {
        mustHave(lib::MasterPublicKeyFromMnemonic(params, x.mnemonic, false), "account")};
    const auto account = mustHave(lib::extendedKeyFromMnemonic(params, x.mnemonic, false), "key");
    std::vector<lib::UTXO> utxos;
    for (size_t i = 0; i < kInputs; ++i) {
      const std::string path = "m/0/" + std::to_string(i);
      auto address = mustHave(lib::Address(params, keys, 1, path, false), "address");
      auto spk =
          mustHave(domain::consensus::utils::txscript::PayToAddrScript(address.get()), "spk");
      // Every outpoint uses index 0, so the id must tell the inputs apart: i = 99 gives a first
      // byte of 0x63.
      ext::HashArray id{};
      id[0] = static_cast<std::uint8_t>(i);
      // The amounts run from 1000 to 1099, 104950 in total, which covers the 5000 paid below.
      utxos.push_back({{ext::DomainTransactionID(id), 0},
                       domain::consensus::utils::utxo::NewUTXOEntry(1000 + i, spk, false, 1),
                       path});
      // Uses the same mnemonic and path as the address above, so the raw side signs with the keys
      // of the wallet's own inputs.
      const auto derived = mustHave(account.DeriveFromPath(path), "derive");
      secp256k1_keypair kp;
      static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
      if (secp256k1_keypair_create(ctx, &kp, derived.PrivateKey()->data()) != 1) std::abort();
      x.keyPairs.push_back(kp);
    }
    auto to = mustHave(lib::Address(params, keys, 1, "m/1/0", false), "change");
    x.unsignedTx = mustHave(lib::CreateUnsignedTransaction(keys, 1, {{to, 5000}}, utxos), "tx");

    // The hashes the wallet signs: every spent entry and count in place.
    auto tx =
        mustHave(lib::serialization::DeserializePartiallySignedTransaction(x.unsignedTx), "read");
    // All entries and counts are set before any hashing, because the next loop shares `reused`
    // between its calls: a value kept from the first input must already cover the finished
    // transaction.
    for (size_t i = 0; i < kInputs; ++i) {
      const auto& prev = tx.PartiallySignedInputs[i].PrevOutput;
      tx.Tx.Inputs[i].UTXOEntry =
          domain::consensus::utils::utxo::NewUTXOEntry(prev.Value, prev.ScriptPublicKey, false, 0);
      tx.Tx.Inputs[i].SigOpCount = 1;
    }
    ch::SighashReusedValues reused;
    for (size_t i = 0; i < kInputs; ++i) {
      x.sigHashes.push_back(mustHave(
          ch::CalculateSignatureHashSchnorr(tx.Tx, static_cast<int>(i), ch::SigHashAll, reused),
          "sighash"));
    }
    return x;
  }();
  return f;
}

void BM_WalletSignPerInputInTurns(benchmark::State& state) {
  const auto& f = signFixture();
  const auto& params = domain::dagconfig::SimnetParams();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Fixed auxiliary bytes make the raw signatures the same in each turn.
  std::array<std::uint8_t, 32> aux{};
  aux.fill(7);
  std::vector<std::uint8_t> sink(64);
  benchutil::RunInTurns(
      state,
      [&] {
        // Declared outside the timed lambda, so the signed bytes outlive the measurement and are
        // freed after it.
        std::vector<std::uint8_t> out;
        const double s = benchutil::SecondsOf(
            [&] { out = mustHave(lib::Sign(params, {f.mnemonic}, f.unsignedTx, false), "sign"); });
        benchmark::DoNotOptimize(out.data());
        // One call signs the whole transaction, so a call of 2 ms counts as 20 microseconds per
        // input.
        return s / kInputs;
      },
      [&] {
        const double s = benchutil::SecondsOf([&] {
          for (size_t i = 0; i < kInputs; ++i) {
            if (secp256k1_schnorrsig_sign32(ctx, sink.data(), f.sigHashes[i].Bytes().data(),
                                            &f.keyPairs[i], aux.data()) != 1) {
              std::abort();
            }
            benchmark::DoNotOptimize(sink.data());
          }
        });
        return s / kInputs;
      },
      benchmark::kMicrosecond);
  secp256k1_context_destroy(ctx);
}
// With manual time the library reports durations handed to it instead of its own clock, which
// would lump both sides together. The fixed count of 30 keeps it from choosing a number of
// iterations itself.
BENCHMARK(BM_WalletSignPerInputInTurns)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace
