#pragma once

// The store cache keyed by block hash. Each store keeps values of one type,
// held by reference (shared pointers or small immutable values), never
// copied deeply by the cache.

#include <cstdint>
#include <optional>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::lrucache {

template <typename V>
class LRUCache {
 public:
  LRUCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(const model::externalapi::DomainHash& key, V value) { map_.Add(key, std::move(value)); }
  std::optional<V> Get(const model::externalapi::DomainHash& key) const { return map_.Get(key); }
  // The cached value itself, or null: valid only until the next Add or
  // Remove of this cache.
  const V* Find(const model::externalapi::DomainHash& key) const { return map_.Find(key); }
  bool Has(const model::externalapi::DomainHash& key) const { return map_.Has(key); }
  void Remove(const model::externalapi::DomainHash& key) { map_.Remove(key); }
  size_t Len() const { return map_.Len(); }

 private:
  RandomEvictionMap<model::externalapi::DomainHash, V> map_;
};

template <typename V>
LRUCache<V> New(std::int64_t capacity, bool preallocate, std::uint64_t seed = RandomSeed()) {
  return LRUCache<V>(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucache
