// Hot paths of block validation that had no figure of their own: the
// Schnorr signature hash alone (fresh reused values, as for a transaction's
// first input), a signature-cache hit, MuHash removal and finalisation, and
// a header's block level.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/pow/pow.h"
#include "domain/consensus/utils/txscript/sigcache.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace ch = domain::consensus::utils::consensushashing;
namespace txs = domain::consensus::utils::txscript;

// Two inputs spending pay-to-public-key outputs, two outputs.
ext::DomainTransaction twoByTwo() {
  ext::DomainTransaction tx;
  for (std::uint32_t i = 0; i < 2; ++i) {
    ext::DomainTransactionInput in;
    // The transaction ID stays at its default, so the index alone tells the two outpoints apart.
    in.PreviousOutpoint.Index = i;
    in.SignatureScript.assign(66, 0x41);
    // The hash function is handed the transaction and no UTXO set, so what it needs of a spent
    // output has to travel with the input.
    in.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
        100000000, {std::vector<std::uint8_t>(34, 0x20), 0}, false, 10);
    tx.Inputs.push_back(in);
  }
  tx.Outputs.push_back({99990000, ext::ScriptPublicKey{std::vector<std::uint8_t>(34, 0x20), 0}});
  tx.Outputs.push_back({10000, ext::ScriptPublicKey{std::vector<std::uint8_t>(34, 0x21), 0}});
  return tx;
}

void BM_SignatureHashSchnorr(benchmark::State& state) {
  const auto tx = twoByTwo();
  for (auto _ : state) {
    // Declared inside the loop on purpose. One object kept across iterations would carry values
    // over from the first call, and the later ones would measure a cheaper path.
    ch::SighashReusedValues reused;
    auto hash = ch::CalculateSignatureHashSchnorr(tx, 0, ch::SigHashAll, reused);
    if (!hash.has_value()) state.SkipWithError("sighash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SigCacheHit(benchmark::State& state) {
  // Room for 10000 entries against the 1000 added below, so no entry has to make way for another
  // and every lookup can hit.
  auto cache = txs::NewSigCache(10000);
  std::array<std::uint8_t, 64> sigBytes;
  // Filler bytes are enough: the loop only looks the signature up and never verifies it.
  sigBytes.fill(0x33);
  const auto sig = txs::NewSchnorrSignature(sigBytes);
  // The x coordinate of the generator point: a valid key.
  const std::array<std::uint8_t, 32> keyBytes = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac,
                                                 0x55, 0xa0, 0x62, 0x95, 0xce, 0x87, 0x0b, 0x07,
                                                 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce, 0x28, 0xd9,
                                                 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  const auto key = txs::ParseSchnorrPublicKey(keyBytes);
  // Leave before the setup goes on, because both Add and Exists dereference the key.
  if (!key) {
    state.SkipWithError("key did not parse");
    return;
  }
  std::vector<ext::DomainHash> hashes;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    ext::HashArray bytes{};
    // The index goes in low byte first, which makes the 1000 hashes distinct: 999 is 0x3e7 and
    // gives e7 03 00 00.
    for (size_t j = 0; j < 4; ++j) bytes[j] = static_cast<std::uint8_t>(i >> (8 * j));
    hashes.emplace_back(bytes);
    cache->Add(hashes.back(), sig, *key);
  }
  size_t next = 0;
  for (auto _ : state) {
    // The lookups go round the hashes in the order they were added; after hashes[999] comes
    // hashes[0] again.
    if (!cache->Exists(hashes[next++ % hashes.size()], sig, *key)) state.SkipWithError("miss");
  }
  state.SetItemsProcessed(state.iterations());
}

// A UTXO element of typical size (a 34-byte script).
std::vector<std::uint8_t> element(std::uint64_t n) {
  std::vector<std::uint8_t> e(63 + 34, 0x42);
  // The first eight bytes hold n, low byte first, so different n give different elements: 1000
  // starts with e8 03.
  for (size_t i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return e;
}

void BM_MultisetRemoveElement(benchmark::State& state) {
  auto ms = domain::consensus::utils::multiset::New();
  std::uint64_t n = 0;
  // Built once outside the loop, so that its allocation is not timed. The loop rewrites two bytes
  // only, which gives 65536 different elements before they repeat.
  auto e = element(0);
  for (auto _ : state) {
    e[0] = static_cast<std::uint8_t>(n);
    e[1] = static_cast<std::uint8_t>(n >> 8);
    ++n;
    // Nothing was added beforehand. MuHash keeps a running quotient, so an element can be divided
    // out without having been a member.
    ms->Remove(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// Finalising alone: the multiset holds 100 additions and 100 removals, and
// nothing changes between the hashes.
void BM_MultisetFinalize(benchmark::State& state) {
  auto ms = domain::consensus::utils::multiset::New();
  for (std::uint64_t i = 0; i < 100; ++i) {
    ms->Add(element(i));
    // Removals use 1000 to 1099 and additions 0 to 99. With no element in common, they cannot
    // cancel out to the empty multiset.
    ms->Remove(element(1000 + i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(ms->Hash());
  state.SetItemsProcessed(state.iterations());
}

ext::DomainHash filledHash(std::uint8_t value) {
  // Left uninitialised here; fill writes each byte before the array is read.
  ext::HashArray a;
  a.fill(value);
  return ext::DomainHash(a);
}

void BM_BlockLevel(benchmark::State& state) {
  auto header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {ext::BlockLevelParents{filledHash(0x11), filledHash(0x22)}}, filledHash(0x44),
      filledHash(0x55), filledHash(0x66), 1700000000123, 0x207fffff, 0, 1234, 1200,
      util::bigint::BigInt(0x123456789), filledHash(0x77));
  // The header is built once above, so the loop times the level computation without the
  // construction.
  for (auto _ : state) {
    benchmark::DoNotOptimize(domain::consensus::utils::pow::BlockLevel(*header, 255));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SignatureHashSchnorr);
BENCHMARK(BM_SigCacheHit);
BENCHMARK(BM_MultisetRemoveElement);
BENCHMARK(BM_MultisetFinalize);
BENCHMARK(BM_BlockLevel);

}  // namespace
