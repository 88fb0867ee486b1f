// The sweep of 1000 UTXOs of one Schnorr key: its split by mass and its
// signing, beside the library's raw Schnorr signing of the same 1000
// signature hashes with the same key, in turns. The sweep's side also
// builds every input and its entry, weighs the transaction at each step,
// computes the signature hashes and serializes the signed transactions.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/in_turns.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/sweep.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace ch = domain::consensus::utils::consensushashing;

constexpr size_t kUTXOs = 1000;

// Unwraps a result or ends the process: on an error it prints `what` with the error's message and
// aborts, so callers use the returned value without a check. The result is taken by value so that
// its content can be moved out.
template <typename T>
T mustHave(util::errors::Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "benchmark fixture: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Input shared by both sides. `transactions` is the size of the untimed split and serves to check
// each timed one.
struct fixture {
  std::vector<std::uint8_t> privateKey = std::vector<std::uint8_t>(32, 0x3c);
  std::vector<cmd::qelwallet::libqelwallet::UTXO> utxos;
  std::shared_ptr<const util::Address> destination;
  std::size_t transactions = 0;
  // The hashes the sweep signs, for the raw side.
  std::vector<ext::DomainHash> sigHashes;
};

// Built on the first call and kept until the program ends, so later calls return the same object
// and its cost stays out of the timed parts.
const fixture& sweepFixture() {
  static const fixture f = [] {
    const auto& params = domain::dagconfig::SimnetParams();
    fixture x;
    const auto publicKey =
        mustHave(cmd::qelwallet::libqelwallet::PublicKeyFromPrivateKey(x.privateKey), "key");
    const auto from = mustHave(util::NewAddressPublicKey(publicKey, params.Prefix), "address");
    const auto script =
        mustHave(domain::consensus::utils::txscript::PayToAddrScript(from.get()), "script");
    // The index is spread over two id bytes, low byte first, because one byte would repeat after
    // 256. For i = 999 the id starts with 231, 3 (3 * 256 + 231), the output index is 1 and the
    // amount is 1,000,999.
    for (size_t i = 0; i < kUTXOs; ++i) {
      ext::HashArray id{};
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      x.utxos.push_back(
          {{ext::DomainTransactionID(id), static_cast<std::uint32_t>(i % 2)},
           domain::consensus::utils::utxo::NewUTXOEntry(1'000'000 + i, script, false, 100),
           ""});
    }
    x.destination = mustHave(
        util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 0x44), params.Prefix), "to");
    // An untimed run of the split that the benchmark times later, with the same arguments, so that
    // the raw side signs hashes of the same transactions.
    auto split = mustHave(cmd::qelwallet::createSplitTransactionsWithSchnorrPrivteKey(
                              params, x.utxos, *x.destination, cmd::qelwallet::kSweepFeePerInput),
                          "split");
    x.transactions = split.size();
    for (const auto& tx : split) {
      // One cache for all inputs of a transaction, started afresh for the next: values kept from
      // one transaction do not hold for another.
      ch::SighashReusedValues reused;
      for (size_t i = 0; i < tx.Inputs.size(); ++i) {
        x.sigHashes.push_back(mustHave(
            ch::CalculateSignatureHashSchnorr(tx, static_cast<int>(i), ch::SigHashAll, reused),
            "sighash"));
      }
    }
    return x;
  }();
  return f;
}

void BM_SweepSplitAndSign1000InTurns(benchmark::State& state) {
  const auto& f = sweepFixture();
  const auto& params = domain::dagconfig::SimnetParams();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_keypair keyPair;
  if (secp256k1_keypair_create(ctx, &keyPair, f.privateKey.data()) != 1) std::abort();
  // Fixed auxiliary data for the nonce, so a hash gets the same signature in every turn.
  std::array<std::uint8_t, 32> aux{};
  aux.fill(7);
  // Room for one 64-byte signature; each signing overwrites the last.
  std::vector<std::uint8_t> sink(64);
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          auto split =
              mustHave(cmd::qelwallet::createSplitTransactionsWithSchnorrPrivteKey(
                           params, f.utxos, *f.destination, cmd::qelwallet::kSweepFeePerInput),
                       "split");
          auto signedTxs = mustHave(
              cmd::qelwallet::signWithSchnorrPrivateKey(params, f.privateKey, split), "sign");
          // A different count would mean that the split no longer matches the one the raw side's
          // hashes came from, and the two times could not be compared.
          if (signedTxs.size() != f.transactions) std::abort();
          benchmark::DoNotOptimize(signedTxs.data());
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (const auto& hash : f.sigHashes) {
            if (secp256k1_schnorrsig_sign32(ctx, sink.data(), hash.Bytes().data(), &keyPair,
                                            aux.data()) != 1) {
              std::abort();
            }
            benchmark::DoNotOptimize(sink.data());
          }
        });
      },
      benchmark::kMillisecond);
  state.counters["transactions"] = static_cast<double>(f.transactions);
  // Only after the turns are over, since the raw side signs with this context.
  secp256k1_context_destroy(ctx);
}
// Manual time, because each side measures its own seconds inside its lambda.
BENCHMARK(BM_SweepSplitAndSign1000InTurns)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace
