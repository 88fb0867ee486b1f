// The wallet daemon's transactions in turns with their baselines:
// - creating and signing a payment of 100 inputs, per input (the daemon's
//   creation over a stand-in node: refresh, selection, the mass estimate,
//   and, since 100 single-key inputs weigh more than the limit, two split
//   transactions and their merge; then the wallet library's signing of
//   each) beside raw secp256k1 Schnorr signing of the same 100 signature
//   hashes with the same keys. The keys file's decryption, one Argon2id
//   derivation per call whatever the size, is left out and shown as a
//   counter;
// - the mass estimate of an unsigned 1000-input transaction beside
//   CalculateTransactionMass of the same transaction signed.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "cmd/qelwallet/daemon/server/server.h"
#include "cmd/qelwallet/keys/crypto.h"
#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "infrastructure/network/rpcclient/rpcstub/ledger.h"
#include "util/testutil/temp_dir.h"
#include "util/txmass/txmass.h"

namespace {

namespace daemonserver = cmd::qelwallet::daemon::server;
namespace lib = cmd::qelwallet::libqelwallet;
namespace ext = domain::consensus::model::externalapi;
namespace ch = domain::consensus::utils::consensushashing;
namespace rpcstub = infrastructure::network::rpcclient::rpcstub;

constexpr std::uint32_t kInputs = 100;
constexpr std::uint32_t kMassInputs = 1000;
constexpr char kPassword[] = "bench";

template <typename T>
T mustHave(util::errors::Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "benchmark fixture: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

const lib::testwallet::cosigners& wallet() {
  static const auto w = lib::testwallet::FixedCosigners(1, false, 0x5b);
  return w;
}

std::shared_ptr<const util::Address> addressAt(const std::string& path) {
  auto keys = wallet().extendedPublicKeys;
  return mustHave(lib::Address(params(), keys, 1, path, false), "address");
}

// A daemon over a stand-in node that holds one output of 0.01 coin at each
// of the first 100 external addresses.
struct createFixture {
  rpcstub::Ledger ledger{params()};
  std::unique_ptr<rpcstub::StubServer> node;
  util::testutil::TempDir dir{"qel-bench-wallet"};
  std::unique_ptr<daemonserver::server> daemon;
  std::string destination;
  std::vector<secp256k1_keypair> keyPairs;  // by address index

  bool Start(benchmark::State& state) {
    ledger.SetVirtualDAAScore(1000);
    auto stub = rpcstub::StubServer::Start(ledger.Handler());
    if (!stub) {
      state.SkipWithError(stub.error().Message().c_str());
      return false;
    }
    node = std::move(*stub);
    auto client = infrastructure::network::rpcclient::RPCClient::NewRPCClient(node->Address());
    if (!client) {
      state.SkipWithError(client.error().Message().c_str());
      return false;
    }
    auto file = cmd::qelwallet::keys::File::New(
        {mustHave(cmd::qelwallet::keys::EncryptMnemonic(wallet().mnemonics[0], kPassword),
                  "encrypt")},
        wallet().extendedPublicKeys, 1, 0, false);
    if (!file.SetPath(params(), (dir.Dir() / "keys.json").string(), true) || !file.Save()) {
      state.SkipWithError("cannot write the keys file");
      return false;
    }
    daemon = std::make_unique<daemonserver::server>(*client, params(), std::move(file));
    const auto account =
        mustHave(lib::extendedKeyFromMnemonic(params(), wallet().mnemonics[0], false), "key");
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    for (std::uint32_t i = 0; i < kInputs; ++i) {
      const std::string path = "m/0/" + std::to_string(i);
      ledger.Fund(
          mustHave(domain::consensus::utils::txscript::PayToAddrScript(addressAt(path).get()),
                   "script"),
          1'000'000, 1, static_cast<std::uint8_t>(i));
      const auto derived = mustHave(account.DeriveFromPath(path), "derive");
      secp256k1_keypair kp;
      if (secp256k1_keypair_create(ctx, &kp, derived.PrivateKey()->data()) != 1) std::abort();
      keyPairs.push_back(kp);
    }
    if (!daemon->collectAddressesWithLock(0, kInputs)) {
      state.SkipWithError("discovery failed");
      return false;
    }
    auto keys = lib::testwallet::FixedCosigners(1, false, 0x77).extendedPublicKeys;
    destination = mustHave(lib::Address(params(), keys, 1, "m/0/0", false), "dest")->String();
    return true;
  }

  // Everything the wallet holds but one fee per input, to the destination,
  // the change back to its source: the same transactions every time.
  std::vector<daemonserver::Bytes> create() {
    return mustHave(daemon->createUnsignedTransactionsWithLock(
                        destination, kInputs * (1'000'000 - 10'000) - 30'000, false, {}, true),
                    "create");
  }
};

void BM_DaemonCreateAndSignPerInputInTurns(benchmark::State& state) {
  createFixture f;
  if (!f.Start(state)) return;

  // The hashes the wallet signs, from the transactions it creates, and the
  // key of each input.
  const auto created = f.create();
  std::vector<ext::DomainHash> sigHashes;
  std::vector<const secp256k1_keypair*> keys;
  std::size_t inputsSigned = 0;
  for (const auto& bytes : created) {
    auto tx = mustHave(lib::serialization::DeserializePartiallySignedTransaction(bytes), "read");
    for (std::size_t i = 0; i < tx.Tx.Inputs.size(); ++i) {
      const auto& prev = tx.PartiallySignedInputs[i].PrevOutput;
      tx.Tx.Inputs[i].UTXOEntry =
          domain::consensus::utils::utxo::NewUTXOEntry(prev.Value, prev.ScriptPublicKey, false, 0);
      tx.Tx.Inputs[i].SigOpCount = 1;
    }
    ch::SighashReusedValues reused;
    for (std::size_t i = 0; i < tx.Tx.Inputs.size(); ++i) {
      ++inputsSigned;
      const auto& path = tx.PartiallySignedInputs[i].DerivationPath;
      // Only the payment's own outputs, at m/0/<i>; the merge spends the
      // splits' outputs.
      if (sigHashes.size() == kInputs || path.rfind("m/0/", 0) != 0) continue;
      sigHashes.push_back(mustHave(
          ch::CalculateSignatureHashSchnorr(tx.Tx, static_cast<int>(i), ch::SigHashAll, reused),
          "sighash"));
      keys.push_back(&f.keyPairs.at(std::stoul(path.substr(4))));
    }
  }
  if (sigHashes.size() != kInputs) return state.SkipWithError("not 100 payment inputs");

  const double decryptSeconds = benchutil::SecondsOf([&] {
    if (!f.daemon->signWithLock({}, kPassword)) state.SkipWithError("decryption failed");
  });

  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> aux{};
  aux.fill(7);
  std::vector<std::uint8_t> sink(64);
  const std::vector<std::string> mnemonics = {wallet().mnemonics[0]};
  benchutil::RunInTurns(
      state,
      [&] {
        const double s = benchutil::SecondsOf([&] {
          for (const auto& tx : f.create()) {
            auto signedTx = mustHave(lib::Sign(params(), mnemonics, tx, false), "sign");
            benchmark::DoNotOptimize(signedTx.data());
          }
        });
        return s / kInputs;
      },
      [&] {
        const double s = benchutil::SecondsOf([&] {
          for (std::size_t i = 0; i < kInputs; ++i) {
            if (secp256k1_schnorrsig_sign32(ctx, sink.data(), sigHashes[i].Bytes().data(), keys[i],
                                            aux.data()) != 1) {
              std::abort();
            }
            benchmark::DoNotOptimize(sink.data());
          }
        });
        return s / kInputs;
      },
      benchmark::kMicrosecond);
  secp256k1_context_destroy(ctx);
  state.counters["transactions"] = static_cast<double>(created.size());
  state.counters["inputs_signed"] = static_cast<double>(inputsSigned);
  state.counters["decrypt_ms"] = decryptSeconds * 1e3;
}
BENCHMARK(BM_DaemonCreateAndSignPerInputInTurns)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(20);

void BM_DaemonMassEstimate1000InputsInTurns(benchmark::State& state) {
  // The daemon over no node: the estimate asks none.
  auto file = cmd::qelwallet::keys::File::New({}, wallet().extendedPublicKeys, 1, 0, false);
  daemonserver::server daemon(nullptr, params(), std::move(file));

  std::vector<lib::UTXO> utxos;
  for (std::uint32_t i = 0; i < kMassInputs; ++i) {
    // A few addresses: signing derives each input's key once per parent.
    const std::string path = "m/0/" + std::to_string(i % 10);
    ext::HashArray id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    utxos.push_back(
        {{ext::DomainTransactionID(id), 0},
         domain::consensus::utils::utxo::NewUTXOEntry(
             1'000'000,
             mustHave(domain::consensus::utils::txscript::PayToAddrScript(addressAt(path).get()),
                      "script"),
             false, 1),
         path});
  }
  auto keys = wallet().extendedPublicKeys;
  const auto unsignedBytes = mustHave(
      lib::CreateUnsignedTransaction(keys, 1, {{addressAt("m/1/0"), 1000}}, utxos), "create");
  const auto unsignedTx =
      mustHave(lib::serialization::DeserializePartiallySignedTransaction(unsignedBytes), "read");
  const auto signedBytes =
      mustHave(lib::Sign(params(), {wallet().mnemonics[0]}, unsignedBytes, false), "sign");
  const auto signedTx = mustHave(lib::ExtractTransaction(signedBytes, false), "extract");
  const util::txmass::Calculator calculator(
      params().MassPerTxByte, params().MassPerScriptPubKeyByte, params().MassPerSigOp);

  std::uint64_t estimate = 0;
  std::uint64_t actual = 0;
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf(
            [&] { estimate = mustHave(daemon.estimateMassAfterSignatures(unsignedTx), "mass"); });
      },
      [&] {
        return benchutil::SecondsOf(
            [&] { actual = calculator.CalculateTransactionMass(signedTx); });
      },
      benchmark::kMicrosecond);
  state.counters["estimate"] = static_cast<double>(estimate);
  state.counters["signed_mass"] = static_cast<double>(actual);
}
BENCHMARK(BM_DaemonMassEstimate1000InputsInTurns)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(50);

}  // namespace
