/*
 * Exercises the signature caches through their public calls: matching and replacement, the
 * disabled cache, random eviction at the bound, use from several threads, and the ECDSA variant.
 * The helpers turn small numbers into distinct hashes, signatures and keys. No signature is
 * verified here, since the cache only stores and compares bytes.
 */
#include "domain/consensus/utils/txscript/sigcache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "domain/consensus/utils/txscript/testutil.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT
using model::externalapi::DomainHash;

// Writes i little-endian into the first four bytes and leaves the rest zero, so distinct numbers
// give distinct hashes. The last byte being zero, the shard of a split cache is i modulo 16, and
// consecutive numbers fill the shards evenly.
DomainHash hashOf(std::uint32_t i) {
  model::externalapi::HashArray a{};
  for (int b = 0; b < 4; ++b) a[static_cast<size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  return DomainHash(a);
}

SchnorrSignature sigOf(std::uint8_t b) {
  const auto bytes = Repeat(b, 64);
  return NewSchnorrSignature(std::span<const std::uint8_t, 64>(bytes.data(), 64));
}

// The key must be a real one, as the parse result is dereferenced unchecked.
SchnorrPublicKey keyOf(std::uint8_t seed) {
  const auto k = NewTestKey(seed).schnorrPubKey;
  return *ParseSchnorrPublicKey(std::span<const std::uint8_t, 32>(k.data(), 32));
}

TEST(SigCacheTest, ExistsComparesKeyAndSignature) {
  SigCache c(10);
  const auto h = hashOf(1);
  c.Add(h, sigOf(1), keyOf(1));
  EXPECT_TRUE(c.Exists(h, sigOf(1), keyOf(1)));
  EXPECT_FALSE(c.Exists(h, sigOf(2), keyOf(1)));
  EXPECT_FALSE(c.Exists(h, sigOf(1), keyOf(2)));
  EXPECT_FALSE(c.Exists(hashOf(2), sigOf(1), keyOf(1)));
  // A later pair under the same hash replaces the earlier one.
  c.Add(h, sigOf(2), keyOf(2));
  // With room for ten entries nothing is evicted here; the old pair is gone because a hash holds
  // one entry, overwritten in place.
  EXPECT_FALSE(c.Exists(h, sigOf(1), keyOf(1)));
  EXPECT_TRUE(c.Exists(h, sigOf(2), keyOf(2)));
  EXPECT_EQ(c.Len(), 1u);
}

TEST(SigCacheTest, DisabledCacheStaysEmpty) {
  // With a bound of 0 both Add and Exists return before touching the map, so eviction never has to
  // pick from an empty key list.
  SigCache c(0);
  c.Add(hashOf(1), sigOf(1), keyOf(1));
  EXPECT_FALSE(c.Exists(hashOf(1), sigOf(1), keyOf(1)));
  EXPECT_EQ(c.Len(), 0u);
}

TEST(SigCacheTest, FullCacheEvictsOneAtRandom) {
  // 10000 is above the sharding threshold, so this cache has 16 shards of 625 entries. The hashes
  // 0 to 9999 put exactly 625 in each, filling it without an eviction.
  auto c = NewSigCache(10000);
  const auto sig = sigOf(1);
  const auto key = keyOf(1);
  for (std::uint32_t i = 0; i < 10000; ++i) c->Add(hashOf(i), sig, key);
  EXPECT_EQ(c->Len(), 10000u);
  c->Add(hashOf(10000), sig, key);
  EXPECT_EQ(c->Len(), 10000u);
  EXPECT_TRUE(c->Exists(hashOf(10000), sig, key));
  size_t present = 0;
  for (std::uint32_t i = 0; i <= 10000; ++i) present += c->Exists(hashOf(i), sig, key) ? 1u : 0u;
  // Of the 10001 hashes added, exactly one was dropped to make room for the last.
  EXPECT_EQ(present, 10000u);
  // Many more additions keep the bound and the bookkeeping consistent.
  for (std::uint32_t i = 20000; i < 40000; ++i) c->Add(hashOf(i), sig, key);
  EXPECT_EQ(c->Len(), 10000u);
  EXPECT_TRUE(c->Exists(hashOf(39999), sig, key));
}

// The block's script checks share one cache from several threads: the bound
// holds, and a pair each thread just added is found by raw bytes as well.
TEST(SigCacheTest, ConcurrentAddsAndLookupsKeepTheBound) {
  struct testCase {
    std::size_t maxEntries;
    std::uint32_t perThread;
  };
  // The first case uses one shard, the second 16 shards of 256. Both add far more than fits, at
  // least 748 hashes per shard in the second, so every shard ends full and Len must equal the
  // bound exactly.
  for (const auto& c : {testCase{100, 500}, testCase{4096, 3000}}) {
    SigCache cache(c.maxEntries);
    const auto key = keyOf(1);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> misses(4, 0);
    for (std::uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const auto sig = sigOf(static_cast<std::uint8_t>(t + 1));
        for (std::uint32_t i = 0; i < c.perThread; ++i) {
          // The threads' ranges lie a million apart, so no two threads add the same hash.
          const auto h = hashOf(t * 1'000'000 + i);
          cache.Add(h, sig, key);
          if (!cache.Exists(h, std::span<const std::uint8_t, 64>(sig.serialized),
                            std::span<const std::uint8_t, 32>(key.serialized))) {
            ++misses[t];
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.Len(), c.maxEntries);
    // Another thread may evict a pair between its Add and Exists, but only
    // rarely; most lookups right after an add hit.
    for (int m : misses) EXPECT_LT(m, static_cast<int>(c.perThread / 2));
  }
}

TEST(SigCacheTest, EcdsaCache) {
  const auto k = NewTestKey(3).ecdsaPubKey;
  const auto key = *ParseECDSAPublicKey(std::span<const std::uint8_t, 33>(k.data(), 33));
  const auto raw = Repeat(0x22, 64);
  const auto sig = *ParseECDSASignature(std::span<const std::uint8_t, 64>(raw.data(), 64));
  // Parsing must keep the raw bytes unchanged, since lookups by script bytes rely on it.
  EXPECT_EQ(ByteString(sig.serialized.begin(), sig.serialized.end()), raw);
  auto c = NewSigCacheECDSA(2);
  c->Add(hashOf(1), sig, key);
  EXPECT_TRUE(c->Exists(hashOf(1), sig, key));
  EXPECT_FALSE(c->Exists(hashOf(2), sig, key));
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
