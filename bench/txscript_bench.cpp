// Verification of a one-input pay-to-public-key transaction through the
// script engine, next to the library's raw verification of the same
// signature, so that the engine's overhead over secp256k1 shows.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/testutil/fake_utxo_entry.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace txs = domain::consensus::utils::txscript;
namespace ch = domain::consensus::utils::consensushashing;

// Setting up a fixture cannot fail with these fixed keys; if the library
// ever says otherwise, every figure would be wrong, so stop. The results are
// tested rather than cast to void: GCC ignores a void cast of a function
// declared warn_unused_result.
void mustSucceed(int rc, const char* what) {
  // Each scheme, Schnorr and ECDSA, has a fixture that builds and signs a transaction on first use
  // and keeps what both sides need: script and transaction for the engine, hash, signature and
  // parsed key for the library. Each scheme is then timed three ways: through the engine, by raw
  // verification of parsed objects, and by parsing the serialised bytes first, which separates the
  // cost of parsing from the engine's own overhead. The check here guards the fixtures' key
  // creation and signing, and accepts only 1, the library's success value.
  if (rc == 1) return;
  std::fprintf(stderr, "benchmark fixture: %s failed\n", what);
  std::abort();
}

// Created on first use and kept until the process ends; the fixtures sign with it and the timed
// loops verify with it.
secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// One struct serves both schemes. The Schnorr fixture fills xonly and leaves pubkey and ecdsaSig
// zeroed, the ECDSA fixture does the reverse, so a benchmark must read only its own scheme's
// fields.
struct fixture {
  ext::ScriptPublicKey spk;
  ext::DomainTransaction tx;
  ext::DomainHash sigHash;
  // The Schnorr signature, or the compact form of ecdsaSig, without the hash type byte that the
  // signature script adds.
  std::vector<std::uint8_t> sig;  // 64 bytes
  secp256k1_xonly_pubkey xonly;
  secp256k1_pubkey pubkey;
  secp256k1_ecdsa_signature ecdsaSig;
};

// The input spends 100,000,000 locked by spk and the output takes 99,990,000, leaving 10,000. The
// signature script stays empty, since the caller can sign only once the rest of the transaction is
// complete.
ext::DomainTransaction oneInputTx(const ext::ScriptPublicKey& spk) {
  ext::DomainTransaction tx;
  ext::DomainTransactionInput in;
  in.PreviousOutpoint.Index = 1;
  in.UTXOEntry =
      std::make_shared<domain::consensus::utils::testutil::FakeUTXOEntry>(100000000, spk);
  tx.Inputs.push_back(in);
  tx.Outputs.push_back({99990000, ext::ScriptPublicKey{std::vector<std::uint8_t>(34, 0x20), 0}});
  return tx;
}

// Serves both schemes: a 32-byte key followed by OpCheckSig, or a 33-byte key followed by
// OpCheckSigECDSA.
std::vector<std::uint8_t> withPush(const std::vector<std::uint8_t>& data, std::uint8_t op) {
  auto s = txs::NewScriptBuilder().AddData(data).AddOp(op).Script();
  return s.value();
}

const fixture& schnorrFixture() {
  // The steps depend on each other: the key gives the script, the script goes into the spent
  // entry, the hash is taken over that transaction, and the signature over the hash.
  static const fixture f = [] {
    fixture x{};
    const std::vector<std::uint8_t> secret(32, 0x11);
    secp256k1_keypair kp;
    mustSucceed(secp256k1_keypair_create(ctx(), &kp, secret.data()), "keypair_create");
    mustSucceed(secp256k1_keypair_xonly_pub(ctx(), &x.xonly, nullptr, &kp), "keypair_xonly_pub");
    std::vector<std::uint8_t> pub(32);
    secp256k1_xonly_pubkey_serialize(ctx(), pub.data(), &x.xonly);
    x.spk = {withPush(pub, txs::OpCheckSig), 0};
    x.tx = oneInputTx(x.spk);
    ch::SighashReusedValues r;
    x.sigHash = ch::CalculateSignatureHashSchnorr(x.tx, 0, ch::SigHashAll, r).value();
    // The library writes 64 bytes through a bare pointer, so the buffer needs its full size before
    // signing.
    x.sig.resize(64);
    mustSucceed(
        secp256k1_schnorrsig_sign32(ctx(), x.sig.data(), x.sigHash.Bytes().data(), &kp, nullptr),
        "schnorrsig_sign32");
    // Appending to a copy leaves x.sig at the 64 bytes raw verification needs, while the script
    // pushes 65.
    auto full = x.sig;
    full.push_back(ch::SigHashAll);
    x.tx.Inputs[0].SignatureScript = txs::NewScriptBuilder().AddData(full).Script().value();
    return x;
  }();
  return f;
}

// Follows the same steps as schnorrFixture, but with a 33-byte compressed key, the ECDSA hash and
// opcode, and a signature object that has to be serialised before it can go into a script.
const fixture& ecdsaFixture() {
  static const fixture f = [] {
    fixture x{};
    const std::vector<std::uint8_t> secret(32, 0x22);
    mustSucceed(secp256k1_ec_pubkey_create(ctx(), &x.pubkey, secret.data()), "ec_pubkey_create");
    std::vector<std::uint8_t> pub(33);
    // Capacity on the way in, bytes written on the way out; a compressed key takes exactly 33.
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(ctx(), pub.data(), &len, &x.pubkey, SECP256K1_EC_COMPRESSED);
    x.spk = {withPush(pub, txs::OpCheckSigECDSA), 0};
    x.tx = oneInputTx(x.spk);
    ch::SighashReusedValues r;
    x.sigHash = ch::CalculateSignatureHashECDSA(x.tx, 0, ch::SigHashAll, r).value();
    // The null nonce arguments select the library's default deterministic nonce, so every run
    // signs alike. The library also signs in the low-S form, the only one its verify function
    // accepts.
    mustSucceed(secp256k1_ecdsa_sign(ctx(), &x.ecdsaSig, x.sigHash.Bytes().data(), secret.data(),
                                     nullptr, nullptr),
                "ecdsa_sign");
    x.sig.resize(64);
    // The compact form is a fixed 64 bytes, r then s, so the script push is 65 bytes long, as for
    // Schnorr.
    secp256k1_ecdsa_signature_serialize_compact(ctx(), x.sig.data(), &x.ecdsaSig);
    auto full = x.sig;
    full.push_back(ch::SigHashAll);
    x.tx.Inputs[0].SignatureScript = txs::NewScriptBuilder().AddData(full).Script().value();
    return x;
  }();
  return f;
}

// The whole check as the transaction validator runs it: a new engine and
// new reused values per transaction, no signature cache.
void runEngine(benchmark::State& state, const fixture& f) {
  for (auto _ : state) {
    // If this lived outside the loop, later iterations could draw on the first one's hashing, and
    // the engine would look cheaper than it is for a transaction seen once.
    ch::SighashReusedValues reused;
    auto vm = txs::NewEngine(f.spk, f.tx, 0, txs::ScriptNoFlags, nullptr, nullptr, reused);
    // Execute runs only if the engine was created, because the short-circuit keeps a failed result
    // from being dereferenced.
    if (!vm.has_value() || !(*vm)->Execute().has_value()) state.SkipWithError("script failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The fixture is evaluated as an argument, so it is built before the timed loop starts.
void BM_EngineSchnorrPayToPubKey(benchmark::State& state) { runEngine(state, schnorrFixture()); }
void BM_EngineECDSAPayToPubKey(benchmark::State& state) { runEngine(state, ecdsaFixture()); }

void BM_RawSchnorrVerify(benchmark::State& state) {
  const auto& f = schnorrFixture();
  for (auto _ : state) {
    // The key was parsed in the fixture, so the loop times verification alone. The 32 is the
    // message length.
    int ok =
        secp256k1_schnorrsig_verify(ctx(), f.sig.data(), f.sigHash.Bytes().data(), 32, &f.xonly);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawECDSAVerify(benchmark::State& state) {
  const auto& f = ecdsaFixture();
  for (auto _ : state) {
    // Unlike the Schnorr call, this takes a parsed signature object, so neither key nor signature
    // parsing is in this figure.
    int ok = secp256k1_ecdsa_verify(ctx(), &f.ecdsaSig, f.sigHash.Bytes().data(), &f.pubkey);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// What any verifier of a serialised key and signature pays: the key's
// decompression (a square root) is about a tenth of a verification, and the
// engine cannot skip it.
void BM_RawSchnorrParseAndVerify(benchmark::State& state) {
  const auto& f = schnorrFixture();
  std::vector<std::uint8_t> pub(32);
  // Serialised once before the loop, so that only the way back from bytes is timed.
  secp256k1_xonly_pubkey_serialize(ctx(), pub.data(), &f.xonly);
  for (auto _ : state) {
    secp256k1_xonly_pubkey key;
    // Verification is skipped if parsing fails, so an unset key is never used.
    int ok = secp256k1_xonly_pubkey_parse(ctx(), &key, pub.data()) &&
             secp256k1_schnorrsig_verify(ctx(), f.sig.data(), f.sigHash.Bytes().data(), 32, &key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawECDSAParseAndVerify(benchmark::State& state) {
  const auto& f = ecdsaFixture();
  std::vector<std::uint8_t> pub(33);
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(ctx(), pub.data(), &len, &f.pubkey, SECP256K1_EC_COMPRESSED);
  for (auto _ : state) {
    secp256k1_pubkey key;
    secp256k1_ecdsa_signature sig;
    // Three steps, each run only if the one before succeeded. Recovering the y coordinate of the
    // compressed key is the costly part of parsing, while the compact signature only has its two
    // numbers read and range-checked.
    int ok = secp256k1_ec_pubkey_parse(ctx(), &key, pub.data(), pub.size()) &&
             secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, f.sig.data()) &&
             secp256k1_ecdsa_verify(ctx(), &sig, f.sigHash.Bytes().data(), &key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Registered so that each engine figure is followed by the two raw figures of its scheme.
BENCHMARK(BM_EngineSchnorrPayToPubKey);
BENCHMARK(BM_RawSchnorrVerify);
BENCHMARK(BM_RawSchnorrParseAndVerify);
BENCHMARK(BM_EngineECDSAPayToPubKey);
BENCHMARK(BM_RawECDSAVerify);
BENCHMARK(BM_RawECDSAParseAndVerify);

}  // namespace
