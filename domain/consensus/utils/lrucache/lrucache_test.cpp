/*
 * Exercises the bounded cache that evicts at random, first through the cache keyed by block hash,
 * then through relatives with composite, integer and outpoint keys. Since the victim is a random
 * pick, the tests check what holds for whichever entry goes: the size bound, the latest value for
 * a key, and equal evictions for equal seeds. Most caches whose evictions matter get a fixed seed,
 * which keeps failures repeatable.
 */
#include "domain/consensus/utils/lrucache/lrucache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "domain/consensus/utils/lrucacheghostdagdata/lrucacheghostdagdata.h"
#include "domain/consensus/utils/lrucachehashandwindowsizetoblockghostdagdatahashpairs/lrucachehashandwindowsizetoblockghostdagdatahashpairs.h"
#include "domain/consensus/utils/lrucachehashpairtoblockghostdagdatahashpair/lrucachehashpairtoblockghostdagdatahashpair.h"
#include "domain/consensus/utils/lrucacheuint64tohash/lrucacheuint64tohash.h"
#include "domain/consensus/utils/utxolrucache/utxolrucache.h"

namespace domain::consensus::utils {
namespace {

using model::externalapi::DomainHash;

// Byte 0 alone makes hashes of different n differ. The last byte wraps modulo 256: n = 40 gives
// 280, stored as 24.
DomainHash hashOf(std::uint8_t n) {
  model::externalapi::HashArray bytes{};
  bytes[0] = n;
  bytes[31] = static_cast<std::uint8_t>(n * 7);
  return DomainHash(bytes);
}

TEST(LRUCacheTest, CapacityZeroKeepsNothing) {
  auto cache = lrucache::New<int>(0, true, 1);
  for (std::uint8_t i = 0; i < 5; ++i) {
    // The entry does go in, which makes the size 1, above the capacity of 0; the eviction then has
    // only that entry to pick.
    cache.Add(hashOf(i), i);
    EXPECT_FALSE(cache.Has(hashOf(i)));
    EXPECT_EQ(cache.Len(), 0u);
  }
}

TEST(LRUCacheTest, CapacityOne) {
  auto cache = lrucache::New<int>(1, false, 1);
  cache.Add(hashOf(1), 10);
  cache.Add(hashOf(1), 11);  // a replacement evicts nothing
  EXPECT_EQ(cache.Get(hashOf(1)), 11);

  // The entry evicted is picked among both, the new one included.
  std::set<int> survivors;
  // Each seed gives one draw between positions 0 and 1. Over 32 seeds both outcomes must turn up,
  // which would fail if the newest or the oldest entry were always the one to go.
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    auto c = lrucache::New<int>(1, false, seed);
    c.Add(hashOf(1), 1);
    c.Add(hashOf(2), 2);
    ASSERT_EQ(c.Len(), 1u);
    // Two unequal booleans mean that exactly one of the keys survived.
    ASSERT_NE(c.Has(hashOf(1)), c.Has(hashOf(2)));
    survivors.insert(c.Has(hashOf(1)) ? 1 : 2);
  }
  EXPECT_EQ(survivors, (std::set<int>{1, 2}));
}

// Random additions, replacements and removals against a plain map: the cache
// never exceeds its capacity and only ever serves the latest value of a key.
TEST(LRUCacheTest, AgreesWithAMapAndStaysBounded) {
  for (std::int64_t capacity : {1, 3, 50}) {
    auto cache = lrucache::New<int>(capacity, true, 7);
    std::map<std::uint8_t, int> latest;
    std::mt19937 rng(42);
    for (int step = 0; step < 5000; ++step) {
      // There are 80 possible keys, more than the largest capacity of 50, so evictions can happen
      // in each of the three runs.
      const auto key = static_cast<std::uint8_t>(rng() % 80);
      // About one step in four removes a key, often one that is not cached, which must do nothing.
      if (rng() % 4 == 0) {
        cache.Remove(hashOf(key));
        latest.erase(key);
        EXPECT_FALSE(cache.Has(hashOf(key)));
      } else {
        cache.Add(hashOf(key), step);
        latest[key] = step;
      }
      ASSERT_LE(static_cast<std::int64_t>(cache.Len()), capacity);
    }
    size_t present = 0;
    for (std::uint8_t key = 0; key < 80; ++key) {
      auto got = cache.Get(hashOf(key));
      ASSERT_EQ(got.has_value(), cache.Has(hashOf(key)));
      // A key may be missing because it was evicted, so absence proves nothing; only a value that
      // is present can be checked against the map.
      if (!got) continue;
      ++present;
      ASSERT_TRUE(latest.count(key));
      EXPECT_EQ(*got, latest[key]);
    }
    // Len counts the stored entries while Get goes through the index, so a mismatch would show
    // that the two have drifted apart.
    EXPECT_EQ(present, cache.Len());
  }
}

TEST(LRUCacheTest, SameSeedSameEvictions) {
  auto a = lrucache::New<int>(10, false, 99);
  auto b = lrucache::New<int>(10, false, 99);
  // With a capacity of 10, the 100 distinct keys force 90 evictions in each cache. Both must
  // receive the same operations in the same order for their draws to match.
  for (std::uint8_t i = 0; i < 100; ++i) {
    a.Add(hashOf(i), i);
    b.Add(hashOf(i), i);
  }
  for (std::uint8_t i = 0; i < 100; ++i) EXPECT_EQ(a.Has(hashOf(i)), b.Has(hashOf(i)));
}

TEST(LRUCacheFamilyTest, CompositeKeysCompareByAllParts) {
  auto data =
      model::externalapi::NewBlockGHOSTDAGData(1, util::bigint::BigInt(), hashOf(0), {}, {}, {});
  auto ghostdag = lrucacheghostdagdata::New(10, true);
  ghostdag.Add(hashOf(1), true, data);
  EXPECT_TRUE(ghostdag.Has(hashOf(1), true));
  EXPECT_FALSE(ghostdag.Has(hashOf(1), false));
  // A null pointer is a stored value like any other, so Has must still report the key. Removing
  // the entry with the other flag must leave this one in place.
  ghostdag.Add(hashOf(1), false, nullptr);
  ghostdag.Remove(hashOf(1), true);
  EXPECT_FALSE(ghostdag.Has(hashOf(1), true));
  EXPECT_TRUE(ghostdag.Has(hashOf(1), false));

  auto daaWindow = lrucachehashpairtoblockghostdagdatahashpair::New(10, false);
  daaWindow.Add(hashOf(1), 0, {hashOf(2), data});
  EXPECT_EQ(daaWindow.Get(hashOf(1), 0)->Hash, hashOf(2));
  EXPECT_FALSE(daaWindow.Has(hashOf(1), 1));

  auto window = lrucachehashandwindowsizetoblockghostdagdatahashpairs::New(10, false);
  // The window size is part of the key: 2641 is found and 2642 is not, although the block hash is
  // the same.
  window.Add(hashOf(1), 2641, std::make_shared<const std::vector<model::BlockWindowEntry>>(3));
  EXPECT_EQ((*window.Get(hashOf(1), 2641))->size(), 3u);
  EXPECT_FALSE(window.Has(hashOf(1), 2642));

  auto byIndex = lrucacheuint64tohash::New(10, false);
  byIndex.Add(5, hashOf(5));
  EXPECT_EQ(byIndex.Get(5), hashOf(5));
  EXPECT_FALSE(byIndex.Get(6).has_value());
}

TEST(LRUCacheFamilyTest, UTXOCacheClear) {
  auto cache = utxolrucache::New(2, true, 3);
  // The two outpoints share a transaction ID and differ only in the index, so both fit only if the
  // index counts in the key.
  const model::externalapi::DomainOutpoint a{model::externalapi::DomainTransactionID(hashOf(1)), 0};
  const model::externalapi::DomainOutpoint b{model::externalapi::DomainTransactionID(hashOf(1)), 1};
  cache.Add(a, nullptr);
  cache.Add(b, nullptr);
  EXPECT_EQ(cache.Len(), 2u);
  cache.Clear();
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_FALSE(cache.Has(a));
  // Filling the cache to its capacity of 2 again shows that Clear left no entries that would force
  // an eviction.
  cache.Add(a, nullptr);
  cache.Add(b, nullptr);
  EXPECT_TRUE(cache.Has(a) && cache.Has(b));
  // Any of the three entries may be the one evicted, so only the count is checked.
  cache.Add({model::externalapi::DomainTransactionID(hashOf(2)), 0}, nullptr);
  EXPECT_EQ(cache.Len(), 2u);
}

}  // namespace
}  // namespace domain::consensus::utils
